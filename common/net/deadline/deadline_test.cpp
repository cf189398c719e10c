#include "common/net/deadline/conn.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::net::deadline {
namespace {

using namespace std::chrono_literals;
using testing::ReadOnce;
using testing::ReadText;
using testing::Sleep;
using testing::TcpPair;
using testing::WaitFor;

Task<void> SetLater(std::shared_ptr<net::Conn> c, std::chrono::milliseconds after, TimePoint t) {
  co_await Sleep(after);
  (void)c->SetReadDeadline(t);
}

Task<void> WriteLater(ConnPtr c, std::chrono::milliseconds after, std::string text) {
  co_await Sleep(after);
  (void)co_await c->Write(AsBytes(text));
}

TEST(DeadlineConn, LateResultIsHeldForTheNextRead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto d = NewConn(b);
    EXPECT_TRUE(d->ReaderReplaceable());
    (void)d->SetReadDeadline(Clock::now() + 50ms);
    EXPECT_FALSE(d->ReaderReplaceable());
    EXPECT_EQ(co_await ReadOnce(*d, 10), "error: i/o timeout");
    EXPECT_FALSE(d->ReaderReplaceable());  // the background read goes on
    (void)co_await a->Write(AsBytes("0123456789"));
    co_await Sleep(20ms);
    (void)d->SetReadDeadline(kNoDeadline);
    EXPECT_FALSE(d->ReaderReplaceable());  // a result is pending
    EXPECT_EQ(co_await ReadOnce(*d, 4), "0123");
    EXPECT_EQ(co_await ReadOnce(*d, 4), "4567");
    EXPECT_EQ(co_await ReadOnce(*d, 4), "89");
    EXPECT_TRUE(d->ReaderReplaceable());
    // No deadline: reads go straight to the connection.
    (void)co_await a->Write(AsBytes("direct"));
    EXPECT_EQ(co_await ReadOnce(*d), "direct");
  });
}

// An error that ends the background read comes after its data, once; the
// next read asks the connection again.
TEST(DeadlineConn, PendingErrorIsDeliveredOnce) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto d = NewConn(b);
    (void)d->SetReadDeadline(Clock::now() + 30ms);
    EXPECT_EQ(co_await ReadOnce(*d), "error: i/o timeout");
    (void)a->Close();
    co_await Sleep(20ms);
    (void)d->SetReadDeadline(kNoDeadline);
    EXPECT_EQ(co_await ReadOnce(*d), "error: EOF");
    EXPECT_TRUE(d->ReaderReplaceable());
    EXPECT_EQ(co_await ReadOnce(*d), "error: EOF");
  });
}

struct MoveCase {
  const char* name;
  bool extend;       // to 10 s ahead
  bool clear;
  bool past;
  const char* want;  // what the waiting read returns
};

class DeadlineMove : public ::testing::TestWithParam<MoveCase> {};

// One round: the read waits under a first deadline `first_in` ahead, which
// is then moved; the data comes once the first deadline has passed. Nothing
// when the move came too late to tell (the thread was held up past the
// first deadline).
Task<std::optional<std::string>> MovedDeadlineRound(MoveCase tc, std::chrono::milliseconds first_in) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await TcpPair();
  auto d = NewConn(b);
  const TimePoint first = Clock::now() + (tc.past ? 10s : first_in);
  const TimePoint write_at = tc.past ? Clock::now() + first_in : first;
  (void)d->SetReadDeadline(first);
  auto got = std::make_shared<std::string>();
  task::Event done;
  task::Spawn(ex, [](ConnPtr d, std::shared_ptr<std::string> got, task::Event done) -> Task<void> {
    *got = co_await ReadOnce(*d);
    done.Set();
  }(d, got, done));
  co_await Sleep(first_in / 6);  // the read is waiting
  TimePoint to = tc.extend ? Clock::now() + 10s : tc.clear ? kNoDeadline : Clock::now() - 1s;
  (void)d->SetReadDeadline(to);
  const bool in_time = Clock::now() < first;
  asio::steady_timer passed(ex, write_at);
  co_await passed.async_wait(use_nothrow);
  (void)co_await a->Write(AsBytes("data"));
  const bool ended = co_await WaitFor(done, 10s);  // a hang guard
  EXPECT_TRUE(ended);
  if (!in_time) co_return std::nullopt;
  co_return *got;
}

