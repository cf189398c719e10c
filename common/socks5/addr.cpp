/*
 * Builds, measures and prints SOCKS5 addresses. Text runs from ParseAddr through AddrFromHostPort
 * into an IP or name form, while network addresses use their IP directly or fall back to their
 * text. In the other direction AddrLen decides whether bytes hold a complete address, and
 * SplitAddr and StringOf depend on it. Input that does not convert gives an empty address, not an
 * error.
 */
#include "common/socks5/addr.h"

#include <charconv>

namespace nimbra::socks5 {

namespace {

// Seven bytes: type, four address bytes, port. Port 443 is 0x01bb, so b[5] is 01 and b[6] is bb.
Addr FromIPv4(const boost::asio::ip::address_v4& ip, uint16_t port) {
  Addr a = Addr::Uninitialized(7);
  auto b = a.MutableBytes();
  b[0] = std::byte{kAtypIPv4};
  auto raw = ip.to_bytes();
  std::memcpy(b.data() + 1, raw.data(), 4);
  b[5] = std::byte(port >> 8);
  b[6] = std::byte(port & 0xff);
  return a;
}

Addr FromIPv6(const boost::asio::ip::address_v6::bytes_type& raw, uint16_t port) {
  Addr a = Addr::Uninitialized(19);
  auto b = a.MutableBytes();
  b[0] = std::byte{kAtypIPv6};
  std::memcpy(b.data() + 1, raw.data(), 16);
  b[17] = std::byte(port >> 8);
  b[18] = std::byte(port & 0xff);
  return a;
}

// IPv4 and IPv4-mapped IPv6 as type 1, the rest as type 4.
Addr FromIPUnmapped(const net::IP& ip, uint16_t port) {
  if (ip.is_v4()) return FromIPv4(ip.to_v4(), port);
  auto v6 = ip.to_v6();
  // The mapped check must come first, because make_address_v4 throws for an IPv6 address that is
  // not mapped.
  if (v6.is_v4_mapped()) return FromIPv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), port);
  return FromIPv6(v6.to_bytes(), port);
}

// An IP literal without a zone (a zoned IPv6 is a name here).
std::optional<net::IP> ParseLiteral(std::string_view host) {
  // make_address would accept fe80::1%eth0, but the 16-byte body has no room for the zone.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<uint8_t> ErrorCode(const Error& err) {
  // Codes are tried in ascending order, so if several match, the lowest one is returned.
  for (size_t code = 0; code < detail::kCodeKinds.size(); ++code)
    if (err.Is(detail::kCodeKinds[code])) return static_cast<uint8_t>(code);
  return std::nullopt;
}

namespace detail {

size_t AddrLen(std::span<const std::byte> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (static_cast<uint8_t>(b[0])) {
    case kAtypIPv4: n = 7; break;
    case kAtypIPv6: n = 19; break;
    case kAtypDomainName:
      if (b.size() < 2) return 0;
      // The 4 covers type, length byte and port: a 7-byte name takes 11 bytes in all.
      n = static_cast<size_t>(b[1]) + 4;
      break;
    default: return 0;
  }
  // Extra bytes after the address are fine; missing ones make it no address.
  return b.size() < n ? 0 : n;
}

std::optional<net::IP> IPOf(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  switch (static_cast<uint8_t>(b[0])) {
    case kAtypIPv4: {
      if (b.size() < 7) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type raw;
      std::memcpy(raw.data(), b.data() + 1, 4);
      return net::IP(boost::asio::ip::address_v4(raw));
    }
    case kAtypIPv6: {
      if (b.size() < 19) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type raw;
      std::memcpy(raw.data(), b.data() + 1, 16);
      return net::IP(boost::asio::ip::address_v6(raw));
    }
    default: return std::nullopt;
  }
}

std::string HostOf(std::span<const std::byte> b) {
  if (b.empty()) return {};
  if (static_cast<uint8_t>(b[0]) == kAtypDomainName) {
    // Four bytes is an empty name with its port; anything shorter would make the subtraction below
    // wrap around.
    if (b.size() < 4) return {};
    return std::string(reinterpret_cast<const char*>(b.data()) + 2, b.size() - 4);
  }
  auto ip = IPOf(b);
  if (!ip) return {};
  return net::Unmap(*ip).to_string();
}

std::string StringOf(std::span<const std::byte> b) {
  // Both a cut address and one with trailing bytes print as ":".
  if (b.empty() || AddrLen(b) != b.size()) return ":";
  std::string host = HostOf(b);
  unsigned port = (static_cast<unsigned>(b[b.size() - 2]) << 8) | static_cast<unsigned>(b[b.size() - 1]);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace detail

AddrView SplitAddr(std::span<const std::byte> b) {
  size_t n = detail::AddrLen(b);
  if (n == 0) return {};
  return AddrView(b.first(n));
}

Addr AddrFromHostPort(std::string_view host, uint16_t port) {
  if (auto ip = ParseLiteral(host)) return FromIPUnmapped(*ip, port);
  // The length must fit one byte; 256 would be stored as 0.
  if (host.size() > 255) return {};
  Addr a = Addr::Uninitialized(host.size() + 4);
  auto b = a.MutableBytes();
  b[0] = std::byte{kAtypDomainName};
  b[1] = std::byte(host.size());
  if (!host.empty()) std::memcpy(b.data() + 2, host.data(), host.size());
  b[host.size() + 2] = std::byte(port >> 8);
  b[host.size() + 3] = std::byte(port & 0xff);
  return a;
}

Addr ParseAddr(std::string_view hostport) {
  auto hp = net::SplitHostPort(hostport);
  if (!hp) return {};
  const std::string& p = hp->second;
  // Decimal digits only: no sign, no blanks.
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return {};
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars reports numbers too big for unsigned, and the last test catches the rest, such as
  // 65536.
  if (ec != std::errc() || ptr != p.data() + p.size() || port > 65535) return {};
  return AddrFromHostPort(hp->first, static_cast<uint16_t>(port));
}

Addr ParseAddrToSocksAddr(const net::Addr& addr) {
  if (addr.Empty()) return {};
  const std::string& nw = addr.Network();
  bool ipNetwork = nw.starts_with("tcp") || nw.starts_with("udp");
  // An address that also carries text is converted from that text instead.
  if (ipNetwork && addr.ip.IsValid() && addr.text.empty()) return FromIPUnmapped(addr.ip.addr, addr.ip.port);
  return ParseAddr(addr.String());
}

Addr AddrFromStdAddrPort(const net::AddrPort& ap) {
  if (!ap.IsValid()) return FromIPv6({}, ap.port);
  // Only plain IPv4 counts here; unlike FromIPUnmapped, a mapped address keeps its 16 bytes.
  if (ap.addr.is_v4()) return FromIPv4(ap.addr.to_v4(), ap.port);
  return FromIPv6(ap.addr.to_v6().to_bytes(), ap.port);
}

}  // namespace nimbra::socks5
