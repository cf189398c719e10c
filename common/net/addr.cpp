/*
 * Parses and prints IP addresses and host:port text. AddrPort::Parse splits the text first, then
 * reads the host as an IP literal and the port as a number, so it refuses host names that
 * SplitHostPort alone accepts. Printing and joining put brackets round an IPv6 host, which lets
 * the result be split again.
 */
#include "common/net/addr.h"

#include <charconv>

namespace nimbra::net {

IP Unmap(const IP& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

Result<IP> ParseIP(std::string_view s) {
  std::string str(s);
  if (auto pct = str.find('%'); pct != std::string::npos && str.find(':') != std::string::npos)
    str.resize(pct);
  boost::system::error_code ec;
  IP ip = boost::asio::ip::make_address(str, ec);
  if (ec) return Failf("ParseAddr(\"{}\"): invalid IP address", s);
  return ip;
}

std::string AddrPort::String() const {
  if (!valid) return "invalid AddrPort";
  // fmt rather than string concatenation: g++ 12 at -O2 warns falsely on
  // the latter (stringop-overflow).
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), port);
  return fmt::format("{}:{}", addr.to_string(), port);
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(hp.error());
  auto ip = ParseIP(hp->first);
  if (!ip) return Fail(ip.error());
  unsigned port = 0;
  auto& p = hp->second;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit, so the pointer test is what refuses "80x"; 65536 fits
  // in unsigned and falls to the range test.
  if (ec != std::errc() || ptr != p.data() + p.size() || port > 65535 || p.empty())
    return Failf("invalid port \"{}\" parsing \"{}\"", p, s);
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return Failf("address {}: missing port in address", hp); };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return Failf("address {}: missing ']' in address", hp);
    if (end + 1 == hp.size()) return missing();
    // The last colon must directly follow the bracket: in "[::1]:80" the bracket is at 4 and the
    // colon at 5.
    if (end + 1 != colon) return Failf("address {}: too many colons in address", hp);
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    // Only the last colon was split off, so one left in the host means an unbracketed IPv6 address
    // such as "::1:80", where the port would be ambiguous.
    if (host.find(':') != std::string_view::npos) return Failf("address {}: too many colons in address", hp);
  }
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace nimbra::net