TEST_P(DeadlineMove, WaitingReadSeesTheMovedDeadline) {
  auto tc = GetParam();
  task::RunSyncVoid([tc]() -> Task<void> {
    std::optional<std::string> got;
    for (auto first = 60ms; !got && first <= 4s; first *= 2) got = co_await MovedDeadlineRound(tc, first);
    EXPECT_EQ(got.value_or("every round was held up"), tc.want);
  });
}

INSTANTIATE_TEST_SUITE_P(Moves, DeadlineMove,
                         ::testing::Values(MoveCase{"extended", true, false, false, "data"},
                                           MoveCase{"cleared", false, true, false, "data"},
                                           MoveCase{"past", false, false, true, "error: i/o timeout"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeadlineConn, DeadlineDuringDirectReadSwitchesToPassThrough) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await TcpPair();
    auto d = NewConn(b);
    task::Spawn(ex, SetLater(d, 10ms, Clock::now() + 40ms));
    // The direct read is interrupted by the socket's own deadline.
    EXPECT_EQ(co_await ReadOnce(*d), "error: i/o timeout");
    EXPECT_TRUE(d->PassThrough());
    EXPECT_TRUE(d->ReaderReplaceable());
    (void)d->SetReadDeadline(kNoDeadline);  // goes to the socket
    (void)co_await a->Write(AsBytes("after"));
    EXPECT_EQ(co_await ReadOnce(*d), "after");
  });
}

Task<std::string> ReadDatagram(PacketConn& pc, size_t n) {
  std::string s(n, '\0');
  auto r = co_await pc.ReadFrom(MutableBytes(reinterpret_cast<std::byte*>(s.data()), n));
  if (!r) co_return "error: " + r.error().Message();
  s.resize(r->n);
  co_return s;
}

TEST(DeadlinePacketConn, LateDatagramIsCutForTheNextRead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto x = co_await testing::UdpLoopback();
    auto y = co_await testing::UdpLoopback();
    auto d = NewNetPacketConn(x);
    (void)d->SetReadDeadline(Clock::now() + 30ms);
    EXPECT_EQ(co_await ReadDatagram(*d, 2048), "error: i/o timeout");
    std::string big(1500, 'q');
    big[999] = 'e';
    (void)co_await y->WriteTo(AsBytes(big), x->LocalAddr().ip);
    (void)co_await y->WriteTo(AsBytes("second"), x->LocalAddr().ip);
    co_await Sleep(20ms);
    (void)d->SetReadDeadline(kNoDeadline);
    auto first = co_await ReadDatagram(*d, 1000);
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(first.back(), 'e');
    EXPECT_EQ(co_await ReadDatagram(*d, 1000), "second");  // the 500 left over were dropped
  });
}

// A result of one kind of read is delivered to a read of the other kind
// instead of making it wait (or spin) until the deadline.
TEST(DeadlinePacketConn, MixedReadKindsShareThePendingResult) {
  task::RunSyncVoid([]() -> Task<void> {
    auto x = co_await testing::UdpLoopback();
    auto y = co_await testing::UdpLoopback();
    auto d = NewEnhancePacketConn(x);
    (void)d->SetReadDeadline(Clock::now() + 30ms);
    EXPECT_EQ(co_await ReadDatagram(*d, 64), "error: i/o timeout");
    (void)co_await y->WriteTo(AsBytes("one"), x->LocalAddr().ip);
    co_await Sleep(20ms);
    (void)d->SetReadDeadline(Clock::now() + 5s);
    auto lent = co_await d->WaitReadFrom();
    NIMBRA_CO_ASSERT(lent.has_value());
    EXPECT_EQ(AsText(lent->buffer.Content()), "one");
    EXPECT_EQ(lent->from, y->LocalAddr().ip);

    (void)d->SetReadDeadline(Clock::now() + 30ms);
    auto timed = co_await d->WaitReadFrom();
    EXPECT_TRUE(!timed && timed.error().Is(ErrTimeout));
    (void)co_await y->WriteTo(AsBytes("two"), x->LocalAddr().ip);
    co_await Sleep(20ms);
    (void)d->SetReadDeadline(Clock::now() + 5s);
    EXPECT_EQ(co_await ReadDatagram(*d, 64), "two");
    EXPECT_FALSE(d->ReaderReplaceable());  // a deadline is set
    (void)d->SetReadDeadline(kNoDeadline);
    EXPECT_TRUE(d->ReaderReplaceable());
  });
}

