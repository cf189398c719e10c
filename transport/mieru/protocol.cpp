/*
 * Seals and opens the segments of an encrypted session protocol over TCP and UDP, and builds or
 * parses the SOCKS5-style messages inside. User name and password become a hash, and the hash plus
 * a rounded time slot becomes the key. Metadata is sealed apart from the payload, so a receiver
 * opens the metadata first, learns the lengths from it and only then opens the body. Over TCP one
 * StreamCipher per direction hands out successive nonces, so both ends must seal and open in the
 * same order. Each UDP datagram carries its own nonce and can be opened alone.
 */
#include "transport/mieru/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace nimbra::mieru {

namespace {

const std::byte* Ptr(std::string_view s) { return reinterpret_cast<const std::byte*>(s.data()); }

// Multi-byte fields go out high byte first: 0x1234 is stored as 0x12, 0x34.
void Put16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void Put32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
uint16_t Get16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
// The bytes are widened to uint32_t before the shift, because a top byte of 0x80 or more shifted
// by 24 would not fit a signed int.
uint32_t Get32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Hashes the parts as one run of bytes with no boundary between them. `out` must have room for 32
// bytes.
void Sha256(std::initializer_list<Bytes> parts, std::byte* out) {
  // An EVP context is allocated: each thread keeps one and starts it anew.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c.get(), p.data(), p.size());
  EVP_DigestFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out), nullptr);
}

// Deposits the low bits of `v` into the 1-positions of `mask` from the least
// significant upward (PDEP); `ones` caps how many are taken, the rest of the
// mask's 1-positions get `fill`.
uint64_t Deposit(uint64_t v, uint64_t mask, int ones, uint64_t fill) {
  // Example: v = 0b10, mask = 0b10110, ones = 2, fill = 1. Positions 1 and 2 take the data bits 0
  // and 1, position 4 takes the fill, and the result is 0b10100.
  uint64_t out = 0;
  int taken = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t m = uint64_t(1) << bit;
    if (!(mask & m)) continue;
    uint64_t b = taken < ones ? (v & 1) : fill;
    if (taken < ones) v >>= 1;
    ++taken;
    if (b) out |= m;
  }
  return out;
}
// Undoes Deposit by packing the bits under the mask down to the low end. Extract(0b10100, 0b10110)
// gives 0b110: the low two bits are the data 0b10 and the bit above them is the fill, which the
// caller has to split off.
uint64_t Extract(uint64_t x, uint64_t mask) {
  uint64_t out = 0;
  int k = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t m = uint64_t(1) << bit;
    if (!(mask & m)) continue;
    if (x & m) out |= uint64_t(1) << k;
    ++k;
  }
  return out;
}

// How many one bits the 32-bit half mask must have. The chunk mask holds the half twice, so mode 1
// gives 2 * 16 = 32 data bits, or 4 bytes, and mode 4 gives 2 * 28 = 56 bits, or 7 bytes. This has
// to agree with LowEntropyChunk.
int OnesFor(uint8_t mode) { return mode >= 1 && mode <= 4 ? int(12 + 4 * mode) : 0; }

// Only one half of the byte may be set: 1 to 15 turns the mask right by that much per chunk, a
// multiple of 16 turns it left by r / 16 per chunk, and 0 leaves it still.
bool RotationValid(uint8_t r) { return r < 16 || (r % 16 == 0 && r / 16 <= 15); }

// The mask of chunk i.
uint64_t ChunkMask(uint32_t half_mask, uint8_t rotation, size_t i) {
  // Rotation moves the ones but keeps their number, so each chunk holds the same amount of data.
  // For chunk 2, rotation 3 turns the mask right by 6 and rotation 48 turns it left by 6.
  const uint64_t m0 = uint64_t(half_mask) << 32 | half_mask;
  if (rotation == 0) return m0;
  if (rotation < 16) return std::rotr(m0, int((i * rotation) % 64));
  return std::rotl(m0, int((i * (rotation / 16)) % 64));
}

}  // namespace

// --- keys ---------------------------------------------------------------------

