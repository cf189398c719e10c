/*
 * Checks the DNS handler chain and the UDP and TCP listeners around it. Each test puts an enhancer
 * and an upstream, usually a table of fixed answers, into a service; it then calls the service
 * directly, which also shows the stage that answered, or starts loopback listeners with
 * ReCreateServer and asks through sockets or dig. The hosts table and the server are process-wide,
 * so teardown resets both. Expected fake addresses depend on a fresh pool and on the order in
 * which a test asks its names, so adding or moving a question can change later results.
 */
#include "dns/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/resolver/hosts_table.h"
#include "common/net/tcp.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "dns/resolver_testing.h"

namespace nimbra::dns::server_test {
namespace {

net::IP IP(std::string_view s) { return net::ParseIP(s).value(); }

// Answers A questions from a table; "fail.test." fails; counts exchanges.
class TableResolver final : public resolver::Resolver {
 public:
  // Keys are names as they stand in a question, with the trailing dot; values are address and TTL
  // pairs. Fill it before asking through the listeners, since lookups take no lock.
  std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> a;
  // Atomic because the listeners' queries run on worker threads while the test thread reads the
  // count.
  std::atomic<int> calls{0};

  void ClearCache() override {}
  Task<Result<msg::Msg>> ExchangeContext(task::Context, const msg::Msg& m) override {
    ++calls;
    // Indexing without a check relies on Service::ServeMsgWithContext, which refuses a message
    // without questions before its handler runs.
    const auto& q = m.Question[0];
    if (q.Name == "fail.test.") co_return Failf("upstream down");
    msg::Msg out;
    out.SetReply(m);
    if (m.Edns0()) out.SetEdns0(4096, false);  // as an upstream that speaks EDNS
    auto it = a.find(q.Name);
    // An unknown name gives NXDOMAIN, a known name asked for another type gives success without
    // records. So an MX question for "two.test.", which is only in the hosts table, ends as
    // NXDOMAIN here.
    if (it == a.end() || q.Qtype != msg::TypeA) {
      out.Rcode = it == a.end() ? msg::RcodeNameError : msg::RcodeSuccess;
      co_return out;
    }
    for (auto& [ip, ttl] : it->second) out.Answer.push_back(msg::RR::A(q.Name, ttl, IP(ip)));
    co_return out;
  }
  bool Invalid() const override { return true; }
  // The lookups succeed with empty lists; the table is served through ExchangeContext alone.
  Task<Result<resolver::IPs>> LookupIP(task::Context, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv4(task::Context, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv6(task::Context, std::string) override { co_return resolver::IPs{}; }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context, std::string) override {
    co_return std::vector<uint8_t>{};
  }
};

// Replaces the whole hosts table. A failed ASSERT returns from this helper only, before the new
// table is set, so SetUp carries on with the earlier table.
void InstallHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  auto t = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  for (const auto& [k, v] : entries) {
    auto hv = resolver::NewHostValue(v);
    ASSERT_TRUE(hv.has_value()) << k;
    ASSERT_TRUE(t->Insert(k, *hv).has_value()) << k;
  }
  resolver::SetHostsTable(std::make_shared<resolver::Hosts>(t));
}

uint16_t FreePort() { return testing::FreePort(); }

// Fqdn adds the trailing dot, so Query("real.test", ...) asks for "real.test.", the form the
// resolver's table uses as its key.
msg::Msg Query(std::string name, uint16_t type) {
  msg::Msg m;
  m.SetQuestion(msg::Fqdn(name), type);
  return m;
}

// An answer together with the label that the answering stage left in the context.
struct Served {
  Result<msg::Msg> res;
  std::string label;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two kinds of alias matter here: cname.test leads to two.test, whose addresses are in this
    // table, while alias.test leads through mid.test to target.test, which is not, so the resolver
    // has to finish that one.
    InstallHosts({{"localhost", {"127.0.0.1"}},
                  {"two.test", {"10.1.1.1", "10.1.1.2"}},
                  {"cname.test", {"two.test"}},
                  {"alias.test", {"mid.test"}},
                  {"mid.test", {"target.test"}},
                  {"*.wild.test", {"10.2.2.2"}},
                  {"v6.test", {"2001:db8::1"}}});
    upstream_ = std::make_shared<TableResolver>();
    upstream_->a["target.test."] = {{"10.9.9.9", 60}};
    // One ordinary and one loopback address, to show that the mapping records the first and leaves
    // out the second.
    upstream_->a["both.test."] = {{"10.0.0.1", 30}, {"127.0.0.1", 30}};
    upstream_->a["real.test."] = {{"10.7.7.7", 60}};
    // About 6,400 bytes of answer.
    for (int i = 0; i < 400; i++) upstream_->a["big.test."].push_back({fmt::format("10.5.{}.{}", i / 250, i % 250), 60});
  }
  void TearDown() override {
    // An empty address closes the listeners, so no socket or service from this test reaches the
    // next one.
    ReCreateServer("", nullptr);
    resolver::SetHostsTable(std::make_shared<resolver::Hosts>());
  }

