/*
 * Checks the DNS dialer against a tunnel whose name lookup and direct sockets are lambdas that
 * record their calls, while real loopback sockets carry the bytes. The dialer tests build a
 * DNSDialer with some proxy name or adapter, run a coroutine to its end with RunSyncVoid, and then
 * compare the recorded calls, the proxies' counters and the statistics manager. The closing tests
 * leave the dialer aside and cover the tunnel's cached proxy table and the text forms of its mode.
 */
#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testing.h"
#include "tunnel/tunnel.h"

namespace nimbra::tunnel::dns_dialer_test {
namespace {

using namespace nimbra::tunnel::testing;

// Throws on text that is not an IP literal, so a mistyped test address cannot pass as an empty
// one.
net::IP Addr(const char* s) { return asio::ip::make_address(s); }

// Only its identity matters: the dialer hands it to the lookups.
class NullResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::IPs>> LookupIP(task::Context, std::string) override { co_return Fail(ErrNotSupported); }
  Task<Result<resolver::IPs>> LookupIPv4(task::Context, std::string) override { co_return Fail(ErrNotSupported); }
  Task<Result<resolver::IPs>> LookupIPv6(task::Context, std::string) override { co_return Fail(ErrNotSupported); }
  void ResetConnection() override {}
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context, const dns::msg::Msg&) override {
    co_return Fail(ErrNotSupported);
  }
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context, std::string) override { co_return Fail(ErrNotSupported); }
};

// Reports an L3 protocol whatever the metadata; this is its one difference from TestProxy, and
// L3ProxyIsDialledByAddress uses it to see the host name replaced by an address before the dial.
class L3Proxy final : public TestProxy {
 public:
  using TestProxy::TestProxy;
  bool IsL3Protocol(const Metadata&) const override { return true; }
};

// The service lambdas capture the fixture and write to its fields, so a dial has to finish inside
// the test body; RunSyncVoid sees to that.
class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = Tunnel::New(Tunnel::Options{&manager, nullptr, 0});
    direct = std::make_shared<TestProxy>("DIRECT", constant::AdapterType::Direct);
    proxy = std::make_shared<TestProxy>("Proxy", constant::AdapterType::Socks5);
    // GLOBAL and DIRECT are the same object here, so a dial through either one counts in
    // direct->dials.
    t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"Proxy", proxy}}, {});
    Services s;
    s.resolve_ip = [this](task::Context, std::string host, resolver::ResolverPtr r) -> Task<Result<net::IP>> {
      // Recorded before the host is looked at, so a failed lookup leaves its trace too.
      resolved_with = r;
      lookups++;
      // The single name that resolves; other hosts fail with the no-address error, which
      // ShouldStopRetry treats as final.
      if (host == "ns.test") co_return Addr("127.0.0.1");
      co_return Fail(Error(resolver::ErrNoAddress).Wrap(host));
    };
    s.dial = [this](task::Context, std::string network, std::string address,
                    DirectDialOptions o) -> Task<Result<net::ConnPtr>> {
      direct_calls.push_back(network + " " + address + " if=" + o.interface_name +
                             (o.resolver ? " r" : ""));
      auto ap = net::AddrPort::Parse(address);
      if (!ap) co_return Fail(ap.error());
      auto c = co_await net::DialTcp(*ap);
      co_return c;
    };
    s.listen_packet = [this](task::Context, std::string network, net::AddrPort remote,
                             DirectDialOptions o) -> Task<Result<net::PacketConnPtr>> {
      // The peer arrives as a parsed address, so a nameserver given by name has been resolved
      // before this point. The socket binds port 0 and the system picks a free one.
      direct_calls.push_back(network + " " + remote.String() + " if=" + o.interface_name);
      const net::AddrPort local(Addr("127.0.0.1"), 0);
      auto pc = co_await net::ListenUdp(local);
      co_return pc;
    };
    t->SetServices(s);
  }

  // Declared before the tunnel, which keeps a pointer to it: members are destroyed in reverse
  // order, so the fixture lets go of the tunnel first.
  statistic::Manager manager;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<TestProxy> direct, proxy;
  resolver::ResolverPtr r = std::make_shared<NullResolver>();
  resolver::ResolverPtr resolved_with;
  int lookups = 0;
  std::vector<std::string> direct_calls;
};

