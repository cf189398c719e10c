// Helpers for the connection tests: loopback pairs and bounded waits.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/sync.h"

// ASSERT_TRUE for coroutine bodies (gtest's returns a plain value).
#define NIMBRA_CO_ASSERT(cond)             \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "failed: " #cond;  \
      co_return;                           \
    }                                      \
  } while (0)

namespace nimbra::net::testing {

// A connected loopback TCP pair on the current executor: {dialled, accepted}.
inline Task<std::pair<ConnPtr, ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // The kernel completes the handshake against the listen backlog, so the
  // dial finishes before the accept starts.
  auto c = co_await DialTcp(AddrPort(asio::ip::make_address("127.0.0.1"), port));
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  co_return std::pair{*c, NewTcpConn(std::move(s))};
}

// A UDP socket on 127.0.0.1 with a free port.
inline Task<PacketConnPtr> UdpLoopback() {
  auto r = co_await ListenUdp(AddrPort(asio::ip::make_address("127.0.0.1"), 0));
  co_return *r;
}

inline Task<void> Sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(use_nothrow);
}

// Waits for ev at most `limit`; false when it did not come.
inline Task<bool> WaitFor(task::Event ev, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace asio::experimental::awaitable_operators;
  auto w = ev.Wait();
  auto s = Sleep(limit);
  co_await (std::move(w) || std::move(s));
  co_return ev.IsSet();
}

// Reads exactly n bytes as text; the error text when the stream failed.
inline Task<std::string> ReadText(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await ReadFull(c, MutableBytes(reinterpret_cast<std::byte*>(s.data()), n));
  if (!r) co_return "error: " + r.error().Message();
  co_return s;
}

// One read as text, or "error: <text>".
inline Task<std::string> ReadOnce(Conn& c, size_t max = 64) {
  std::string s(max, '\0');
  auto r = co_await c.Read(MutableBytes(reinterpret_cast<std::byte*>(s.data()), max));
  if (!r) co_return "error: " + r.error().Message();
  s.resize(*r);
  co_return s;
}

}  // namespace nimbra::net::testing
