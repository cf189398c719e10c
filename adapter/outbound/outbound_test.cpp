/*
 * Tests the outbound proxy adapters, from shared settings and address encoding up to real traffic.
 * The traffic tests run a coroutine to completion, dial a loopback echo server through an adapter
 * and compare what comes back. Real proxies such as tinyproxy, microsocks, dante and stunnel run
 * as local processes on free ports when installed, with fixtures that start them. Other tests feed
 * tables of settings to constructors and parsers and often compare exact error texts, so rewording
 * a message in an adapter can fail a test here.
 */
#include <gtest/gtest.h>

#include "adapter/outbound/base.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/gost_relay.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/trusttunnel.h"
#include "common/net/test_util.h"
#include "common/peers/peers.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"

#include <openssl/x509.h>

namespace nimbra::outbound {
namespace {

using namespace std::chrono_literals;
namespace nt = net::testing;

// Two upper-case digits per byte with single spaces between, so 0x0A 0x01 gives "0A 01". The space
// after the last byte is removed; empty input gives an empty string.
std::string Hex(std::span<const std::byte> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02X} ", unsigned(x));
  if (!s.empty()) s.pop_back();
  return s;
}

constant::Metadata Dest(const std::string& hostport) {
  constant::Metadata m;
  // A non-fatal check: a bad address marks the test as failed, yet the metadata is still returned.
  EXPECT_TRUE(m.SetRemoteAddress(hostport));
  return m;
}

using peers::EchoServer;

// A UDP echo socket on 127.0.0.1.
Task<void> UdpEcho(net::PacketConnPtr pc) {
  // Sends each datagram back to its sender until a read fails. Tests end it by closing the socket,
  // so the pointer they keep must be the same socket. Datagrams above 2048 bytes do not fit the
  // buffer.
  std::array<std::byte, 2048> b;
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (!r) co_return;
    (void)co_await pc->WriteTo({b.data(), r->n}, r->from);
  }
}

// Writes the text and reads back exactly as many bytes. The text is taken by value because a
// coroutine keeps its own copy of such a parameter across suspensions, while a reference to a
// temporary could dangle. gtest's own ASSERT macros use a plain return, which a coroutine does not
// allow, hence the separate macro.
Task<void> ExpectEcho(constant::Conn& c, std::string text) {
  auto w = co_await c.Write(net::AsBytes(text));
  NIMBRA_CO_ASSERT(w.has_value());
  auto got = co_await nt::ReadText(c, text.size());
  EXPECT_EQ(got, text);
}

// --- base -------------------------------------------------------------------

// Names each option of a list by the one setting it changes.
std::vector<std::string> Kinds(const DialOpts& opts) {
  std::vector<std::string> out;
  for (const auto& f : opts) {
    // Every function is applied to a fresh option, so only what that one changed differs from the
    // defaults. A function that changes nothing leaves no entry.
    dialer::option o;
    f(o);
    if (!o.interfaceName.empty()) out.push_back("interface " + o.interfaceName);
    if (o.routingMark != 0) out.push_back("mark " + std::to_string(o.routingMark));
    if (o.network != 0) out.push_back("only ipv" + std::to_string(o.network));
    if (o.prefer != 0) out.push_back("prefer ipv" + std::to_string(o.prefer));
    if (o.tfo) out.push_back("tfo");
    if (o.mpTcp) out.push_back("mptcp");
  }
  return out;
}

TEST(OutboundBase, DialOptionsFollowTheSettings) {
  struct Case {
    std::string iface;
    int32_t mark;
    constant::DNSPrefer prefer;
    bool tfo, mptcp;
    // Compared as a whole list, so the order in which the base adapter emits its options matters
    // too: interface, mark, address family, fast open, multipath.
    std::vector<std::string> want;
  };
  using P = constant::DNSPrefer;
  // An empty interface and a zero mark mean unset and must yield no option. Dual stack adds none
  // either, and neither does 9, which stands for a preference the switch does not list.
  std::vector<Case> cases = {
      {"eth0", 0, P::IPv4Prefer, false, true, {"interface eth0", "prefer ipv4", "mptcp"}},
      {"", 0, P::IPv4Only, false, false, {"only ipv4"}},
      {"", 0, P::IPv6Only, false, false, {"only ipv6"}},
      {"", 7, P::IPv6Prefer, true, false, {"mark 7", "prefer ipv6", "tfo"}},
      {"", 0, P::DualStack, false, false, {}},
      {"", 0, static_cast<P>(9), false, false, {}},
  };
  for (const auto& c : cases) {
    BaseSettings s;
    s.Interface = c.iface;
    s.RoutingMark = c.mark;
    s.Prefer = c.prefer;
    s.TFO = c.tfo;
    s.MPTCP = c.mptcp;
    Base b(s);
    EXPECT_EQ(Kinds(b.DialOptions()), c.want);
  }
}

TEST(OutboundBase, JsonAndDefaults) {
  BaseSettings s;
  s.Name = "x";
  Base b(s);
  auto j = b.MarshalJSON();
  ASSERT_TRUE(j);
  // The whole JSON text is compared, so an extra or reordered field fails. With only a name set,
  // the type comes out as Direct.
  EXPECT_EQ(*j, "{\"id\":\"" + b.Id().String() + "\",\"type\":\"Direct\"}");
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(b.Id().String().size(), 36u);
  task::RunSyncVoid([&]() -> Task<void> {
    constant::Metadata m;
    // A plain Base has no transport of its own, so dialling it must give the no-support error
    // rather than a null connection.
    auto c = co_await b.DialContext(task::Context::Background(), m);
    EXPECT_TRUE(!c && c.error().Is(ErrNoSupport));
  });
}