  // The pool and skipper are passed in whatever the mode, so a test can show that the mode, not
  // the presence of a pool, decides whether addresses count as fake.
  ResolverEnhancerPtr Enhancer(constant::DNSMode mode, std::string range = "198.18.0.1", int bits = 16, int ttl = 3,
                               bool ipv6 = false) {
    auto pool = fakeip::New({IP(range), bits}, 1000, false).value();
    auto skipper = std::make_shared<fakeip::Skipper>();
    // real.test is exempt from fake addresses and gets the upstream's own answer, unless a test
    // clears the skipper.
    skipper->Host = {std::make_shared<Exact>("real.test")};
    return NewEnhancer(ipv6, mode, pool, nullptr, skipper, ttl, true);
  }

  // Goes straight to the service without sockets, so an error comes back as an error, not as a
  // SERVFAIL message. The label is read after the await, once the chain has run.
  Served Serve(const ServicePtr& svc, const msg::Msg& q) {
    return task::RunSync<Served>([&]() -> Task<Served> {
      auto ctx = std::make_shared<context::DNSContext>(task::Context::Background());
      auto r = co_await svc->ServeMsgWithContext(ctx, q);
      co_return Served{std::move(r), ctx->Type()};
    });
  }

  // Blocks the test thread until the exchange ends. The context carries no deadline of its own.
  Result<msg::Msg> Ask(const std::string& addr, const std::string& network, const msg::Msg& q) {
    auto client = NewPlainClient(addr, network);
    return task::RunSync<Result<msg::Msg>>([&]() -> Task<Result<msg::Msg>> {
      auto r = co_await client->ExchangeContext(task::Context::Background(), q);
      co_return r;
    });
  }

  class Exact final : public constant::DomainMatcher {
   public:
    // Compares whole names exactly: "real.test" matches neither a subdomain nor a form with a
    // trailing dot.
    explicit Exact(std::string d) : d_(std::move(d)) {}
    bool MatchDomain(std::string_view d) const override { return d == d_; }

   private:
    std::string d_;
  };

  std::shared_ptr<TableResolver> upstream_;
};

// Keeps the order of the records and skips those that hold no address, such as the CNAME at the
// head of an alias answer.
std::vector<std::string> Addrs(const msg::Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.Answer)
    if (const auto* d = rr.As<msg::IPData>()) out.push_back(d->Ip.to_string());
  return out;
}

