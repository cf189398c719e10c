/*
 * Exercises the packet wrappers over real loopback UDP sockets and over in-memory connections that
 * replay queued datagrams or record what is written. Most tests run one coroutine through
 * RunSyncVoid; the test of concurrent writers spreads its tasks over three executors and collects
 * their results through promises. Checks inside the coroutines use EXPECT, because a failing
 * ASSERT does a plain return, which a coroutine may not contain. ASSERT therefore appears only in
 * the plain test body, after the tasks have reported.
 */
#include "common/net/packet/packet.h"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::packet {
namespace {

using net::AddrPort;
using net::AsBytes;
using net::AsText;
using net::ConstBytes;
using net::MutableBytes;
using net::PacketConnPtr;

const net::IP kLoopback = asio::ip::make_address("127.0.0.1");

// Port 0 lets the system pick a free port, so sockets never compete for a fixed one; Local reads
// the chosen port back.
Task<PacketConnPtr> Udp() {
  auto r = co_await net::ListenUdp(AddrPort(kLoopback, 0));
  EXPECT_TRUE(r.has_value());
  co_return *r;
}

AddrPort Local(const net::PacketConn& pc) { return pc.LocalAddr().ip; }

// A layer over another packet connection that is not itself a kernel
// socket, so the generic read path is chosen for it.
class Layer final : public net::PacketConn {
 public:
  explicit Layer(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(MutableBytes b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(ConstBytes b, const AddrPort& to) override { return inner_->WriteTo(b, to); }
  Result<> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // A non-null Upstream is enough for IsKernelUdp to refuse this layer, before it looks at a
  // descriptor.
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  PacketConnPtr inner_;
};

TEST(EnhancePacketConn, ChoosesReadPathByKind) {
  task::RunSyncVoid([]() -> Task<void> {
    auto udp = co_await Udp();
    auto e = NewEnhancePacketConn(udp);
    // The kernel socket gets a wrapper that still offers its descriptor.
    EXPECT_NE(e.get(), udp.get());
    EXPECT_EQ(e->Upstream(), udp.get());
    EXPECT_EQ(e->NativeHandle(), udp->NativeHandle());
    EXPECT_TRUE(e->ReaderReplaceable());
    EXPECT_TRUE(e->WriterReplaceable());
    EXPECT_TRUE(IsKernelUdp(*udp));
    // The wrapper shares the socket's descriptor but has an upstream. Wrapping it again therefore
    // reaches the EnhancePacketConn branch and adds no second UDP wrapper.
    EXPECT_FALSE(IsKernelUdp(*e));
    // An enhanced connection is returned as it is.
    EXPECT_EQ(NewEnhancePacketConn(e).get(), e.get());
    auto layered = NewEnhancePacketConn(std::make_shared<Layer>(udp));
    // The layer is no kernel socket, enhanced connection or buffer connection, so it falls through
    // to the generic wrapper, which has no buffer operations.
    EXPECT_EQ(AsBufferPacketConn(layered.get()), nullptr);
    EXPECT_EQ(NewEnhancePacketConn(nullptr), nullptr);
    (void)udp->Close();
  });
}

// Both read paths over real loopback sockets: the kernel path and the
// generic one (through a layer).
TEST(EnhancePacketConn, LendsDatagramsInPooledBuffers) {
  for (bool layered : {false, true}) {
    SCOPED_TRACE(layered ? "generic path" : "socket path");
    task::RunSyncVoid([layered]() -> Task<void> {
      auto rx = co_await Udp();
      auto tx = co_await Udp();
      PacketConnPtr under = layered ? PacketConnPtr(std::make_shared<Layer>(rx)) : rx;
      auto e = NewEnhancePacketConn(under);

      (void)co_await tx->WriteTo(AsBytes("hello"), Local(*rx));
      auto p = co_await e->WaitReadFrom();
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(AsText(p->buffer.Content()), "hello");
      EXPECT_EQ(p->from, Local(*tx));
      EXPECT_TRUE(p->buffer.Managed());

      // An empty datagram: no bytes, no error, and nothing left to give back.
      (void)co_await tx->WriteTo(ConstBytes{}, Local(*rx));
      p = co_await e->WaitReadFrom();
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(p->buffer.Len(), 0u);
      // Zero capacity, not just zero length, shows that DropIfEmpty released the storage before
      // the packet was lent.
      EXPECT_EQ(p->buffer.Cap(), 0u);
      EXPECT_EQ(p->from, Local(*tx));

      // A datagram longer than a packet buffer is dropped, never cut; one
      // that fills the buffer exactly arrives whole.
      std::string big(20000, 'x'), full(16384, 'y');
      (void)co_await tx->WriteTo(AsBytes(big), Local(*rx));
      (void)co_await tx->WriteTo(AsBytes(full), Local(*rx));
      // On the socket path the 20000-byte datagram comes back marked as cut. The wrapper then
      // reads again into the same, still unextended buffer, so this single call skips it and
      // returns the 16384-byte one.
      p = co_await e->WaitReadFrom();
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(AsText(p->buffer.Content()), full);

      // The sender form keeps the IP.
      (void)co_await tx->WriteTo(AsBytes("again"), Local(*rx));
      // These two wrappers inherit the base WaitReadPacket, which calls WaitReadFrom and converts
      // the sender with Socksaddr::From.
      auto sp = co_await e->WaitReadPacket();
      EXPECT_TRUE(sp.has_value());
      EXPECT_TRUE(sp->from.IsIP());
      EXPECT_EQ(sp->from.AddrPort(), Local(*tx));

      // Closed: the connection's error, no bytes.
      (void)e->Close();
      // Close was forwarded down to rx on both paths, which is why the test closes only tx itself.
      p = co_await e->WaitReadFrom();
      EXPECT_FALSE(p.has_value());
      EXPECT_TRUE(p.error().Is(ErrClosed)) << p.error().Message();
      (void)tx->Close();
    });
  }
}

TEST(EnhancePacketConn, CloseFromAnotherThreadInterruptsWaitRead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto e = NewEnhancePacketConn(co_await Udp());
    // The thread holds its own reference to the connection. The delay gives the read time to
    // suspend first; if the close still lands earlier, the same error is expected.
    std::thread t([e] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)e->Close();
    });
    auto p = co_await e->WaitReadFrom();
    // Joined only after the read: joining earlier would let the close finish before the read
    // began, and nothing would be interrupted.
    t.join();
    EXPECT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Is(ErrClosed)) << p.error().Message();
  });
}