TEST(OutboundBase, SocksAddrForms) {
  struct Case {
    std::string host;
    std::optional<std::string> ip;
    uint16_t port;
    std::string want;
  };
  // Each expected string is the address type, the address and the port in big-endian order. "a.b"
  // with 443 gives type 03, length 03, the letters 61 2E 62 and 01 BB. With neither host nor IP,
  // the result is a domain of length zero. The mapped address keeps its 16-byte IPv6 form and is
  // not shortened to IPv4.
  std::vector<Case> cases = {
      {"a.b", {}, 443, "03 03 61 2E 62 01 BB"},
      {"", "10.0.0.1", 53, "01 0A 00 00 01 00 35"},
      {"", {}, 80, "03 00 00 50"},
      {"", "::ffff:1.2.3.4", 1, "04 00 00 00 00 00 00 00 00 00 00 FF FF 01 02 03 04 00 01"},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    if (c.ip) m.DstIP = asio::ip::make_address(*c.ip);
    m.DstPort = c.port;
    auto a = SerializesSocksAddr(m);
    ASSERT_TRUE(a);
    EXPECT_EQ(Hex(a->Bytes()), c.want) << c.host;
  }
  constant::Metadata m;
  // The domain length travels in one byte, so 255 is the longest name that fits and 256 must be
  // refused rather than wrap to zero.
  m.Host = std::string(256, 'a');
  EXPECT_FALSE(SerializesSocksAddr(m));
}

TEST(OutboundBase, ResolveUDPAddrErrors) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ctx = task::Context::Background();
    // Three inputs: no port at all, a port beyond 65535, and a numeric address that is returned
    // unchanged. Only the second has its error text checked.
    auto a = co_await ResolveUDPAddr(ctx, "udp", "127.0.0.1", constant::DNSPrefer::DualStack);
    EXPECT_FALSE(a);
    auto b = co_await ResolveUDPAddr(ctx, "udp", "127.0.0.1:70000", constant::DNSPrefer::DualStack);
    NIMBRA_CO_ASSERT(!b);
    EXPECT_NE(b.error().Message().find("out of range"), std::string::npos);
    auto c = co_await ResolveUDPAddr(ctx, "udp", "127.0.0.1:5000", constant::DNSPrefer::DualStack);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ(c->String(), "127.0.0.1:5000");
  });
}

// Counts its Close calls in an integer owned by the test, so the number can still be read after
// the adapter is gone.
class CountingAdapter final : public Base {
 public:
  explicit CountingAdapter(int* closes) : Base(Settings()), closes_(closes) {}
  static BaseSettings Settings() {
    BaseSettings s;
    s.Name = "counted";
    return s;
  }
  // Fails on purpose: the test can then tell that a second Close on the wrapper returns the
  // outcome of the first.
  Result<> Close() override {
    ++*closes_;
    return Fail(Error::New("close failed"));
  }
  Task<Result<constant::ConnPtr>> DialContext(task::Context, const constant::Metadata&) override {
    // The far end is closed right away, as the test cares about who keeps the adapter alive and
    // not about data.
    auto [a, b] = co_await nt::TcpPair();
    (void)b->Close();
    co_return NewConn(a, *this);
  }

 private:
  int* closes_;
};

TEST(OutboundBase, AutoCloseClosesOnceAfterLastOwner) {
  int closes = 0;
  {
    // First half: explicit closing. Two calls reach the inner adapter once, and both report the
    // same error.
    auto w = std::make_shared<AutoCloseProxyAdapter>(std::make_shared<CountingAdapter>(&closes));
    auto r1 = w->Close();
    auto r2 = w->Close();
    EXPECT_EQ(closes, 1);
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r1.error().Message(), r2.error().Message());
  }
  EXPECT_EQ(closes, 1);  // the release trigger did not close again

  // Second half: nobody calls Close. The wrapper must do it when its last owner lets go, and a
  // connection counts as an owner.
  closes = 0;
  task::RunSyncVoid([&]() -> Task<void> {
    auto w = std::make_shared<AutoCloseProxyAdapter>(std::make_shared<CountingAdapter>(&closes));
    constant::Metadata m;
    auto c = co_await w->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    w.reset();                // the table let go; the open connection still holds it
    EXPECT_EQ(closes, 0);
    c->reset();               // the last connection ends
    EXPECT_EQ(closes, 1);
  });
}

// --- direct and reject -----------------------------------------------------

TEST(OutboundDirect, DialsLocalEcho) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer echo(ex);
    auto d = NewDirect();
    auto m = Dest(echo.Addr());
    auto c = co_await d->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
    // Only the host part is reported; the port of the echo server is left out.
    EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
    co_await ExpectEcho(**c, "hello direct");
    (void)(*c)->Close();
    echo.acc.close();
  });
}

TEST(OutboundDirect, UdpEchoAndDistinctLocalAddrs) {
  task::RunSyncVoid([]() -> Task<void> {
    auto srv = co_await nt::UdpLoopback();
    task::Spawn(co_await asio::this_coro::executor, UdpEcho(srv), "udp echo");
    auto to = net::AddrPort::From(srv->LocalAddr().ip.Udp());
    auto d = NewDirect();
    auto m = Dest(to.String());
    m.NetWork = constant::NetWork::UDP;
    // Two sockets for the same destination must not share a local address, as replies could not be
    // told apart otherwise.
    auto a = co_await d->ListenPacketContext(task::Context::Background(), m);
    auto b = co_await d->ListenPacketContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(a && b);
    EXPECT_NE((*a)->LocalAddr().String(), (*b)->LocalAddr().String());
    // The address reports the adapter's name as its network where a plain socket would say udp.
    EXPECT_EQ((*a)->LocalAddr().Network(), "DIRECT");
    auto w = co_await (*a)->WriteTo(net::AsBytes("ping"), to);
    NIMBRA_CO_ASSERT(w.has_value());
    std::array<std::byte, 64> buf;
    auto r = co_await (*a)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(net::AsText({buf.data(), r->n}), "ping");
    (void)(*a)->Close();
    (void)(*b)->Close();
    (void)srv->Close();
  });
}