// Through the rules, the nameserver's name is resolved by the dialer's own
// resolver first, so an IP rule can pick the proxy; the proxied connection
// is listed but stays out of the totals.
TEST_F(DNSDialerTest, RulesSeeTheResolvedNameserver) {
  // The rule names an address while the dial names "ns.test", so it can match only once the lookup
  // has supplied 127.0.0.1.
  t->UpdateRules({IPRule("127.0.0.1", "Proxy")}, {}, {});
  auto d = NewDNSDialer(r, nullptr, "RULES", t);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(Addr("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();
    // Can complete before async_accept is called below: the acceptor is already listening, and the
    // system finishes the handshake from its backlog. One coroutine can therefore play both ends.
    auto c = co_await d->DialContext(task::Context::Background(), "tcp", "ns.test:" + std::to_string(port));
    // Replaces gtest's ASSERT macros, whose plain return is not allowed in a coroutine.
    NIMBRA_CO_ASSERT(c.has_value());
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    NIMBRA_CO_ASSERT(!ec);
    auto server = net::NewTcpConn(std::move(s));
    auto w = co_await (*c)->Write(net::AsBytes("query"));
    EXPECT_TRUE(w.has_value());
    auto got = co_await net::testing::ReadText(*server, 5);
    EXPECT_EQ(got, "query");
    // Has to be read while the connection is open; after the close the list is expected to be
    // empty again.
    EXPECT_EQ(manager.Snapshot().Connections.size(), 1u);
    (void)(*c)->Close();
    (void)server->Close();
  });
  EXPECT_EQ(proxy->dials.load(), 1);
  EXPECT_EQ(proxy->last_dial.Type, constant::Type::INNER);
  EXPECT_EQ(proxy->last_dial.DstIP->to_string(), "127.0.0.1");
  EXPECT_EQ(resolved_with, r);
  EXPECT_EQ(manager.Total().first, 0);  // not in the traffic totals
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
}

// "eth7" is not in the fixture's proxy table, so the name is taken as an interface and both the
// stream and the packet socket go through the direct services, touching neither test proxy.
TEST_F(DNSDialerTest, AnUnknownProxyNameBindsTheInterface) {
  auto d = NewDNSDialer(r, nullptr, "eth7", t);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(Addr("127.0.0.1"), 0));
    auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto c = co_await d->DialContext(task::Context::Background(), "tcp", addr);
    EXPECT_TRUE(c.has_value());
    if (c) (void)(*c)->Close();
    auto pc = co_await d->ListenPacket(task::Context::Background(), "udp", "ns.test:53");
    EXPECT_TRUE(pc.has_value());
    if (pc) (void)(*pc)->Close();
  });
  // An ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(direct_calls.size(), 2u);
  EXPECT_EQ(direct_calls[0].substr(0, 14), "tcp 127.0.0.1:");
  EXPECT_NE(direct_calls[0].find(" if=eth7 r"), std::string::npos) << direct_calls[0];  // resolver handed on
  EXPECT_EQ(direct_calls[1], "udp 127.0.0.1:53 if=eth7");
  EXPECT_EQ(proxy->dials.load() + direct->dials.load(), 0);
}

// Both ways of asking for UDP must be refused, the connected form and the packet form. The listen
// count of zero shows that the refusal comes before the proxy is asked for a socket.
TEST_F(DNSDialerTest, NamedProxyWithoutUDPFailsForUDPNameservers) {
  proxy->udp = false;
  auto d = NewDNSDialer(r, nullptr, "Proxy", t);
  task::RunSyncVoid([&]() -> Task<void> {
    auto c = co_await d->DialContext(task::Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().Message(), "proxy adapter [Proxy] UDP is not supported");
    }
    auto pc = co_await d->ListenPacket(task::Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_FALSE(pc.has_value());
    // Uses "tcp" so that the proxy's lack of UDP cannot be the cause of the failure; the address
    // has no port to split off.
    auto bad = co_await d->DialContext(task::Context::Background(), "tcp", "no-port");
    EXPECT_FALSE(bad.has_value());
  });
  EXPECT_EQ(proxy->listens.load(), 0);
}

TEST_F(DNSDialerTest, L3ProxyIsDialledByAddress) {
  // Handed to the dialer as an adapter with an empty proxy name, so it does not have to be in the
  // tunnel's table.
  auto l3 = std::make_shared<L3Proxy>("L3", constant::AdapterType::WireGuard);
  // Makes the dial fail with a known text after the metadata has been recorded, so no server is
  // needed and the log line can be matched in full.
  l3->dial_error = Error::New("stop here");
  LogCapture logs;
  auto d = NewDNSDialer(r, l3, "", t);
  task::RunSyncVoid([&]() -> Task<void> {
    auto c = co_await d->DialContext(task::Context::Background(), "tcp", "ns.test:853");
    EXPECT_FALSE(c.has_value());
  });
  EXPECT_EQ(l3->last_dial.Host, "");
  EXPECT_EQ(l3->last_dial.DstIP->to_string(), "127.0.0.1");
  // Exactly one line is expected, so a dialer that repeated the dial and logged each failure would
  // fail here.
  EXPECT_EQ(logs.Lines("[TCP] dial L3 kestrum --> 127.0.0.1:853 error: stop here").size(), 1u);
}

