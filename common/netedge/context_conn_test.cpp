/*
 * Runs SetupContextForConn over real loopback TCP pairs and checks how a binding ends when its
 * context outlives it, ends while a read is blocked, or had ended before the binding was made. One
 * side of the pair is bound; the other acts as the peer and shows whether the connection is still
 * open. The bodies are coroutines, so they run inside RunSyncVoid and stop early through
 * CO_ASSERT.
 */
#include "common/netedge/context_conn.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/netedge/testing.h"
#include "common/task/spawn.h"

namespace nimbra::net {
namespace {

using namespace std::chrono_literals;

Task<std::pair<ConnPtr, ConnPtr>> Pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel pick a free port, which local_endpoint then reports for the dial.
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  // The dial can finish before async_accept is called, since the kernel completes the TCP
  // handshake into the listen backlog.
  auto c = co_await DialTcp(AddrPort::From(acc.local_endpoint()));
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  co_return std::pair{*c, NewTcpConn(std::move(s))};
}

TEST(SetupContextForConn, ContextThatNeverEndsLeavesTheConnAlone) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await Pair();
    auto [ctx, cancel] = task::Context::WithCancel({});
    std::vector<task::Context> contexts{task::Context::Background(), ctx};
    for (const auto& c : contexts) {
      auto bound = SetupContextForConn(c, a);
      Result<size_t> r = co_await a->Write(AsBytes("hi"));
      co_await bound.Done(r);
      EXPECT_TRUE(r.has_value());
    }
    cancel();  // after Done: no effect on the connection
    std::byte buf[4];
    // Two rounds of the loop wrote two bytes each, so 2 * 2 = 4 bytes must arrive.
    auto got = co_await ReadFull(*b, MutableBytes(buf, 4));
    EXPECT_TRUE(got.has_value());
    (void)co_await a->Write(AsBytes("x"));
    auto more = co_await b->Read(buf);
    EXPECT_TRUE(more.has_value());
  });
}

TEST(SetupContextForConn, EndingContextClosesAndReplacesTheError) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await Pair();
    auto [ctx, cancel] = task::Context::WithTimeout({}, 30ms);
    auto bound = SetupContextForConn(ctx, a);
    std::byte buf[4];
    Result<size_t> r = co_await a->Read(buf);  // the peer never writes
    EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
    // ErrClosed only says that the connection was closed under the read; Done swaps in the
    // deadline error that caused it.
    co_await bound.Done(r);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
    auto again = co_await bound.Done();  // the same answer
    EXPECT_TRUE(again && again->Is(ErrDeadlineExceeded));
    auto peer = co_await b->Read(buf);
    EXPECT_FALSE(peer.has_value());
  });
}

TEST(SetupContextForConn, ContextAlreadyEndedClosesAtOnce) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await Pair();
    auto [ctx, cancel] = task::Context::WithCancel({});
    cancel();
    auto bound = SetupContextForConn(ctx, a);
    // Even a handshake that got through before noticing becomes the
    // context's failure: its connection is gone.
    Result<int> r = 1;
    co_await bound.Done(r);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled));
    std::byte buf[1];
    auto peer = co_await b->Read(buf);
    EXPECT_FALSE(peer.has_value());
  });
}

}  // namespace
}  // namespace nimbra::net