// The engine's own direct connection coming back in through an inbound
// carries the socket's local end as its source: that dial is refused, and
// allowed again once the first connection has closed.
TEST(OutboundDirect, RefusesItsOwnSocketsComingBack) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer echo(ex);
    auto d = NewDirect();
    auto first = co_await d->DialContext(task::Context::Background(), Dest(echo.Addr()));
    NIMBRA_CO_ASSERT(first.has_value());
    // Imitates the connection arriving through an inbound: same destination, but with the first
    // connection's local address and port as its source.
    auto back = Dest(echo.Addr());
    auto local = (*first)->LocalAddr();
    back.SrcIP = local.ip.addr;
    back.SrcPort = local.ip.port;
    auto refused = co_await d->DialContext(task::Context::Background(), back);
    NIMBRA_CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(refused.error().Is(loopback::ErrReject));
    // The message names the destination, not the source that gave the loop away.
    EXPECT_EQ(refused.error().Message(), "reject loopback connection to: " + echo.Addr());
    (void)(*first)->Close();
    auto again = co_await d->DialContext(task::Context::Background(), back);
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(again.has_value()) << again.error().Message();
    if (again) (void)(*again)->Close();

    // UDP: a loopback source on the port of one of its direct sockets.
    auto srv = co_await nt::UdpLoopback();
    auto to = net::AddrPort::From(srv->LocalAddr().ip.Udp());
    auto um = Dest(to.String());
    um.NetWork = constant::NetWork::UDP;
    auto pc = co_await d->ListenPacketContext(task::Context::Background(), um);
    NIMBRA_CO_ASSERT(pc.has_value());
    auto bound = (*pc)->LocalAddr().ip;  // the raw socket's address under the chain wrapper
    // Only the port comes from the bound socket; the source IP is set to loopback by hand, as a
    // packet looping back on this machine would show it.
    um.SrcIP = asio::ip::make_address("127.0.0.1");
    um.SrcPort = bound.port;
    auto loop = co_await d->ListenPacketContext(task::Context::Background(), um);
    NIMBRA_CO_ASSERT(!loop.has_value());
    EXPECT_TRUE(loop.error().Is(loopback::ErrReject)) << loop.error().Message();
    (void)(*pc)->Close();
    (void)srv->Close();
    echo.acc.close();
  });
}

TEST(OutboundReject, ConnectionsEndAndDatagramsVanish) {
  task::RunSyncVoid([]() -> Task<void> {
    constant::Metadata m;
    auto r = NewReject();
    auto c = co_await r->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});
    std::array<std::byte, 16> buf;
    // Rejecting does not fail the dial. The caller gets a connection on which reads and writes
    // both report end of stream at once.
    auto rd = co_await (*c)->Read(buf);
    EXPECT_TRUE(!rd && rd.error().Is(ErrEOF));
    auto wr = co_await (*c)->Write(net::AsBytes("x"));
    EXPECT_TRUE(!wr && wr.error().Is(ErrEOF));
    EXPECT_TRUE((*c)->Close());

    auto pc = co_await r->ListenPacketContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(pc.has_value());
    // More than a UDP datagram can carry, which shows that the write is swallowed and reported in
    // full without touching a socket.
    std::vector<std::byte> big(70000);
    auto pw = co_await (*pc)->WriteTo(big, net::AddrPort(asio::ip::make_address("1.2.3.4"), 1));
    EXPECT_TRUE(pw && *pw == big.size());
    auto pr = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(!pr && pr.error().Is(ErrEOF));
    auto resolved = co_await (*pc)->ResolveUDP(task::Context::Background(), m);
    EXPECT_TRUE(resolved);
    // Resolving on a rejected packet connection succeeds and fills in the unspecified address, so
    // no lookup is needed.
    EXPECT_EQ(constant::IPString(m.DstIP), "0.0.0.0");
  });
}

TEST(OutboundReject, DropHoldsUntilClosed) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    constant::Metadata m;
    auto c = co_await NewRejectDrop()->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    task::Event read_done;
    // The reader task gets its own reference, so the connection is still alive for the Close
    // further down.
    auto conn = *c;
    // Connection and event are passed as arguments and not captured: the lambda object is a
    // temporary that is gone once the coroutine first suspends, whereas parameters live in the
    // coroutine's own frame.
    task::Spawn(ex, [](constant::ConnPtr conn, task::Event done) -> Task<void> {
      std::array<std::byte, 16> buf;
      auto r = co_await conn->Read(buf);
      EXPECT_TRUE(!r);
      done.Set();
    }(conn, read_done), "drop reader");
    // Long enough to tell a held read from one that fails at once, as the plain reject does.
    co_await nt::Sleep(100ms);
    EXPECT_FALSE(read_done.IsSet());  // still held
    (void)conn->Close();
    // Closing ends the hold at once, far inside the 60 seconds.
    EXPECT_TRUE(co_await nt::WaitFor(read_done, 5s));
  });
}

