#include "common/net/relay.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/bufconn.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/splice.h"
#include "common/net/test_util.h"
#include "common/net/wrappers.h"
#include "common/task/spawn.h"

namespace nimbra::net {
namespace {

using namespace std::chrono_literals;
using testing::ReadOnce;
using testing::ReadText;
using testing::TcpPair;
using testing::WaitFor;

struct Tally final : ByteCounter {
  std::atomic<size_t> n{0};
  void Count(size_t k) override { n += k; }
};

// A statistics layer that the relay skips on both sides, so it must count
// through the counters it hands over.
class CountingLayer final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  ByteCounter* ReadCounter() const override { return &read; }
  ByteCounter* WriteCounter() const override { return &written; }
  mutable Tally read, written;
};

class FailingWriteLayer final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  bool ReaderReplaceable() const override { return true; }
  Task<Result<size_t>> Write(ConstBytes) override { co_return Fail(Error::New("write refused")); }
};

// An inbound protocol layer that answers its client when the first transfer
// fails.
class HookLayer final : public WrapperConn, public HandshakeFailure {
 public:
  using WrapperConn::WrapperConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  HandshakeFailure* HandshakeFailureHook() override { return this; }
  Task<void> HandshakeFailed(const Error& err) override {
    seen = err.Message();
    (void)co_await conn_->Write(AsBytes("FAIL"));
  }
  std::string seen;
};

class EarlyLayer final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  bool NeedHandshake() const override { return true; }
};

// The response step of an early connection: the server's 3-byte answer.
Task<Result<>> ReadHeader(ConnPtr c) {
  std::byte hdr[3];
  co_return co_await ReadFull(*c, hdr);
}

Task<void> RunRelay(ConnPtr l, ConnPtr r, CopyOptions o, task::Event done) {
  co_await Relay(std::move(l), std::move(r), o);
  done.Set();
}

struct HalfCloseCase {
  const char* name;
  bool splice;
  bool counting;       // a skipped statistics layer on each end
  const char* cached;  // bytes a sniffer read ahead on the left
};

class RelayHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// Left sends and half-closes; right's peer sees the bytes and end of stream
// while right's bytes still reach left; only when right ends too does the
// relay return, with both closed.
TEST_P(RelayHalfClose, DirectionsEndIndependently) {
  auto tc = GetParam();
  task::RunSyncVoid([tc]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [lp, l] = co_await TcpPair();
    auto [r, rp] = co_await TcpPair();
    ConnPtr left = l, right = r;
    std::shared_ptr<CountingLayer> lc, rc;
    if (tc.counting) {
      left = lc = std::make_shared<CountingLayer>(left);
      right = rc = std::make_shared<CountingLayer>(right);
    }
    std::string prefix = tc.cached;
    if (!prefix.empty()) left = WarpConnWithBioReader(left, AsBytes(prefix));
    task::Event done;
    task::Spawn(ex, RunRelay(left, right, CopyOptions{tc.splice, 0}, done));

    (void)co_await lp->Write(AsBytes("hello"));
    EXPECT_TRUE(lp->CloseWrite().has_value());
    EXPECT_EQ(co_await ReadText(*rp, prefix.size() + 5), prefix + "hello");
    EXPECT_EQ(co_await ReadOnce(*rp), "error: EOF");
    EXPECT_FALSE(done.IsSet());

    (void)co_await rp->Write(AsBytes("world"));
    EXPECT_EQ(co_await ReadText(*lp, 5), "world");
    EXPECT_FALSE(done.IsSet());
    EXPECT_TRUE(rp->CloseWrite().has_value());
    EXPECT_EQ(co_await ReadOnce(*lp), "error: EOF");
    EXPECT_TRUE(co_await WaitFor(done));
    EXPECT_EQ(l->NativeHandle(), -1);
    EXPECT_EQ(r->NativeHandle(), -1);
    if (tc.counting) {
      EXPECT_EQ(lc->read.n, 5u);  // cached bytes sit above the counting layer
      EXPECT_EQ(lc->written.n, 5u);
      EXPECT_EQ(rc->read.n, 5u);
      EXPECT_EQ(rc->written.n, prefix.size() + 5);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayHalfClose,
                         ::testing::Values(HalfCloseCase{"splice", true, false, ""},
                                           HalfCloseCase{"buffered", false, false, ""},
                                           HalfCloseCase{"splice_counted", true, true, ""},
                                           HalfCloseCase{"buffered_counted", false, true, ""},
                                           HalfCloseCase{"cached_first", true, true, "GET "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flow starts through buffers and turns to splice once it proved long: a
// short flow never makes a pipe, a long one arrives whole and in order across
// the switch, and an idle relay gives its pipe back to the thread. A thread
// of its own starts with no spare pipes.
TEST(Relay, LongFlowsTurnToSpliceAndIdleOnesHoldNoPipe) {
  std::thread([] {
    task::RunSyncVoid([]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [lp, l] = co_await TcpPair();
      auto [r, rp] = co_await TcpPair();
      task::Event done;
      task::Spawn(ex, RunRelay(l, r, CopyOptions{}, done));

      (void)co_await lp->Write(AsBytes("short"));
      EXPECT_EQ(co_await ReadText(*rp, 5), "short");
      (void)co_await rp->Write(AsBytes("reply"));
      EXPECT_EQ(co_await ReadText(*lp, 5), "reply");
      EXPECT_EQ(detail::Splicer::SparePipes(), 0u);

      std::string bulk(300 * 1024, '\0');
      for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i * 7 % 26);
      task::Spawn(ex, [](ConnPtr c, std::string data) -> Task<void> {
        (void)co_await c->Write(AsBytes(data));
      }(lp, bulk));
      EXPECT_TRUE(co_await ReadText(*rp, bulk.size()) == bulk);
      (void)co_await lp->Write(AsBytes("!"));  // the relay is waiting again by now
      EXPECT_EQ(co_await ReadText(*rp, 1), "!");
      EXPECT_EQ(detail::Splicer::SparePipes(), 1u);

      (void)lp->Close();
      (void)rp->Close();
      EXPECT_TRUE(co_await WaitFor(done));
    });
  }).join();
}

// The relay waits on a layer that answers readiness before it lends a
// buffer, so an idle direction has no read (and no buffer) outstanding.
TEST(Relay, LayerThatWaitsIsReadOnlyOnceBytesCome) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [lp, l] = co_await TcpPair();
    auto [r, rp] = co_await TcpPair();
    auto layer = std::make_shared<testing::ReadProbe>(r);
    task::Event done;
    task::Spawn(ex, RunRelay(l, layer, CopyOptions{}, done));
    // A round trip the other way: both directions are running by its end.
    (void)co_await lp->Write(AsBytes("ping"));
    EXPECT_EQ(co_await ReadText(*rp, 4), "ping");
    EXPECT_EQ(layer->reads, 0);
    (void)co_await rp->Write(AsBytes("pong"));
    EXPECT_EQ(co_await ReadText(*lp, 4), "pong");
    EXPECT_GE(layer->reads, 1);
    (void)lp->Close();
    (void)rp->Close();
    EXPECT_TRUE(co_await WaitFor(done));
  });
}

// A failed write closes the destination fully: the other direction then fails
// on it and closes left, so nothing written by right's peer reaches left. The
// failure of the very first transfer is offered to the source's hook.
TEST(Relay, WriteFailureClosesDestination) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [lp, l] = co_await TcpPair();
    auto [r, rp] = co_await TcpPair();
    auto hook = std::make_shared<HookLayer>(l);
    auto right = std::make_shared<FailingWriteLayer>(r);
    task::Event done;
    task::Spawn(ex, RunRelay(hook, right, CopyOptions{}, done));

    (void)co_await lp->Write(AsBytes("x"));
    EXPECT_EQ(co_await ReadOnce(*rp), "error: EOF");  // right closed, not half
    (void)co_await rp->Write(AsBytes("late"));
    EXPECT_EQ(co_await ReadText(*lp, 4), "FAIL");
    auto tail = co_await ReadOnce(*lp);
    EXPECT_EQ(tail.rfind("error: ", 0), 0u) << tail;
    EXPECT_TRUE(co_await WaitFor(done));
    EXPECT_EQ(hook->seen, "write refused");
    EXPECT_EQ(l->NativeHandle(), -1);
    EXPECT_EQ(r->NativeHandle(), -1);
  });
}

// A destination whose layers offer no half-close is closed fully at end of
// stream (an in-memory pipe end has none).
TEST(Relay, NoHalfCloseLayerIsClosedFully) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [lp, l] = co_await TcpPair();
    auto [a, b] = deadline::Pipe(ex);
    task::Event done;
    task::Spawn(ex, RunRelay(l, a, CopyOptions{}, done));

    (void)co_await lp->Write(AsBytes("hi"));
    EXPECT_TRUE(lp->CloseWrite().has_value());
    EXPECT_EQ(co_await ReadText(*b, 2), "hi");
    EXPECT_EQ(co_await ReadOnce(*b), "error: EOF");
    auto w = co_await b->Write(AsBytes("late"));
    EXPECT_TRUE(!w && w.error().Is(deadline::ErrClosedPipe));
    EXPECT_EQ(co_await ReadOnce(*lp), "error: EOF");
    EXPECT_TRUE(co_await WaitFor(done));
  });
}

