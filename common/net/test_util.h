// Helpers for the connection tests: loopback pairs and bounded waits.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/wrapper.h"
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

// A protocol layer over a socket that answers readiness for it and counts
// the reads started on it and those still outstanding: an idle reader that
// waits first has none outstanding.
class ReadProbe final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<>> WaitReadable() override { return conn_->WaitReadable(); }
  Task<Result<size_t>> Read(MutableBytes buf) override {
    ++reads;
    ++pending;
    auto r = co_await conn_->Read(buf);
    --pending;
    co_return r;
  }
  int reads = 0;
  int pending = 0;
};

// The readiness of a protocol stream over a socket: pending while nothing
// came, ready once `from` writes, and ready at once while `to` holds opened
// bytes it has not handed out (nothing more reaches its socket then).
inline Task<void> ExpectReadinessFollowsBytes(ConnPtr from, ConnPtr to) {
  auto ex = co_await asio::this_coro::executor;
  auto wait = [](ConnPtr c, task::Event ev) -> Task<void> {
    auto r = co_await c->WaitReadable();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    ev.Set();
  };
  task::Event first;
  asio::co_spawn(ex, wait(to, first), asio::detached);
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_FALSE(first.IsSet());
  const std::string msg(100, 'x');
  (void)co_await from->Write(AsBytes(msg));
  EXPECT_TRUE(co_await WaitFor(first));
  std::byte small[10];
  auto r = co_await to->Read(small);
  NIMBRA_CO_ASSERT(r.has_value());
  task::Event held;
  asio::co_spawn(ex, wait(to, held), asio::detached);
  EXPECT_TRUE(co_await WaitFor(held));
  EXPECT_EQ(co_await ReadText(*to, msg.size() - *r), msg.substr(*r));
}

}  // namespace nimbra::net::testing
