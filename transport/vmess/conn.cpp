/*
 * Carries vmess bodies in both directions once the request header is known. Body does the shared
 * work: a length codec frames each chunk, an AEAD seals it, and for aes-128-cfb a CfbConn
 * enciphers the whole direction beneath that. Each endpoint owns two bodies, up_ keyed from the
 * request's key and iv and down_ from values derived from them. Init must come before any traffic,
 * and the client's down_ is set up later, when the response header has been read. The packet
 * connections at the end map one chunk to one datagram when the body is chunked.
 */
#include "transport/vmess/conn.h"

#include <cstring>

#include "common/task/spawn.h"

namespace nimbra::vmess {

namespace {

Bytes U8(const Key16& k) { return {k.data(), k.size()}; }
// The result is a view into the key, which has to outlive it.
aead::Bytes B(const Key16& k) { return std::as_bytes(std::span(k)); }

// FNV-1a in front of the plaintext: the chunk check of aes-128-cfb bodies.
class FnvAead final : public aead::Aead {
 public:
  // The check takes neither key nor nonce; secrecy in this mode comes from the CfbConn layer
  // below.
  size_t KeySize() const override { return 0; }
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 4; }
  Result<> Seal(aead::Bytes, aead::Bytes in, std::byte* out, aead::Bytes) override {
    const uint32_t h = Fnv1a({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
    // The plaintext moves before the hash is stored, because in and out may overlap: when sealing
    // in place, storing the hash first would overwrite the first four plaintext bytes.
    if (!in.empty()) std::memmove(out + 4, in.data(), in.size());
    for (int i = 0; i < 4; ++i) out[i] = std::byte(h >> (24 - 8 * i));
    return Ok();
  }
  Result<> Open(aead::Bytes, aead::Bytes in, std::byte* out, aead::Bytes) override {
    // Also guards the subspan below, which needs at least four bytes.
    if (in.size() < 4) return Fail(aead::ErrOpen);
    auto body = in.subspan(4);
    const uint32_t h = Fnv1a({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    uint32_t got = 0;
    // Shift binds tighter than or, so this rebuilds the big-endian value that Seal stored.
    for (int i = 0; i < 4; ++i) got = got << 8 | uint8_t(in[i]);
    if (h != got) return Fail(aead::ErrOpen);
    if (!body.empty()) std::memmove(out, body.data(), body.size());
    return Ok();
  }
};

// The length form: two bytes, masked by SHAKE128 of the iv with chunk
// masking, preceded by a padding draw with global padding.
class VmessLength final : public aead::PlainLength {
 public:
  // The shake pointer may be null when lengths are not masked, but then padding must be false,
  // since the padding draws use it unchecked. Body::Init keeps this rule.
  VmessLength(size_t max, std::shared_ptr<Shake128> shake, bool padding)
      : PlainLength(max), shake_(std::move(shake)), padding_(padding) {}
  // Padding and mask come from one stream, so both ends must draw in the same order and equally
  // often, or later lengths decode wrongly. A draw of 0x1234 (4660) gives 52 bytes of padding; the
  // maximum is 63.
  size_t NextPadding() override { return padding_ ? shake_->Next16() % 64 : 0; }

 protected:
  uint16_t Mask() override { return shake_ ? shake_->Next16() : 0; }
  size_t ReadPadding() override { return padding_ ? shake_->Next16() % 64 : 0; }

 private:
  std::shared_ptr<Shake128> shake_;
  bool padding_;
};

// The authenticated length: the 2-byte value (sealed size plus padding,
// less the length tag) sealed with an AEAD of its own, keyed from the
// direction's body key and counting its own nonces from the body iv. The
// SHAKE stream, when present, only draws the padding.
class AuthLength final : public aead::LengthCodec {
 public:
  // The padding_ initialiser tests the member shake_, not the moved-from parameter, and so relies
  // on shake_ being declared before padding_.
  AuthLength(size_t max, aead::Sealer len, std::shared_ptr<Shake128> shake, bool padding)
      : max_(max), len_(std::move(len)), shake_(std::move(shake)), padding_(padding && shake_) {}
  size_t HeaderSize(const aead::Sealer&) const override { return 2 + len_.Overhead(); }
  size_t MaxPayload(const aead::Sealer&) const override { return max_; }
  // The largest 16-bit value plus the tag size that Decode adds back.
  size_t MaxBody(const aead::Sealer&) const override { return 0xFFFF + len_.Overhead(); }
  size_t NextPadding() override { return padding_ ? shake_->Next16() % 64 : 0; }
  Result<> Encode(std::byte* header, const aead::ChunkSize& size, aead::Sealer&) override {
    // With 16-byte tags, 100 payload bytes and 10 of padding give 116 + 10 - 16 = 110 on the wire.
    const uint16_t v = uint16_t(size.sealed + size.padding - len_.Overhead());
    header[0] = std::byte(v >> 8);
    header[1] = std::byte(v & 0xFF);
    // Seals in place, so the header buffer needs room for the tag behind the two bytes.
    return len_.SealNext(aead::Bytes(header, 2), header);
  }
  Result<aead::ChunkSize> Decode(std::byte* header, aead::Sealer& s) override {
    // Drawn for each chunk, just as the sender draws in NextPadding, to keep the two SHAKE streams
    // in step.
    const size_t padding = padding_ ? shake_->Next16() % 64 : 0;
    NIMBRA_TRY_VOID(len_.OpenNext(aead::Bytes(header, 2 + len_.Overhead()), header));
    // The inverse of Encode: 110 becomes 126, and less 10 of padding the sealed size is 116.
    const size_t v = (size_t(header[0]) << 8 | size_t(header[1])) + len_.Overhead();
    // Keeps the subtraction below from wrapping and guarantees that a whole body tag is present.
    if (v < padding + s.Overhead()) return Fail(aead::ErrChunkTooLarge);
    const size_t sealed = v - padding;
    // A chunk with nothing but its tag is the sender's end mark, reported as the end of the
    // stream.
    if (sealed == s.Overhead()) return Fail(ErrEOF);
    return aead::ChunkSize{sealed, padding};
  }

 private:
  size_t max_;
  aead::Sealer len_;
  std::shared_ptr<Shake128> shake_;
  bool padding_;
};

Result<aead::AeadPtr> BodyAead(Security sec, const Key16& key) {
  switch (sec) {
    case Security::Legacy:
      return aead::AeadPtr(std::make_unique<FnvAead>());
    case Security::AES128GCM:
    case Security::Auto:
      return aead::NewAESGCM(B(key));
    // The cipher needs 32 bytes and the body key has 16, so the key is MD5(key) followed by MD5 of
    // that digest.
    case Security::ChaCha20Poly1305: {
      std::array<std::byte, 32> k;
      auto m1 = Md5(U8(key));
      auto m2 = Md5(U8(m1));
      std::memcpy(k.data(), m1.data(), 16);
      std::memcpy(k.data() + 16, m2.data(), 16);
      return aead::NewChaCha20Poly1305(k);
    }
    // No encryption, but the chunk framing around it still applies when the option is set.
    case Security::None:
    case Security::Zero:
      return aead::NewNone();
  }
  return Fail(ErrSecurity);
}

// aes-128-cfb over a whole direction of the stream.
class CfbConn final : public net::WrapperConn {
 public:
  // The cipher state advances with the bytes that pass, so they must go through in stream order.
  // Read and Write share the one state, hence an instance may serve a single direction.
  CfbConn(net::ConnPtr c, std::unique_ptr<Cfb> cipher) : WrapperConn(std::move(c)), cfb_(std::move(cipher)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    auto r = co_await conn_->Read(buf);
    // Deciphers just the bytes that arrived; running over the rest of buf would advance the state
    // too far.
    if (r) cfb_->Apply(reinterpret_cast<uint8_t*>(buf.data()), *r);
    co_return r;
  }
  // Deciphers in place and holds nothing.
  Task<Result<>> WaitReadable() override { return conn_->WaitReadable(); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    // The caller's bytes are const and the cipher works in place, so it runs on a copy. The state
    // has moved on by the time the carrier is written, so a failed write cannot be repeated
    // through this layer.
    pool::Buffer b(buf.size());
    b.Reset();
    b.Write(buf);
    cfb_->Apply(reinterpret_cast<uint8_t*>(b.Content().data()), b.Len());
    auto w = co_await conn_->Write(b.Content());
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 private:
  std::unique_ptr<Cfb> cfb_;
};

constexpr size_t kStreamChunk = 16384 - 16 - 64;
// 65455 bytes of payload, with a 16-byte tag and at most 63 of padding, come to 65534 and so still
// fit the two-byte length.
constexpr size_t kPacketChunk = 0xFFFF - 16 - 64;

// body points into the connection that keep holds, so keep must live until the write finishes.
// Nobody waits for this task, which is why the result is dropped.
Task<void> SendEnd([[maybe_unused]] std::shared_ptr<net::Conn> keep, Body* body) {
  (void)co_await body->WriteEnd();
}

}  // namespace

// "auto" is settled here as aes-128-gcm, so Security::Auto is not among the results. An unknown
// name fails with the name in the message.
Result<Security> ParseSecurity(std::string_view s) {
  if (s == "auto" || s == "aes-128-gcm") return Security::AES128GCM;
  if (s == "aes-128-cfb") return Security::Legacy;
  if (s == "chacha20-poly1305") return Security::ChaCha20Poly1305;
  if (s == "none") return Security::None;
  if (s == "zero") return Security::Zero;
  return Fail(Error(ErrSecurity, fmt::format("vmess: unsupported security type: {}", s)));
}

// Records its inputs; the carrier and the ciphers come with Init, which can fail.
Body::Body(const RequestHeader& h, const Key16& key, const Key16& iv, bool packets)
    : h_(h), key_(key), iv_(iv), packets_(packets) {}

// Without a cipher, aes-128-cfb gets a deciphering one, which suits a body that is read. A body
// that is written must be given an enciphering one.
Result<> Body::Init(net::ConnPtr carrier, std::unique_ptr<Cfb> cfb) {
  // raw_ stays the bare carrier while via_ may gain the cfb layer. Write compares the two to learn
  // whether a header must bypass that layer.
  raw_ = carrier;
  via_ = std::move(carrier);
  chunked_ = (h_.option & kOptChunkStream) != 0;
  if (h_.security == Security::Legacy) {
    if (!cfb) cfb = std::make_unique<Cfb>(U8(key_), U8(iv_), false);
    via_ = std::make_shared<CfbConn>(via_, std::move(cfb));
  }
  // An unchunked body leaves reader_, writer_ and rcodec_ unset, so the other methods test
  // chunked_ before using them.
  if (!chunked_) return Ok();
  if (h_.option & kOptChunkMasking) shake_ = std::make_shared<Shake128>(U8(iv_));
  // Padding lengths are drawn from the SHAKE stream, so the padding option has no effect without
  // chunk masking.
  padding_ = shake_ && (h_.option & kOptGlobalPadding);
  if (h_.security == Security::None || h_.security == Security::Zero) {
    // A stream without encryption carries no padding.
    if (!packets_) padding_ = false;
  }
  // Each direction's reader or writer gets its own cipher state.
  auto make = [this]() { return BodyAead(h_.security, key_); };
  NIMBRA_TRY(auto a, make());
  NIMBRA_TRY(auto a2, make());
  const size_t nonce = a->NonceSize();
  // Each sealer gets its own sequence starting from the same iv. Sharing one would let the length
  // nonces advance the body's count.
  auto seq = [&] { return aead::NonceSequence(nonce, aead::NonceSequence::Form::kBigEndian16, B(iv_)); };
  const size_t max = packets_ ? kPacketChunk : kStreamChunk;
  // A second stream from the same seed for the writer, so that its draws do not use up those the
  // reader expects.
  auto shake2 = (h_.option & kOptChunkMasking) ? std::make_shared<Shake128>(U8(iv_)) : nullptr;
  // The length is authenticated only under the two AEAD securities.
  const bool auth_len = (h_.option & kOptAuthenticatedLength) &&
                        (h_.security == Security::AES128GCM || h_.security == Security::Auto ||
                         h_.security == Security::ChaCha20Poly1305);
  if (auth_len) {
    // A key of its own for the lengths: they count the same nonces as the bodies, and no nonce may
    // repeat under one AEAD key.
    const auto full = KDF(B(key_), {"auth_len"});
    Key16 lkey;
    std::memcpy(lkey.data(), full.data(), 16);
    NIMBRA_TRY(auto la, BodyAead(h_.security, lkey));
    NIMBRA_TRY(auto la2, BodyAead(h_.security, lkey));
    auto rcodec = std::make_unique<AuthLength>(max, aead::Sealer(std::move(la), seq()), shake_, padding_);
    // Taken before the codec moves into reader_, which then owns it; ReadPacket calls the codec
    // directly through this pointer.
    rcodec_ = rcodec.get();
    reader_.Keys(aead::Sealer(std::move(a), seq()), std::move(rcodec));
    writer_.Keys(aead::Sealer(std::move(a2), seq()),
                 std::make_unique<AuthLength>(max, aead::Sealer(std::move(la2), seq()), shake2, padding_));
  } else {
    auto rcodec = std::make_unique<VmessLength>(max, shake_, padding_);
    rcodec_ = rcodec.get();
    reader_.Keys(aead::Sealer(std::move(a), seq()), std::move(rcodec));
    writer_.Keys(aead::Sealer(std::move(a2), seq()), std::make_unique<VmessLength>(max, shake2, padding_));
  }
  return Ok();
}

Task<Result<size_t>> Body::Read(net::MutableBytes buf) {
  if (!chunked_) co_return co_await via_->Read(buf);
  co_return co_await reader_.Read(*via_, buf);
}

Task<Result<>> Body::WaitReadable() {
  // Bytes the reader has already taken off the carrier would not make the carrier readable again,
  // so waiting there could stall.
  if (chunked_ && reader_.Ready()) co_return Ok();
  co_return co_await via_->WaitReadable();
}

// Sends prefix, a header that must precede the body, and reports the count of data alone. Except
// above a cfb layer, the header is joined with the first data rather than written separately.
Task<Result<size_t>> Body::Write(net::ConstBytes data, net::ConstBytes prefix) {
  if (!prefix.empty() && via_ != raw_) {
    // A header travels in the clear, ahead of an aes-128-cfb body.
    auto w = co_await raw_->Write(prefix);
    if (!w) co_return Fail(w.error());
    // Cleared so that the branches below do not send the header again through the cipher.
    prefix = {};
  }
  if (!chunked_) {
    if (!prefix.empty()) {
      pool::Buffer b(prefix.size() + data.size());
      b.Reset();
      b.Write(prefix);
      b.Write(data);
      auto w = co_await via_->Write(b.Content());
      if (!w) co_return Fail(w.error());
      co_return data.size();
    }
    co_return co_await via_->Write(data);
  }
  // Must come before the Write call, which sends the header in front of its first chunk.
  if (!prefix.empty()) writer_.Prefix(prefix);
  co_return co_await writer_.Write(*via_, data);
}

// Returns one chunk as one datagram, so boundaries survive the stream. Unchunked bodies have none,
// and there the result is whatever a single read delivers.
Task<Result<pool::Buffer>> Body::ReadPacket() {
  if (!chunked_) {
    pool::Buffer b(kPacketChunk);
    auto r = co_await via_->Read(b.Storage());
    if (!r) co_return Fail(r.error());
    b.Reset();
    b.Extend(*r);
    co_return b;
  }
  // One chunk as it stands: its length header, the sealed body, padding.
  std::array<std::byte, 2 + 16> head;
  // The codec decides the header size; head has room for two length bytes and the 16-byte tag of
  // an authenticated length.
  const size_t hs = rcodec_->HeaderSize(reader_.sealer());
  auto rd = co_await reader_.ReadRaw(*via_, std::span(head).first(hs));
  if (!rd) co_return Fail(rd.error());
  auto size = rcodec_->Decode(head.data(), reader_.sealer());
  if (!size) co_return Fail(size.error());
  const size_t padding = size->padding;
  // A sealed size of 116 with a 16-byte tag leaves 100 bytes of datagram.
  const size_t n = size->sealed - reader_.sealer().Overhead();
  if (n == 0) co_return Fail(ErrEOF);
  pool::Buffer b(n);
  b.Reset();
  rd = co_await reader_.ReadBlock(*via_, b.Storage().first(n));
  if (!rd) co_return Fail(rd.error());
  b.Extend(n);
  // Padding follows the sealed body and must be consumed, or the next length header would be read
  // from the wrong place. Draws stay below 64, so the array is large enough.
  if (padding) {
    std::array<std::byte, 64> pad;
    rd = co_await reader_.ReadRaw(*via_, std::span(pad).first(padding));
    if (!rd) co_return Fail(rd.error());
  }
  co_return b;
}

// An unchunked body has no way to mark its end, so nothing is sent and the call succeeds.
Task<Result<>> Body::WriteEnd() {
  if (!chunked_) co_return Ok();
  co_return co_await writer_.WriteZero(*via_, true);
}

// --- client ---------------------------------------------------------------

ClientConn::ClientConn(net::ConnPtr carrier, RequestHeader h, std::vector<std::byte> header, bool aead_header)
    : WrapperConn(std::move(carrier)),
      h_(std::move(h)),
      header_(std::move(header)),
      aead_header_(aead_header),
      up_(h_, h_.body_key, h_.body_iv, h_.command == kCmdUDP),
      down_(h_, ResponseKey(h_.body_key, aead_header), ResponseKey(h_.body_iv, aead_header), h_.command == kCmdUDP) {}

// Sets up the request direction alone. down_ waits for ReadResponse, because in the older form its
// cipher continues from the response header.
Result<> ClientConn::Init() {
  // The request direction: the aes-128-cfb layer encrypts.
  if (h_.security == Security::Legacy) {
    NIMBRA_TRY_VOID(up_.Init(conn_, std::make_unique<Cfb>(U8(h_.body_key), U8(h_.body_iv), true)));
  } else {
    NIMBRA_TRY_VOID(up_.Init(conn_));
  }
  return Ok();
}

// Sends the header without payload, so the server can act on the request before the client has
// data. The header is dropped even if the write fails, and is not sent again.
Task<Result<>> ClientConn::Flush() {
  auto w = co_await up_.Write({}, header_);
  header_.clear();
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<size_t>> ClientConn::Write(net::ConstBytes buf) {
  // Returns before the header is taken, which leaves it for the first real write. An empty chunk
  // would also read as the end of the request.
  if (buf.empty()) co_return 0;
  auto prefix = std::move(header_);
  // A moved-from vector has unspecified contents; clearing it makes sure later writes carry no
  // header.
  header_.clear();
  co_return co_await up_.Write(buf, prefix);
}

Result<> ClientConn::CloseWrite() {
  // The end of the request is an empty chunk; the stream stays open for
  // the answer. The write runs on its own: CloseWrite does not wait.
  if (!up_.Chunked()) return Fail(ErrNotSupported);
  // Requires that a shared_ptr owns this object. The task uses up_ as Write does, so earlier
  // writes must have completed.
  auto self = shared_from_this();
  task::Spawn(GetExecutor(), SendEnd(self, &up_), "vmess end of request");
  return Ok();
}

Task<Result<>> ClientConn::ReadResponse() {
  if (aead_header_) {
    auto r = co_await ReadAEADResponse(*conn_, h_);
    if (!r) co_return Fail(r.error());
    co_return down_.Init(conn_);
  }
  // The older response: one aes-128-cfb stream from its first byte on.
  auto key = ResponseKey(h_.body_key, false), iv = ResponseKey(h_.body_iv, false);
  auto cfb = std::make_unique<Cfb>(U8(key), U8(iv), false);
  // Four fixed bytes plus the most that a one-byte length can declare, so no value of head[3]
  // overruns the array.
  std::array<uint8_t, 4 + 255> head;
  auto rd = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(head).first(4)));
  if (!rd) co_return Fail(rd.error());
  cfb->Apply(head.data(), 4);
  // The first byte must repeat the value from the request, which ties this answer to it.
  if (head[0] != h_.response_auth) co_return Fail(ErrResponse);
  // The contents are ignored, but the bytes must be read and deciphered so that both the stream
  // and the cipher stand at the start of the body.
  if (head[2] != 0 && head[3] > 0) {
    const size_t n = head[3];
    rd = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(head).subspan(4, n)));
    if (!rd) co_return Fail(rd.error());
    cfb->Apply(head.data() + 4, n);
  }
  // An aes-128-cfb body continues the header's cipher stream, so the cipher moves on with its
  // state. Other securities start afresh with their own keys.
  co_return down_.Init(conn_, h_.security == Security::Legacy ? std::move(cfb) : nullptr);
}

Task<Result<size_t>> ClientConn::Read(net::MutableBytes buf) {
  // The first read, here or in ReadPacket, consumes the response header and gives down_ its
  // carrier; down_ cannot be used before that.
  if (!response_) {
    auto r = co_await ReadResponse();
    if (!r) co_return Fail(r.error());
    response_ = true;
  }
  co_return co_await down_.Read(buf);
}

// Before the response is read, readiness may mean just its header, so the Read that follows can
// still wait for body bytes.
Task<Result<>> ClientConn::WaitReadable() {
  // The response is read straight from the carrier, holding nothing.
  if (!response_) co_return co_await conn_->WaitReadable();
  co_return co_await down_.WaitReadable();
}

Task<Result<pool::Buffer>> ClientConn::ReadPacket() {
  if (!response_) {
    auto r = co_await ReadResponse();
    if (!r) co_return Fail(r.error());
    response_ = true;
  }
  co_return co_await down_.ReadPacket();
}

// Shares header_ with Write, so the header goes out with whichever is called first.
Task<Result<size_t>> ClientConn::WritePacket(net::ConstBytes b) {
  auto prefix = std::move(header_);
  header_.clear();
  co_return co_await up_.Write(b, prefix);
}

// --- server ---------------------------------------------------------------

ServerConn::ServerConn(net::ConnPtr c, RequestHeader h)
    : WrapperConn(std::move(c)),
      h_(std::move(h)),
      up_(h_, h_.body_key, h_.body_iv, h_.command == kCmdUDP),
      down_(h_, ResponseKey(h_.body_key, true), ResponseKey(h_.body_iv, true), h_.command == kCmdUDP) {}

// Both directions are ready at once, unlike the client's. up_ takes the default deciphering
// cipher, while down_ needs an enciphering one under the response key and iv.
Result<> ServerConn::Init() {
  NIMBRA_TRY_VOID(up_.Init(conn_));
  if (h_.security == Security::Legacy) {
    auto key = ResponseKey(h_.body_key, true), iv = ResponseKey(h_.body_iv, true);
    return down_.Init(conn_, std::make_unique<Cfb>(U8(key), U8(iv), true));
  }
  return down_.Init(conn_);
}

Task<Result<size_t>> ServerConn::Read(net::MutableBytes buf) { co_return co_await up_.Read(buf); }

Task<Result<size_t>> ServerConn::Write(net::ConstBytes buf) {
  if (buf.empty()) co_return 0;
  if (responded_) co_return co_await down_.Write(buf, {});
  // The response header travels in the clear layer, ahead of the body.
  auto head = SealAEADResponse(h_);
  // Set before the write suspends, so another write started meanwhile does not seal a second
  // header.
  responded_ = true;
  co_return co_await down_.Write(buf, head);
}

// Fails without chunking, as there is no end mark to send. Otherwise it works as on the client:
// self keeps down_ alive for the spawned task.
Result<> ServerConn::CloseWrite() {
  if (!down_.Chunked()) return Fail(ErrNotSupported);
  auto self = shared_from_this();
  task::Spawn(GetExecutor(), SendEnd(self, &down_), "vmess end of response");
  return Ok();
}

Task<Result<pool::Buffer>> ServerConn::ReadPacket() { co_return co_await up_.ReadPacket(); }

Task<Result<size_t>> ServerConn::WritePacket(net::ConstBytes b) {
  // The same flag as in Write, so one response header is sent whichever method comes first.
  if (!responded_) {
    auto head = SealAEADResponse(h_);
    responded_ = true;
    co_return co_await down_.Write(b, head);
  }
  co_return co_await down_.Write(b, {});
}

// --- packets --------------------------------------------------------------

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto p = co_await c_->ReadPacket();
  if (!p) co_return Fail(p.error());
  // A datagram longer than buf is cut to fit and the rest is lost; the returned count does not
  // show it.
  const size_t n = std::min(buf.size(), p->Len());
  std::memcpy(buf.data(), p->Content().data(), n);
  co_return net::ReadFromResult{n, remote_};
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  auto p = co_await c_->ReadPacket();
  if (!p) co_return Fail(p.error());
  co_return net::LentPacket{std::move(*p), remote_};
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  // Unmapped makes an IPv4-mapped IPv6 address equal to its plain IPv4 form. With any_target_ set
  // the check is skipped, but to is still not sent, so the datagram follows the stream's own
  // destination.
  if (!any_target_ && to.Unmapped().String() != remote_.Unmapped().String()) co_return Fail(ErrMismatchedRemote);
  co_return co_await c_->WritePacket(buf);
}

Task<Result<net::ReadFromResult>> ServerPacketConn::ReadFrom(net::MutableBytes buf) {
  auto p = co_await s_->ReadPacket();
  if (!p) co_return Fail(p.error());
  const size_t n = std::min(buf.size(), p->Len());
  std::memcpy(buf.data(), p->Content().data(), n);
  co_return net::ReadFromResult{n, peer_.AddrPort()};
}

Task<Result<packet::Socksaddr>> ServerPacketConn::ReadPacket(pool::Buffer& buffer) {
  auto p = co_await s_->ReadPacket();
  if (!p) co_return Fail(p.error());
  // A datagram longer than the reader's buffer ends the flow.
  if (p->Len() > buffer.Free().size()) co_return Fail(Error::New("short buffer"));
  // Appends into the free space, leaving what the buffer already holds in place.
  buffer.Write(p->Content());
  co_return peer_;
}

// The address is ignored because the stream leads back to one client. buffer is held by value, so
// its bytes last until the write completes.
Task<Result<>> ServerPacketConn::WritePacket(pool::Buffer buffer, const packet::Socksaddr&) {
  auto w = co_await s_->WritePacket(buffer.Content());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace nimbra::vmess