// A layer that may become skippable: the bytes of its response step are
// consumed by it, the rest is relayed, and the layer is dropped afterwards.
TEST(Relay, EarlyLayerIsReadThroughUntilItsResponse) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [lp, l] = co_await TcpPair();
    auto [r, rp] = co_await TcpPair();
    auto early = NewEarlyConn(l, [c = l] { return ReadHeader(c); });
    task::Event done;
    task::Spawn(ex, RunRelay(early, r, CopyOptions{}, done));
    (void)co_await lp->Write(AsBytes("RSPdata"));
    EXPECT_EQ(co_await ReadText(*rp, 4), "data");
    EXPECT_TRUE(early->ReaderReplaceable());
    (void)lp->Close();
    (void)rp->Close();
    EXPECT_TRUE(co_await WaitFor(done));
  });
}

// A layer whose read throws, as a faulty protocol layer might.
class ThrowingReadLayer final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Read(MutableBytes) override {
    throw std::runtime_error("layer fault");
    co_return 0;
  }
};

// An exception in either direction ends both: the relay returns, its peers
// see their connections end, and the fault is reported, not thrown.
TEST(Relay, ExceptionInEitherDirectionEndsBoth) {
  for (bool on_left : {true, false}) {
    SCOPED_TRACE(on_left ? "left throws" : "right throws");
    std::vector<std::string> faults;
    task::SetFaultHook([&faults](std::string_view task, std::string_view what) {
      faults.push_back(std::string(task) + ": " + std::string(what));
    });
    task::RunSyncVoid([on_left]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [lp, l] = co_await TcpPair();
      auto [r, rp] = co_await TcpPair();
      ConnPtr left = l, right = r;
      if (on_left)
        left = std::make_shared<ThrowingReadLayer>(l);
      else
        right = std::make_shared<ThrowingReadLayer>(r);
      task::Event done;
      task::Spawn(ex, RunRelay(left, right, CopyOptions{}, done));
      bool finished = co_await WaitFor(done);
      EXPECT_TRUE(finished);
      if (!finished) {  // unblock the hung relay so the test can end
        (void)l->Close();
        (void)r->Close();
        co_await WaitFor(done);
      }
      auto lt = co_await ReadOnce(*lp);
      EXPECT_EQ(lt.rfind("error: ", 0), 0u) << lt;
      auto rt = co_await ReadOnce(*rp);
      EXPECT_EQ(rt.rfind("error: ", 0), 0u) << rt;
      EXPECT_EQ(l->NativeHandle(), -1);
      EXPECT_EQ(r->NativeHandle(), -1);
    });
    task::SetFaultHook(nullptr);
    EXPECT_EQ(faults, std::vector<std::string>{"relay: layer fault"});
  }
}

TEST(Relay, NewDeadlineConnAddsOneLayerOnlyWhereNeeded) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = deadline::Pipe(ex);
    auto [t1, t2] = co_await TcpPair();
    EXPECT_EQ(NewDeadlineConn(a), a);
    ConnPtr over_pipe = NewBufferedConn(a);  // holds nothing: readers skip it
    EXPECT_EQ(NewDeadlineConn(over_pipe), over_pipe);
    ConnPtr holding = WarpConnWithBioReader(a, AsBytes("x"));
    EXPECT_NE(NewDeadlineConn(holding), holding);
    ConnPtr dl = NewDeadlineConn(t1);
    EXPECT_NE(dl, t1);
    EXPECT_NE(dynamic_cast<deadline::Conn*>(dl.get()), nullptr);
    EXPECT_EQ(NewDeadlineConn(dl), dl);
    ConnPtr ref = NewRefConn(dl, nullptr);
    EXPECT_EQ(NewDeadlineConn(ref), ref);
  });
}

TEST(Relay, NeedHandshakeLooksThroughLayers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [t1, t2] = co_await TcpPair();
    EXPECT_FALSE(NeedHandshake(*t1));
    auto wrapped = NewRefConn(std::make_shared<EarlyLayer>(t1), nullptr);
    EXPECT_TRUE(NeedHandshake(*wrapped));
  });
}

}  // namespace
}  // namespace nimbra::net