TEST(OutboundReject, PassHasZeroId) {
  // Both pass adapters show the all-zero ID in their JSON, while the reject adapter below must
  // carry a real one.
  for (auto r : {NewPass(), NewPassRule()}) {
    auto j = r->MarshalJSON();
    ASSERT_TRUE(j);
    EXPECT_NE(j->find("00000000-0000-0000-0000-000000000000"), std::string::npos);
  }
  EXPECT_EQ(NewReject()->MarshalJSON()->find("00000000-0000-0000-0000-000000000000"), std::string::npos);
}

// --- HTTP adapter against tinyproxy ------------------------------------------

class HttpAdapterTest : public ::testing::Test {
 protected:
  void StartTinyproxy(bool auth) {
    if (!peers::Exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
    port_ = peers::FreePort();
    ASSERT_TRUE(peers::StartTinyproxy(peer_, port_, auth)) << "tinyproxy did not start";
  }
  // Builds a new adapter for each set of credentials against the same running proxy. Empty strings
  // stand for no authentication.
  std::shared_ptr<Http> Adapter(std::string user, std::string pass) {
    HttpOption o;
    o.Name = "http-test";
    o.Server = "127.0.0.1";
    o.Port = port_;
    o.UserName = std::move(user);
    o.Password = std::move(pass);
    auto a = NewHttp(o);
    EXPECT_TRUE(a);
    return *a;
  }
  uint16_t port_ = 0;
  peers::Peer peer_;
};

TEST_F(HttpAdapterTest, ConnectWithoutAuth) {
  StartTinyproxy(false);
  auto a = Adapter("", "");
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    auto c = co_await a->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    // The chain holds the configured name, not the adapter's type.
    EXPECT_EQ((*c)->Chains(), constant::Chain{"http-test"});
    co_await ExpectEcho(**c, "through the http proxy");
    (void)(*c)->Close();
    echo.acc.close();
  });
}

TEST_F(HttpAdapterTest, BasicAuth) {
  StartTinyproxy(true);
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    auto good = co_await Adapter("user", "secret")->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(good.has_value());
    co_await ExpectEcho(**good, "authorised");
    (void)(*good)->Close();
    // A wrong password and an empty one beside a valid user name must both be turned down, and the
    // dial itself must fail rather than the first read.
    for (auto [u, p] : {std::pair{"user", "wrong"}, std::pair{"user", ""}}) {
      auto bad = co_await Adapter(u, p)->DialContext(task::Context::Background(), m);
      NIMBRA_CO_ASSERT(!bad.has_value());
      // tinyproxy refuses with 401 rather than 407; either way the status table decides.
      EXPECT_TRUE(bad.error().Is(ErrHTTPNeedAuth) || bad.error().Message() == "can not connect remote err code: 401")
          << bad.error().Message();
    }
    echo.acc.close();
  });
}

TEST(HttpAdapter, RequestHeadAndAddress) {
  HttpOption o;
  o.Name = "h";
  o.Server = "2001:db8::2";
  o.Port = 3128;
  o.UserName = "u";
  o.Password = "p";
  // One header replaces a generated one and the other differs from a generated one only in case,
  // which checks how configured headers mix with the built-in ones.
  o.Headers = {{"Host", "override"}, {"user-agent", "x"}};
  auto a = NewHttp(o);
  ASSERT_TRUE(a);
  // An IPv6 server needs brackets so that its colons are not mistaken for the one before the port.
  EXPECT_EQ((*a)->Addr(), "[2001:db8::2]:3128");
  auto head = (*a)->RequestHead("[2001:db8::1]:443");
  EXPECT_TRUE(head.starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));
  // The configured Host wins over the target address.
  EXPECT_NE(head.find("Host: override\r\n"), std::string::npos);
  // The lower-case header is written as configured and does not suppress the default User-Agent,
  // so both lines appear.
  EXPECT_NE(head.find("user-agent: x\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: "), std::string::npos);
  // dTpw is the Base64 form of u:p, the user name and password joined by a colon.
  EXPECT_NE(head.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  // The blank line ends the head; without it the proxy would go on waiting for headers.
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  EXPECT_FALSE((*a)->SupportUDP());
}

TEST(HttpAdapter, StatusTableAndCachedBytes) {
  struct Case {
    std::string reply;
    std::string want;  // empty: success
  };
  // Only 200 opens the tunnel; even 201 is an error. Some codes have a text of their own, 503
  // passes on the status line's words, and 201 shows the general message with the number.
  std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\nearly", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
  };
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 1;
  auto a = *NewHttp(o);
  for (const auto& c : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [client, server] = co_await nt::TcpPair();
      auto ex = co_await asio::this_coro::executor;
      // Reads the request once, then sends the canned reply. Nothing in the request is checked
      // here, so the outcome depends on the reply alone.
      task::Spawn(ex, [](net::ConnPtr s, std::string reply) -> Task<void> {
        std::array<std::byte, 4096> b;
        (void)co_await s->Read(b);
        (void)co_await s->Write(net::AsBytes(reply));
      }(server, c.reply), "fake proxy");
      auto m = Dest("example.com:443");
      auto r = co_await a->StreamConnContext(task::Context::Background(), client, m);
      if (c.want.empty()) {
        NIMBRA_CO_ASSERT(r.has_value());
        // These five bytes came in the same write as the response head. The adapter may have read
        // them along with it and must hand them to the first reader, or a server that speaks first
        // would lose its greeting.
        auto got = co_await nt::ReadText(**r, 5);
        EXPECT_EQ(got, "early");
      } else {
        NIMBRA_CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().Message(), c.want);
      }
      (void)client->Close();
      (void)server->Close();
    });
  }
}