TEST_F(ServerTest, HostsAnswers) {
  auto e = Enhancer(constant::DNSMode::FakeIP);
  auto svc = NewService(upstream_, e);

  auto two = Serve(svc, Query("two.test", msg::TypeA));
  ASSERT_TRUE(two.res.has_value());
  EXPECT_EQ(two.label, "host");
  EXPECT_EQ(Addrs(*two.res), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  // Hosts answers carry a TTL of 10, unlike the enhancer's fake-ip TTL of 3 set by the fixture.
  for (const auto& rr : two.res->Answer) EXPECT_EQ(rr.Ttl, 10u);
  EXPECT_TRUE(two.res->Authoritative && two.res->RecursionAvailable && two.res->Response);
  // Hosts answers feed the reverse mapping too, for each address and not just the first.
  EXPECT_EQ(e->FindHostByIP(IP("10.1.1.2")), (std::pair<std::string, bool>{"two.test", true}));

  // The name is in the hosts table with IPv4 addresses only. The hosts stage answers with an empty
  // success itself, so the question does not go on to the fake-ip stage or the resolver.
  auto aaaa = Serve(svc, Query("two.test", msg::TypeAAAA));
  ASSERT_TRUE(aaaa.res.has_value());
  EXPECT_EQ(aaaa.res->Rcode, msg::RcodeSuccess);
  EXPECT_TRUE(aaaa.res->Answer.empty());
  EXPECT_EQ(aaaa.label, "host");

  auto cname = Serve(svc, Query("cname.test", msg::TypeCNAME));
  ASSERT_TRUE(cname.res.has_value());
  ASSERT_EQ(cname.res->Answer.size(), 1u);
  EXPECT_EQ(cname.res->Answer[0].As<msg::NameData>()->Target, "two.test.");
  // An A question follows the alias to its addresses.
  auto via = Serve(svc, Query("cname.test", msg::TypeA));
  EXPECT_EQ(Addrs(*via.res), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  // The address record bears the name that was asked, not two.test, where the address is listed.
  EXPECT_EQ(via.res->Answer[0].Name, "cname.test.");

  // MX is no hosts question: it passes on to the resolver.
  auto mx = Serve(svc, Query("two.test", msg::TypeMX));
  ASSERT_TRUE(mx.res.has_value());
  EXPECT_EQ(mx.label, "raw");
  EXPECT_EQ(mx.res->Rcode, msg::RcodeNameError);  // the resolver's own code is kept

  auto wild = Serve(svc, Query("a.wild.test", msg::TypeA));
  EXPECT_EQ(Addrs(*wild.res), std::vector<std::string>{"10.2.2.2"});
  auto local = Serve(svc, Query("localhost", msg::TypeA));
  EXPECT_EQ(Addrs(*local.res), std::vector<std::string>{"127.0.0.1"});
  auto v6 = Serve(svc, Query("v6.test", msg::TypeAAAA));
  EXPECT_EQ(Addrs(*v6.res), std::vector<std::string>{"2001:db8::1"});
}

TEST_F(ServerTest, HostsAliasChainAnswersThroughLaterStages) {
  // Mapping mode needs no pool or skipper, so both are null.
  auto e = NewEnhancer(false, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, true);
  auto svc = NewService(upstream_, e);
  auto q = Query("alias.test", msg::TypeA);
  auto r = Serve(svc, q);
  ASSERT_TRUE(r.res.has_value());
  EXPECT_EQ(r.res->Id, q.Id);
  ASSERT_EQ(r.res->Question.size(), 1u);
  EXPECT_EQ(r.res->Question[0].Name, "alias.test.");
  // The two hosts steps, alias.test to mid.test to target.test, are folded into a single CNAME
  // from the first name to the last, followed by the resolver's address record. The id and
  // question must be the client's own, although the resolver was asked about target.test.
  ASSERT_EQ(r.res->Answer.size(), 2u);
  EXPECT_EQ(r.res->Answer[0].Type, msg::TypeCNAME);
  EXPECT_EQ(r.res->Answer[0].Name, "alias.test.");
  EXPECT_EQ(r.res->Answer[0].As<msg::NameData>()->Target, "target.test.");
  EXPECT_EQ(Addrs(*r.res), std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(r.label, "raw");
  // The mapping stage saw the resolver's answer under the alias target.
  EXPECT_EQ(e->FindHostByIP(IP("10.9.9.9")).first, "target.test");
}

TEST_F(ServerTest, FakeIPAnswers) {
  auto e = Enhancer(constant::DNSMode::FakeIP, "198.18.0.1", 16, 0);
  auto svc = NewService(upstream_, e);

  auto a = Serve(svc, Query("x.test", msg::TypeA));
  ASSERT_TRUE(a.res.has_value());
  EXPECT_EQ(a.label, "fakeip");
  // A fresh pool on this range hands out .4 first, and each new name takes the next address:
  // x.test gets .4 and y.test gets .5.
  EXPECT_EQ(Addrs(*a.res), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(a.res->Answer[0].Ttl, 1u);  // fake-ip-ttl 0 becomes 1
  // Letter case and a trailing dot make no new name, so this must not use up another address.
  EXPECT_EQ(Addrs(*Serve(svc, Query("X.test.", msg::TypeA)).res), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(Addrs(*Serve(svc, Query("y.test", msg::TypeA)).res), std::vector<std::string>{"198.18.0.5"});
  EXPECT_EQ(e->FindHostByIP(IP("198.18.0.4")).first, "x.test");

  const int before = upstream_->calls.load();
  // For a name with a fake address these types end in an empty success without asking the
  // upstream. Real AAAA records or HTTPS address hints would let a client connect past the fake
  // address.
  for (uint16_t t : {msg::TypeHTTPS, msg::TypeSVCB, msg::TypeAAAA}) {
    auto r = Serve(svc, Query("x.test", t));
    ASSERT_TRUE(r.res.has_value());
    EXPECT_EQ(r.res->Rcode, msg::RcodeSuccess);
    EXPECT_TRUE(r.res->Answer.empty()) << t;
  }
  EXPECT_EQ(upstream_->calls.load(), before);
  // A skipped name's AAAA ends empty at the resolver stage (IPv6 off).
  auto skipped6 = Serve(svc, Query("real.test", msg::TypeAAAA));
  EXPECT_EQ(skipped6.label, "raw");
  EXPECT_TRUE(skipped6.res->Answer.empty());
  EXPECT_EQ(upstream_->calls.load(), before);
  auto skipped = Serve(svc, Query("real.test", msg::TypeA));
  EXPECT_EQ(Addrs(*skipped.res), std::vector<std::string>{"10.7.7.7"});
  auto mx = Serve(svc, Query("x.test", msg::TypeMX));
  EXPECT_EQ(mx.label, "raw");
  // The two calls are the A question for real.test and the MX question for x.test; the AAAA
  // question for real.test added none.
  EXPECT_EQ(upstream_->calls.load(), before + 2);

  // The client's OPT record stays and keeps its own header fields.
  auto edns = Query("z.test", msg::TypeA);
  edns.SetEdns0(1232, true);
  auto r = Serve(svc, edns);
  ASSERT_TRUE(r.res->Edns0().has_value());
  EXPECT_EQ(r.res->Edns0()->UDPSize, 1232);
  EXPECT_EQ(r.res->Edns0()->Version, 0);
}

TEST_F(ServerTest, EnhancerQueriesAndMapping) {
  auto fake = Enhancer(constant::DNSMode::FakeIP, "10.0.0.0", 29);
  EXPECT_FALSE(fake->IsFakeIP(IP("10.0.0.1")));  // gateway
  EXPECT_FALSE(fake->IsFakeIP(IP("10.0.0.7")));
  EXPECT_TRUE(fake->IsFakeIP(IP("10.0.0.4")));
  EXPECT_TRUE(fake->IsFakeBroadcastIP(IP("10.0.0.7")));
  EXPECT_FALSE(fake->IsFakeBroadcastIP(IP("10.0.0.6")));
  EXPECT_TRUE(fake->MappingEnabled());

  auto redir = Enhancer(constant::DNSMode::Mapping, "10.0.0.0", 29);
  // Same range and pool as above, but in mapping mode nothing in it is treated as fake.
  EXPECT_FALSE(redir->IsFakeIP(IP("10.0.0.4")));
  EXPECT_FALSE(redir->IsFakeBroadcastIP(IP("10.0.0.7")));
  auto svc = NewService(upstream_, redir);
  auto r = Serve(svc, Query("both.test", msg::TypeA));
  EXPECT_EQ(Addrs(*r.res).size(), 2u);
  EXPECT_EQ(redir->FindHostByIP(IP("10.0.0.1")).first, "both.test");
  // Loopback addresses are left out of the mapping, as many unrelated names can point to them.
  EXPECT_FALSE(redir->FindHostByIP(IP("127.0.0.1")).second);

  auto normal = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  EXPECT_FALSE(normal->MappingEnabled());
  // Flushing without a pool must succeed, so callers need not check the mode first.
  EXPECT_TRUE(normal->FlushFakeIP().has_value());

  // A wrap-around on the /29 through the chain.
  auto fsvc = NewService(upstream_, fake);
  // Three addresses serve four names: n4.test takes over .4 from n1.test, the oldest, and the
  // reverse lookup must then name n4.test. The order of the list is part of the test.
  for (auto [n, want] : {std::pair{"n1.test", "10.0.0.4"}, {"n2.test", "10.0.0.5"}, {"n3.test", "10.0.0.6"},
                         {"n4.test", "10.0.0.4"}})
    EXPECT_EQ(Addrs(*Serve(fsvc, Query(n, msg::TypeA)).res), std::vector<std::string>{want});
  EXPECT_EQ(fake->FindHostByIP(IP("10.0.0.4")).first, "n4.test");
}

TEST_F(ServerTest, PatchFromKeepsEarlierAssignments) {
  auto old_e = Enhancer(constant::DNSMode::FakeIP);
  auto old_svc = NewService(upstream_, old_e);
  Serve(old_svc, Query("kept.test", msg::TypeA));
  Serve(old_svc, Query("both.test", msg::TypeMX));
  auto new_e = Enhancer(constant::DNSMode::FakeIP);
  // Copies before the new enhancer has assigned anything, so its own assignments cannot clash with
  // the old ones.
  new_e->PatchFrom(*old_e);
  // This lookup depends on the copy: a fresh pool would know no name for the address.
  EXPECT_EQ(new_e->FindHostByIP(IP("198.18.0.4")).first, "kept.test");
  auto svc = NewService(upstream_, new_e);
  EXPECT_EQ(Addrs(*Serve(svc, Query("kept.test", msg::TypeA)).res), std::vector<std::string>{"198.18.0.4"});
}

TEST_F(ServerTest, FailuresAndSockets) {
  auto svc = NewService(upstream_, Enhancer(constant::DNSMode::Normal));
  msg::Msg empty;
  empty.Id = 7;
  // The service rejects this itself, before the handler chain or the resolver sees it.
  auto none = Serve(svc, empty);
  ASSERT_FALSE(none.res.has_value());
  EXPECT_EQ(none.res.error().Message(), "at least one question is required");

  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  ReCreateServer(addr, svc);
  // ReCreateServer returns nothing, so a listener that failed to bind shows up only as an empty
  // address here.
  ASSERT_NE(CurrentUDPAddress(), "");
  ASSERT_NE(CurrentTCPAddress(), "");
  for (const char* network : {"udp", "tcp"}) {
    auto q = Query("fail.test", msg::TypeA);
    // The resolver's failure has to reach the client as a SERVFAIL reply and not as silence, so
    // the exchange itself succeeds. Matching id and question let the client accept the reply as
    // its own.
    auto r = Ask(addr, network, q);
    ASSERT_TRUE(r.has_value()) << network << ": " << r.error().Message();
    EXPECT_EQ(r->Rcode, msg::RcodeServerFailure);
    EXPECT_EQ(r->Id, q.Id);
    EXPECT_EQ(r->Question, q.Question);
    auto ok = Ask(addr, network, Query("target.test", msg::TypeA));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Addrs(*ok), std::vector<std::string>{"10.9.9.9"});
    EXPECT_TRUE(ok->Authoritative);
  }
}

TEST_F(ServerTest, ReCreateServerSwapsServiceOrSockets) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  ReCreateServer(addr, NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  const std::string tcp = CurrentTCPAddress();
  // With an explicit port, the address reported by the bound socket equals the one asked for.
  ASSERT_EQ(tcp, addr);

  // An open TCP client survives a re-apply with the same address and is
  // answered by the new configuration at once.
  auto [answer_before, answer_after] = task::RunSync<std::pair<std::vector<std::string>, std::vector<std::string>>>(
      [&]() -> Task<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        auto c = co_await net::DialTcp(net::AddrPort::Parse(addr).value());
        // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may
        // not contain.
        EXPECT_TRUE(c.has_value());
        auto r1 = co_await ExchangeConn(**c, Query("real.test", msg::TypeA), true);
        auto fake_e = Enhancer(constant::DNSMode::FakeIP);
        // Without the skipper real.test gets a fake address as well, so the same question gives a
        // visibly different answer after the swap.
        fake_e->fakeIPSkipper = nullptr;
        // The address is unchanged, so only the service is replaced. The TCP handler loads the
        // service afresh for each request, so the next question on this open connection must meet
        // the new one.
        ReCreateServer(addr, NewService(upstream_, fake_e));
        auto r2 = co_await ExchangeConn(**c, Query("real.test", msg::TypeA), true);
        (void)(*c)->Close();
        // A failed exchange turns into an empty list, which the comparisons below report.
        co_return std::pair{r1 ? Addrs(*r1) : std::vector<std::string>{}, r2 ? Addrs(*r2) : std::vector<std::string>{}};
      });
  EXPECT_EQ(answer_before, std::vector<std::string>{"10.7.7.7"});
  EXPECT_EQ(answer_after, std::vector<std::string>{"198.18.0.4"});

  // A new address closes the old sockets first.
  const std::string addr2 = "127.0.0.1:" + std::to_string(FreePort());
  ReCreateServer(addr2, NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  EXPECT_EQ(CurrentUDPAddress(), addr2);
  // TCP is used because a connection to a closed port is refused at once, while a lost UDP query
  // would need a timeout to notice.
  auto old = Ask(addr, "tcp", Query("real.test", msg::TypeA));
  EXPECT_FALSE(old.has_value());
  EXPECT_TRUE(Ask(addr2, "tcp", Query("real.test", msg::TypeA)).has_value());
  // The old UDP and TCP ports were given back: they can be listened on again.
  ReCreateServer(addr, NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  EXPECT_EQ(CurrentUDPAddress(), addr);
  EXPECT_EQ(CurrentTCPAddress(), addr);
  EXPECT_TRUE(Ask(addr, "udp", Query("real.test", msg::TypeA)).has_value());

  // Each value stops at a different check: port "0" is refused after the split, a missing port
  // fails the split, and an empty address returns before it. The first also has to close the
  // server that is still running.
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1", ""}) {
    ReCreateServer(bad, NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
    EXPECT_EQ(CurrentUDPAddress(), "") << bad;
  }
}

// Queries from many source ports land on every worker's socket: each must
// answer, each must follow a swapped service, and a move to a new address
// must give the old one back whole (a plain bind without port sharing).
TEST_F(ServerTest, UdpSocketsOnEveryWorkerFollowTheServer) {
  const auto port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(addr, NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  ASSERT_EQ(CurrentUDPAddress(), addr);
  constexpr int kClients = 24;  // each exchange comes from a fresh socket
  // Counts the answers that hold exactly one address starting with `prefix`. A failed exchange is
  // reported and the loop goes on, so one lost query does not hide the others.
  auto ask_all = [&](const char* prefix) {
    int good = 0;
    for (int i = 0; i < kClients; ++i) {
      auto r = Ask(addr, "udp", Query("real.test", msg::TypeA));
      if (!r) {
        ADD_FAILURE() << r.error().Message();
        continue;
      }
      auto ips = Addrs(*r);
      if (ips.size() == 1 && ips[0].starts_with(prefix)) ++good;
    }
    return good;
  };
  EXPECT_EQ(ask_all("10.7.7.7"), kClients);

  auto fake_e = Enhancer(constant::DNSMode::FakeIP);
  fake_e->fakeIPSkipper = nullptr;
  ReCreateServer(addr, NewService(upstream_, fake_e));
  EXPECT_EQ(ask_all("198.18."), kClients);

  ReCreateServer("127.0.0.1:" + std::to_string(FreePort()), NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This socket does not set SO_REUSEPORT, so the bind succeeds only if none of the old server's
  // sockets still holds the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ::close(fd);
}

std::string Shell(const std::string& cmd);

// One query over a UDP socket of our own, as a client without a TCP
// fallback sees it: the raw size and the message.
std::pair<size_t, Result<msg::Msg>> AskUdpOnce(uint16_t port, const msg::Msg& q) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Each receive waits at most ten seconds, so the three attempts below end within about thirty.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wire = q.Pack().value();
  // Larger than a UDP payload can be, so recv never cuts the answer and the returned size is the
  // true one.
  std::vector<uint8_t> in(65536);
  ssize_t n = -1;
  // Sends the same packed query again after a timeout, as UDP may lose a datagram; the id stays
  // the same for the caller's check.
  for (int attempt = 0; attempt < 3 && n < 0; attempt++) {
    (void)::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    n = ::recv(fd, in.data(), in.size(), 0);
  }
  ::close(fd);
  if (n < 0) return {0, Failf("no answer")};
  in.resize(static_cast<size_t>(n));
  return {in.size(), msg::Msg::Unpack(in)};
}

// A UDP answer never exceeds what the client allows: 512 bytes without
// EDNS, its advertised size (within 512 and 4,096) with it. Whole records go
// from the end, the OPT record stays and TC is set; TCP gets it all.
TEST_F(ServerTest, UdpAnswersFitTheClientsSize) {
  const uint16_t port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(upstream_, Enhancer(constant::DNSMode::Normal)));
  struct Case {
    const char* name;
    std::optional<uint16_t> edns;
    size_t limit;
  };
  // `limit` is what the server should settle on: an advertised 100 is raised to 512 and 65000 is
  // lowered to 4096, while 1232 and 4096 stand as they are.
  for (const auto& c : std::vector<Case>{{"no EDNS", std::nullopt, 512},
                                         {"EDNS below 512", 100, 512},
                                         {"EDNS 1232", 1232, 1232},
                                         {"EDNS 4096", 4096, 4096},
                                         {"EDNS past the engine's size", 65000, 4096}}) {
    SCOPED_TRACE(c.name);
    auto q = Query("big.test", msg::TypeA);
    if (c.edns) q.SetEdns0(*c.edns, false);
    auto [size, r] = AskUdpOnce(port, q);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_LE(size, c.limit);
    // An address record with a compressed name takes 16 bytes. For 512 without EDNS, the 12-byte
    // header and 14-byte question leave room for 30 records, 506 bytes in all. The slack of 40
    // allows for such a remainder.
    EXPECT_GT(size, c.limit - 40);  // filled with whole records, not emptied
    EXPECT_TRUE(r->Truncated);
    EXPECT_EQ(r->Id, q.Id);
    EXPECT_FALSE(r->Answer.empty());
    EXPECT_LT(r->Answer.size(), 400u);
    // An OPT record may appear in the answer only if the query had one.
    EXPECT_EQ(r->IsEdns0() != nullptr, c.edns.has_value());
    // The records kept are the first ones, whole.
    auto got = Addrs(*r);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], fmt::format("10.5.{}.{}", i / 250, i % 250));
  }
  // A small answer is untouched.
  auto [size, small] = AskUdpOnce(port, Query("target.test", msg::TypeA));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->Truncated);
  EXPECT_EQ(Addrs(*small), std::vector<std::string>{"10.9.9.9"});
  auto whole = Ask("127.0.0.1:" + std::to_string(port), "tcp", Query("big.test", msg::TypeA));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(whole->Answer.size(), 400u);

  // dig keeps a truncated UDP answer with +ignore; without it, it asks again
  // over TCP and gets all 400 records.
  if (Shell("command -v dig").empty()) GTEST_SKIP() << "dig not installed";
  const std::string dig = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=3 +time=10 ";
  for (const auto& [opts, limit] : std::vector<std::pair<std::string, int>>{
           {"+noedns", 512}, {"+bufsize=1232", 1232}, {"+bufsize=4096", 4096}}) {
    SCOPED_TRACE(opts);
    auto out = Shell(dig + "+ignore " + opts + " big.test A");
    // dig lists the truncation bit as "tc" among the header flags.
    EXPECT_NE(out.find(" tc"), std::string::npos) << out;
    auto at = out.find("MSG SIZE  rcvd: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The marker is 16 characters long, so the number starts right after it and stoi stops at the
    // line end.
    EXPECT_LE(std::stoi(out.substr(at + 16)), limit);
  }
  EXPECT_EQ(Shell(dig + "+noedns +short big.test A | wc -l"), "400\n");
  EXPECT_EQ(Shell(dig + "+tcp +short big.test A | wc -l"), "400\n");
}

// Returns standard output only and drops the exit status. A failed start or a missing program
// gives an empty string, which the "command -v" checks rely on.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_F(ServerTest, DigAgainstTheServer) {
  if (Shell("command -v dig").empty()) GTEST_SKIP() << "dig not installed";
  const uint16_t port = FreePort();
  // A fake-ip TTL of 7 tells the fake answers below apart from the hosts answers, which keep their
  // 10.
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(upstream_, Enhancer(constant::DNSMode::FakeIP, "198.18.0.1", 16, 7)));
  const std::string base = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 +noall +answer ";
  EXPECT_EQ(Shell(base + "two.test A"), "two.test.\t\t10\tIN\tA\t10.1.1.1\ntwo.test.\t\t10\tIN\tA\t10.1.1.2\n");
  EXPECT_EQ(Shell(base + "+tcp web.test A"), "web.test.\t\t7\tIN\tA\t198.18.0.4\n");
  // The same name over UDP must show the address it was given over TCP, since both listeners share
  // one service and one pool.
  EXPECT_EQ(Shell(base + "web.test A"), "web.test.\t\t7\tIN\tA\t198.18.0.4\n");
  // Asks for MX because an A question would be answered by the fake-ip stage and never reach the
  // failing resolver.
  auto status = Shell("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 fail.test MX | grep -o 'status: [A-Z]*'");
  EXPECT_EQ(status, "status: SERVFAIL\n");
}

// The real resolver, over a plain client to a dnsmasq, behind the chain.
TEST_F(ServerTest, DnsmasqBehindTheChain) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq not installed";
  testing::Dnsmasq dm;
  ASSERT_TRUE(dm.Start({"--address=/up.test/10.4.4.4", "--address=/lo.test/127.0.0.5"}, "up.test"));
  Resolver::Options o;
  o.main = {NewPlainClient(dm.Address(), "udp")};
  o.cache = newCache(Config{});
  auto r = std::make_shared<Resolver>(std::move(o));
  auto e = NewEnhancer(false, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, true);
  auto svc = NewService(r, e);
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  ReCreateServer(addr, svc);
  // Both rounds ask the same name, so the second may be answered from the cache; the id must still
  // be that of the new query.
  for (const char* network : {"udp", "tcp"}) {
    auto q = Query("www.up.test", msg::TypeA);
    auto a = Ask(addr, network, q);
    ASSERT_TRUE(a.has_value()) << network;
    EXPECT_EQ(a->Id, q.Id);
    EXPECT_EQ(Addrs(*a), std::vector<std::string>{"10.4.4.4"});
    EXPECT_TRUE(a->Authoritative);
  }
  EXPECT_EQ(e->FindHostByIP(IP("10.4.4.4")).first, "www.up.test");
  Serve(svc, Query("lo.test", msg::TypeA));
  // The loopback rule of the mapping holds for a real upstream's answer too.
  EXPECT_FALSE(e->FindHostByIP(IP("127.0.0.5")).second);
  // Hosts entries still win over the upstream.
  EXPECT_EQ(Addrs(*Serve(svc, Query("two.test", msg::TypeA)).res).size(), 2u);
}

}  // namespace
}  // namespace nimbra::dns::server_test