// --- buffer packet connections ---------------------------------------------

struct Datagram {
  std::string data;
  Socksaddr from;
};

// Replays queued datagrams; with `waiter` it also offers a read waiter whose
// buffers are 2048 bytes (so the test sees which path read them).
class FakeBufferConn final : public net::PacketConn, public BufferPacketConn {
 public:
  FakeBufferConn(Executor ex, std::deque<Datagram> q, bool waiter) : ex_(std::move(ex)), q_(std::move(q)), waiter_(waiter) {}

  Executor GetExecutor() const override { return ex_; }
  // The address-port operations fail on purpose, so a wrapper that used them instead of the buffer
  // operations would fail the test.
  Task<Result<net::ReadFromResult>> ReadFrom(MutableBytes) override { co_return Fail(ErrNotSupported); }
  Task<Result<size_t>> WriteTo(ConstBytes, const AddrPort&) override { co_return Fail(ErrNotSupported); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

  Task<Result<Socksaddr>> ReadPacket(pool::Buffer& b) override {
    // An exhausted queue reports an error, which lets a test check that the wrapper passes read
    // errors on.
    if (q_.empty()) co_return Fail(ErrEOF);
    auto d = std::move(q_.front());
    q_.pop_front();
    b.Write(AsBytes(d.data));
    co_return d.from;
  }
  Task<Result<>> WritePacket(pool::Buffer b, const Socksaddr& to) override {
    // The record reuses Datagram, so its from field holds the destination here.
    written.push_back({std::string(AsText(b.Content())), to});
    co_return Ok();
  }

  class Waiter final : public PacketReadWaiter {
   public:
    explicit Waiter(FakeBufferConn* c) : c_(c) {}
    // Doubles as a check on the caller: reads fail unless this ran first with no size limit and no
    // front headroom, as the EnhancedBufferConn constructor does it.
    void InitializeReadWaiter(const ReadWaitOptions& o) override { initialised = o.mtu == 0 && o.front_headroom == 0; }
    Task<Result<SocksPacket>> WaitReadPacket() override {
      if (!initialised) co_return Fail(ErrInvalidArgument);
      pool::Buffer b(2048);
      b.Reset();
      auto from = co_await c_->ReadPacket(b);
      if (!from) co_return Fail(from.error());
      co_return SocksPacket{std::move(b), *from};
    }
    bool initialised = false;

   private:
    // Not owned, so the connection must outlive its waiter. EnhancedBufferConn ensures that by
    // holding the connection in a base, which is destroyed after its waiter_ member.
    FakeBufferConn* c_;
  };
  std::unique_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    // Null sends EnhancedBufferConn down its ReadPacket path.
    if (!waiter_) return nullptr;
    return std::make_unique<Waiter>(this);
  }