TEST(HttpAdapter, ConnectErrorNamesServer) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  // A port that was just free, so nobody should be listening and the connect is refused. The error
  // must name the proxy server and not the destination.
  o.Port = peers::FreePort();
  auto a = *NewHttp(o);
  task::RunSyncVoid([&]() -> Task<void> {
    auto m = Dest("example.com:80");
    auto r = co_await a->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:" + std::to_string(o.Port) + " connect error: "));
    auto p = co_await a->ListenPacketContext(task::Context::Background(), m);
    // HTTP CONNECT carries streams only, so asking for a packet connection reports no support.
    EXPECT_TRUE(!p && p.error().Is(ErrNoSupport));
  });
}

// --- SOCKS5 adapter against microsocks and dante -------------------------------

TEST(Socks5Adapter, ConnectThroughMicrosocks) {
  if (!peers::Exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  // Runs the same dial without and with credentials, each time against a new server process on its
  // own port.
  for (bool auth : {false, true}) {
    auto port = peers::FreePort();
    peers::Peer peer;
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
    ASSERT_TRUE(peer.Start(argv, port));
    task::RunSyncVoid([&]() -> Task<void> {
      EchoServer echo(co_await asio::this_coro::executor);
      auto m = Dest(echo.Addr());
      Socks5Option o;
      o.Name = "s5";
      o.Server = "127.0.0.1";
      o.Port = port;
      if (auth) {
        o.UserName = "user";
        o.Password = "secret";
      }
      auto a = *NewSocks5(o);
      auto c = co_await a->DialContext(task::Context::Background(), m);
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ((*c)->Chains(), constant::Chain{"s5"});
      co_await ExpectEcho(**c, "through socks5");
      (void)(*c)->Close();
      if (auth) {
        // The server still expects the old password, so this adapter has to fail during the SOCKS5
        // negotiation.
        o.Password = "wrong";
        auto bad = co_await (*NewSocks5(o))->DialContext(task::Context::Background(), m);
        EXPECT_FALSE(bad.has_value());
      }
      echo.acc.close();
    });
  }
}

class DanteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised inside SetUp also keeps the test body from running, so the tests below can
    // rely on a started server.
    if (!peers::Exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed (apt-get install dante-server)";
    port_ = peers::FreePort();
    // Both sides of the proxy stay on loopback. The first pass rule admits clients and the second
    // their requests; udpreply has to be listed along with udpassociate, or the echoed datagrams
    // would not be let back in.
    std::string conf = "logoutput: stderr\n"
                       "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                       "external: 127.0.0.1\n"
                       "socksmethod: username none\n"
                       "user.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    // The port in the file name keeps fixtures from overwriting each other's configuration.
    auto path = peers::WriteFile("danted" + std::to_string(port_) + ".conf", conf);
    ASSERT_TRUE(peer_.Start({"/usr/sbin/danted", "-f", path, "-N", "1"}, port_)) << "danted did not start";
  }
  uint16_t port_ = 0;
  peers::Peer peer_;
};

TEST_F(DanteTest, UdpEchoThroughAssociation) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto srv = co_await nt::UdpLoopback();
    task::Spawn(co_await asio::this_coro::executor, UdpEcho(srv), "udp echo");
    auto to = net::AddrPort::From(srv->LocalAddr().ip.Udp());
    Socks5Option o;
    o.Name = "s5u";
    o.Server = "127.0.0.1";
    o.Port = port_;
    // UDP has to be switched on in the options before the adapter reports support for it.
    o.UDP = true;
    auto a = *NewSocks5(o);
    EXPECT_TRUE(a->SupportUDP());
    auto m = Dest(to.String());
    m.NetWork = constant::NetWork::UDP;
    auto pc = co_await a->ListenPacketContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(pc.has_value());
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"s5u"});
    // Two datagrams of different length over one association: the second shows that it stays
    // usable, and that no bytes of the longer first text remain in the result.
    for (std::string text : {"first datagram", "second"}) {
      auto w = co_await (*pc)->WriteTo(net::AsBytes(text), to);
      NIMBRA_CO_ASSERT(w.has_value());
      std::array<std::byte, 256> buf;
      (void)(*pc)->SetReadDeadline(net::Clock::now() + 5s);
      auto r = co_await (*pc)->ReadFrom(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      EXPECT_EQ(net::AsText({buf.data(), r->n}), text);
      // The sender may come back as an IPv4-mapped IPv6 address, so it is unwrapped before
      // comparing. It must be the echo server and not the proxy's relay address.
      EXPECT_EQ(r->from.Unmapped(), to);
    }
    (void)(*pc)->Close();
    (void)srv->Close();
  });
}

TEST_F(DanteTest, ConnectThroughDante) {
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    Socks5Option o;
    o.Name = "s5";
    o.Server = "127.0.0.1";
    o.Port = port_;
    auto m = Dest(echo.Addr());
    auto c = co_await (*NewSocks5(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    co_await ExpectEcho(**c, "dante stream");
    (void)(*c)->Close();
    echo.acc.close();
  });
}

// --- the system dialer under every adapter ----------------------------------

TEST(OutboundDialer, FastOpenConnectionOwesItsHandshake) {
  task::RunSyncVoid([]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    DirectOption o;
    o.Name = "tfo-direct";
    o.Basic.TFO = true;
    auto d = NewDirectWithOption(o);
    auto m = Dest(echo.Addr());
    auto c = co_await d->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    // The outermost layer answers for the socket below, which connects with
    // the first bytes written.
    EXPECT_TRUE((*c)->NeedHandshake());
    co_await ExpectEcho(**c, "first bytes open the connection");
    // The echo wrote the first bytes, so the socket is connected and nothing is owed any more.
    EXPECT_FALSE((*c)->NeedHandshake());
    (void)(*c)->Close();
    echo.acc.close();
  });
}