Key HashPassword(std::string_view user, std::string_view password) {
  Key k;
  // The zero byte marks where the password ends. Without it, password "ab" with user "c" would
  // hash the same as password "a" with user "bc".
  const std::byte zero{0};
  Sha256({Bytes(Ptr(password), password.size()), Bytes(&zero, 1), Bytes(Ptr(user), user.size())}, k.data());
  return k;
}

// Rounds to the nearest multiple of the period, with halves going up. If the period were 120, t =
// 59 would give 0 and t = 60 would give 120, while t = -1 would become q = -1, r = 119 and round
// to 0.
int64_t KeySlot(int64_t t) {
  // Floor division, so times before the epoch round the same way.
  int64_t q = t / kKeyPeriod, r = t % kKeyPeriod;
  if (r < 0) {
    r += kKeyPeriod;
    --q;
  }
  return (q + (r * 2 >= kKeyPeriod ? 1 : 0)) * kKeyPeriod;
}

// The salt is the hash of the slot as eight big-endian bytes, so two ends with the same slot get
// the same key without exchanging anything. `slot` should come from KeySlot or lie whole periods
// away from it, since any other value gives a key the peer does not derive.
Key KeyAt(const Key& hashed, int64_t slot) {
  std::byte be[8];
  for (int i = 0; i < 8; ++i) be[i] = std::byte(uint64_t(slot) >> (56 - 8 * i));
  std::byte salt[32];
  Sha256({Bytes(be, 8)}, salt);
  Key k;
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), int(hashed.size()),
                    reinterpret_cast<const unsigned char*>(salt), sizeof salt, kPbkdf2Iterations, EVP_sha256(),
                    int(k.size()), reinterpret_cast<unsigned char*>(k.data()));
  return k;
}

// Ordered as previous, nearest and next slot, so a peer whose clock falls in a neighbouring slot
// still shares one of the keys. Each call costs three PBKDF2 runs.
std::array<Key, 3> KeysAround(const Key& hashed, int64_t t) {
  const int64_t s = KeySlot(t);
  return {KeyAt(hashed, s - kKeyPeriod), KeyAt(hashed, s), KeyAt(hashed, s + kKeyPeriod)};
}

// `nonce16` must hold at least 16 bytes; only the first 16 are hashed.
std::array<std::byte, 4> UserHint(std::string_view user, Bytes nonce16) {
  std::byte h[32];
  Sha256({Bytes(Ptr(user), user.size()), nonce16.first(16)}, h);
  return {h[0], h[1], h[2], h[3]};
}

// The hint sits in nonce bytes 20 to 23 and covers bytes 0 to 15. Four bytes can agree by chance,
// so a match suggests the user but does not prove it.
bool HintMatches(std::string_view user, const Nonce& n) {
  auto h = UserHint(user, Bytes(n.data(), 16));
  return std::memcmp(h.data(), n.data() + 20, 4) == 0;
}

namespace {

uint32_t RandomWord() {
  uint32_t v;
  aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&v), sizeof v));
  return v;
}

// Overwrites the front of a nonce that is already random; bytes past the shaped length keep their
// random values. A fixed shape with no prefixes leaves the nonce as it is.
void ShapeNonce(Nonce& n, const Shape& s) {
  using K = Shape::NonceKind;
  if (s.nonce == K::kFixed) {
    if (s.nonce_prefixes.empty()) return;
    const auto& p = s.nonce_prefixes[RandomWord() % s.nonce_prefixes.size()];
    std::memcpy(n.data(), p.data(), std::min(p.size(), kMaxShapedNonce));
    return;
  }
  if (s.nonce == K::kRandom) return;
  size_t lo = s.nonce_min, hi = s.nonce_max;
  // A zero maximum means no range was set: the full length is used and nonce_min is ignored.
  if (hi == 0) lo = hi = kMaxShapedNonce;
  hi = std::min(hi, kMaxShapedNonce);
  // Keeps lo at or below hi, so the unsigned hi - lo below cannot wrap and the modulus is at least
  // 1.
  lo = std::min(lo, hi);
  const size_t len = lo + RandomWord() % (hi - lo + 1);
  static constexpr std::string_view kSubset =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < len; ++i) {
    const uint8_t r = uint8_t(n[i]);
    // Printable ASCII is 0x20..0x7e; the subset has 64 letters, so six
    // random bits pick one evenly.
    n[i] = s.nonce == K::kPrintable ? std::byte(0x20 + r % 95) : std::byte(kSubset[r & 63]);
  }
}

}  // namespace