  std::vector<Datagram> written;

 private:
  Executor ex_;
  std::deque<Datagram> q_;
  bool waiter_;
};

TEST(EnhancePacketConn, BufferConnKeepsDomainSenders) {
  for (bool waiter : {false, true}) {
    SCOPED_TRACE(waiter ? "read waiter" : "ReadPacket");
    task::RunSyncVoid([waiter]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ip = Socksaddr::From(AddrPort(kLoopback, 5353));
      std::deque<Datagram> q{{"answer", Socksaddr::Domain("example.org", 53)},
                             {"", ip},
                             {"plain", ip},
                             {"named", Socksaddr::Domain("example.org", 443)}};
      auto fake = std::make_shared<FakeBufferConn>(ex, std::move(q), waiter);
      auto e = NewEnhancePacketConn(fake);
      EXPECT_NE(AsBufferPacketConn(e.get()), nullptr);
      // The capacity tells the paths apart: 2048 comes from the fake's waiter, 16384 from the
      // packet buffer the wrapper allocates for ReadPacket.
      size_t cap = waiter ? 2048 : 16384;

      auto p = co_await e->WaitReadPacket();
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(AsText(p->buffer.Content()), "answer");
      EXPECT_EQ(p->buffer.Cap(), cap);
      EXPECT_TRUE(p->from.IsFqdn());
      EXPECT_EQ(p->from.String(), "example.org:53");

      p = co_await e->WaitReadPacket();  // empty: given back at once
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(p->buffer.Cap(), 0u);
      EXPECT_EQ(p->from, ip);

      // WaitReadFrom runs through WaitReadPacket, so both forms draw from the same queue in order.
      auto l = co_await e->WaitReadFrom();
      EXPECT_TRUE(l.has_value());
      EXPECT_EQ(AsText(l->buffer.Content()), "plain");
      EXPECT_EQ(l->from, AddrPort(kLoopback, 5353));

      // The address-port form has no place for a name: the datagram
      // arrives with an invalid sender, never a resolved one.
      l = co_await e->WaitReadFrom();
      EXPECT_TRUE(l.has_value());
      EXPECT_EQ(AsText(l->buffer.Content()), "named");
      EXPECT_FALSE(l->from.IsValid());

      // The four reads above took all four queued datagrams, so this one meets the end of the
      // queue.
      l = co_await e->WaitReadFrom();
      EXPECT_TRUE(!l.has_value() && l.error().Is(ErrEOF));
    });
  }
}

