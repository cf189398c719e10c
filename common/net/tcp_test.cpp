#include "common/net/tcp.h"

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/alone.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::net {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair on the current executor.
Task<std::pair<ConnPtr, ConnPtr>> LoopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  // The kernel completes the handshake against the listen backlog, so the
  // dial finishes before the accept starts.
  auto c = co_await DialTcp(AddrPort(asio::ip::make_address("127.0.0.1"), port));
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  co_return std::pair{*c, NewTcpConn(std::move(s))};
}

// Runs a test body three ways: with Asio's own readiness waits and a timer
// per deadline; on a context marked as run by this thread alone, where waits
// after a call that would block skip the reactor's re-registration; and on
// a worker, whose sockets' deadlines share the worker's lazy clock.
Task<void> Alone(std::function<Task<void>()> make) {
  auto ex = co_await asio::this_coro::executor;
  task::AloneScope alone(asio::query(ex, asio::execution::context));
  co_await make();
}
void RunAllWays(std::function<Task<void>()> make) {
  task::RunSyncVoid(make);
  task::RunSyncVoid([make] { return Alone(make); });
  std::promise<void> done;
  asio::co_spawn(task::Workers().At(0), make(), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

TEST(TcpConn, EchoAndHalfClose) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto w = co_await a->Write(AsBytes("hello"));
    EXPECT_EQ(*w, 5u);
    EXPECT_TRUE(a->CloseWrite().has_value());
    std::byte buf[16];
    auto r = co_await ReadFull(*b, MutableBytes(buf, 5));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(AsText(ConstBytes(buf, 5)), "hello");
    auto eof = co_await b->Read(buf);
    EXPECT_TRUE(eof.error().Is(ErrEOF));
    // The other direction still works after the half-close.
    (void)co_await b->Write(AsBytes("x"));
    auto back = co_await a->Read(buf);
    EXPECT_EQ(*back, 1u);
    EXPECT_EQ(a->RemoteAddr().String(), b->LocalAddr().String());
  });
}

Task<void> CloseLater(ConnPtr c) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, 20ms);
  co_await t.async_wait(use_nothrow);
  (void)c->Close();
}

// End of stream stays: a read after the one that saw it (waiting, so the
// reactor consumed the only readiness edge) reports it again at once. The
// deadline only bounds the test should it wait instead.
TEST(TcpConn, EndOfStreamIsReportedAgain) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, CloseLater(a));
    std::byte buf[4];
    auto eof = co_await b->Read(buf);
    EXPECT_TRUE(eof.error().Is(ErrEOF));
    (void)b->SetReadDeadline(Clock::now() + 3s);
    eof = co_await b->Read(buf);
    EXPECT_TRUE(eof.error().Is(ErrEOF)) << eof.error().Message();
  });
}

TEST(TcpConn, ReadDeadlineInterruptsPendingRead) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    const auto deadline = Clock::now() + 30ms;
    (void)a->SetReadDeadline(deadline);
    std::byte buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_GE(Clock::now(), deadline);  // never before the deadline
    // A passed deadline fails at once; clearing it makes reads work again.
    r = co_await a->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    (void)a->SetReadDeadline(kNoDeadline);
    (void)co_await b->Write(AsBytes("ok"));
    r = co_await a->Read(buf);
    EXPECT_EQ(*r, 2u);
  });
}

Task<void> WriteLater(ConnPtr c, std::chrono::milliseconds after) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, after);
  co_await t.async_wait(use_nothrow);
  (void)co_await c->Write(AsBytes("late"));
}

// One turn through the executor's queue: the reactor runs before we resume,
// so a timer that expired meanwhile has its handler queued right behind us.
Task<void> YieldOnce() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// A deadline that was cleared (or replaced) must never cut an operation
// started afterwards, even when its timer expired and the expiry was already
// queued by the time the deadline changed. The thread is blocked past the old
// deadline on purpose, so that the expiry is due before the change is seen.
TEST(TcpConn, ClearedReadDeadlineNeverCutsALaterWait) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    (void)co_await b->Write(AsBytes("x"));
    (void)a->SetReadDeadline(Clock::now() + 20ms);
    std::byte buf[8];
    auto r = co_await a->Read(buf);  // completes at once, before the deadline
    EXPECT_EQ(*r, 1u);
    (void)a->SetReadDeadline(kNoDeadline);
    std::this_thread::sleep_for(40ms);
    co_await YieldOnce();
    task::Spawn(ex, WriteLater(b, 100ms));
    auto w = co_await a->WaitReadable();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    r = co_await a->Read(buf);
    EXPECT_EQ(*r, 4u);
  });
}