Nonce FreshNonce(std::string_view user, const Shape* shape) {
  Nonce n;
  aead::RandomBytes(n);
  if (shape) ShapeNonce(n, *shape);
  // The hint hashes the first 16 bytes, so it must come after shaping; changing those bytes later
  // would make HintMatches fail.
  auto h = UserHint(user, Bytes(n.data(), 16));
  std::memcpy(n.data() + 20, h.data(), 4);
  return n;
}

// Counts up as one big-endian number: a tail of 00 ff becomes 01 00. When all bytes are ff the
// value wraps to zero.
void IncrementNonce(Nonce& n) {
  for (size_t i = n.size(); i-- > 0;) {
    n[i] = std::byte(uint8_t(n[i]) + 1);
    if (n[i] != std::byte{0}) return;
  }
}

// --- metadata ------------------------------------------------------------------

std::array<std::byte, kMetaSize> EncodeMeta(const Metadata& m) {
  // Starts zeroed, so bytes that the chosen layout does not use go out as zero.
  std::array<std::byte, kMetaSize> b{};
  b[0] = std::byte(m.type);
  Put32(&b[2], m.timestamp);
  Put32(&b[6], m.session_id);
  Put32(&b[10], m.seq);
  // The two layouts share bytes 0 and 2 to 13 only. The payload length, for one, sits at 15 in a
  // session segment and at 22 in the other, so a reader has to look at the type first.
  if (IsSessionType(m.type)) {
    b[14] = std::byte(m.status);
    Put16(&b[15], m.payload_len);
    b[17] = std::byte(m.suffix_len);
  } else {
    b[1] = std::byte(m.low_entropy_mode);
    Put32(&b[14], m.unack);
    Put16(&b[18], m.window);
    b[20] = std::byte(m.fragment);
    b[21] = std::byte(m.prefix_len);
    Put16(&b[22], m.payload_len);
    b[24] = std::byte(m.suffix_len);
    Put32(&b[25], m.half_mask);
    Put16(&b[29], m.extracted_len);
    b[31] = std::byte(m.rotation);
  }
  return b;
}

Result<Metadata> DecodeMeta(std::span<const std::byte, kMetaSize> b, bool server) {
  Metadata m;
  m.type = uint8_t(b[0]);
  // `server` says which side is reading. Types 2, 6, 8 and 10 come from a client, 4 and 5 from
  // either side, the rest from a server, so a client that reads type 2 refuses it. The timestamp
  // is decoded but not judged here; that is left to TimestampValid.
  const bool from_client = m.type == 2 || m.type == 6 || m.type == 8 || m.type == 10;
  const bool either = m.type == 4 || m.type == 5;
  if (m.type < 2 || m.type > 11 || (!either && from_client != server))
    return Fail(Error(ErrMetaType, fmt::format("mieru: protocol type {} not allowed", m.type)));
  m.timestamp = Get32(&b[2]);
  m.session_id = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.status = uint8_t(b[14]);
    m.payload_len = Get16(&b[15]);
    m.suffix_len = uint8_t(b[17]);
    if (m.payload_len > kMaxSessionPayload) return Fail(ErrMetaLength);
    return m;
  }
  m.low_entropy_mode = uint8_t(b[1]);
  m.unack = Get32(&b[14]);
  m.window = Get16(&b[18]);
  m.fragment = uint8_t(b[20]);
  m.prefix_len = uint8_t(b[21]);
  m.payload_len = Get16(&b[22]);
  m.suffix_len = uint8_t(b[24]);
  m.half_mask = Get32(&b[25]);
  m.extracted_len = Get16(&b[29]);
  m.rotation = uint8_t(b[31]);
  if (m.type == 10 || m.type == 11) {
    const size_t c = LowEntropyChunk(m.low_entropy_mode);
    // The c == 0 test must stay first, since c is the divisor below. Each started chunk takes 8
    // encoded bytes: in mode 1 (c = 4) an extracted length of 10 makes 3 chunks, so payload_len
    // must be 24. The segment cap is applied to the extracted length because encoding makes the
    // data longer.
    if (c == 0 || std::popcount(m.half_mask) != OnesFor(m.low_entropy_mode) || !RotationValid(m.rotation) ||
        m.extracted_len == 0 || m.extracted_len > kMaxSegmentPayload ||
        m.payload_len != (m.extracted_len + c - 1) / c * 8)
      return Fail(ErrLowEntropy);
  } else if (m.payload_len > kMaxSegmentPayload) {
    return Fail(ErrMetaLength);
  }
  return m;
}

