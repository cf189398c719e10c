/*
 * Checks the connection wrappers that call a function after the first write or before the first
 * close. The stream tests wrap ends of a TCP pair, while the packet test uses a fake that needs no
 * network. Runs of the function and closes of the inner connection are counted apart, because the
 * function must run once while each close still goes through. Other calls are made through the
 * wrapper to see that they reach the connection beneath.
 */
#include "common/callback/callback.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "constant/plain_conn.h"

namespace nimbra::callback {
namespace {

TEST(FirstWriteCallBackConn, CallsOnceWithTheFirstResult) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    int calls = 0;
    std::optional<Error> seen;
    // The address and the chain belong to the inner connection, so reading them through the
    // wrapper further down shows that those calls are forwarded.
    auto c = NewFirstWriteCallBackConn(constant::NewPlainConn(a, "x:1", {"DIRECT"}),
                                       [&](const std::optional<Error>& e) {
                                         ++calls;
                                         seen = e;
                                       });
    EXPECT_TRUE(c->ReaderReplaceable());
    // Until the first write is done the writer must not be bypassed, or the callback would miss
    // it.
    EXPECT_FALSE(c->WriterReplaceable());
    auto w = co_await c->Write(net::AsBytes("hi"));
    EXPECT_TRUE(w.has_value());
    EXPECT_EQ(calls, 1);
    // Success is reported as an empty optional, so the call count, not this value, proves that the
    // callback ran.
    EXPECT_FALSE(seen.has_value());
    EXPECT_TRUE(c->WriterReplaceable());
    (void)co_await c->Write(net::AsBytes("!"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(c->Chains().String(), "DIRECT");
    EXPECT_EQ(c->RemoteDestination(), "x:1");
    std::byte buf[8];
    // Three bytes are "hi" plus "!": both writes reached the peer, the one that ran the callback
    // and the one after it.
    auto r = co_await net::ReadFull(*b, net::MutableBytes(buf, 3));
    EXPECT_TRUE(r.has_value());

    // A failing first write reports its error, once.
    auto failing = NewFirstWriteCallBackConn(constant::NewPlainConn(b, ""), [&](const std::optional<Error>& e) {
      ++calls;
      seen = e;
    });
    (void)b->Close();
    // This end was closed just above, so the write fails locally. The counter goes on from 1,
    // hence the 2 expected below.
    auto fw = co_await failing->Write(net::AsBytes("x"));
    EXPECT_FALSE(fw.has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(seen.has_value() && !fw && seen->Message() == fw.error().Message());
    (void)co_await failing->Write(net::AsBytes("x"));
    EXPECT_EQ(calls, 2);
  });
}

// Counts the closes that reach it and fails every one after the first.
class CountingConn : public constant::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Result<> Close() override {
    // Counted before the inner close, so the callback can tell from a count of 0 that it runs
    // ahead of the forwarded close.
    ++closes;
    (void)conn_->Close();
    if (closes > 1) return Fail(Error::New("second close"));
    return Ok();
  }
  int closes = 0;
};

TEST(CloseCallbackConn, FunctionOnceWrappedEveryTime) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto inner = std::make_shared<CountingConn>(constant::NewPlainConn(a, ""));
    int runs = 0;
    auto c = NewCloseCallbackConn(inner, [&] {
      EXPECT_EQ(inner->closes, 0);  // before the first close of the wrapped connection
      ++runs;
    });
    EXPECT_TRUE(c->WriterReplaceable());
    EXPECT_EQ(c->Upstream(), inner.get());
    EXPECT_TRUE(c->Close().has_value());
    auto second = c->Close();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(inner->closes, 2);
    // The second close skips the function but still reaches the inner connection, and its error
    // comes back instead of being hidden behind a success.
    EXPECT_TRUE(!second && second.error().Message() == "second close");
    (void)b->Close();
  });
}

// Packet connection with fixed answers: reads end at once, writes report the full length, and
// ResolveUDP fills in a known address by which a forwarded call can be recognised.
class FakePacketConn : public constant::PacketConn {
 public:
  explicit FakePacketConn(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes) override { co_return Fail(ErrEOF); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort&) override { co_return b.size(); }
  Result<> Close() override {
    ++closes;
    return Ok();
  }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain; }
  const constant::Chain& ProviderChains() const override { return chain; }
  std::string RemoteDestination() const override { return "dst"; }
  Task<Result<>> ResolveUDP(task::Context, constant::Metadata& m) override {
    m.DstIP = *net::ParseIP("10.0.0.1");
    co_return Ok();
  }
  Executor ex_;
  constant::Chain chain{"p"};
  int closes = 0;
};

TEST(CloseCallbackPacketConn, ForwardsAndRunsOnce) {
  asio::io_context io;
  // The context only lends the fake an executor; nothing in this test runs it.
  auto inner = std::make_shared<FakePacketConn>(io.get_executor());
  int runs = 0;
  auto c = NewCloseCallbackPacketConn(inner, [&] { ++runs; });
  EXPECT_EQ(c->RemoteDestination(), "dst");
  EXPECT_EQ(c->Chains().String(), "p");
  constant::Metadata m;
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await c->ResolveUDP(task::Context::Background(), m);
    EXPECT_TRUE(r.has_value());
  });
  // The fake wrote this address through the reference handed on by the wrapper, so the wrapper did
  // not answer the call itself.
  EXPECT_EQ(m.DstIP->to_string(), "10.0.0.1");
  (void)c->Close();
  (void)c->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace nimbra::callback