// The deadline is set once the read waits, so a thread held up before the
// read began cannot let it pass first (the read would then rightly fail).
Task<void> ClearDeadlineAfterExpiry(ConnPtr c) {
  co_await YieldOnce();               // a spawn runs inline up to here: let the read start
  (void)c->SetReadDeadline(Clock::now() + 20ms);
  std::this_thread::sleep_for(40ms);  // the pending read's deadline passes
  co_await YieldOnce();               // its expiry is queued, not yet run
  (void)c->SetReadDeadline(kNoDeadline);
}

TEST(TcpConn, ReadDeadlineClearedWhileExpiryQueuedDoesNotCutThePendingRead) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, ClearDeadlineAfterExpiry(a));
    task::Spawn(ex, WriteLater(b, 150ms));
    std::byte buf[8];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  });
}

// Setters called from another thread take effect when they return: an
// operation started afterwards sees the last value, not a passing one.
TEST(TcpConn, DeadlineSetFromAnotherThreadIsSeenInOrder) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    std::thread t([c = a] {
      (void)c->SetReadDeadline(Clock::now());
      (void)c->SetReadDeadline(kNoDeadline);
    });
    t.join();
    task::Spawn(ex, WriteLater(b, 50ms));
    auto w = co_await a->WaitReadable();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    // And the other way round: a passed deadline set from there cuts at once.
    std::thread t2([c = a] { (void)c->SetReadDeadline(Clock::now() - 1ms); });
    t2.join();
    std::byte buf[8];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout));
  });
}

TEST(TcpConn, CloseFromAnotherThreadInterruptsRead) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    std::thread t([c = a] {
      std::this_thread::sleep_for(20ms);
      (void)c->Close();
    });
    std::byte buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
    t.join();
    auto peer = co_await b->Read(buf);
    EXPECT_FALSE(peer.has_value());
  });
}

// The count is shared: the reader may outlive the test body that spawned it.
Task<void> ReadAll(ConnPtr c, size_t want, std::shared_ptr<size_t> got) {
  std::vector<std::byte> buf(1 << 16);
  while (*got < want) {
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    *got += *r;
  }
}

// A write far larger than both socket buffers goes out in pieces, waiting
// for room between them, and reports every byte.
TEST(TcpConn, WriteLargerThanTheSocketBuffersWaitsAndCompletes) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    const size_t size = 16 << 20;
    std::vector<std::byte> data(size, std::byte{7});
    auto got = std::make_shared<size_t>(0);
    task::Spawn(ex, ReadAll(b, size, got));
    auto w = co_await a->Write(data);
    EXPECT_TRUE(w && *w == size);
    (void)a->CloseWrite();
    for (int i = 0; i < 100000 && *got < size; ++i) co_await YieldOnce();
    EXPECT_EQ(*got, size);
  });
}

// A write that cannot finish because the peer never reads ends at its
// deadline with ErrTimeout, and so does every later write until it changes.
TEST(TcpConn, WriteDeadlineEndsAWriteThePeerNeverReads) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    std::vector<std::byte> data(64 << 20, std::byte{1});
    (void)a->SetWriteDeadline(Clock::now() + 50ms);
    auto w = co_await a->Write(data);
    EXPECT_TRUE(!w && w.error().Is(ErrTimeout)) << (w ? "wrote everything" : w.error().Message());
    w = co_await a->Write(AsBytes("x"));
    EXPECT_TRUE(!w && w.error().Is(ErrTimeout));
    (void)b->Close();
  });
}

// Reads and writes that never have to wait still give the executor up now
// and then: a task queued behind an always-ready connection runs before a
// long run of its reads ends.
TEST(TcpConn, AlwaysReadyConnectionLetsOthersRun) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::byte> data(1 << 20, std::byte{3});
    auto w = co_await b->Write(data);
    EXPECT_TRUE(w.has_value());
    bool other_ran = false;
    asio::post(ex, [&other_ran] { other_ran = true; });
    std::byte one[1];
    bool ran_before_end = false;
    for (int i = 0; i < 1000; ++i) {
      auto r = co_await a->Read(one);
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      if (other_ran) {
        ran_before_end = true;
        break;
      }
    }
    EXPECT_TRUE(ran_before_end);
  });
}