TEST(RefPacketConn, KeepsOwnerAliveForItsLifetime) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto owner = std::make_shared<int>(7);
    // A weak pointer watches the owner without keeping it alive.
    std::weak_ptr<int> watch = owner;
    auto fake = std::make_shared<FakeBufferConn>(ex, std::deque<Datagram>{{"x", Socksaddr::Domain("a.test", 1)}}, false);
    auto ref = NewRefPacketConn(fake, owner);
    owner.reset();
    fake.reset();
    // The local reference is gone, so the wrapper's ref_ is what still holds the owner.
    EXPECT_FALSE(watch.expired());
    // The buffer operations of the connection passed in stay offered.
    auto* bc = AsBufferPacketConn(ref.get());
    EXPECT_NE(bc, nullptr);
    pool::Buffer b(64);
    b.Reset();
    // The local reference to the fake is gone too; owner_ in RefBufferConn keeps the object behind
    // this call alive.
    auto from = co_await bc->ReadPacket(b);
    EXPECT_TRUE(from.has_value());
    EXPECT_EQ(from->fqdn, "a.test");
    EXPECT_TRUE(ref->ReaderReplaceable() && ref->WriterReplaceable());
    // No call is pending, so no Hold is left and dropping the wrapper frees the owner at once. The
    // pointer bc must not be used after this.
    ref.reset();
    EXPECT_TRUE(watch.expired());
  });
}

// --- thread-safe writes -----------------------------------------------------

// Writes each datagram in two halves with a suspension between them, as a
// framing protocol would; records whether writes ever overlapped or ran off
// the connection's own executor. Written datagrams come back to ReadFrom.
class SplitWriter final : public net::PacketConn {
 public:
  // The channel has room for 1024 datagrams, more than the 900 (3 * 300) the test writes, so
  // try_send finds space however slow the reader is.
  explicit SplitWriter(Executor ex) : ex_(std::move(ex)), loop_(ex_, 1024) {}
  Executor GetExecutor() const override { return ex_; }

  Task<Result<net::ReadFromResult>> ReadFrom(MutableBytes b) override {
    auto [ec, d] = co_await loop_.async_receive(use_nothrow);
    if (ec) co_return Fail(ErrClosed);
    size_t n = std::min(b.size(), d.size());
    std::memcpy(b.data(), d.data(), n);
    co_return net::ReadFromResult{n, AddrPort(kLoopback, 1)};
  }
  Task<Result<size_t>> WriteTo(ConstBytes b, const AddrPort&) override {
    // Asks the underlying io_context whether this thread is running it. target returns null for
    // other executor types, so ex_ must come from an io_context.
    if (!ex_.target<asio::io_context::executor_type>()->running_in_this_thread()) ++off_executor;
    // A set flag means another write is suspended between its halves. A plain bool is enough while
    // all writes run on ex_, which the counter above checks.
    if (busy_) ++overlaps;
    busy_ = true;
    std::string d(AsText(b.first(b.size() / 2)));
    // The suspension lets other work queued on the executor run, so a second, unserialised write
    // would enter now and be counted as an overlap.
    co_await asio::post(ex_, asio::use_awaitable);
    // The caller's bytes are read again after the suspension and must stay valid until the write
    // completes; WriteMany keeps them in its frame.
    d += AsText(b.subspan(b.size() / 2));
    busy_ = false;
    loop_.try_send(boost::system::error_code{}, std::move(d));
    co_return b.size();
  }
  Result<> Close() override {
    loop_.close();
    return Ok();
  }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

  // Atomic because the test thread reads them, and a write that strayed off the executor would
  // count from another thread.
  std::atomic<int> overlaps{0}, off_executor{0};

 private:
  Executor ex_;
  bool busy_ = false;
  task::Channel<std::string> loop_;
};

