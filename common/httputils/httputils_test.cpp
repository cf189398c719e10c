/*
 * Checks how connection addresses reach a NetAddr from both sides of HTTP, and in what order a
 * transport's closers run. The server side is played by a hand-built request and context, the
 * client side by calling the trace hook directly on a real loopback connection, so no HTTP library
 * takes part. The transport test uses small stubs that record the calls they get.
 */
#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/spawn.h"

namespace nimbra::httputils {
namespace {

TEST(SetAddrFromRequest, ParsesRemoteTextAndStoredLocal) {
  // Seeding the cases with this address tells a text that was ignored from one that cleared the
  // field or stored something else.
  const auto before = net::Addr::Tcp(*net::AddrPort::Parse("192.0.2.9:1"));
  struct Case {
    std::string text;
    std::string want;  // the remote address afterwards
  } cases[] = {
      {"", "192.0.2.9:1"},                          // empty: unchanged
      {"[::ffff:10.0.0.1]:8080", "10.0.0.1:8080"},  // mapped form becomes plain IPv4
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"10.0.0.2:web", "10.0.0.2:0"},               // a port that is no number is 0
      {"no-port", "192.0.2.9:1"},                   // not host:port: unchanged
      {"example.org:80", "192.0.2.9:1"},            // a name is no address: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetAddr a;
    a.SetRemoteAddr(before);
    SetAddrFromRequest(a, {c.text, task::Context::Background()});
    ASSERT_TRUE(a.RemoteAddr().has_value());
    EXPECT_EQ(a.RemoteAddr()->String(), c.want);
    EXPECT_EQ(a.RemoteAddr()->Network(), "tcp");
    EXPECT_FALSE(a.LocalAddr().has_value());
    if (c.text == "[::ffff:10.0.0.1]:8080") {
      // The printed form is not enough here: the stored address itself must be IPv4.
      EXPECT_TRUE(a.RemoteAddr()->ip.addr.is_v4());
    }
  }

  auto local = net::Addr::Tcp(*net::AddrPort::Parse("127.0.0.1:9090"));
  NetAddr a;
  // The context key is the address of kLocalAddrContextKey; an inline variable has one address
  // across translation units, so storing and looking up agree.
  SetAddrFromRequest(a, {"", task::Context::WithValue({}, &kLocalAddrContextKey, local)});
  EXPECT_FALSE(a.RemoteAddr().has_value());
  ASSERT_TRUE(a.LocalAddr().has_value());
  EXPECT_EQ(a.LocalAddr()->String(), "127.0.0.1:9090");
}

TEST(NewAddrContext, RecordsTheObtainedConnection) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Nothing accepts: the kernel completes the handshake from the listen backlog.
    auto c = co_await net::DialTcp(net::AddrPort::From(acc.local_endpoint()));
    // EXPECT rather than ASSERT, whose plain return would not compile in a coroutine.
    EXPECT_TRUE(c.has_value());

    // An earlier trace in the context keeps being called.
    int earlier = 0;
    ClientTrace old;
    old.got_conn = [&earlier](const net::Conn&, bool) { ++earlier; };
    auto base = WithClientTrace(task::Context::Background(), old);
    auto addr = std::make_shared<NetAddr>();
    auto ctx = NewAddrContext(addr, base);

    EXPECT_EQ(ContextClientTrace(task::Context::Background()), nullptr);
    const ClientTrace* t = ContextClientTrace(ctx);
    EXPECT_NE(t, nullptr);
    // Building the context records nothing; the addresses appear once got_conn runs.
    EXPECT_FALSE(addr->LocalAddr().has_value());
    t->got_conn(**c, false);  // what the HTTP client does once it has the connection
    EXPECT_EQ(addr->LocalAddr()->String(), (*c)->LocalAddr().String());
    EXPECT_EQ(addr->RemoteAddr()->String(), (*c)->RemoteAddr().String());
    EXPECT_EQ(addr->RemoteAddr()->String(), net::AddrPort::From(acc.local_endpoint()).String());
    EXPECT_EQ(earlier, 1);
    (void)(*c)->Close();
  });
}

struct Bare : Transport {};
// One shared string records the calls, so a swapped order fails as well as a missing call.
struct Full : Transport, IdleConnectionsCloser, Http2ConnectionsCloser, TransportCloser {
  std::string calls;
  void CloseIdleConnections() override { calls += "idle,"; }
  void CloseHttp2Connections() override { calls += "h2,"; }
  Result<> Close() override {
    calls += "close";
    return Fail(ErrClosed);  // ignored
  }
};
struct IdleOnly : Transport, IdleConnectionsCloser {
  int idle = 0;
  void CloseIdleConnections() override { ++idle; }
};

TEST(CloseTransport, CallsWhatTheTransportOffersInOrder) {
  Bare bare;
  CloseTransport(bare);  // offers nothing: nothing happens
  Full full;
  CloseTransport(full);
  EXPECT_EQ(full.calls, "idle,h2,close");
  IdleOnly idle;
  CloseTransport(idle);
  EXPECT_EQ(idle.idle, 1);
}

}  // namespace
}  // namespace nimbra::httputils