TEST(PipeDeadline, SetMovesClearsAndFires) {
  PipeDeadline pd;
  EXPECT_FALSE(pd.Passed());
  pd.Set(Clock::now() - 1ms);
  EXPECT_TRUE(pd.Passed());
  pd.Set(kNoDeadline);  // a fresh open signal
  EXPECT_FALSE(pd.Passed());
  // An extension keeps the same open signal, and the earlier time passes
  // without firing it. A round whose extension came only after that time
  // shows nothing and runs again with more room.
  bool shown = false;
  for (auto room = 20ms; !shown && room <= 2560ms; room *= 2) {
    pd.Set(kNoDeadline);
    auto sig = pd.Wait();
    const auto first = Clock::now() + room;
    pd.Set(first);
    pd.Set(Clock::now() + 10s);
    if (Clock::now() >= first) continue;
    std::this_thread::sleep_until(first + 40ms);
    EXPECT_FALSE(sig.IsSet());
    shown = true;
    pd.Set(Clock::now() + 10ms);
    for (int i = 0; i < 5000 && !sig.IsSet(); ++i) std::this_thread::sleep_for(2ms);  // a hang guard
    EXPECT_TRUE(sig.IsSet());
  }
  EXPECT_TRUE(shown) << "every round was held up";
}

Task<void> ReadChunks(ConnPtr c, std::shared_ptr<std::vector<std::string>> out, int n) {
  for (int i = 0; i < n; ++i) out->push_back(co_await ReadOnce(*c, 3));
}

TEST(Pipe, WriteIsTakenInPiecesAndZeroWriteWaitsForARead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = Pipe(ex);
    auto got = std::make_shared<std::vector<std::string>>();
    task::Spawn(ex, ReadChunks(b, got, 4));
    auto w = co_await a->Write(AsBytes("0123456789"));
    EXPECT_EQ(*w, 10u);
    EXPECT_EQ(*got, (std::vector<std::string>{"012", "345", "678", "9"}));

    got->clear();
    task::Spawn(ex, ReadChunks(b, got, 1));
    auto z = co_await a->Write(ConstBytes{});
    EXPECT_EQ(*z, 0u);
    EXPECT_EQ(*got, (std::vector<std::string>{""}));
    EXPECT_EQ(a->LocalAddr().String(), "pipe");
    EXPECT_EQ(b->RemoteAddr().Network(), "pipe");

    (void)a->Close();
    EXPECT_EQ(co_await ReadOnce(*b), "error: EOF");
    auto bw = co_await b->Write(AsBytes("x"));
    EXPECT_TRUE(!bw && bw.error().Is(ErrClosedPipe));
    EXPECT_EQ(co_await ReadOnce(*a), "error: io: read/write on closed pipe");
    EXPECT_FALSE(b->SetReadDeadline(kNoDeadline).has_value());
  });
}