Task<void> WriteMany(EnhancePacketConnPtr c, char tag, int n, std::promise<void>* done) {
  for (int i = 0; i < n; ++i) {
    // Tag 'a' with i = 7 gives "a0007a0007": ten bytes that SplitWriter cuts into two equal halves
    // of five.
    std::string d = fmt::format("{}{:04}{}{:04}", tag, i, tag, i);
    auto r = co_await c->WriteTo(AsBytes(d), AddrPort(kLoopback, 1));
    EXPECT_TRUE(r.has_value());
  }
  done->set_value();
}

Task<void> ReadMany(EnhancePacketConnPtr c, int n, std::promise<std::vector<std::string>>* out) {
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) {
    auto p = co_await c->WaitReadFrom();
    // A failed read still fulfils the promise, so the test fails on the datagram count instead of
    // waiting forever.
    if (!p) break;
    got.emplace_back(AsText(p->buffer.Content()));
  }
  out->set_value(std::move(got));
}

TEST(ThreadSafePacketConn, SerialisesWritesFromOtherExecutors) {
  task::WorkerPool pool(3);
  auto sink = std::make_shared<SplitWriter>(pool.At(0));
  auto ts = NewThreadSafePacketConn(sink);
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_FALSE(ts->WriterReplaceable());
  constexpr int kEach = 300;

  // The reader waits on the connection's executor while both writers run.
  std::promise<std::vector<std::string>> read;
  auto got = read.get_future();
  task::Spawn(pool.At(0), ReadMany(ts, 3 * kEach, &read));
  std::promise<void> a, b, c;
  // The writers on executors 1 and 2 are spawned over to the connection's executor, while the one
  // on 0 takes the direct path in Serialised. All three meet at the same gate.
  task::Spawn(pool.At(1), WriteMany(ts, 'a', kEach, &a));
  task::Spawn(pool.At(2), WriteMany(ts, 'b', kEach, &b));
  task::Spawn(pool.At(0), WriteMany(ts, 'c', kEach, &c));  // on the connection's own executor
  // The tasks hold pointers to promises on this stack, so each result is awaited before the test
  // goes on.
  a.get_future().wait();
  b.get_future().wait();
  c.get_future().wait();
  auto datagrams = got.get();
  // Stopped only now, because the tasks needed running executors to deliver their results.
  pool.Stop();

  EXPECT_EQ(sink->overlaps.load(), 0);
  EXPECT_EQ(sink->off_executor.load(), 0);
  ASSERT_EQ(datagrams.size(), static_cast<size_t>(3 * kEach));
  // A tag seen for the first time starts at 0, so each one must count 0, 1, 2 up to 299, however
  // the three interleave.
  std::map<char, int> next;
  for (auto& d : datagrams) {
    // Ends the test on a wrong length, since the substr and stoi calls below could throw on a
    // short datagram.
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d.substr(0, 5), d.substr(5)) << d;  // never two writers in one datagram
    EXPECT_EQ(std::stoi(d.substr(1, 4)), next[d[0]]++) << d;  // each writer's order kept
  }
}

TEST(ThreadSafePacketConn, OffersBufferWrites) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fake = std::make_shared<FakeBufferConn>(ex, std::deque<Datagram>{}, false);
    auto ts = NewThreadSafePacketConn(fake);
    // The buffer operations are offered because the connection passed in has them.
    auto* bc = AsBufferPacketConn(ts.get());
    EXPECT_NE(bc, nullptr);
    pool::Buffer b(64);
    b.Reset();
    b.Write(AsBytes("query"));
    // The write already runs on the connection's executor, so Serialised takes the gate without
    // spawning. The buffer travels inside the callable until WritePacket consumes it.
    auto r = co_await bc->WritePacket(std::move(b), Socksaddr::Domain("dns.test", 53));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(fake->written.size(), 1u);
    EXPECT_EQ(fake->written[0].data, "query");
    EXPECT_EQ(fake->written[0].from.String(), "dns.test:53");
  });
}

}  // namespace
}  // namespace nimbra::packet