bool TimestampValid(uint32_t ts, int64_t now_minutes) {
  // Widened to signed 64 bits so that an older timestamp gives a negative difference instead of
  // wrapping. At minute 100, the values 99, 100 and 101 pass.
  const int64_t d = int64_t(ts) - now_minutes;
  return d >= -1 && d <= 1;
}

// --- low-entropy payloads --------------------------------------------------------

size_t LowEntropyChunk(uint8_t mode) { return mode >= 1 && mode <= 4 ? size_t(mode) + 3 : 0; }

// `half_mask` must have OnesFor(mode) one bits: with fewer, Deposit runs out of positions and
// drops data. An unknown mode or an empty body gives an empty result.
std::vector<std::byte> LowEntropyEncode(uint8_t mode, uint32_t half_mask, uint8_t rotation, int pad_bit, Bytes body) {
  const size_t c = LowEntropyChunk(mode);
  std::vector<std::byte> out;
  if (c == 0) return out;
  out.reserve((body.size() + c - 1) / c * 8);
  for (size_t i = 0, off = 0; off < body.size(); ++i, off += c) {
    const size_t s = std::min(c, body.size() - off);
    uint64_t v = 0;
    for (size_t k = 0; k < s; ++k) v = v << 8 | uint8_t(body[off + k]);
    const uint64_t mask = ChunkMask(half_mask, rotation, i);
    // A short last chunk fills only its first s * 8 mask positions and the rest take the padding
    // bit. Example: mode 1, half mask 0x0000ffff, no rotation, body 11 22 33 44, padding 1.
    // Deposit gives 0x0000112200003344, and setting the bits outside the mask makes it
    // 0xffff1122ffff3344.
    uint64_t x = Deposit(v, mask, int(s * 8), pad_bit ? 1 : 0);
    if (pad_bit) x |= ~mask;
    for (int k = 7; k >= 0; --k) out.push_back(std::byte(x >> (8 * k)));
  }
  return out;
}

Result<std::vector<std::byte>> LowEntropyDecode(uint8_t mode, uint32_t half_mask, uint8_t rotation, Bytes enc,
                                                size_t n) {
  const size_t c = LowEntropyChunk(mode);
  // The exact size check is what keeps the reads of enc[i * 8 + k] below in range, and the c == 0
  // test guards the division.
  if (c == 0 || std::popcount(half_mask) != OnesFor(mode) || !RotationValid(rotation) || n == 0 ||
      n > kMaxSegmentPayload || enc.size() != (n + c - 1) / c * 8)
    return Fail(ErrLowEntropy);
  std::vector<std::byte> out;
  out.reserve(n);
  int pad = -1;
  for (size_t i = 0, off = 0; off < n; ++i, off += c) {
    const size_t s = std::min(c, n - off);
    uint64_t x = 0;
    for (size_t k = 0; k < 8; ++k) x = x << 8 | uint8_t(enc[i * 8 + k]);
    const uint64_t mask = ChunkMask(half_mask, rotation, i);
    const uint64_t ext = Extract(x, mask);
    // What is not data must be all the padding bit.
    const uint64_t rest_ones = s * 8 < 64 ? ext >> (s * 8) : 0;
    // Mask positions left over by a short chunk: in mode 1 with 2 bytes there are 32 - 16 = 16, so
    // spare_all is 0xffff. A full chunk has none and spare_all is 0.
    const int spare = OnesFor(mode) * 2 - int(s * 8);
    const uint64_t spare_all = spare >= 64 ? ~uint64_t(0) : ((uint64_t(1) << spare) - 1);
    const uint64_t zeros = x & ~mask;
    int p;
    // Even mode 4 leaves 8 bits outside the mask, so ~mask is not zero and the two cases cannot
    // both hold. A mix of zeros and ones is refused.
    if (zeros == 0 && rest_ones == 0) p = 0;
    else if (zeros == ~mask && rest_ones == spare_all) p = 1;
    else return Fail(ErrLowEntropy);
    // The padding bit must also be the same from chunk to chunk.
    if (pad >= 0 && p != pad) return Fail(ErrLowEntropy);
    pad = p;
    for (size_t k = s; k-- > 0;) out.push_back(std::byte(ext >> (8 * k)));
  }
  return out;
}