TEST(OutboundDialer, InterfaceOptionReachesTheSocket) {
  task::RunSyncVoid([]() -> Task<void> {
    // An echo server answers the CONNECT with itself: a reached server shows
    // up as a malformed reply, an unreached one as a connect error.
    EchoServer echo(co_await asio::this_coro::executor);
    HttpOption o;
    o.Name = "bound";
    o.Server = "127.0.0.1";
    o.Port = echo.Port();
    // No such interface should exist. At 12 characters the name is within Linux's limit of 15, so
    // it is the missing device that makes the dial fail, not the length.
    o.Basic.Interface = "nimbra-none0";
    auto m = Dest("example.com:80");
    auto bad = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!bad.has_value());
    EXPECT_TRUE(bad.error().Message().starts_with(echo.Addr() + " connect error: ")) << bad.error().Message();
    // Loopback does lead to the server, so the same dial now gets through and fails one step
    // later, on the reply.
    o.Basic.Interface = "lo";
    auto reached = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!reached.has_value());
    EXPECT_NE(reached.error().Message().find("malformed HTTP"), std::string::npos) << reached.error().Message();
    echo.acc.close();
  });
}

// --- TLS towards the upstream (stunnel in front of tinyproxy / microsocks) ----

std::string Pin(const std::string& pem, bool colons) {
  auto certs = ca::ParsePEMCertificates(pem);
  if (certs.empty()) return {};
  // OpenSSL's usual two-step encoding: with a null target it only returns the length. The second
  // call writes the bytes and moves the pointer past them, which is why a separate p is passed and
  // der.data() itself is kept.
  int n = i2d_X509(certs[0].get(), nullptr);
  tls::Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(certs[0].get(), &p);
  auto hex = ca::CalculateFingerprint(der);
  if (!colons) return hex;
  std::string out;
  // Takes the digits in pairs, so "ab12" becomes "AB:12". A hash in hex has an even number of
  // digits, so i + 1 stays in range.
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += char(std::toupper(static_cast<unsigned char>(hex[i])));
    out += char(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

class TlsUpstreamTest : public ::testing::Test {
 protected:
  // stunnel on tls_port_ in front of the upstream that `start` launches on a port of its own.
  template <class StartUpstream>
  void Start(const char* binary, StartUpstream start) {
    // Called from SetUp, where a skip or a failed assertion also stops the test body from running.
    if (!peers::Exists(binary)) GTEST_SKIP() << binary << " is not installed";
    if (!peers::Exists("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed (apt-get install stunnel4)";
    // A free port number serves here merely as a suffix that tells one certificate's name from
    // another's.
    ASSERT_TRUE(peers::MakeSelfSigned("upstream" + std::to_string(peers::FreePort()), &cert_));
    // The upstream listens in plain text on this port, and stunnel gets the same number as the
    // target for what it decrypts. Adapters under test are given tls_port_ only.
    auto plain = peers::FreePort();
    ASSERT_TRUE(start(upstream_, plain)) << binary << " did not start";
    tls_port_ = peers::FreePort();
    ASSERT_TRUE(peers::StartStunnel(stunnel_, tls_port_, plain, cert_)) << "stunnel4 did not start";
  }
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tls_port_); }

  peers::SelfSigned cert_;
  peers::Peer upstream_;
  peers::Peer stunnel_;
  uint16_t tls_port_ = 0;
};

class HttpsUpstreamTest : public TlsUpstreamTest {
 protected:
  void SetUp() override {
    Start("/usr/bin/tinyproxy", [](peers::Peer& p, uint16_t port) { return peers::StartTinyproxy(p, port, false); });
  }
  // Turns TLS on but sets no pin, name or trust, so that each test adds just the check it is
  // about.
  HttpOption Option() const {
    HttpOption o;
    o.Name = "https-test";
    o.Server = "127.0.0.1";
    o.Port = tls_port_;
    o.TLS = true;
    return o;
  }
};

TEST_F(HttpsUpstreamTest, PinnedCertificateCarriesTheTunnel) {
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    // Both pin spellings: lower-case hex and upper-case pairs with colons.
    for (bool colons : {false, true}) {
      auto o = Option();
      o.Fingerprint = Pin(cert_.certPem, colons);
      o.SNI = "proxy.example";  // a pin accepts the leaf whatever name it was asked for
      auto a = NewHttp(o);
      NIMBRA_CO_ASSERT(a.has_value());
      auto c = co_await (*a)->DialContext(task::Context::Background(), m);
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ((*c)->Chains(), constant::Chain{"https-test"});
      // Looks through the wrapped connection for a TLS layer. The echo alone would not prove that
      // the link to the proxy was encrypted.
      EXPECT_NE(net::CastConn<tls::Conn>(c->get()), nullptr);
      co_await ExpectEcho(**c, "inside tls to the proxy");
      (void)(*c)->Close();
    }
    echo.acc.close();
  });
}

// A browser fingerprint sends its hello through our own engine; the pin
// and the tunnel work the same, and "none" keeps the OpenSSL client.
TEST_F(HttpsUpstreamTest, ClientFingerprintCarriesTheTunnel) {
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    for (std::string fp : {"chrome", "firefox", "safari", "randomized", "none"}) {
      SCOPED_TRACE(fp);
      auto o = Option();
      o.Fingerprint = Pin(cert_.certPem, false);
      o.ClientFingerprint = fp;
      auto a = NewHttp(o);
      NIMBRA_CO_ASSERT(a.has_value());
      auto c = co_await (*a)->DialContext(task::Context::Background(), m);
      NIMBRA_CO_ASSERT(c.has_value());
      // Compares two yes-or-no answers: the engine's connection type must be present for every
      // named browser and absent for "none".
      EXPECT_EQ(net::CastConn<tls::EngineConn>(c->get()) != nullptr, fp != "none");
      co_await ExpectEcho(**c, "fingerprinted " + fp);
      (void)(*c)->Close();
    }
    echo.acc.close();
  });
}

