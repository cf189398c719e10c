/*
 * Carries proxied TCP requests and UDP datagrams over a connection encrypted with keys derived
 * from a pre-shared key and a per-direction salt. Version 4 and up go through a framing layer with
 * sealed headers and first-frame padding, and older versions through the shadowaead stream; on top
 * sits a layer that strips the server's reply byte before handing out data. Request headers and
 * UDP packets are written through that layer. An empty write is the end marker of a request, and
 * the reader sees it as ErrZeroChunk. The pool relies on this: a stream goes back for another
 * request only after its own end marker is written and the server's has been read.
 */
#include "transport/snell/snell.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/rand.h>
#include <sodium.h>

#include "common/task/spawn.h"

namespace nimbra::snell {
namespace {

using namespace std::chrono_literals;

// Plain header layout: byte 0 is 4, bytes 1 and 2 are zero, bytes 3-4 hold the padding length and
// bytes 5-6 the payload length, both big-endian. Sealed, it takes 7 + 16 = 23 bytes.
constexpr size_t kV4HeaderPlain = 7;
constexpr size_t kTag = 16;
constexpr size_t kV4HeaderSealed = kV4HeaderPlain + kTag;

inline void PutBE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline uint16_t GetBE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

uint64_t RandomU64() {
  uint64_t v;
  aead::RandomBytes(aead::MutBytes(reinterpret_cast<std::byte*>(&v), sizeof v));
  return v;
}
// Uniform in [0, n) from the secure source.
uint64_t RandomBelow(uint64_t n) {
  // Also keeps the modulo below from dividing by zero.
  if (n <= 1) return 0;
  // Rejection sampling: limit is a multiple of n, so every remainder is equally likely among the
  // values below it. For n = 10, UINT64_MAX % 10 is 5, so the top six values are drawn again; a
  // plain modulo would slightly favour the small results.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = RandomU64();
    if (v < limit) return v % n;
  }
}

// Keeps the pre-shared key and derives a fresh AEAD key for each salt. Both directions use the
// same derivation, so they differ only by the salt passed in.
class SnellCipher final : public shadowaead::Cipher {
 public:
  SnellCipher(aead::Bytes psk, size_t key_size, shadowaead::AeadMaker make)
      : psk_(psk.begin(), psk.end()), key_size_(key_size), make_(make) {}
  Result<aead::AeadPtr> Encrypter(aead::Bytes salt) const override { return Derive(salt); }
  Result<aead::AeadPtr> Decrypter(aead::Bytes salt) const override { return Derive(salt); }
  size_t KeySize() const override { return key_size_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Result<aead::AeadPtr> Derive(aead::Bytes salt) const {
    // Sized for the larger of the two key sizes NewCipher uses, 16 and 32; a key_size_ above 32
    // would overrun it.
    std::byte k[32];
    Subkey(psk_, salt, aead::MutBytes(k, key_size_));
    auto a = make_(aead::Bytes(k, key_size_));
    // Wiped before the result is looked at, so the stack copy of the key goes away whether or not
    // make_ succeeded.
    sodium_memzero(k, sizeof k);
    return a;
  }
  std::vector<std::byte> psk_;
  size_t key_size_;
  shadowaead::AeadMaker make_;
};

Result<aead::AeadPtr> V4AEAD(aead::Bytes psk, aead::Bytes salt) {
  std::byte k[16];
  Subkey(psk, salt, aead::MutBytes(k, 16));
  auto a = aead::NewAESGCM(aead::Bytes(k, 16));
  sodium_memzero(k, sizeof k);
  return a;
}

// The even-offset exchange between padding and sealed payload.
void Interleave(std::byte* padding, size_t p, std::byte* sealed, size_t s) {
  // Touches just the even offsets below the shorter length: with p = 5 and s = 3, offsets 0 and 2
  // are swapped. Swapping twice restores the input, so WriteFrame and ReadFrame use the same call,
  // one after sealing and the other before opening.
  const size_t n = std::min(p, s);
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

}  // namespace

// Derives 32 bytes whatever the output size, and a shorter out takes the front of them, so a
// 16-byte key is the first half of the 32-byte one. The salt must be exactly
// crypto_pwhash_SALTBYTES long; another length goes to Fatal, as does a failed derivation.
void Subkey(aead::Bytes psk, aead::Bytes salt, aead::MutBytes out) {
  unsigned char full[32];
  // Argon2id: time 3, memory 8 KiB, one lane (libsodium's only), 32 bytes.
  if (salt.size() != crypto_pwhash_SALTBYTES ||
      crypto_pwhash(full, sizeof full, reinterpret_cast<const char*>(psk.data()), psk.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), 3, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0)
    Fatal("snell: Argon2id failed");
  std::memcpy(out.data(), full, std::min(out.size(), sizeof full));
  sodium_memzero(full, sizeof full);
}

// Version 1 pairs a 32-byte key with ChaCha20-Poly1305; any other version given here gets AES-GCM
// with a 16-byte key.
shadowaead::CipherPtr NewCipher(aead::Bytes psk, int version) {
  if (version == 1) return std::make_shared<SnellCipher>(psk, 32, aead::NewChaCha20Poly1305);
  return std::make_shared<SnellCipher>(psk, 16, aead::NewAESGCM);
}

// --- version 4 ---------------------------------------------------------------------

V4Conn::V4Conn(net::ConnPtr c, std::vector<std::byte> psk, uint16_t padding)
    : WrapperConn(std::move(c)), psk_(std::move(psk)), initial_padding_(padding) {}

// Does its work once and returns at once when the sealer exists, so each write path can call it
// first. The salt is kept in salt_ because WriteFrame sends it in front of the first frame;
// without it the peer cannot derive the key.
Result<> V4Conn::OpenWriter() {
  if (w_.Valid()) return Ok();
  std::vector<std::byte> salt(kSaltSize);
  aead::RandomBytes(salt);
  NIMBRA_TRY(auto a, V4AEAD(psk_, salt));
  w_ = aead::Sealer(std::move(a), aead::NonceSequence(12));
  salt_ = std::move(salt);
  // Gives 256 to 511 bytes of padding; a nonzero value from the constructor is kept.
  if (initial_padding_ == 0) initial_padding_ = uint16_t(256 + RandomBelow(256));
  return Ok();
}

// Returns the payload limit for the coming frame and stores a larger one for the frame after it.
// With an initial padding of 300 the limits run 1105, 2526, 3947 and so on, growing by 1421 until
// kMaxFrame. A gap of more than 30 seconds since the last call starts again from 1421.
size_t V4Conn::NextPayloadLimit() {
  const auto now = now_();
  size_t l;
  // Subtracting the padding keeps the first full frame at a constant size: salt 16, header 23,
  // padding 300, payload 1105 and tag 16 make 1460 bytes. After an idle gap, 23 + 1421 + 16 gives
  // 1460 as well.
  if (last_write_ == Clock::time_point{}) l = 1405 - initial_padding_;
  else if (now - last_write_ > 30s) l = 1421;
  else l = payload_limit_;
  last_write_ = now;
  payload_limit_ = uint16_t(l > 16382 ? kMaxFrame : std::min<size_t>(l + 1421, kMaxFrame));
  return l;
}

// Builds p bytes of padding whose share of one-bits pulls the ratio of ones to zeros in padding
// plus sealed data away from 1. Where the sealed data is already lopsided, or the wanted count
// cannot fit, the padding is plain random bytes.
Result<std::vector<std::byte>> MakeV4Padding(aead::Bytes sealed, size_t p) {
  std::vector<std::byte> out(p);
  if (p == 0) return out;
  const size_t s = sealed.size();
  uint64_t ones = 0;
  for (size_t i = 0; i < (s / 4) * 4; ++i) ones += std::popcount(uint8_t(sealed[i]));
  const int64_t zeros = int64_t(8 * s) - int64_t(ones);
  auto random = [&] {
    aead::RandomBytes(out);
    return out;
  };
  // Also guards the division below against zero.
  if (zeros <= 0) return random();
  const double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return random();
  // Keeps the top 53 bits, which a double holds exactly, for a uniform u in [0, 1).
  const double u = double(RandomU64() >> 11) / double(uint64_t(1) << 53);
  // The wanted ratio of ones to zeros over both parts: 0.4 to 0.5 when ones lead, otherwise 1.6 to
  // 1.7.
  const double d = int64_t(ones) > zeros ? 0.4 + u / 10 : 1.6 + u / 10;
  // A ratio d means a share of d / (1 + d) ones; those already in the sealed data are taken off.
  // With s = 100, p = 300, 400 ones, 400 zeros and u = 0: 3200 * 1.6 / 2.6 is about 1969, less 400
  // leaves e = 1569 of the 2400 padding bits.
  const int64_t e = int64_t(double(8 * (s + p)) * d / (1 + d) - double(ones));
  if (e < 0 || e > int64_t(8 * p)) return random();
  // Bit-count padding: e one-bits among 8p, shuffled (Fisher-Yates).
  std::vector<uint8_t> bits(8 * p, 0);
  std::fill(bits.begin(), bits.begin() + e, 1);
  for (size_t i = bits.size() - 1; i > 0; --i) std::swap(bits[i], bits[RandomBelow(i + 1)]);
  // The bytes of out are still zero on this path, so setting the chosen bits is enough.
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= std::byte(1u << (i % 8));
  return out;
}

// Lays out salt (first frame), sealed header, padding and sealed payload in one buffer and sends
// it with one write. OpenWriter must have succeeded before. The header is sealed before the
// payload because both draw from one nonce sequence, and ReadFrame opens them in that order.
Task<Result<>> V4Conn::WriteFrame(net::ConstBytes payload, size_t padding) {
  const size_t n = payload.size();
  if (n > kMaxFrame || padding > kMaxFrame) co_return Fail(ErrV4TooLarge);
  // ReadFrame treats padding without a payload as a fatal error, so such a frame must not go out.
  if (n == 0 && padding > 0) co_return Fail(ErrV4ZeroPadding);
  const size_t total = (salt_sent_ ? 0 : kSaltSize) + kV4HeaderSealed + padding + (n ? n + kTag : 0);
  pool::Buffer b(total);
  b.Reset();
  if (!salt_sent_) b.Write(salt_);
  std::byte head[kV4HeaderPlain] = {std::byte{4}, std::byte{0}, std::byte{0}};
  PutBE16(head + 3, uint16_t(padding));
  PutBE16(head + 5, uint16_t(n));
  auto sh = w_.SealNext(aead::Bytes(head, kV4HeaderPlain), b.Free().data());
  if (!sh) co_return Fail(sh.error());
  b.Extend(kV4HeaderSealed);
  // These point into the unused tail of the buffer; the Extend further down makes both areas part
  // of the content. The payload is sealed behind the gap first, because the padding is computed
  // from the sealed bytes.
  std::byte* pad = b.Free().data();
  std::byte* sealed = pad + padding;
  if (n) {
    auto sp = w_.SealNext(payload, sealed);
    if (!sp) co_return Fail(sp.error());
  }
  if (padding) {
    auto p = MakeV4Padding(aead::Bytes(sealed, n + kTag), padding);
    if (!p) co_return Fail(p.error());
    std::memcpy(pad, p->data(), padding);
    Interleave(pad, padding, sealed, n + kTag);
  }
  b.Extend(padding + (n ? n + kTag : 0));
  // Set before the write is awaited, so it stays set if that write fails and no later frame
  // repeats the salt.
  salt_sent_ = true;
  auto w = co_await conn_->Write(b.Content());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Splits buf into frames sized by NextPayloadLimit. An empty buf becomes a frame with a header and
// no payload, the end marker. On a failure part of buf may already have been sent, and the error
// does not tell how much.
Task<Result<size_t>> V4Conn::Write(net::ConstBytes buf) {
  auto o = OpenWriter();
  if (!o) co_return Fail(o.error());
  if (buf.empty()) {
    auto f = co_await WriteFrame({}, 0);
    if (!f) co_return Fail(f.error());
    co_return 0;
  }
  size_t off = 0;
  while (off < buf.size()) {
    size_t l = NextPayloadLimit();
    // An initial padding of 1405 yields a limit of 0 and a larger one wraps to a huge value; both
    // become kMaxFrame, so the loop always moves forward.
    if (l == 0 || l > kMaxFrame) l = kMaxFrame;
    const size_t n = std::min(buf.size() - off, l);
    const size_t padding = salt_sent_ ? 0 : initial_padding_;
    auto f = co_await WriteFrame(buf.subspan(off, n), padding);
    if (!f) co_return Fail(f.error());
    off += n;
  }
  co_return buf.size();
}

// Sends buf as exactly one frame, since the receiver takes a frame as a datagram and a split would
// break it in two. That is why the growing limit of Write is not consulted and an oversized buf
// fails.
Task<Result<size_t>> V4Conn::WritePacketFrame(net::ConstBytes buf) {
  if (buf.size() > kMaxFrame) co_return Fail(ErrV4TooLarge);
  auto o = OpenWriter();
  if (!o) co_return Fail(o.error());
  const size_t padding = (!salt_sent_ && !buf.empty()) ? initial_padding_ : 0;
  auto f = co_await WriteFrame(buf, padding);
  if (!f) co_return Fail(f.error());
  co_return buf.size();
}

// Makes at least n unread bytes available in in_, and may read further ahead into later frames.
// Bytes already received stay in in_ when a read fails, so a later call carries on from them. The
// buffer never grows, so n must not exceed pool::kMaxSize.
Task<Result<>> V4Conn::Fill(size_t n) {
  if (in_.Cap() == 0) {
    in_ = pool::Buffer(pool::kMaxSize);
    in_.Reset();
  }
  if (in_.Len() >= n) co_return Ok();
  // Too little room behind the read position: the unread bytes move to the front. The ranges may
  // overlap, hence memmove.
  if (in_.Cap() - in_.Start() < n) {
    const size_t len = in_.Len();
    std::memmove(in_.Data(), in_.Content().data(), len);
    in_.Reset();
    in_.Extend(len);
  }
  while (in_.Len() < n) {
    auto r = co_await conn_->Read(in_.Free());
    if (!r) {
      // An end of stream with bytes left over is a cut-off unit; with none left it is passed on as
      // a plain ErrEOF.
      if (r.error().Is(ErrEOF) && !in_.Empty()) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    in_.Extend(*r);
  }
  co_return Ok();
}

// One frame into plain_; 0 for an empty one.
Task<Result<size_t>> V4Conn::ReadFrame() {
  if (!body_pending_) {
    auto f = co_await Fill(kV4HeaderSealed);
    if (!f) co_return Fail(f.error());
    std::byte head[kV4HeaderSealed];
    std::memcpy(head, in_.Content().data(), kV4HeaderSealed);
    in_.Advance(kV4HeaderSealed);
    // Opens in place, so the first 7 bytes of head become the plain header.
    auto o = r_.OpenNext(aead::Bytes(head, kV4HeaderSealed), head);
    if (!o) {
      // Failures kept in r_fail_ are final: Read returns them from then on, because the position
      // in the frames and nonces can no longer be relied on.
      r_fail_ = o.error();
      co_return Fail(o.error());
    }
    if (head[0] != std::byte{4}) {
      r_fail_ = Error(ErrV4Header);
      co_return Fail(ErrV4Header);
    }
    const size_t padding = GetBE16(head + 3), n = GetBE16(head + 5);
    if (n == 0) {
      // The end marker. It is not stored in r_fail_, so the next Read goes on with the frame that
      // follows, which is what lets a stream serve another request.
      if (padding == 0) co_return Fail(ErrZeroChunk);
      r_fail_ = Error(ErrV4ZeroPadding);
      co_return Fail(ErrV4ZeroPadding);
    }
    if (n > kMaxFrame || padding > kMaxFrame) {
      r_fail_ = Error(ErrV4TooLarge);
      co_return Fail(ErrV4TooLarge);
    }
    // The header is used up: a read cut off before the body resumes here.
    body_pending_ = true;
    pending_padding_ = padding;
    pending_n_ = n;
  }
  const size_t padding = pending_padding_, n = pending_n_;
  const size_t body = padding + n + kTag;
  auto fb = co_await Fill(body);
  if (!fb) {
    // The header has announced a body, so even a clean end of stream here means truncation.
    if (fb.error().Is(ErrEOF)) co_return Fail(ErrUnexpectedEOF);
    co_return Fail(fb.error());
  }
  std::byte* p = in_.Content().data();
  // Undoes the writer's exchange; the tag would not match otherwise.
  Interleave(p, padding, p + padding, n + kTag);
  plain_ = pool::Buffer(n);
  plain_.Reset();
  auto op = r_.OpenNext(aead::Bytes(p + padding, n + kTag), plain_.Free().data());
  body_pending_ = false;
  in_.Advance(body);
  if (in_.Empty()) in_.Release();
  if (!op) {
    plain_.Release();
    r_fail_ = op.error();
    co_return Fail(op.error());
  }
  plain_.Extend(n);
  co_return n;
}

// Data may already sit in in_ or plain_, or a stored failure may be due. Waiting on the connection
// then could block although Read has something to return.
Task<Result<>> V4Conn::WaitReadable() {
  if (r_fail_ || !in_.Empty() || !plain_.Empty()) co_return Ok();
  co_return co_await conn_->WaitReadable();
}

// The first call reads the peer's salt and derives the read key from it. After that a frame is
// fetched when plain_ is empty, and a small buf leaves the rest of the frame in plain_ for the
// next call.
Task<Result<size_t>> V4Conn::Read(net::MutableBytes buf) {
  if (r_fail_) co_return Fail(*r_fail_);
  if (!r_open_) {
    auto f = co_await Fill(kSaltSize);
    if (!f) co_return Fail(f.error());
    auto a = V4AEAD(psk_, aead::Bytes(in_.Content().data(), kSaltSize));
    if (!a) co_return Fail(a.error());
    in_.Advance(kSaltSize);
    if (in_.Empty()) in_.Release();
    r_ = aead::Sealer(std::move(*a), aead::NonceSequence(12));
    r_open_ = true;
  }
  if (plain_.Empty()) {
    auto fr = co_await ReadFrame();
    if (!fr) co_return Fail(fr.error());
  }
  const size_t n = std::min(buf.size(), plain_.Len());
  std::memcpy(buf.data(), plain_.Content().data(), n);
  plain_.Advance(n);
  if (plain_.Empty()) plain_.Release();
  co_return n;
}

// --- requests and replies -----------------------------------------------------------

Task<Result<>> Snell::ReadReply() {
  // The server's answer starts with one status byte ahead of any data, and it is consumed once per
  // request. An error answer continues with a code byte, a length byte and that many bytes of
  // message, at most 255.
  if (reply_) co_return Ok();
  std::byte b[1];
  auto r = co_await net::ReadFull(*conn_, net::MutableBytes(b, 1));
  if (!r) co_return Fail(r.error());
  // Set before the status is examined, so an error answer is reported by one Read and later ones
  // go straight to the connection.
  reply_ = true;
  if (b[0] == std::byte{kReplyTunnel}) co_return Ok();
  if (b[0] == std::byte{kReplyError}) {
    std::byte h[2];
    auto rh = co_await net::ReadFull(*conn_, net::MutableBytes(h, 2));
    if (!rh) co_return Fail(rh.error());
    std::string msg(size_t(h[1]), '\0');
    auto rm = co_await net::ReadFull(*conn_, net::MutableBytes(reinterpret_cast<std::byte*>(msg.data()), msg.size()));
    if (!rm) co_return Fail(rm.error());
    co_return Fail(Error(ErrServerReported, fmt::format("server reported code: {}, message: {}", int(h[0]), msg)));
  }
  co_return Fail(ErrCommandNotSupport);
}

Task<Result<size_t>> Snell::Read(net::MutableBytes buf) {
  if (!reply_) {
    auto r = co_await ReadReply();
    if (!r) co_return Fail(r.error());
  }
  co_return co_await conn_->Read(buf);
}

Task<Result<size_t>> Snell::WritePacketFrame(net::ConstBytes buf) {
  // V4Conn::Write could split a datagram over several frames, so version 4 takes the single-frame
  // path.
  if (auto* v4 = dynamic_cast<V4Conn*>(conn_.get())) co_return co_await v4->WritePacketFrame(buf);
  co_return co_await conn_->Write(buf);
}

namespace {

net::ConnPtr Framed(net::ConnPtr c, std::vector<std::byte> psk, int version) {
  if (version >= 4) return std::make_shared<V4Conn>(std::move(c), std::move(psk));
  auto s = std::make_shared<shadowaead::Conn>(std::move(c), NewCipher(psk, version));
  // Each chunk is one datagram on UDP streams; TCP readers lose nothing by it.
  s->SetChunkPerRead(true);
  return s;
}

}  // namespace

SnellPtr ClientConn(net::ConnPtr c, std::vector<std::byte> psk, int version) {
  return std::make_shared<Snell>(Framed(std::move(c), std::move(psk), version), false);
}

SnellPtr ServerStreamConn(net::ConnPtr c, std::vector<std::byte> psk, int version) {
  return std::make_shared<Snell>(Framed(std::move(c), std::move(psk), version), true);
}

Task<Result<>> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port, int version, bool reuse) {
  // The header keeps the host length in one byte.
  if (host.empty() || host.size() > 255) co_return Fail(Error::New("snell: host name must be 1 to 255 bytes"));
  // Room for the longest host: 3 fixed bytes, the length byte, 255 for the name and 2 for the
  // port. "example.com" with port 443 uses 3 + 1 + 11 + 2 = 17.
  std::byte b[3 + 1 + 255 + 2];
  size_t n = 0;
  b[n++] = std::byte{1};
  // Version 2 asks for a reusable stream whatever the reuse flag says.
  b[n++] = std::byte{(version == 2 || reuse) ? kCmdConnectReuse : kCmdConnect};
  b[n++] = std::byte{0};
  b[n++] = std::byte(host.size());
  std::memcpy(b + n, host.data(), host.size());
  n += host.size();
  PutBE16(b + n, port);
  n += 2;
  auto w = co_await c.Write(net::ConstBytes(b, n));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<>> WriteUDPHeader(net::Conn& c, int version) {
  if (version < 3) co_return Fail(ErrUDPVersion);
  const std::byte b[3] = {std::byte{1}, std::byte{kCmdUDP}, std::byte{0}};
  auto w = co_await c.Write(net::ConstBytes(b, 3));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// --- UDP ------------------------------------------------------------------------------

Task<Result<size_t>> WritePacket(Snell& c, const socks5::Addr& target, net::ConstBytes payload) {
  // The address bytes start with the type; an IP and port follow, or a length byte, name and port.
  // The head drops the type and puts 1 in front, then for IPs a zero and 4 or 6. So IPv4 takes 3 +
  // 6 = 9 bytes, IPv6 3 + 18 = 21, and an 11-byte name 1 + 1 + 11 + 2 = 15.
  auto a = target.Bytes();
  size_t head = 16384;
  switch (target.Type()) {
    case socks5::kAtypIPv4: head = 9; break;
    case socks5::kAtypIPv6: head = 21; break;
    case socks5::kAtypDomainName:
      if (a.size() >= 2) head = size_t(a[1]) + 4;
      break;
  }
  if (head >= kMaxFrame) co_return Fail(ErrUDPAddrTooLarge);
  // The check above ensures head is below kMaxFrame, so this subtraction cannot wrap.
  if (payload.size() > kMaxFrame - head) co_return Fail(ErrUDPPayloadTooLarge);
  pool::Buffer b(head + payload.size());
  b.Reset();
  const std::byte one{1}, zero{0};
  b.Write({&one, 1});
  switch (target.Type()) {
    case socks5::kAtypIPv4:
      if (a.size() < 7) co_return Fail(ErrUDPAddrInvalid);
      b.Write({&zero, 1});
      b.Write(std::span<const std::byte>(std::array{std::byte{4}}));
      b.Write(a.subspan(1, 6));
      break;
    case socks5::kAtypIPv6:
      if (a.size() < 19) co_return Fail(ErrUDPAddrInvalid);
      b.Write({&zero, 1});
      b.Write(std::span<const std::byte>(std::array{std::byte{6}}));
      b.Write(a.subspan(1, 18));
      break;
    default:
      if (a.size() < head - 1) co_return Fail(ErrUDPAddrInvalid);
      b.Write(a.subspan(1, head - 1));
      break;
  }
  b.Write(payload);
  auto w = co_await c.WritePacketFrame(b.Content());
  if (!w) co_return Fail(w.error());
  co_return payload.size();
}

// Expects one Read to return one whole datagram, which is why it reads into a buffer larger than
// kMaxFrame and not straight into buf. Payload beyond the size of buf is dropped. Unlike requests,
// replies start directly with the family byte 4 or 6.
Task<Result<ReadPacketResult>> ReadPacket(net::Conn& c, net::MutableBytes buf) {
  pool::Buffer b(kMaxFrame + 1);
  auto r = co_await c.Read(b.Storage().first(kMaxFrame + 1));
  if (!r) co_return Fail(r.error());
  const std::byte* p = b.Data();
  const size_t n = *r;
  if (n == 0) co_return Fail(ErrUDPShort);
  ReadPacketResult out;
  size_t off;
  if (p[0] == std::byte{4}) {
    // Family, 4 address bytes and 2 port bytes; exactly 7 bytes is a valid datagram with an empty
    // payload.
    if (n < 7) co_return Fail(ErrUDPShort);
    asio::ip::address_v4::bytes_type ip;
    std::memcpy(ip.data(), p + 1, 4);
    out.from = net::AddrPort(asio::ip::address_v4(ip), GetBE16(p + 5));
    off = 7;
  } else if (p[0] == std::byte{6}) {
    if (n < 19) co_return Fail(ErrUDPShort);
    asio::ip::address_v6::bytes_type ip;
    std::memcpy(ip.data(), p + 1, 16);
    out.from = net::AddrPort(asio::ip::address_v6(ip), GetBE16(p + 17));
    off = 19;
  } else {
    co_return Fail(ErrUDPIPVersion);
  }
  out.n = std::min(buf.size(), n - off);
  std::memcpy(buf.data(), p + off, out.n);
  co_return out;
}

Task<Result<size_t>> WritePacketResponse(Snell& c, const net::AddrPort& from0, net::ConstBytes payload) {
  const auto from = from0.Unmapped();
  const auto ip = from.addr;
  const size_t head = ip.is_v4() ? 7 : 19;
  if (payload.size() > kMaxFrame - head) co_return Fail(ErrUDPPayloadTooLarge);
  pool::Buffer b(head + payload.size());
  b.Reset();
  std::byte h[19];
  if (ip.is_v4()) {
    h[0] = std::byte{4};
    auto v = ip.to_v4().to_bytes();
    std::memcpy(h + 1, v.data(), 4);
    PutBE16(h + 5, from.port);
  } else if (ip.is_v6()) {
    h[0] = std::byte{6};
    auto v = ip.to_v6().to_bytes();
    std::memcpy(h + 1, v.data(), 16);
    PutBE16(h + 17, from.port);
  } else {
    co_return Fail(ErrUDPResponseAddr);
  }
  b.Write({h, head});
  b.Write(payload);
  auto w = co_await c.WritePacketFrame(b.Content());
  if (!w) co_return Fail(w.error());
  co_return payload.size();
}

// Reads the layout WritePacket produces. A nonzero second byte is the length of a host name; zero
// means an IP address whose family is in the third byte. For an 11-byte name the port is at offset
// 13 and the payload starts at 15.
Result<UDPRequest> ParseUDPRequest(net::ConstBytes r) {
  if (r.size() < 2 || r[0] != std::byte{1}) return Fail(ErrUDPRequest);
  const size_t n = size_t(r[1]);
  if (n > 0) {
    if (r.size() <= n + 4) return Fail(ErrUDPDomainRequest);
    std::string_view host(reinterpret_cast<const char*>(r.data() + 2), n);
    return UDPRequest{socks5::AddrFromHostPort(host, GetBE16(r.data() + n + 2)), r.subspan(n + 4)};
  }
  if (r.size() < 3) return Fail(ErrUDPIPRequest);
  if (r[2] == std::byte{4}) {
    if (r.size() < 9) return Fail(ErrUDPIPv4Request);
    asio::ip::address_v4::bytes_type ip;
    std::memcpy(ip.data(), r.data() + 3, 4);
    return UDPRequest{socks5::AddrFromStdAddrPort(net::AddrPort(asio::ip::address_v4(ip), GetBE16(r.data() + 7))),
                      r.subspan(9)};
  }
  if (r[2] == std::byte{6}) {
    if (r.size() < 21) return Fail(ErrUDPIPv6Request);
    asio::ip::address_v6::bytes_type ip;
    std::memcpy(ip.data(), r.data() + 3, 16);
    net::AddrPort ap(asio::ip::address_v6(ip), GetBE16(r.data() + 19));
    return UDPRequest{socks5::AddrFromStdAddrPort(ap.Unmapped()), r.subspan(21)};
  }
  return Fail(ErrUDPAddrType);
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto r = co_await ReadPacket(*c_, buf);
  if (!r) co_return Fail(r.error());
  co_return net::ReadFromResult{r->n, r->from};
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  co_return co_await WritePacket(*c_, socks5::AddrFromStdAddrPort(to.Unmapped()), buf);
}

// --- pool ----------------------------------------------------------------------------------

PoolPtr Pool::New(Factory f) {
  // A stream the pool evicts is closed by the callback, as nobody else would do it.
  auto p = std::make_shared<Pool>();
  p->pool_ = std::make_unique<connpool::Pool<SnellPtr>>(
      std::move(f), std::vector<connpool::Option<SnellPtr>>{
                        connpool::WithSize<SnellPtr>(kSize), connpool::WithAge<SnellPtr>(kMaxAgeMs),
                        connpool::WithEvict<SnellPtr>([](SnellPtr s) { (void)s->Close(); })});
  return p;
}

Task<Result<net::ConnPtr>> Pool::GetContext(task::Context ctx) {
  auto s = co_await pool_->GetContext(std::move(ctx));
  if (!s) co_return Fail(s.error());
  // The wrapper holds a shared pointer to the pool, so the pool outlives the connections it has
  // handed out.
  co_return net::ConnPtr(std::make_shared<PoolConn>(std::move(*s), shared_from_this()));
}

void Pool::Put(SnellPtr s) {
  (void)s->SetReadDeadline(net::kNoDeadline);
  // The next request gets its own status byte, so Snell::Read must look for one again. The
  // deadline is lifted above because Drain may have set one.
  s->ResetReply();
  pool_->Put(std::move(s));
}

PoolConn::~PoolConn() { (void)Close(); }

// Turns the server's end marker into ErrEOF and remembers it, so further reads end here and do not
// run into the next request's data. Any other error marks the stream as failed, which makes Close
// discard it.
Task<Result<size_t>> PoolConn::Read(net::MutableBytes buf) {
  if (ended_.load()) co_return Fail(ErrEOF);
  if (failed_.load() || closed_.load()) co_return Fail(ErrClosed);
  // Lets Close see a read still in flight; handing the stream back then would leave two users
  // reading from it.
  reading_.store(true);
  auto r = co_await s_->Read(buf);
  reading_.store(false);
  if (!r) {
    if (r.error().Is(ErrZeroChunk)) {
      ended_.store(true);
      co_return Fail(ErrEOF);
    }
    failed_.store(true);
    co_return Fail(r.error());
  }
  co_return *r;
}

namespace {

// Reads what the server still sends for the finished request, up to its end
// marker; only then may the stream carry the next request.
Task<bool> Drain(Snell& s) {
  (void)s.SetReadDeadline(net::Clock::now() + Pool::kDrainLimit);
  pool::Buffer b(pool::kMaxSize);
  for (;;) {
    auto r = co_await s.Read(b.Storage());
    if (r) continue;
    // A timeout or a closed connection gives false, and the caller then closes the stream.
    co_return r.error().Is(ErrZeroChunk);
  }
}

}  // namespace

// Starts the end marker at most once, whether called directly or from Close. Its result arrives
// through end_, not through the return value, which is Ok even if the write fails later.
Result<> PoolConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (end_started_) return Ok();
  end_started_ = true;
  // The end marker of this request, written on the stream's executor; Close
  // waits for it before the stream can go back.
  task::Spawn(
      s_->GetExecutor(),
      [](SnellPtr s, std::shared_ptr<EndState> st) -> Task<void> {
        auto w = co_await s->Write({});
        // Stored before the event is set, because Close's task reads ok as soon as Wait returns.
        st->ok = bool(w);
        st->done.Set();
      }(s_, end_),
      "snell-end");
  return Ok();
}

Result<> PoolConn::Close() {
  // The destructor calls Close too; the exchange lets one call through, so a stream is not put
  // back twice.
  if (closed_.exchange(true)) return Ok();
  (void)CloseWrite();
  if (failed_.load() || reading_.load()) {
    // A failed or still pending response: the stream cannot be trusted for
    // another request.
    (void)s_->Close();
    return Ok();
  }
  // The task gets its own references to the stream, pool and end state, so it can finish after
  // this PoolConn is destroyed.
  task::Spawn(
      s_->GetExecutor(),
      [](SnellPtr s, PoolPtr pool, std::shared_ptr<EndState> st, bool ended) -> Task<void> {
        co_await st->done.Wait();
        if (!st->ok) {
          (void)s->Close();
          co_return;
        }
        // When the reader already met the server's end marker nothing is left to drain, and
        // draining would wait for a second marker.
        if (!ended) {
          auto drained = co_await Drain(*s);
          if (!drained) {
            (void)s->Close();
            co_return;
          }
        }
        pool->Put(std::move(s));
      }(s_, pool_, end_, ended_.load()),
      "snell-put");
  return Ok();
}

}  // namespace nimbra::snell