// --- segments -------------------------------------------------------------------

Nonce StreamCipher::Next() {
  // Returns the current nonce and moves on, so the first call yields the starting nonce itself.
  // The step is taken before the seal or open runs, so a failed one has used its nonce too.
  Nonce n = nonce;
  IncrementNonce(nonce);
  return n;
}

// The number of bytes that follow the sealed metadata, which OpenTcpBody expects exactly. An empty
// payload has no tag; with prefix 5, payload 100 and suffix 3, a non-session segment needs 5 + 100
// + kTagSize + 3.
size_t TcpBodyLen(const Metadata& m) {
  const size_t payload = m.payload_len ? size_t(m.payload_len) + kTagSize : 0;
  return (IsSessionType(m.type) ? 0 : m.prefix_len) + payload + m.suffix_len;
}

namespace {

void AppendRandom(std::vector<std::byte>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n) aead::RandomBytes(MutBytes(out.data() + at, n));
}

}  // namespace

// Appends one segment to `out`, overwriting m.payload_len with the real size. `payload` must not
// point into `out`, whose storage can move as it grows. On a failed seal, `out` keeps what was
// already added.
Result<> SealTcpSegment(StreamCipher& c, std::string_view user, Metadata m, Bytes payload, std::vector<std::byte>& out,
                        const Shape* shape) {
  const size_t limit = IsSessionType(m.type) ? kMaxSessionPayload : kMaxSegmentPayload;
  if (payload.size() > limit) return Fail(ErrMetaLength);
  m.payload_len = uint16_t(payload.size());
  if (IsSessionType(m.type)) m.prefix_len = 0;
  // Only the first segment is preceded by the nonce. Its metadata is sealed under that same value
  // and later parts under its successors.
  if (!c.started) {
    c.nonce = FreshNonce(user, shape);
    out.insert(out.end(), c.nonce.begin(), c.nonce.end());
    c.started = true;
  }
  const auto meta = EncodeMeta(m);
  size_t at = out.size();
  out.resize(at + kSealedMetaSize);
  auto n = c.Next();
  NIMBRA_TRY_VOID(c.aead->Seal(n, meta, out.data() + at));
  if (!IsSessionType(m.type)) AppendRandom(out, m.prefix_len);
  // An empty payload writes no tag and takes no nonce; OpenTcpBody skips it in the same way, which
  // keeps the two counters in step.
  if (!payload.empty()) {
    at = out.size();
    out.resize(at + payload.size() + kTagSize);
    n = c.Next();
    NIMBRA_TRY_VOID(c.aead->Seal(n, payload, out.data() + at));
  }
  AppendRandom(out, m.suffix_len);
  return Ok();
}

// c.nonce must already hold the nonce the peer sent at the start of its stream; `started` is not
// looked at here.
Result<Metadata> OpenTcpMeta(StreamCipher& c, std::span<const std::byte, kSealedMetaSize> sealed, bool server) {
  std::array<std::byte, kMetaSize> plain;
  auto n = c.Next();
  NIMBRA_TRY_VOID(c.aead->Open(n, sealed, plain.data()));
  return DecodeMeta(plain, server);
}