// The reactor polls on the first turn and handles what it saw on the next.
Task<void> ReactorTurn() {
  co_await YieldOnce();
  co_await YieldOnce();
}

// Straight to the kernel, bypassing the connection (and its executor).
void WriteRaw(int fd, std::string_view text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A readiness edge the reactor took while nobody waited (the reader was
// busy elsewhere) must not be lost: after a read that drained the socket,
// bytes arrive and the reactor sees them before anyone waits; the next wait
// still returns. A wait queued after a read that would block is still woken
// by a later arrival, a read that filled its buffer or came back short
// before the peer's FIN leaves the socket known ready, and a write that
// fills the socket still finishes. The
// deadlines only bound the test should a wait hang.
TEST(TcpConn, ReadinessSeenWhileNobodyWaitedIsNotLost) {
  RunAllWays([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    auto ex = co_await asio::this_coro::executor;
    (void)a->SetReadDeadline(Clock::now() + 5s);
    std::byte buf[16];
    (void)co_await b->Write(AsBytes("1"));
    auto r = co_await a->Read(buf);  // short: a is drained
    NIMBRA_CO_ASSERT(r && *r == 1u);
    WriteRaw(b->NativeHandle(), "22");
    co_await ReactorTurn();  // the reactor takes a's edge; nobody waits on a
    auto w = co_await a->WaitReadable();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == 2u);
    task::Spawn(ex, WriteLater(b, 20ms));
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == 4u) << (r ? "short" : r.error().Message());
    // A read that filled the buffer left bytes queued, with no edge to come.
    WriteRaw(b->NativeHandle(), std::string(20, 'z'));
    co_await ReactorTurn();
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == sizeof buf);
    w = co_await a->WaitReadable();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == 4u);

    std::vector<std::byte> big(8 << 20, std::byte{5});
    auto got = std::make_shared<size_t>(0);
    task::Spawn(ex, ReadAll(b, big.size(), got));
    (void)a->SetWriteDeadline(Clock::now() + 5s);
    auto wr = co_await a->Write(big);
    EXPECT_TRUE(wr && *wr == big.size()) << (wr ? "short" : wr.error().Message());
    // The reader takes b's last bytes before b is read below.
    for (int i = 0; i < 100000 && *got < big.size(); ++i) co_await YieldOnce();
    EXPECT_EQ(*got, big.size());
    // A short read with the peer's FIN queued behind the bytes, the edge
    // of both already taken: the end of stream is still seen.
    WriteRaw(b->NativeHandle(), "end");
    ::shutdown(b->NativeHandle(), SHUT_WR);
    co_await ReactorTurn();
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == 3u);
    w = co_await a->WaitReadable();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF)) << (r ? "bytes" : r.error().Message());
  });
}

// How the pending reads of one round ended, in order; shared, since a read
// of a round that proved nothing may end after the round.
struct Ends {
  std::vector<int> order;  // the sockets, as their reads ended
  Error err[4];
  TimePoint at[4]{};
};

Task<void> ReadUntilError(ConnPtr c, int id, std::shared_ptr<Ends> ends) {
  std::byte buf[8];
  auto r = co_await c->Read(buf);
  ends->err[id] = r ? Error(ErrEOF) : r.error();
  ends->at[id] = Clock::now();
  ends->order.push_back(id);
}

