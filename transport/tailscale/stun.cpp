/*
 * Builds STUN binding requests and reads the mapped address out of replies, working on byte spans
 * with no socket or shared state. The txid put into a request has to be kept, since the
 * two-argument ParseResponse compares it with the one in the reply. Parsing checks the header
 * first, then walks the attributes and passes address values to one decoder, which also needs the
 * header as its XOR key.
 */
#include "transport/tailscale/stun.h"

#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <optional>

namespace nimbra::tailscale::stun {

namespace {

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020, kXorMappedAddressOld = 0x8020;
constexpr uint16_t kSoftware = 0x8022, kFingerprint = 0x8028;

Error StunError(std::string text) { return Error(ErrStun).WithText("tailscale stun: " + std::move(text)); }

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// One address attribute's value; `x` undoes the XOR forms (cookie for the
// port and an IPv4 address, cookie and txid for an IPv6 one).
std::optional<net::AddrPort> Address(std::span<const uint8_t> v, bool x, const uint8_t* header) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = Get16(v.data() + 2);
  // These are the cookie's first two bytes: port 41641 (0xA2A9) travels as 0x83BB and comes back
  // here.
  if (x) port ^= 0x2112;
  // An IPv6 address uses 16 bytes of this pad, so `header` must point at a full 20-byte header.
  const uint8_t* pad = header + 4;  // cookie, then txid
  if (family == 1 && v.size() >= 8) {
    asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; i++) b[i] = uint8_t(v[4 + i] ^ (x ? pad[i] : 0));
    return net::AddrPort(net::IP(asio::ip::address_v4(b)), port);
  }
  if (family == 2 && v.size() >= 20) {
    asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; i++) b[i] = uint8_t(v[4 + i] ^ (x ? pad[i] : 0));
    return net::AddrPort(net::IP(asio::ip::address_v6(b)), port);
  }
  return std::nullopt;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

TxID NewTxID() {
  TxID t;
  randombytes_buf(t.data(), t.size());
  return t;
}

std::array<uint8_t, kRequestSize> Request(const TxID& tx) {
  std::array<uint8_t, kRequestSize> m{};
  uint8_t* p = m.data();
  Put16(p, kBindingRequest);
  // The length leaves out the header but counts FINGERPRINT, 40 - 20 = 20, and must be in place
  // before the CRC below covers it.
  Put16(p + 2, uint16_t(kRequestSize - kHeader));
  std::memcpy(p + 4, kCookie, 4);
  std::memcpy(p + 8, tx.data(), tx.size());
  Put16(p + 20, kSoftware);
  Put16(p + 22, 8);
  std::memcpy(p + 24, "tailnode", 8);
  Put16(p + 32, kFingerprint);
  Put16(p + 34, 4);
  uint32_t fp = Crc32(std::span<const uint8_t>(p, 32)) ^ kFingerprintXor;
  for (int i = 0; i < 4; i++) p[36 + i] = uint8_t(fp >> (24 - 8 * i));
  return m;
}

bool LooksLikeStun(std::span<const uint8_t> m) {
  // The size test comes first so the indexing stays in bounds. Types 0x0001 and 0x0101 both pass;
  // an error response, 0x0111, does not.
  return m.size() >= kHeader && (m[0] & 0xC0) == 0 && m[1] == 0x01 && std::memcmp(m.data() + 4, kCookie, 4) == 0;
}

Result<Response> ParseResponse(std::span<const uint8_t> m) {
  if (m.size() < kHeader) return Fail(StunError("message shorter than its header"));
  if (std::memcmp(m.data() + 4, kCookie, 4) != 0) return Fail(StunError("no magic cookie"));
  if (Get16(m.data()) != kBindingSuccess) return Fail(StunError("not a binding success response"));
  size_t len = Get16(m.data() + 2);
  // The subtraction can't wrap after the size check above. Bytes past `len` are tolerated and left
  // unread.
  if (len % 4 != 0 || len > m.size() - kHeader) return Fail(StunError("length beyond the datagram"));
  Response r;
  std::memcpy(r.tx.data(), m.data() + 8, r.tx.size());
  std::optional<net::AddrPort> xored, plain;
  auto body = m.subspan(kHeader, len);
  size_t off = 0;
  while (off + 4 <= body.size()) {
    uint16_t type = Get16(body.data() + off), alen = Get16(body.data() + off + 2);
    off += 4;
    if (alen > body.size() - off) return Fail(StunError("attribute beyond the message"));
    auto v = body.subspan(off, alen);
    // A value that doesn't decode leaves its slot empty, so a later attribute can still fill it.
    if ((type == kXorMappedAddress || type == kXorMappedAddressOld) && !xored) xored = Address(v, true, m.data());
    else if (type == kMappedAddress && !plain) plain = Address(v, false, m.data());
    // Values are padded to four bytes, so a 3-byte one advances by 4. As `len` is a multiple of
    // four, this never steps past the body.
    off += (size_t(alen) + 3) & ~size_t(3);
  }
  if (xored) r.mapped = *xored;
  else if (plain) r.mapped = *plain;
  else return Fail(StunError("no mapped address"));
  r.mapped = r.mapped.Unmapped();
  return r;
}

Result<net::AddrPort> ParseResponse(std::span<const uint8_t> m, const TxID& want) {
  NIMBRA_TRY(auto r, ParseResponse(m));
  if (r.tx != want) return Fail(StunError("answers another request"));
  return r.mapped;
}

}  // namespace nimbra::tailscale::stun