namespace {

Result<pool::Buffer> OpenPayload(aead::Aead& a, const Nonce& n, const Metadata& m, Bytes sealed) {
  // sealed: payload_len bytes (encoded when low entropy) and the tag.
  if (m.type == 10 || m.type == 11) {
    // The low-entropy coding lies over the ciphertext, not the plaintext, and the tag follows it
    // uncoded. So the ciphertext is restored first, the tag is put back behind it, and the result
    // is opened in place.
    auto body = LowEntropyDecode(m.low_entropy_mode, m.half_mask, m.rotation, sealed.first(m.payload_len),
                                 m.extracted_len);
    if (!body) return Fail(body.error());
    pool::Buffer b(body->size() + kTagSize);
    std::memcpy(b.Data(), body->data(), body->size());
    std::memcpy(b.Data() + body->size(), sealed.data() + m.payload_len, kTagSize);
    NIMBRA_TRY_VOID(a.Open(n, Bytes(b.Data(), body->size() + kTagSize), b.Data()));
    b.Truncate(body->size());
    return b;
  }
  pool::Buffer b(sealed.size());
  NIMBRA_TRY_VOID(a.Open(n, sealed, b.Data()));
  b.Truncate(sealed.size() - kTagSize);
  return b;
}

}  // namespace

Result<pool::Buffer> OpenTcpBody(StreamCipher& c, const Metadata& m, Bytes body) {
  if (body.size() != TcpBodyLen(m)) return Fail(ErrMetaLength);
  // Returns before Next, since the sealer took no nonce for an empty payload. Any padding is
  // dropped unread.
  if (m.payload_len == 0) return pool::Buffer();
  const size_t pre = IsSessionType(m.type) ? 0 : m.prefix_len;
  auto n = c.Next();
  return OpenPayload(*c.aead, n, m, body.subspan(pre, size_t(m.payload_len) + kTagSize));
}

Result<std::vector<std::byte>> SealUdpSegment(aead::Aead& a, std::string_view user, Metadata m, Bytes payload,
                                              size_t mtu, const Shape* shape) {
  const size_t pre = IsSessionType(m.type) ? 0 : m.prefix_len;
  // The limit does not fall below the overhead plus a full session payload, so a small mtu does
  // not stop session segments that carry no padding.
  if (payload.size() > (IsSessionType(m.type) ? kMaxSessionPayload : kMaxSegmentPayload) ||
      kUdpOverhead + payload.size() + pre + m.suffix_len > std::max(mtu, kUdpOverhead + kMaxSessionPayload))
    return Fail(ErrMetaLength);
  m.payload_len = uint16_t(payload.size());
  if (IsSessionType(m.type)) m.prefix_len = 0;
  std::vector<std::byte> out;
  out.reserve(kUdpOverhead + payload.size() + pre + m.suffix_len);
  // Unless every datagram is to be shaped, only the two open-session types get a shaped nonce; the
  // rest get a plain random one, still with the user hint.
  const bool shaped = shape && (shape->nonce_every_datagram || m.type == uint8_t(Proto::kOpenSessionRequest) ||
                                 m.type == uint8_t(Proto::kOpenSessionResponse));
  const Nonce n = FreshNonce(user, shaped ? shape : nullptr);
  out.insert(out.end(), n.begin(), n.end());
  const auto meta = EncodeMeta(m);
  out.resize(kNonceSize + kSealedMetaSize);
  NIMBRA_TRY_VOID(a.Seal(n, meta, out.data() + kNonceSize));
  AppendRandom(out, pre);
  if (!payload.empty()) {
    const size_t at = out.size();
    out.resize(at + payload.size() + kTagSize);
    NIMBRA_TRY_VOID(a.Seal(n, payload, out.data() + at));
  }
  AppendRandom(out, m.suffix_len);
  return out;
}

Result<Metadata> OpenUdpMeta(aead::Aead& a, Bytes d, bool server) {
  // Must precede the slicing below, which requires that many bytes.
  if (d.size() < kNonceSize + kSealedMetaSize) return Fail(ErrDatagram);
  std::array<std::byte, kMetaSize> plain;
  NIMBRA_TRY_VOID(a.Open(d.first(kNonceSize), d.subspan(kNonceSize, kSealedMetaSize), plain.data()));
  return DecodeMeta(plain, server);
}

