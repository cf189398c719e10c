/*
 * Parses CIDR and plain address text into values, reporting bad input as an error Result that
 * quotes the text, and clears host bits on request. Parsing keeps the host bits, so callers
 * comparing networks need Masked on both sides.
 */
#include "common/net/prefix.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::net {

Result<Prefix> Prefix::FromText(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Failf("invalid prefix \"{}\": no '/'", s);
  std::string_view ip = s.substr(0, slash), bits = s.substr(slash + 1);
  if (ip.find('%') != std::string_view::npos) return Failf("invalid prefix \"{}\": IPv6 zones cannot be present in a prefix", s);
  auto addr = ParseIP(ip);
  if (!addr) return Failf("invalid prefix \"{}\": {}", s, addr.error().Message());
  // Decimal digits only, no sign and no leading zero.
  bool ok = !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            !(bits.size() > 1 && bits[0] == '0');
  // At most three digits get here, so stoi can neither throw nor overflow.
  int n = ok ? std::stoi(std::string(bits)) : -1;
  int max = addr->is_v4() ? 32 : 128;
  if (!ok || n > max) return Failf("invalid prefix \"{}\": bad bits after slash: \"{}\"", s, bits);
  return Prefix{*addr, n};
}

std::string Prefix::ToText() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr.to_string(), bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  if (addr.is_v4()) {
    uint32_t v = addr.to_v4().to_uint();
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return Prefix{boost::asio::ip::address_v4(v & mask), bits};
  }
  auto bytes = addr.to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) {
    // Network bits left in this byte: /20 keeps 8, 8, 4, then 0, so the third byte is masked with
    // 0xF0.
    int keep = std::clamp(bits - i * 8, 0, 8);
    bytes[i] &= static_cast<unsigned char>(keep == 8 ? 0xFF : (0xFF << (8 - keep)) & 0xFF);
  }
  return Prefix{boost::asio::ip::address_v6(bytes), bits};
}

Result<IPAddress> IPAddress::FromText(std::string_view s) {
  auto ip = ParseIP(s);
  if (!ip) return Failf("ParseAddr(\"{}\"): {}", s, ip.error().Message());
  return IPAddress{*ip};
}

}  // namespace nimbra::net
