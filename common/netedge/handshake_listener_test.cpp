/*
 * Drives the handshake listener over real loopback TCP with scripted handshakes. Clients dial
 * first and wait in the kernel's backlog; the first Accept starts the accepting, and the byte a
 * client writes decides when and how its handshake ends. Results are checked from both sides: what
 * Accept returns, and whether the client sees its connection closed. The cases cover closing
 * before any Accept, delivery order with failures, and closing with a handshake still running.
 */
#include "common/netedge/handshake_listener.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/netedge/testing.h"
#include "common/task/spawn.h"

namespace nimbra::net {
namespace {

// A kernel TCP listener on loopback.
class TcpListener final : public Listener {
 public:
  explicit TcpListener(const Executor& ex) : acc_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    addr_ = Addr::Tcp(AddrPort::From(acc_.local_endpoint()));
  }
  Executor GetExecutor() const override { return const_cast<asio::ip::tcp::acceptor&>(acc_).get_executor(); }
  Task<Result<ConnPtr>> Accept() override {
    if (closed_) co_return Fail(ErrClosed);
    auto [ec, s] = co_await acc_.async_accept(use_nothrow);
    // Closing the acceptor makes the pending accept fail with an asio error; closed_ tells that
    // case from a real accept failure and turns it into ErrClosed.
    if (ec) co_return Fail(closed_ ? Error(ErrClosed) : Error::FromCode(ec, "accept"));
    co_return NewTcpConn(std::move(s));
  }
  Result<> Close() override {
    // Raised before the acceptor is closed, so the accept interrupted by that close already sees
    // the flag.
    if (closed_.exchange(true)) return Ok();
    asio::dispatch(acc_.get_executor(), [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    return Ok();
  }
  Addr LocalAddr() const override { return addr_; }

 private:
  asio::ip::tcp::acceptor acc_;
  std::atomic<bool> closed_{false};
  Addr addr_;
};

// The handshake reads one byte: 'f' fails it, 'p' throws, anything else
// succeeds.
struct Handshakes {
  std::atomic<int> started{0};
  Task<Result<ConnPtr>> Run(task::Context, ConnPtr raw) {
    // Counted before the read, so a test can tell that a handshake is running while it still waits
    // for its byte.
    ++started;
    std::byte b[1];
    auto r = co_await raw->Read(b);
    if (!r) co_return Fail(r.error());
    if (b[0] == std::byte{'f'}) co_return Fail(Error::New("bad hello"));
    if (b[0] == std::byte{'p'}) throw std::runtime_error("handshake blew up");
    co_return raw;
  }
  HandshakeFunc Func() {
    return [this](task::Context ctx, ConnPtr raw) { return Run(std::move(ctx), std::move(raw)); };
  }
};

Task<ConnPtr> Dial(const Listener& l) {
  auto c = co_await DialTcp(l.LocalAddr().ip);
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

// The peer's view: true when the server side closed without sending.
Task<bool> SeesClose(ConnPtr c) {
  std::byte b[1];
  auto r = co_await c->Read(b);
  co_return !r.has_value();
}

TEST(HandleContextListener, CloseBeforeAcceptStartsNothing) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Handshakes hs;
    auto inner = std::make_shared<TcpListener>(ex);
    auto l = NewHandleContextListener({}, inner, hs.Func());
    // Succeeds although nothing accepts yet: the kernel completes the connection into the listen
    // backlog.
    auto client = co_await Dial(*l);
    (void)co_await client->Write(AsBytes("x"));
    EXPECT_TRUE(l->Close().has_value());
    // Close already set the started flag, so this Accept spawns no accept task and finds the queue
    // closed with ErrClosed.
    auto r = co_await l->Accept();
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrClosed));
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    r = co_await l->Accept();
    EXPECT_TRUE(!r.has_value() && r.error().Is(ErrClosed));
    EXPECT_EQ(hs.started.load(), 0);
    // The inner listener is closed too.
    auto inner_r = co_await inner->Accept();
    EXPECT_FALSE(inner_r.has_value());
  });
}

