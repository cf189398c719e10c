// Addresses: AddrPort (an IP and a port, Go's netip.AddrPort) and Addr (a
// network address with a network name and a text, Go's net.Addr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/errors/error.h"

namespace nimbra::net {

using IP = boost::asio::ip::address;

// The IP without an IPv4-mapped IPv6 wrapping (::ffff:1.2.3.4 -> 1.2.3.4).
IP Unmap(const IP& ip);
// Parses an IP literal (IPv6 may carry a zone, which is dropped).
Result<IP> ParseIP(std::string_view s);

struct AddrPort {
  IP addr;
  uint16_t port = 0;
  bool valid = false;

  AddrPort() = default;
  AddrPort(IP a, uint16_t p) : addr(std::move(a)), port(p), valid(true) {}
  static AddrPort From(const boost::asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
  static AddrPort From(const boost::asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
  // "1.2.3.4:80" or "[::1]:80".
  static Result<AddrPort> Parse(std::string_view s);

  bool IsValid() const { return valid; }
  AddrPort Unmapped() const { return valid ? AddrPort(Unmap(addr), port) : AddrPort(); }
  boost::asio::ip::tcp::endpoint Tcp() const { return {addr, port}; }
  boost::asio::ip::udp::endpoint Udp() const { return {addr, port}; }
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) {
    return a.valid == b.valid && a.port == b.port && a.addr == b.addr;
  }
};

struct Addr {
  std::string network;  // "tcp", "udp", "unix", "pipe" or a custom name
  AddrPort ip;          // for the IP networks
  std::string text;     // when set, String() returns it (unix paths, custom addresses)

  static Addr Tcp(AddrPort a) { return {"tcp", a, {}}; }
  static Addr Udp(AddrPort a) { return {"udp", a, {}}; }
  const std::string& Network() const { return network; }
  std::string String() const { return text.empty() ? ip.String() : text; }
  bool Empty() const { return network.empty() && !ip.valid && text.empty(); }
};

// An address that reports a network name and a text of its own while the
// IP address behind it stays raw's (inbounds and transports whose reported
// address differs from the socket's).
inline Addr NewCustomAddr(std::string network, std::string text, const Addr& raw) {
  return Addr{std::move(network), raw.ip, std::move(text)};
}

// Splits "host:port" / "[v6]:port" (Go's net.SplitHostPort).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nimbra::net