TEST_F(DNSDialerTest, UDPThroughAProxyIsAStreamBoundToTheNameserver) {
  auto d = NewDNSDialer(r, nullptr, "Proxy", t);
  task::RunSyncVoid([&]() -> Task<void> {
    auto server = co_await net::testing::UdpLoopback();
    auto port = server->LocalAddr().ip.port;
    // The nameserver is fixed at this call; the Write below names no destination, yet the datagram
    // must reach this server.
    auto c = co_await d->DialContext(task::Context::Background(), "udp", "127.0.0.1:" + std::to_string(port));
    NIMBRA_CO_ASSERT(c.has_value());
    auto w = co_await (*c)->Write(net::AsBytes("dns"));
    EXPECT_TRUE(w.has_value());
    auto got = co_await server->WaitReadFrom();
    NIMBRA_CO_ASSERT(got.has_value());
    EXPECT_EQ(net::AsText(got->buffer.Content()), "dns");
    EXPECT_EQ(manager.Snapshot().Connections.size(), 1u);
    (void)(*c)->Close();
    (void)server->Close();
  });
  // The stream is built on the proxy's packet socket, so the listen counter moves.
  EXPECT_EQ(proxy->listens.load(), 1);
  EXPECT_EQ(manager.Total().first, 0);
}

// --- combined proxy table ----------------------------------------------------------

class TestProvider final : public constant::provider::ProxyProvider {
 public:
  explicit TestProvider(std::string name) : name_(std::move(name)) {}
  Task<Result<>> Initial() override { co_return Ok(); }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<>> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  int Count() const override { return static_cast<int>(proxies.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies; }
  void RegisterHealthCheckTask(std::string, const utils::IntRanges<uint16_t>&, std::string, uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return version; }

  std::vector<constant::ProxyPtr> proxies;
  // Has to change together with the list above: AllProxies compares versions only, so a new proxy
  // under an old version would stay unseen.
  uint32_t version = 1;

 private:
  std::string name_;
};

TEST(AllProxies, CachedUntilAProviderChangesAndConfiguredNamesWin) {
  auto t = Tunnel::New();
  auto global = std::make_shared<TestProxy>("GLOBAL", constant::AdapterType::Selector);
  auto direct = std::make_shared<TestProxy>("DIRECT", constant::AdapterType::Direct);
  auto sub = std::make_shared<TestProvider>("sub");
  auto impostor = std::make_shared<TestProxy>("GLOBAL", constant::AdapterType::Socks5);
  // The impostor shares a configured name but is a different object, which is what makes
  // AllProxies warn; the same object under that name would be skipped silently.
  sub->proxies = {std::make_shared<TestProxy>("hk-1", constant::AdapterType::Vmess), impostor};
  t->UpdateProxies({{"GLOBAL", global}, {"DIRECT", direct}}, {{"sub", sub}});
  LogCapture logs;

  auto first = t->AllProxies();
  // GLOBAL, DIRECT and hk-1; the impostor adds no entry.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(first->at("GLOBAL"), global);  // a subscription cannot take over a configured group
  // Counted before the version changes, since each rebuild of the map warns again.
  EXPECT_EQ(logs.Lines("[Provider] sub: proxy GLOBAL has the name of a configured proxy or group").size(), 1u);
  EXPECT_EQ(t->AllProxies(), first);  // no change: the very same map
  EXPECT_EQ(t->ProxiesWithProviders(), first);

  sub->proxies.push_back(std::make_shared<TestProxy>("jp-1", constant::AdapterType::Trojan));
  // The cache noted version 1, so 2 no longer matches and the next call builds a new map.
  sub->version = 2;
  auto second = t->AllProxies();
  // Compares pointers; `first` still holds the old map, so its address cannot be reused for the
  // new one.
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->contains("jp-1"));

  // With no providers left, the count of 0 differs from the 1 remembered, which alone forces a
  // rebuild.
  t->UpdateProxies({{"GLOBAL", global}, {"DIRECT", direct}}, {});
  auto third = t->AllProxies();
  EXPECT_EQ(third->size(), 2u);
  EXPECT_FALSE(third->contains("hk-1"));
}

TEST(TunnelMode, TextForms) {
  struct Case {
    std::string text;
    bool ok;
    TunnelMode want;
  };
  // "auto" expects Direct because m starts with that value, so the failed parse must have left it
  // alone.
  const Case cases[] = {{"Global", true, TunnelMode::Global}, {"RULE", true, TunnelMode::Rule},
                        {"direct", true, TunnelMode::Direct}, {"auto", false, TunnelMode::Direct}};
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::Direct;
    auto r = UnmarshalText(c.text, m);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid mode");
    }
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(MarshalText(TunnelMode::Rule), "rule");
  // 3 lies just past the last enumerator; the cast is well defined because the enum has a fixed
  // underlying type.
  EXPECT_EQ(ToString(static_cast<TunnelMode>(3)), "Unknown");
}

}  // namespace
}  // namespace nimbra::tunnel::dns_dialer_test