TEST(HandleContextListener, DeliversInCompletionOrderAndSkipsFailures) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Handshakes hs;
    std::vector<std::string> panics;
    auto l = NewHandleContextListener({}, std::make_shared<TcpListener>(ex), hs.Func(),
                                      [&panics](std::string_view what) { panics.emplace_back(what); });
    auto slow = co_await Dial(*l);
    auto bad = co_await Dial(*l);
    auto boom = co_await Dial(*l);
    auto fast = co_await Dial(*l);
    (void)co_await bad->Write(AsBytes("f"));
    (void)co_await boom->Write(AsBytes("p"));
    (void)co_await fast->Write(AsBytes("g"));

    // The slow handshake, accepted first, holds up no other.
    auto first = co_await l->Accept();
    CO_ASSERT(first.has_value());
    // The client's local address is the server side's remote address, which identifies the client
    // behind a delivered connection.
    EXPECT_EQ((*first)->RemoteAddr().String(), fast->LocalAddr().String());
    (void)co_await slow->Write(AsBytes("g"));
    auto second = co_await l->Accept();
    CO_ASSERT(second.has_value());
    EXPECT_EQ((*second)->RemoteAddr().String(), slow->LocalAddr().String());

    // The failed and the aborted handshakes closed their raw connections.
    EXPECT_TRUE(co_await SeesClose(bad));
    EXPECT_TRUE(co_await SeesClose(boom));
    // Only the thrown exception reaches the hook; the 'f' handshake returned an error and was
    // closed silently.
    CO_ASSERT(panics.size() == 1u);
    EXPECT_EQ(panics[0], "handshake blew up");
    // Counts all four clients, including the two whose handshakes never produced a connection.
    EXPECT_EQ(hs.started.load(), 4);

    // Delivered connections work.
    (void)co_await (*first)->Write(AsBytes("!"));
    std::byte b[1];
    auto r = co_await fast->Read(b);
    EXPECT_TRUE(r.has_value());
    (void)l->Close();
  });
}

TEST(HandleContextListener, HandshakeFinishingAfterCloseClosesItsConn) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Handshakes hs;
    auto l = NewHandleContextListener({}, std::make_shared<TcpListener>(ex), hs.Func());
    auto late = co_await Dial(*l);
    // Start accepting; the handshake waits for the client's byte.
    auto accept = std::make_shared<std::optional<Result<ConnPtr>>>();
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would die with the temporary lambda while the task is still
    // suspended.
    task::Spawn(ex, [](ListenerPtr l, std::shared_ptr<std::optional<Result<ConnPtr>>> out) -> Task<void> {
      auto r = co_await l->Accept();
      out->emplace(std::move(r));
    }(l, accept));
    // Each post yields to the other tasks on the executor; the limit of 100 makes a handshake that
    // never starts fail the check below instead of hanging the test.
    for (int i = 0; i < 100 && hs.started == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT(hs.started.load() == 1);

    // Run ignores its context, so the cancel does not end this handshake; it stays blocked in its
    // read until the client writes.
    EXPECT_TRUE(l->Close().has_value());
    (void)co_await late->Write(AsBytes("g"));  // the handshake now succeeds
    EXPECT_TRUE(co_await SeesClose(late));
    // The pending Accept and every later one report the inner listener's end.
    for (int i = 0; i < 100 && !accept->has_value(); ++i) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT(accept->has_value());
    // ErrClosed comes from the interrupted inner accept, passed on through the queue's stored
    // error.
    EXPECT_TRUE(!accept->value().has_value() && accept->value().error().Is(ErrClosed));
    auto r = co_await l->Accept();
    EXPECT_TRUE(!r.has_value() && r.error().Is(ErrClosed));
  });
}

// Waits for the listener's context to end instead of reading.
struct CancelWaiter {
  std::atomic<int> started{0}, cancelled{0};
  Task<Result<ConnPtr>> Run(task::Context ctx, ConnPtr) {
    ++started;
    co_await ctx.Wait();
    ++cancelled;
    // Reached only after Wait returned, when the ended context has an error to dereference.
    co_return Fail(*ctx.Err());
  }
  // The function holds a bare this, so the struct must outlive the handshakes started through it.
  HandshakeFunc Func() {
    return [this](task::Context ctx, ConnPtr raw) { return Run(std::move(ctx), std::move(raw)); };
  }
};

TEST(HandleContextListener, CloseCancelsHandshakesInProgress) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    CancelWaiter hs;
    auto l = NewHandleContextListener({}, std::make_shared<TcpListener>(ex), hs.Func());
    auto client = co_await Dial(*l);
    task::Spawn(ex, [](ListenerPtr l) -> Task<void> { (void)co_await l->Accept(); }(l));
    for (int i = 0; i < 100 && hs.started == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT(hs.started.load() == 1);
    (void)l->Close();
    // The client wrote nothing, so only the cancelled context can have ended the handshake; its
    // error makes RunHandshake close the raw connection.
    EXPECT_TRUE(co_await SeesClose(client));
    // Already counted here, since Run increments it before returning the error that leads to the
    // close.
    EXPECT_EQ(hs.cancelled.load(), 1);
  });
}

}  // namespace
}  // namespace nimbra::net
