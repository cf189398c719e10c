/*
 * Holds the parts of VLESS encryption used by both ends: reading the settings text, choosing
 * padding, and carrying data as sealed records. CommonConn::Write cuts data into records, each a
 * five-byte header and an AEAD body; Read reverses that and keeps in input_ what the caller's
 * buffer can't take. XorConn masks only the record headers, with an AES-CTR key stream. Records
 * carry no nonce, so both ends must seal and open in the same order and change keys at the same
 * record. NewClient and NewServer turn a settings text into an instance set up by Init.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <random>

#include "common/http1/http1.h"
#include "transport/shadowsocks/ss2022/blake3.h"
#include "transport/vless/encryption/encryption.h"

namespace nimbra::vless::encryption {

namespace {

std::span<const std::byte> B(Bytes b) { return std::as_bytes(b); }

// The whole text must be a number: "", "12a" and a value beyond 64 bits all fail.
Result<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s)));
  return v;
}

// Go's strings.Split: n separators give n + 1 items.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The items are views into s, so the text must outlive them. Empty items are kept: "5--7" split
  // at the hyphen gives "5", "" and "7".
  std::vector<std::string_view> out;
  const char* begin = s.data();
  for (const char* p = begin; p != s.data() + s.size(); ++p) {
    if (*p != sep) continue;
    out.emplace_back(begin, size_t(p - begin));
    begin = p + 1;
  }
  out.emplace_back(begin, size_t(s.data() + s.size() - begin));
  return out;
}

// One generator per thread, seeded on first use, so no lock is needed around its state.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    return seed;
  }());
  return rng;
}

// Keys of a settings text: items of 20 or more characters, URL-safe base64
// without padding; the shorter items are the padding specification.
Result<std::vector<std::vector<uint8_t>>> Keys(const std::vector<std::string_view>& items, std::string& padding,
                                              std::initializer_list<size_t> sizes) {
  std::vector<std::vector<uint8_t>> keys;
  // Items 0 to 2 are the name, the mode and the time, which the callers check themselves.
  for (size_t i = 3; i < items.size(); ++i) {
    auto it = items[i];
    if (it.size() < 20) {
      // Joined again with the dot that ParsePadding splits at. A 32-byte key takes 43 characters,
      // so it can't be mistaken for a padding item.
      if (!padding.empty()) padding += '.';
      padding += it;
      continue;
    }
    if (it.find('=') != std::string_view::npos) return Fail(Error::New("padding characters"));
    auto raw = http1::Base64Decode(it, true);
    if (!raw) return Fail(raw.error());
    bool ok = false;
    for (size_t n : sizes) ok |= raw->size() == n;
    if (!ok) return Fail(Error::New("key size"));
    keys.emplace_back(raw->begin(), raw->end());
  }
  return keys;
}

Result<uint32_t> Mode(std::string_view s) {
  if (s == "native") return 0u;
  if (s == "xorpub") return 1u;
  if (s == "random") return 2u;
  return Fail(Error::New("mode"));
}

}  // namespace

// The bounds may come in either order and the larger one is excluded: 35 and 38 give 35, 36 or 37.
// Equal bounds return early, since the remainder by a span of 0 is undefined.
int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  const int64_t lo = std::min(a, b), span = a > b ? a - b : b - a;
  return lo + static_cast<int64_t>(Rng()() % static_cast<uint64_t>(span));
}

// Items read "probability-min-max" and alternate between lengths and gaps, starting with a length.
// "100-111-1111.75-0-111.50-0-3333" gives two lengths, one gap and a total of 1111 + 3333 = 4444.
// An empty text leaves both lists as they are, and CreatPadding has defaults for an empty length
// list.
Result<> ParsePadding(std::string_view s, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps) {
  if (s.empty()) return Ok();
  int64_t total = 0;
  auto items = Split(s, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    auto parts = Split(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
      return Fail(Error::New(fmt::format("invalid padding lenth/gap parameter: {}", items[i])));
    NIMBRA_TRY(auto prob, Number(parts[0]));
    NIMBRA_TRY(auto min, Number(parts[1]));
    NIMBRA_TRY(auto max, Number(parts[2]));
    PaddingItem it{prob, min, max};
    // The draw in CreatPadding is 0 to 99, so a probability of 100 means the first length is never
    // skipped.
    if (i == 0 && (prob < 100 || min < 35 || max < 35))
      return Fail(Error::New("first padding length must not be smaller than 35"));
    if (i % 2 == 0) {
      lens.push_back(it);
      // Counts the larger bound, so the limit below holds whatever lengths are drawn later.
      total += std::max(min, max);
    } else {
      gaps.push_back(it);
    }
  }
  if (total > 65553) return Fail(Error::New("total padding length must not be larger than 65553"));
  return Ok();
}

// Draws a new plan on each call. An item that loses its draw still adds a 0, so the plan keeps one
// entry per item and the order of lengths and gaps stays intact.
PaddingPlan CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps) {
  static const std::vector<PaddingItem> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kGaps = {{75, 0, 111}};
  const auto& l = lens.empty() ? kLens : lens;
  // Depends on lens, not gaps: a configured list with one length and no gap gets no default gap.
  const auto& g = lens.empty() ? kGaps : gaps;
  PaddingPlan p;
  for (const auto& it : l) {
    const int64_t r = RandBetween(0, 100);
    const size_t n = r > it.prob ? 0 : static_cast<size_t>(std::max<int64_t>(0, RandBetween(it.min, it.max)));
    p.lens.push_back(n);
    p.total += n;
  }
  for (const auto& it : g) {
    const int64_t r = RandBetween(0, 100);
    p.gaps.emplace_back(r > it.prob ? 0 : std::max<int64_t>(0, RandBetween(it.min, it.max)));
  }
  return p;
}

// Returns the length of the sealed body, tag included: 17 03 03 01 10 (hex) gives 272, which is
// 256 bytes of data and a 16-byte tag. Other leading bytes leave n at 0 and fail the same range
// test. The minimum of 17 means that a record holds at least one byte of data.
Result<size_t> DecodeHeader(const uint8_t h[kRecordHeader]) {
  size_t n = 0;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) n = size_t(h[3]) << 8 | h[4];
  if (n < 17 || n > 17000)
    return Fail(Error(ErrInvalidHeader, fmt::format("invalid header: [{} {} {} {} {}]", h[0], h[1], h[2], h[3], h[4])));
  return n;
}

// The length field has 16 bits, so sealed must not exceed 65,535. Write the header before sealing,
// because CommonConn authenticates it as additional data.
void EncodeHeader(uint8_t h[kRecordHeader], size_t sealed) {
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t(sealed >> 8);
  h[4] = uint8_t(sealed);
}

// The cipher key is derived with BLAKE3 from key under context, so the same key with another
// context gives an unrelated cipher key. Both ciphers take 32 bytes.
Aead::Aead(Bytes context, Bytes key, bool aes) {
  std::array<std::byte, 32> k;
  blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), B(key), k);
  auto a = aes ? aead::NewAESGCM(k) : aead::NewChaCha20Poly1305(k);
  if (!a) Fatal("vless encryption: AEAD of a 32-byte key");
  a_ = std::move(*a);
  OPENSSL_cleanse(k.data(), k.size());
}

// Ask before Seal or Open, which move the counter. The record at the limit still uses the old key;
// the key change follows it.
bool Aead::AtMax() const { return nonce_ == kMaxNonce; }

namespace {
// Counts as a big-endian number: a last byte of ff becomes 00 and carries into the byte before it.
void Increase(std::array<uint8_t, 12>& n) {
  for (int i = 11; i >= 0; --i)
    if (++n[i] != 0) break;
}
}  // namespace

// Without a nonce the counter is advanced first and then used; a given nonce leaves the counter
// alone. out needs room for the data and the tag.
void Aead::Seal(uint8_t* out, Bytes in, Bytes ad, const uint8_t* nonce) {
  if (!nonce) {
    Increase(nonce_);
    nonce = nonce_.data();
  }
  auto r = a_->Seal(std::as_bytes(std::span(nonce, 12)), B(in), reinterpret_cast<std::byte*>(out), B(ad));
  if (!r) Fatal("vless encryption: seal");
}

// The counter advances even when the check fails, so a refused record can't be tried again under
// the same counted nonce. CommonConn passes the same memory as in and out.
Result<> Aead::Open(uint8_t* out, Bytes in, Bytes ad, const uint8_t* nonce) {
  if (!nonce) {
    Increase(nonce_);
    nonce = nonce_.data();
  }
  return a_->Open(std::as_bytes(std::span(nonce, 12)), B(in), reinterpret_cast<std::byte*>(out), B(ad));
}

// iv must hold 16 bytes, which AES-CTR takes as its first counter block.
Ctr::Ctr(Bytes key, Bytes iv) : ctx_(EVP_CIPHER_CTX_new()) {
  std::array<std::byte, 32> k;
  blake3::DeriveKey("VLESS", B(key), k);
  if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const uint8_t*>(k.data()),
                                  iv.data()) != 1)
    Fatal("vless encryption: AES-256-CTR");
  OPENSSL_cleanse(k.data(), k.size());
}

Ctr::~Ctr() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place, and the same call masks and unmasks. The key stream goes on from the previous
// call, so bytes must pass through once each and in order; 2 and then 3 bytes give the same result
// as 5 at once.
void Ctr::Apply(uint8_t* p, size_t n) {
  int out = 0;
  if (n && EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(n)) != 1) Fatal("vless encryption: AES-256-CTR");
}

// --- XorConn ----------------------------------------------------------------

void XorConn::Walk(uint8_t* p, size_t n, Ctr& ctr, size_t& skip, std::array<uint8_t, 5>& head, size_t& have,
                   bool unmask_first) {
  // Records may be split anywhere between calls, so skip, head and have carry the position over.
  // After a header announcing 272 bytes, a call that ends 100 bytes into the body leaves skip at
  // 172.
  size_t i = 0;
  while (i < n) {
    if (skip > 0) {
      const size_t k = std::min(skip, n - i);
      skip -= k;
      i += k;
      continue;
    }
    const size_t k = std::min(kRecordHeader - have, n - i);
    // head must get the plain header, since the body length is read from it: unmask before copying
    // when reading, copy before masking when writing.
    if (unmask_first) {
      ctr.Apply(p + i, k);
      std::memcpy(head.data() + have, p + i, k);
    } else {
      std::memcpy(head.data() + have, p + i, k);
      ctr.Apply(p + i, k);
    }
    have += k;
    i += k;
    if (have == kRecordHeader) {
      // The body length as written, whether or not it is a valid header.
      skip = (head[0] == 0x17 && head[1] == 0x03 && head[2] == 0x03) ? (size_t(head[3]) << 8 | head[4]) : 0;
      have = 0;
    }
  }
}

Task<Result<size_t>> XorConn::Write(net::ConstBytes buf) {
  // Masking works in place and the caller's bytes are const, so a copy is masked.
  pool::Buffer b(buf.size());
  b.Reset();
  b.Write(buf);
  Walk(reinterpret_cast<uint8_t*>(b.Content().data()), b.Len(), *ctr_, out_skip_, out_head_, out_have_, false);
  auto w = co_await conn_->Write(b.Content());
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<size_t>> XorConn::Read(net::MutableBytes buf) {
  auto r = co_await conn_->Read(buf);
  if (!r) co_return r;
  // There is no key until CommonConn::Read has the peer's 16 random bytes and calls SetPeerCtr.
  if (peer_ctr_) {
    Walk(reinterpret_cast<uint8_t*>(buf.data()), *r, *peer_ctr_, in_skip_, in_head_, in_have_, true);
  } else {
    // Only the bytes in front of the first record come before its key.
    if (*r > in_skip_) co_return Fail(Error::New("vless encryption: record before its key"));
    in_skip_ -= *r;
  }
  co_return r;
}

// --- CommonConn -------------------------------------------------------------

Task<Result<size_t>> CommonConn::Write(net::ConstBytes p) {
  // The peer's DecodeHeader refuses a record without data, so none is sent.
  if (p.empty()) co_return 0;
  pool::Buffer b(kRecordHeader + kMaxPlain + kTag);
  size_t off = 0;
  while (off < p.size()) {
    const size_t n = std::min(kMaxPlain, p.size() - off);
    auto* rec = reinterpret_cast<uint8_t*>(b.Data());
    EncodeHeader(rec, n + kTag);
    // Read before Seal moves the counter. The context of the next key is this whole record, header
    // included, which the peer has received too.
    const bool max = aead_->AtMax();
    aead_->Seal(rec + kRecordHeader, Bytes(reinterpret_cast<const uint8_t*>(p.data()) + off, n), Bytes(rec, kRecordHeader));
    const size_t len = kRecordHeader + n + kTag;
    if (max) aead_.emplace(Bytes(rec, len), united_key_, aes_);
    // Bytes waiting in pre_write_ share one carrier write with the first record and are cleared so
    // that they go out once.
    if (!pre_write_.empty()) {
      pool::Buffer first(pre_write_.size() + len);
      first.Reset();
      first.Write(std::as_bytes(std::span(pre_write_)));
      first.Write(std::as_bytes(std::span(rec, len)));
      pre_write_.clear();
      auto w = co_await conn_->Write(first.Content());
      if (!w) co_return Fail(w.error());
    } else {
      auto w = co_await conn_->Write(std::as_bytes(std::span(rec, len)));
      if (!w) co_return Fail(w.error());
    }
    off += n;
  }
  co_return p.size();
}

// Passes the plaintext left over from a short Read to the caller, which then owns the buffer.
std::optional<pool::Buffer> CommonConn::ReadCached() {
  if (input_.Empty()) return std::nullopt;
  return std::move(input_);
}

Task<Result<size_t>> CommonConn::Read(net::MutableBytes b) {
  if (b.empty()) co_return 0;
  // The peer's stream opens with 16 random bytes. They are the context of its record key and the
  // IV of its header mask, so both are set up before any record is read.
  if (!peer_aead_) {
    std::array<uint8_t, 16> random;
    auto rd = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(random)));
    if (!rd) co_return Fail(rd.error());
    peer_aead_.emplace(random, united_key_, aes_);
    if (xor_) xor_->SetPeerCtr(std::make_unique<Ctr>(united_key_, random));
  }
  // The value is the sealed size, tag included. The padding's content is dropped, but it must
  // still be opened: that authenticates it and keeps the nonce counter in step with the peer's.
  if (peer_padding_) {
    const size_t n = *peer_padding_;
    peer_padding_.reset();
    if (n < kTag) co_return Fail(Error::New("vless encryption: short padding"));
    pool::Buffer pad(n);
    auto rd = co_await net::ReadFull(*conn_, pad.Storage().first(n));
    if (!rd) co_return Fail(rd.error());
    auto* q = reinterpret_cast<uint8_t*>(pad.Data());
    NIMBRA_CO_TRY_VOID(peer_aead_->Open(q, Bytes(q, n), {}));
  }
  if (!input_.Empty()) {
    const size_t n = std::min(b.size(), input_.Len());
    std::memcpy(b.data(), input_.Content().data(), n);
    input_.Advance(n);
    if (input_.Empty()) input_.Release();
    co_return n;
  }
  uint8_t head[kRecordHeader];
  auto rd = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(head)));
  if (!rd) co_return Fail(rd.error());
  auto len = DecodeHeader(head);
  if (!len) {
    // client_ is held until the first valid header. A bad one before that asks the caller for a
    // new handshake and expires the instance's stored key, but only if it is still the one this
    // connection began with; a newer key is left alone.
    if (client_) {
      auto c = std::move(client_);
      std::unique_lock lock(c->mu_);
      if (united_key_.size() >= 64 && std::memcmp(united_key_.data(), c->pfs_key_.data(), 64) == 0)
        c->expire_ = std::chrono::steady_clock::now();
      co_return Fail(ErrNewHandshake);
    }
    co_return Fail(len.error());
  }
  client_.reset();
  const size_t sealed = *len;
  pool::Buffer raw(sealed);
  rd = co_await net::ReadFull(*conn_, raw.Storage().first(sealed));
  if (!rd) co_return Fail(rd.error());
  auto* r = reinterpret_cast<uint8_t*>(raw.Data());
  const size_t plain = sealed - kTag;
  // At the nonce limit the next key is made of the record as received.
  std::vector<uint8_t> next;
  // Copied before Open, which may overwrite the sealed bytes in place.
  if (peer_aead_->AtMax()) {
    next.resize(kRecordHeader + sealed);
    std::memcpy(next.data(), head, kRecordHeader);
    std::memcpy(next.data() + kRecordHeader, r, sealed);
  }
  // Data that fits is opened straight into the caller's buffer. Otherwise it is opened in raw:
  // with 1,000 bytes of data and a buffer of 300, this call returns 300 and input_ keeps 700.
  if (b.size() >= plain) {
    NIMBRA_CO_TRY_VOID(peer_aead_->Open(reinterpret_cast<uint8_t*>(b.data()), Bytes(r, sealed), Bytes(head, kRecordHeader)));
  } else {
    NIMBRA_CO_TRY_VOID(peer_aead_->Open(r, Bytes(r, sealed), Bytes(head, kRecordHeader)));
  }
  // Only after the record has been opened with the old key.
  if (!next.empty()) peer_aead_.emplace(next, united_key_, aes_);
  if (b.size() >= plain) co_return plain;
  std::memcpy(b.data(), r, b.size());
  // Cuts off the tag, then steps over what the caller already has.
  raw.Truncate(plain);
  raw.Advance(b.size());
  input_ = std::move(raw);
  co_return b.size();
}

// --- settings ---------------------------------------------------------------

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view s) {
  // Success with a null pointer means no encryption, so callers must test the pointer as well as
  // the result.
  if (s.empty() || s == "none") return std::shared_ptr<ClientInstance>();
  auto invalid = [&] { return Fail(Error::New(fmt::format("invaild vless encryption value: {}", s))); };
  auto items = Split(s, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return invalid();
  auto mode = Mode(items[1]);
  if (!mode) return invalid();
  uint32_t seconds = 0;
  if (items[2] == "0rtt") seconds = 1;
  else if (items[2] != "1rtt") return invalid();
  std::string padding;
  auto keys = Keys(items, padding, {32, mlkem::kPublicKeySize});
  if (!keys) return invalid();
  auto c = std::make_shared<ClientInstance>();
  auto r = c->Init(*keys, *mode, seconds, padding);
  if (!r) return Fail(r.error().Wrap("failed to use encryption"));
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view s) {
  if (s.empty() || s == "none") return std::shared_ptr<ServerInstance>();
  auto invalid = [&] { return Fail(Error::New(fmt::format("invaild vless decryption value: {}", s))); };
  auto items = Split(s, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return invalid();
  auto mode = Mode(items[1]);
  if (!mode) return invalid();
  // The trailing "s" is optional: "600s" gives from 600 and to 0, "300-600s" gives 300 and 600. An
  // empty item fails in Number.
  auto life = items[2];
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  auto bounds = Split(life, '-');
  if (bounds.size() > 2) return invalid();
  auto from = Number(bounds[0]);
  if (!from) return invalid();
  int64_t to = 0;
  if (bounds.size() == 2) {
    auto t = Number(bounds[1]);
    if (!t) return invalid();
    to = *t;
  }
  std::string padding;
  auto keys = Keys(items, padding, {32, 64});
  if (!keys) return invalid();
  auto srv = std::make_shared<ServerInstance>();
  auto r = srv->Init(*keys, *mode, *from, to, padding);
  if (!r) return Fail(r.error().Wrap("failed to use decryption"));
  return srv;
}

}  // namespace nimbra::vless::encryption
