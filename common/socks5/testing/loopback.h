// Test helpers shared by the SOCKS codec tests: hex byte strings and a
// connected loopback TCP pair.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/tcp.h"

namespace nimbra::socks5::testing {

// "05 01 00" -> bytes; blanks are ignored.
inline std::string Hex(std::string_view s) {
  std::string out;
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string ToHex(std::span<const std::byte> b) { return ToHex(net::AsText(b)); }

// A connected loopback pair on the current executor: {dialled, accepted}.
inline Task<std::pair<net::ConnPtr, net::ConnPtr>> LoopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // The kernel completes the handshake against the backlog, so the dial
  // finishes before the accept starts.
  auto c = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  co_return std::pair{*c, net::NewTcpConn(std::move(s))};
}

// Reads until end of stream (or an error) and returns what arrived.
inline Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::byte buf[512];
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return out;
}

}  // namespace nimbra::socks5::testing