// One round with deadlines `gap` apart: socket 3's read waits under a first
// deadline that is postponed, socket 2's is due before the new one, socket
// 1's last. False when the round shows nothing about their order: the
// thread was held up until the first deadline passed before everything was
// armed, or until a later one passed before the earliest was handled.
Task<bool> SeveralDeadlinesRound(Clock::duration gap) {
  auto [a1, b1] = co_await LoopbackPair();
  auto [a2, b2] = co_await LoopbackPair();
  auto [a3, b3] = co_await LoopbackPair();
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const auto old3 = start + gap, early = start + 2 * gap, moved3 = start + 4 * gap, late = start + 6 * gap;
  auto ends = std::make_shared<Ends>();
  (void)a1->SetReadDeadline(late);
  (void)a2->SetReadDeadline(early);
  (void)a3->SetReadDeadline(old3);
  task::Spawn(ex, ReadUntilError(a1, 1, ends));
  task::Spawn(ex, ReadUntilError(a3, 3, ends));
  (void)a3->SetReadDeadline(moved3);  // postponed while its read waits
  const bool armed_in_time = Clock::now() < old3;
  std::byte buf[8];
  auto r = co_await a2->Read(buf);
  const auto ended2 = Clock::now();
  EXPECT_TRUE(!r && r.error().Is(ErrTimeout));
  EXPECT_GE(ended2, early);
  ends->order.push_back(2);
  // A deadline cleared before it passes never cuts the read.
  (void)a2->SetReadDeadline(Clock::now() + 20ms);
  task::Spawn(ex, WriteLater(b2, 80ms));
  (void)a2->SetReadDeadline(kNoDeadline);
  r = co_await a2->Read(buf);
  EXPECT_TRUE(r && *r == 4u) << (r ? "short" : r.error().Message());
  // The limit only guards a hang.
  for (int i = 0; i < 3000 && ends->order.size() < 3; ++i) co_await testing::Sleep(10ms);
  // Never before its own deadline, the postponed one not at its old time
  // (unless that had passed before it was moved).
  EXPECT_TRUE(ends->err[1].Is(ErrTimeout)) << ends->err[1].Message();
  EXPECT_GE(ends->at[1], late);
  EXPECT_TRUE(ends->err[3].Is(ErrTimeout)) << ends->err[3].Message();
  if (!armed_in_time) co_return false;
  EXPECT_GE(ends->at[3], moved3);
  if (ended2 >= moved3) co_return false;
  // Each at its own time: the early one before the later ones were due,
  // the postponed one before the last.
  EXPECT_EQ(ends->order, (std::vector<int>{2, 3, 1}));
  co_return true;
}

// Deadlines of several sockets, armed out of order, moved and cleared: each
// pending read ends at its own deadline, never before it, in the order of
// the deadlines; a postponed one does not fire at its old time and a
// cleared one not at all. A round the thread was held up in is run again
// with the deadlines further apart.
TEST(TcpConn, DeadlinesOfSeveralSocketsEachFireAtTheirOwnTime) {
  RunAllWays([]() -> Task<void> {
    bool shown = false;
    for (Clock::duration gap = 25ms; !shown && gap <= 3200ms; gap *= 2) {
      shown = co_await SeveralDeadlinesRound(gap);
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(shown) << "every round was held up";
  });
}

// A worker's clock forgets the deadline of a connection that is gone (its
// entry would hold the connection's memory until due) and keeps those of the
// connections still open, which then fire at their time.
TEST(TcpConn, SweptClockForgetsGoneConnectionsAndKeepsLiveDeadlines) {
  std::promise<void> done;
  asio::co_spawn(task::Workers().At(0), []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    (void)SweepDeadlines();  // what earlier cases left behind
    std::byte buf[8];
    {
      auto [gone, peer] = co_await LoopbackPair();
      (void)gone->SetReadDeadline(Clock::now() + 60s);
      task::Spawn(ex, WriteLater(peer, 20ms));
      auto r = co_await gone->Read(buf);  // waits, so its expiry is queued
      EXPECT_EQ(*r, 4u);
    }
    auto [live, peer] = co_await LoopbackPair();
    const auto deadline = Clock::now() + 50ms;
    (void)live->SetReadDeadline(deadline);
    task::Spawn(ex, []() -> Task<void> {
      co_await YieldOnce();  // the read below is waiting by now
      EXPECT_EQ(SweepDeadlines(), 1u);
      EXPECT_EQ(SweepDeadlines(), 0u);
    }());
    auto r = co_await live->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout));
    EXPECT_GE(Clock::now(), deadline);
  }(), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

TEST(Addr, ParseAndSplit) {
  EXPECT_EQ(AddrPort::Parse("[::1]:80")->String(), "[::1]:80");
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:65535")->port, 65535);
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536").has_value());
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4").has_value());
  EXPECT_EQ(SplitHostPort("example.com:443")->first, "example.com");
  EXPECT_EQ(AddrPort::Parse("[::ffff:1.2.3.4]:1")->Unmapped().String(), "1.2.3.4:1");
}

}  // namespace
}  // namespace nimbra::net