TEST_F(HttpsUpstreamTest, WrongPinAndUntrustedCertificateFail) {
  task::RunSyncVoid([&]() -> Task<void> {
    // Never reached: both dials have to fail in the TLS handshake with the proxy, before any
    // CONNECT is sent.
    auto m = Dest("127.0.0.1:9");
    auto o = Option();
    // A well-formed pin of 64 hex digits, so the adapter can be built and the mismatch appears
    // only when the certificate arrives.
    o.Fingerprint = std::string(64, 'a');
    auto pinned = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!pinned.has_value());
    EXPECT_EQ(pinned.error().Message(), TlsAddr() + " connect error: certificate fingerprints do not match");

    // Without a pin the self-signed certificate is checked against the roots.
    o.Fingerprint.clear();
    auto unpinned = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!unpinned.has_value());
    EXPECT_TRUE(unpinned.error().Message().starts_with(TlsAddr() + " connect error: ")) << unpinned.error().Message();
    // Looks for just one word, since the rest of the text comes from the TLS library.
    EXPECT_NE(unpinned.error().Message().find("verify"), std::string::npos) << unpinned.error().Message();
  });
}

TEST_F(HttpsUpstreamTest, SkipCertVerifyAndTrustedPool) {
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    auto o = Option();
    // The self-signed certificate is accepted without a pin and without being in any pool.
    o.SkipCertVerify = true;
    auto skipped = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(skipped.has_value());
    co_await ExpectEcho(**skipped, "unverified");
    (void)(*skipped)->Close();

    // Trusted through the certificate pool, for the server name 127.0.0.1 (sni unset).
    EXPECT_TRUE(ca::AddCertificate(cert_.certPem));
    o.SkipCertVerify = false;
    auto trusted = co_await (*NewHttp(o))->DialContext(task::Context::Background(), m);
    // The pool is shared by the whole process. Resetting it before the assertion means a failed
    // dial cannot leave the certificate trusted for later tests.
    ca::ResetCertificate();
    NIMBRA_CO_ASSERT(trusted.has_value());
    co_await ExpectEcho(**trusted, "verified");
    (void)(*trusted)->Close();
    echo.acc.close();
  });
}

TEST(HttpAdapter, BadTlsSettingsStopConstruction) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.TLS = true;
  // A browser name belongs under another key. The error has to point there instead of only calling
  // the pin malformed.
  o.Fingerprint = "chrome";
  auto a = NewHttp(o);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("use `client-fingerprint`"), std::string::npos) << a.error().Message();
  // Valid hex but 31 bytes, one short of the 32 a pin needs.
  o.Fingerprint = std::string(62, 'a');
  EXPECT_FALSE(NewHttp(o));
  o.TLS = false;  // the TLS keys are not looked at without tls
  EXPECT_TRUE(NewHttp(o));
}

class SocksTlsUpstreamTest : public TlsUpstreamTest {
 protected:
  void SetUp() override {
    // The same fixture as for HTTP, with microsocks behind stunnel and no credentials.
    Start("/usr/bin/microsocks", [](peers::Peer& p, uint16_t port) {
      return p.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
    });
  }
};

TEST_F(SocksTlsUpstreamTest, PinnedStreamAndWrongPin) {
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    Socks5Option o;
    o.Name = "s5-tls";
    o.Server = "127.0.0.1";
    o.Port = tls_port_;
    o.TLS = true;
    o.Fingerprint = Pin(cert_.certPem, false);
    auto c = co_await (*NewSocks5(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    // Shows that the SOCKS5 exchange ran inside TLS, as the echo would also work over a plain
    // connection.
    EXPECT_NE(net::CastConn<tls::Conn>(c->get()), nullptr);
    co_await ExpectEcho(**c, "socks5 inside tls");
    (void)(*c)->Close();

    // Again the right length with the wrong value, to show that the SOCKS5 adapter reports a
    // mismatch in the same words as the HTTP one.
    o.Fingerprint = std::string(64, 'b');
    auto bad = co_await (*NewSocks5(o))->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Message(), TlsAddr() + " connect error: certificate fingerprints do not match");
    echo.acc.close();
  });
}


TEST(EchOptions, ParseAndConstruction) {
  struct Case {
    const char* name;
    ECHOptions o;
    // Parsing can succeed without a configuration: with the feature off it returns null and the
    // other fields are not even read, so the garbage text passes.
    bool config;        // a configuration results
    const char* error;  // nullptr: none
  } cases[] = {
      {"off ignores a garbage config", {false, "%%%", ""}, false, nullptr},
      {"fixed list", {true, "AAA=", ""}, true, nullptr},
      {"not base64", {true, "%%%", ""}, false, "base64 decode ech config string failed: "},
      {"lookup", {true, "", "ech.example"}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.o.Parse();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, because the decoder's own message follows the colon.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r != nullptr, c.config);
  }
  auto fixed = ECHOptions{true, "AAA=", ""}.Parse();
  ASSERT_TRUE(fixed.has_value());
  // AAA= decodes to two zero bytes, and the list comes back exactly so. Parsing checks the Base64
  // and not whether the bytes form a usable list.
  auto list = task::RunSync<Result<std::vector<uint8_t>>>(
      [&] { return (*fixed)->GetEncryptedClientHelloConfigList(task::Context::Background(), "a.example"); });
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<uint8_t>{0, 0}));

  TrojanOption t;
  t.Name = "t";
  t.Server = "127.0.0.1";
  t.Port = 1;
  t.Password = "p";
  // The same mistake made in a proxy's options must stop the adapter from being built, with the
  // parser's message passed on.
  t.ECHOpts = {true, "not base64!", ""};
  auto a = NewTrojan(t);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Message().starts_with("base64 decode ech config string failed")) << a.error().Message();
}