Result<pool::Buffer> OpenUdpBody(aead::Aead& a, const Metadata& m, Bytes d) {
  const size_t pre = IsSessionType(m.type) ? 0 : m.prefix_len;
  const size_t sealed = m.payload_len ? size_t(m.payload_len) + kTagSize : 0;
  // The lengths must account for the whole datagram: a missing or an extra byte is refused.
  if (d.size() != kNonceSize + kSealedMetaSize + pre + sealed + m.suffix_len) return Fail(ErrDatagram);
  if (!sealed) return pool::Buffer();
  Nonce n;
  std::memcpy(n.data(), d.data(), kNonceSize);
  return OpenPayload(a, n, m, d.subspan(kNonceSize + kSealedMetaSize + pre, sealed));
}

// --- session contents -------------------------------------------------------------

Result<std::pair<Request, size_t>> ParseRequest(Bytes b) {
  // A length of 0 means that more bytes are needed and is not an error. Otherwise the second value
  // is how many bytes the request took, and whatever follows belongs to the data after it.
  if (b.size() < 4) return std::pair<Request, size_t>{{}, 0};
  if (uint8_t(b[0]) != 5 || uint8_t(b[2]) != 0) return Fail(ErrRequest);
  const uint8_t at = uint8_t(b[3]);
  // Address types that can never be completed are refused here, so that an empty view from
  // SplitAddr can be read as "not all here yet".
  if (at != socks5::kAtypIPv4 && at != socks5::kAtypDomainName && at != socks5::kAtypIPv6) return Fail(ErrRequest);
  if (at == socks5::kAtypDomainName && b.size() >= 5 && b[4] == std::byte{0}) return Fail(ErrRequest);
  auto a = socks5::SplitAddr(b.subspan(3));
  if (a.Empty()) return std::pair<Request, size_t>{{}, 0};
  Request r;
  r.command = uint8_t(b[1]);
  r.target = socks5::Addr(a);
  return std::pair<Request, size_t>{std::move(r), 3 + a.Size()};
}

std::vector<std::byte> EncodeRequest(uint8_t command, socks5::AddrView target) {
  // The target's bytes start with the address type, which is where ParseRequest looks for it, at
  // offset 3.
  auto t = target.Bytes();
  std::vector<std::byte> out;
  out.reserve(3 + t.size());
  // One byte at a time: g++ 12 at -O3 reads a list inserted into the
  // reserved vector as written past its end.
  out.push_back(std::byte{5});
  out.push_back(std::byte{command});
  out.push_back(std::byte{0});
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Same layout as a request, with the reply code in place of the command. Check the length before
// the code: an incomplete reply also gives code 0, which SOCKS5 uses for success.
Result<std::pair<uint8_t, size_t>> ParseReply(Bytes b) {
  if (b.size() < 4) return std::pair<uint8_t, size_t>{0, 0};
  if (uint8_t(b[0]) != 5 || uint8_t(b[2]) != 0) return Fail(ErrRequest);
  const uint8_t at = uint8_t(b[3]);
  if (at != socks5::kAtypIPv4 && at != socks5::kAtypDomainName && at != socks5::kAtypIPv6) return Fail(ErrRequest);
  auto a = socks5::SplitAddr(b.subspan(3));
  if (a.Empty()) return std::pair<uint8_t, size_t>{0, 0};
  return std::pair<uint8_t, size_t>{uint8_t(b[1]), 3 + a.Size()};
}

Result<std::vector<std::byte>> FramePacket(Bytes d) {
  if (d.size() > kMaxFramedPacket)
    return Fail(Error(ErrPacketTooLarge,
                      fmt::format("packet length {} is larger than maximum length {}", d.size(), kMaxFramedPacket)));
  // Four bytes of framing: a zero, the two-byte length and a closing 0xff. The packet aa bb cc
  // becomes 00 00 03 aa bb cc ff.
  std::vector<std::byte> out(d.size() + 4);
  out[0] = std::byte{0};
  Put16(&out[1], uint16_t(d.size()));
  // An empty span may have a null pointer, which memcpy does not allow even for zero bytes.
  if (!d.empty()) std::memcpy(out.data() + 3, d.data(), d.size());
  out.back() = std::byte{0xff};
  return out;
}

}  // namespace nimbra::mieru