// The side serving an end that could not reach its target tells the other
// end why: a write waiting for its reader and every later read get that
// error, while the failed end itself is plainly closed.
TEST(Pipe, HandshakeFailureReachesThePeer) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = Pipe(ex);
    const Error refused = Error::FromErrno(ECONNREFUSED, "dial tcp 127.0.0.1:9");
    auto wrote = std::make_shared<std::optional<Result<size_t>>>();
    task::Spawn(ex, [](net::ConnPtr a, std::shared_ptr<std::optional<Result<size_t>>> out) -> Task<void> {
      *out = co_await a->Write(AsBytes("GET / HTTP/1.1\r\n\r\n"));
    }(a, wrote));
    co_await asio::post(ex, asio::use_awaitable);  // the write now waits for a reader
    EXPECT_FALSE(wrote->has_value());
    auto* hook = b->HandshakeFailureHook();
    NIMBRA_CO_ASSERT(hook != nullptr);
    co_await hook->HandshakeFailed(refused);
    while (!wrote->has_value()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(**wrote);
    EXPECT_EQ((*wrote)->error().Message(), refused.Message());
    EXPECT_EQ(co_await ReadOnce(*a), "error: " + refused.Message());
    auto again = co_await a->Write(AsBytes("x"));
    EXPECT_TRUE(!again && again.error().Message() == refused.Message());
    EXPECT_EQ(co_await ReadOnce(*b), "error: io: read/write on closed pipe");
    // A plain close after it changes nothing; one before it wins.
    (void)b->Close();
    EXPECT_EQ(co_await ReadOnce(*a), "error: " + refused.Message());
    auto [c, d] = Pipe(ex);
    (void)d->Close();
    co_await d->HandshakeFailureHook()->HandshakeFailed(refused);
    EXPECT_EQ(co_await ReadOnce(*c), "error: EOF");
  });
}

TEST(Pipe, ReadAndWriteDeadlines) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = Pipe(ex);
    (void)b->SetReadDeadline(Clock::now() + 30ms);
    auto r = co_await ReadOnce(*b);
    EXPECT_EQ(r, "error: read pipe: i/o timeout");
    (void)a->SetWriteDeadline(Clock::now() + 30ms);
    auto w = co_await a->Write(AsBytes("nobody reads"));
    EXPECT_TRUE(!w && w.error().Is(ErrTimeout));
    EXPECT_EQ(w.error().Message(), "write pipe: i/o timeout");
    // Cleared deadlines let the pair work again; the timed-out write left
    // nothing behind.
    (void)a->SetDeadline(kNoDeadline);
    (void)b->SetDeadline(kNoDeadline);
    task::Spawn(ex, WriteLater(a, 5ms, "ok"));
    EXPECT_EQ(co_await ReadOnce(*b), "ok");
  });
}

Task<void> PumpOut(ConnPtr c, std::string data, std::shared_ptr<bool> ok) {
  for (size_t off = 0; off < data.size(); off += 1000) {
    auto w = co_await c->Write(AsBytes(std::string_view(data).substr(off, 1000)));
    if (!w) co_return;
  }
  *ok = true;
  (void)c->Close();
}

Task<void> PumpIn(ConnPtr c, std::shared_ptr<std::string> out) {
  for (;;) {
    std::byte buf[777];
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    out->append(AsText(ConstBytes(buf, *r)));
  }
}

// The two ends on executors of different threads.
TEST(Pipe, EndsOnDifferentThreads) {
  asio::io_context ca, cb;
  auto [a, b] = Pipe(ca.get_executor(), cb.get_executor());
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  auto ok = std::make_shared<bool>(false);
  auto out = std::make_shared<std::string>();
  asio::co_spawn(ca, PumpOut(a, data, ok), asio::detached);
  asio::co_spawn(cb, PumpIn(b, out), asio::detached);
  std::thread ta([&] { ca.run(); });
  std::thread tb([&] { cb.run(); });
  ta.join();
  tb.join();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(*out, data);
}

TEST(Pipe, WaitReadBufferKeepsHeadroom) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = Pipe(ex);
    EXPECT_FALSE(InitializeReadWaiter(*b, ReadWaitOptions{8, 4, 5}));
    task::Spawn(ex, WriteLater(a, 1ms, "abcdefg"));
    auto buf = co_await WaitReadBuffer(*b);
    NIMBRA_CO_ASSERT(buf.has_value());
    EXPECT_EQ(buf->Start(), 8u);
    EXPECT_EQ(AsText(buf->Content()), "abcde");
    auto rest = co_await WaitReadBuffer(*b);
    EXPECT_EQ(AsText(rest->Content()), "fg");
  });
}

}  // namespace
}  // namespace nimbra::net::deadline