TEST(GostRelay, ServerAndPortAreChecked) {
  struct Case {
    std::string server;
    int port;
    // The rows take both ends of the allowed range, 1 and 65535, then a value outside on either
    // side and an empty server name. All refusals share one message that names the proxy.
    bool ok;
  } cases[] = {{"relay.example", 1, true}, {"relay.example", 65535, true}, {"relay.example", 0, false},
               {"relay.example", 70000, false}, {"", 8080, false}};
  for (const auto& c : cases) {
    GostRelayOption o;
    o.Name = "g";
    o.Server = c.server;
    o.Port = c.port;
    auto a = NewGostRelay(o);
    ASSERT_EQ(a.has_value(), c.ok) << c.server << ":" << c.port;
    if (!c.ok) {
      EXPECT_EQ(a.error().Message(), "gost-relay g requires a valid server and port");
    }
  }
  for (bool mux : {false, true}) {
    GostRelayOption o;
    o.Name = "g";
    o.Server = "::1";
    o.Port = 8080;
    o.Mux = mux;
    auto a = NewGostRelay(o);
    ASSERT_TRUE(a.has_value());
    // The multiplexing switch must be visible in the proxy's info, both on and off.
    EXPECT_EQ((*a)->ProxyInfo().SMUX, mux);
    EXPECT_EQ((*a)->Addr(), "[::1]:8080");
    EXPECT_FALSE((*a)->SupportUDP());
  }
}

TEST(TrustTunnel, AlpnAndQuicAreCheckedAtLoad) {
  struct Case {
    std::optional<std::vector<std::string>> alpn;
    bool quic;
    // Without QUIC a given list must contain h2, and with QUIC it must contain h3; extra entries
    // do no harm. An unset list is accepted in both modes.
    const char* error;  // null: built
  } cases[] = {
      {std::nullopt, false, nullptr},
      {std::vector<std::string>{"h2", "http/1.1"}, false, nullptr},
      {std::vector<std::string>{"http/1.1"}, false, "require alpn h2"},
      {std::vector<std::string>{"h2"}, true, "require alpn h3"},
      {std::nullopt, true, nullptr},
      {std::vector<std::string>{"h3", "h2"}, true, nullptr},
  };
  for (const auto& c : cases) {
    TrustTunnelOption o;
    o.Name = "tt";
    o.Server = "tt.example";
    o.Port = 443;
    o.ALPN = c.alpn;
    o.QUIC = c.quic;
    auto a = NewTrustTunnel(o);
    // The error is raised while building, so nothing has been dialled when a bad list is reported.
    if (!c.error) {
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      EXPECT_TRUE((*a)->SupportUOT());
      EXPECT_EQ((*a)->Type(), constant::AdapterType::TrustTunnel);
      (void)(*a)->Close();
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Message(), c.error);
    }
  }
}

}  // namespace
TEST(RealityOptions, ParseKeysAndShortIds) {
  // 32 bytes are 256 bits, which at 6 bits per character take 43 characters of unpadded Base64.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 1..32
  struct Case {
    std::string public_key, short_id;
    // The failing rows each break one rule: padding, one character too few, and a plus sign, which
    // the URL alphabet replaces with a minus. The short ID is hex for at most 8 bytes: 17 digits
    // are odd and cannot be decoded, while 18 decode to 9 bytes and get the other message, which
    // differs only in the case of "id".
    const char* error;  // empty: parses
    // Shorter IDs fill up from the left and leave zeros behind them: "ab" becomes ab followed by
    // seven zero bytes.
    std::array<uint8_t, 8> id;
  } cases[] = {
      {"", "zz", "", {}},  // no key: no REALITY, the rest unread
      {key, "", "", {}},
      {key, "ab", "", {0xab}},
      {key, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {key + "=", "", "invalid REALITY public key", {}},
      {key.substr(0, 42), "", "invalid REALITY public key", {}},
      {"+" + key.substr(1), "", "invalid REALITY public key", {}},
      {key, "0123456789abcdef0", "invalid REALITY short ID", {}},
      {key, "0123456789abcdef01", "invalid REALITY short id", {}},
      {key, "xy", "invalid REALITY short ID", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key + " / " + c.short_id);
    RealityOptions o{c.public_key, c.short_id, true};
    auto r = o.Parse();
    // Tests the first character, so an empty string counts as no error expected.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // An empty public key means REALITY is not in use: a successful result holding null. The
    // invalid short ID in that row goes unnoticed for this reason.
    if (c.public_key.empty()) {
      EXPECT_EQ(*r, nullptr);
      continue;
    }
    ASSERT_NE(*r, nullptr);
    // The first and last byte together show that the whole key was decoded in the right order.
    EXPECT_EQ((*r)->PublicKey[0], 1);
    EXPECT_EQ((*r)->PublicKey[31], 32);
    EXPECT_EQ((*r)->ShortID, c.id);
    EXPECT_TRUE((*r)->SupportX25519MLKEM768);
  }
}

}  // namespace nimbra::outbound
