/*
 * Tests the upstream layer from client construction to the answer cache. Wrapper tests put an
 * in-process client underneath, send a query through the wrapper and inspect both the reply and
 * the query that reached the inner client. Batch tests talk over UDP to a local dnsmasq and are
 * skipped where it is not installed. Cache and TTL tests build messages by hand and store or age
 * them without any exchange. Coroutines run through task::RunSync, so each test body stays
 * synchronous.
 */
#include "dns/upstream.h"

#include <gtest/gtest.h>

#include "dns/rcode.h"
#include "dns/resolver.h"
#include "dns/resolver_testing.h"

namespace nimbra::dns::upstream_test {
namespace {

using testing::IP;

// Keeps the last request it was sent and answers with one A record.
class Capture final : public Client {
 public:
  std::string Address() const override { return "capture"; }
  // The reply carries an A and an AAAA record whatever type was asked, which lets DisabledTypes
  // see one of them filtered out. The calls counter shows whether a wrapper forwarded the query or
  // answered by itself.
  Task<Result<msg::Msg>> ExchangeContext(task::Context, const msg::Msg& m) override {
    ++calls;
    last = m;
    msg::Msg r;
    r.SetReply(m);
    r.Answer.push_back(msg::RR::A(m.Question[0].Name, 60, IP("1.1.1.1")));
    r.Answer.push_back(msg::RR::AAAA(m.Question[0].Name, 60, IP("2001:db8::1")));
    co_return r;
  }
  void ResetConnection() override {}
  msg::Msg last;
  int calls = 0;
};

msg::Msg Query(const char* name, uint16_t type) {
  msg::Msg q;
  q.SetQuestion(name, type);
  return q;
}

// The closure holds its own copy of q because ExchangeContext takes the message by reference; c
// stays a reference since the caller keeps it alive through this blocking call.
Result<msg::Msg> Exchange(Client& c, const msg::Msg& q) {
  return task::RunSync<Result<msg::Msg>>([&c, q] { return c.ExchangeContext(task::Context(), q); });
}

// Returns the first client-subnet option, or null without one. The pointer leads into m.Extra, so
// m must outlive it and its options must not change while it is used.
const msg::EdnsOption* Subnet(const msg::Msg& m) {
  for (const auto& rr : m.Extra)
    if (const auto* opt = rr.As<msg::OPTData>())
      for (const auto& o : opt->Options)
        if (o.Code == msg::EDNS0SUBNET) return &o;
  return nullptr;
}

TEST(NameServer, Equal) {
  NameServer base = testing::NS("udp", "1.1.1.1:53");
  base.ProxyName = "p";
  base.Params = {{"ecs", "1.2.3.0/24"}};
  struct Case {
    const char* what;
    std::function<void(NameServer&)> change;
    bool equal;
  } cases[] = {
      {"same", [](NameServer&) {}, true},
      {"net", [](NameServer& n) { n.Net = "tcp"; }, false},
      {"addr", [](NameServer& n) { n.Addr = "1.1.1.2:53"; }, false},
      {"proxy name", [](NameServer& n) { n.ProxyName = ""; }, false},
      {"param value", [](NameServer& n) { n.Params["ecs"] = "1.2.4.0/24"; }, false},
      {"extra param", [](NameServer& n) { n.Params["x"] = ""; }, false},
      {"prefer h3", [](NameServer& n) { n.PreferH3 = true; }, false},
  };
  // Each case alters a fresh copy of base, and comparing in both directions catches an Equal that
  // looks at one side alone, such as a parameter map checked only for the keys of one operand.
  for (const auto& c : cases) {
    NameServer other = base;
    c.change(other);
    EXPECT_EQ(base.Equal(other), c.equal) << c.what;
    EXPECT_EQ(other.Equal(base), c.equal) << c.what;
  }
  EXPECT_TRUE(NameServer().Equal(NameServer()));
}

TEST(Edns0Subnet, WireFormAndOverride) {
  struct Case {
    const char* prefix;
    // Two bytes of address family (1 IPv4, 2 IPv6), the source prefix length, the scope, then just
    // as many address bytes as the length needs. A /20 takes three bytes and keeps the top four
    // bits of the third, so 2 becomes 0; a /33 takes five and cuts 0xff to 0x80; a /0 takes none.
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.0/24", {0, 1, 24, 0, 192, 0, 2}},
      {"192.0.2.77/20", {0, 1, 20, 0, 192, 0, 0}},  // bits beyond the length go out as zero
      {"2001:db8:ffff::/33", {0, 2, 33, 0, 0x20, 0x01, 0x0d, 0xb8, 0x80}},
      {"10.0.0.0/0", {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    auto q = Query("example.test.", msg::TypeA);
    auto p = cidr::ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_TRUE(setEdns0Subnet(q, *p, false));
    const auto* o = Subnet(q);
    ASSERT_NE(o, nullptr) << c.prefix;
    EXPECT_EQ(o->Data, c.want) << c.prefix;
    auto back = msg::Msg::Unpack(*q.Pack());  // the OPT record packs and decodes
    ASSERT_TRUE(back) << c.prefix;
    ASSERT_NE(Subnet(*back), nullptr);
  }
  // An existing option stays unless override is on; the scope is kept.
  auto q = Query("example.test.", msg::TypeA);
  q.SetEdns0(1232, false);
  // Family 1, source length 16, scope 7, address 10.1. The non-zero scope makes it visible below
  // that an override replaces length and address but leaves that byte alone.
  q.IsEdns0()->As<msg::OPTData>()->Options.push_back({msg::EDNS0SUBNET, {0, 1, 16, 7, 10, 1}});
  auto p = *cidr::ParsePrefix("192.0.2.0/24");
  EXPECT_FALSE(setEdns0Subnet(q, p, false));
  EXPECT_EQ(Subnet(q)->Data, (std::vector<uint8_t>{0, 1, 16, 7, 10, 1}));
  EXPECT_TRUE(setEdns0Subnet(q, p, true));
  EXPECT_EQ(Subnet(q)->Data, (std::vector<uint8_t>{0, 1, 24, 7, 192, 0, 2}));
  // An override has to edit the OPT record already there, since a DNS message may carry no more
  // than one.
  int opts = 0;
  for (const auto& rr : q.Extra) opts += rr.Type == msg::TypeOPT;
  EXPECT_EQ(opts, 1);
}

TEST(Wrappers, SubnetWrapperSendsACopy) {
  auto cap = std::make_shared<Capture>();
  // With a missing or unparsable subnet the very same pointer comes back, so no wrapper layer is
  // added.
  EXPECT_EQ(warpClientWithEdns0Subnet(cap, {{"ecs", "not an address"}}), cap);
  EXPECT_EQ(warpClientWithEdns0Subnet(cap, {}), cap);
  // An address without a length counts as a full-length prefix, hence the 32 and all four address
  // bytes expected below.
  auto wrapped = warpClientWithEdns0Subnet(cap, {{"ecs", "192.0.2.1"}});
  ASSERT_NE(wrapped, cap);
  EXPECT_EQ(wrapped->Address(), "capture");
  auto q = Query("example.test.", msg::TypeA);
  ASSERT_TRUE(Exchange(*wrapped, q));
  EXPECT_EQ(Subnet(q), nullptr) << "the caller's message is left alone";
  ASSERT_NE(Subnet(cap->last), nullptr);
  EXPECT_EQ(Subnet(cap->last)->Data, (std::vector<uint8_t>{0, 1, 32, 0, 192, 0, 2, 1}));
}

TEST(Wrappers, DisabledTypes) {
  auto cap = std::make_shared<Capture>();
  // None of these entries takes effect, so the client comes back unwrapped: "yes" is not "true",
  // 99999 does not fit a 16-bit type, "x" is not a number, and 64000 is ignored although it would
  // fit.
  EXPECT_EQ(warpClientWithDisableTypes(cap, {{"disable-ipv4", "yes"}, {"disable-qtype-99999", "true"},
                                             {"disable-qtype-x", "true"}, {"disable-qtype-64000", "true"}}),
            cap);
  auto c = warpClientWithDisableTypes(cap, {{"disable-ipv6", "true"}, {"disable-qtype-16", "true"}});
  ASSERT_NE(c, cap);
  // Type 16 is TXT, so one query is blocked by the IPv6 switch and the other by its number. Both
  // get an empty reply that still matches the query's Id.
  for (uint16_t t : {msg::TypeAAAA, msg::TypeTXT}) {
    auto q = Query("example.test.", t);
    auto empty = Exchange(*c, q);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Answer.empty());
    EXPECT_TRUE(empty->Response && empty->Authoritative && empty->RecursionAvailable);
    EXPECT_EQ(empty->Id, q.Id);
  }
  // The blocked queries were answered by the wrapper and never reached the inner client.
  EXPECT_EQ(cap->calls, 0);
  auto a = Exchange(*c, Query("example.test.", msg::TypeA));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Answer.size(), 1u) << "the AAAA record is removed from the answer";
  EXPECT_EQ(a->Answer[0].Type, msg::TypeA);
}

TEST(Transform, Kinds) {
  // A null resolver is enough here because the servers are given as IP literals or, for rcode,
  // have no host at all.
  auto clients = transform({testing::NS("udp", "127.0.0.1:53"),
                            testing::NS("tcp", "127.0.0.1:53"),
                            testing::NS("https", "https://127.0.0.1/dns-query"),
                            testing::NS("quic", "127.0.0.1:853"),
                            testing::NS("rcode", "refused")},
                           nullptr);
  ASSERT_EQ(clients.size(), 5u);
  EXPECT_EQ(clients[3]->Address(), "quic://127.0.0.1:853");
  auto rc = Exchange(*clients[4], Query("example.test.", msg::TypeA));
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Rcode, msg::RcodeRefused);
}

class BatchTest : public ::testing::Test {
 protected:
  // Skipping or a failed assertion here keeps the test body from running, so the tests can rely on
  // server_ being up.
  void SetUp() override {
    if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_TRUE(server_.Start({"--address=/example.test/1.2.3.4"}, "example.test"));
  }
  // Clients and query are captured by value, so the closure owns what batchExchange receives by
  // reference.
  static Result<BatchResult> Batch(std::vector<ClientPtr> clients, msg::Msg q) {
    return task::RunSync<Result<BatchResult>>(
        [clients, q] { return batchExchange(task::Context(), clients, q); });
  }
  std::string Dead() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }
  testing::Dnsmasq server_;
};

TEST_F(BatchTest, FirstGoodAnswerAndErrors) {
  // The unreachable client comes first, so success shows that neither list position nor another
  // client's failure decides the batch.
  auto good = Batch({NewPlainClient(Dead(), "udp"), NewPlainClient(server_.Address(), "udp")},
                    Query("www.example.test.", msg::TypeA));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_TRUE(good->Cache);
  EXPECT_EQ(msgToIP(good->Msg), resolver::IPs{IP("1.2.3.4")});

  // dnsmasq refuses names it does not know (no upstream of its own).
  auto refused = Batch({NewPlainClient(server_.Address(), "udp")}, Query("other.test.", msg::TypeA));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAllFailed));
  // The REFUSED reply counts as a failed exchange, and its error is appended as the first one. The
  // empty list below has no such error, so its message is the bare kind.
  EXPECT_EQ(refused.error().Message(), "all DNS requests failed, first error: server failure: REFUSED");

  auto none = Batch({}, Query("other.test.", msg::TypeA));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");

  // A fixed-rcode client answers at once; its answer is not to be cached.
  auto rc = Batch({NewRCodeClient("name_error"), NewPlainClient(server_.Address(), "udp")},
                  Query("www.example.test.", msg::TypeA));
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->Cache);
  EXPECT_EQ(rc->Msg.Rcode, msg::RcodeNameError);
}

TEST(TTL, UpdateAndSet) {
  // The time elapsed is the smallest TTL minus the seconds left, and it is taken off every record.
  // For {100, 50} with 30 left that is 20, giving 80 and 30; with 0 left it is 50, and the second
  // record stops at 1 instead of reaching 0.
  struct Case {
    std::vector<uint32_t> ttls;
    uint32_t left;
    std::vector<uint32_t> want;
  } cases[] = {
      {{100, 50}, 30, {80, 30}},
      {{100, 50}, 0, {50, 1}},
      {{10, 20}, 100, {10, 20}},  // more time left than any TTL: unchanged
      {{5}, 5, {5}},
  };
  for (const auto& c : cases) {
    std::vector<msg::RR> rrs;
    for (auto t : c.ttls) rrs.push_back(msg::RR::A("a.test.", t, IP("1.1.1.1")));
    updateTTL(rrs, c.left);
    std::vector<uint32_t> got;
    for (const auto& rr : rrs) got.push_back(rr.Ttl);
    EXPECT_EQ(got, c.want) << c.left;
  }
  EXPECT_EQ(minimalTTL({}), 0u);
  auto m = Query("a.test.", msg::TypeA);
  m.Answer.push_back(msg::RR::A("a.test.", 90, IP("1.1.1.1")));
  m.SetEdns0(1232, false);
  // The TTL field of an OPT record holds the extended rcode and flags, not a lifetime, so
  // setMsgTTL must leave it untouched.
  uint32_t opt_ttl = m.IsEdns0()->Ttl;
  setMsgTTL(m, 7);
  EXPECT_EQ(m.Answer[0].Ttl, 7u);
  EXPECT_EQ(m.IsEdns0()->Ttl, opt_ttl);
}

TEST(Cache, InsertRules) {
  auto cache = newCache(Config{});
  // Stores a message and reads it straight back, returning the cached message, its expiry and
  // whether it was found. The added OPT record lets the ok.test. case check that it is stripped.
  auto put = [&](const char* name, uint16_t type, int rcode, std::vector<uint32_t> ttls) {
    auto m = Query(name, type);
    m.Rcode = rcode;
    for (auto t : ttls) m.Answer.push_back(msg::RR::A(name, t, IP("1.1.1.1")));
    m.SetEdns0(1232, false);
    putMsgToCache(*cache, m.Question[0], m);
    return getMsgFromCache(*cache, m.Question[0]);
  };
  // Taken before the first put and rounded down to whole seconds, so the expiry bounds below allow
  // a second for the clock moving on.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The record has a 60-second lifetime, so a missing lifetime is not what keeps this ACME
  // challenge name out of the cache.
  auto [acme, e1, acme_found] = put("_acme-challenge.a.test.", msg::TypeTXT, 0, {60});
  EXPECT_FALSE(acme_found);
  auto [zero, e2, zero_found] = put("zero.test.", msg::TypeA, 0, {});
  EXPECT_FALSE(zero_found) << "nothing to keep without a lifetime";
  // Unlike zero.test., a server failure is kept without any record, for about five seconds.
  auto [fail, e3, fail_found] = put("fail.test.", msg::TypeA, msg::RcodeServerFailure, {});
  ASSERT_TRUE(fail_found);
  EXPECT_GE(e3, now + std::chrono::seconds(4));
  EXPECT_LE(e3, now + std::chrono::seconds(6));
  // The smallest TTL sets the expiry: 60, not 600.
  auto [ok, e4, ok_found] = put("ok.test.", msg::TypeA, 0, {600, 60});
  ASSERT_TRUE(ok_found);
  EXPECT_EQ(ok.IsEdns0(), nullptr) << "OPT records are not cached";
  EXPECT_LE(e4, now + std::chrono::seconds(61));
  // The key keeps the letter case of the name.
  EXPECT_NE(QuestionKey({"OK.test.", msg::TypeA, msg::ClassINET}), QuestionKey({"ok.test.", msg::TypeA, msg::ClassINET}));
}

// Both algorithms, small (one recency order) and large (split by key): what
// fits is found again, Clear empties every part, and a small cache evicts
// its least recently used entry.
TEST(Cache, SizesAndAlgorithms) {
  for (const char* algo : {"lru", "arc"}) {
    for (int size : {3, 4096}) {
      Config cfg;
      cfg.CacheAlgorithm = algo;
      cfg.CacheMaxSize = size;
      auto cache = newCache(cfg);
      // Three entries fill the small cache exactly, while 1000 in 4096 leaves room for keys that
      // spread unevenly over the parts.
      const int n = size == 3 ? 3 : 1000;
      auto q = [](int i) {
        const std::string name = "n" + std::to_string(i) + ".test.";
        return Query(name.c_str(), msg::TypeA);
      };
      for (int i = 0; i < n; ++i) {
        auto m = q(i);
        m.Answer.push_back(msg::RR::A(m.Question[0].Name, 60, IP("1.1.1.1")));
        putMsgToCache(*cache, m.Question[0], m);
      }
      int found = 0;
      for (int i = 0; i < n; ++i) found += std::get<2>(getMsgFromCache(*cache, q(i).Question[0])) ? 1 : 0;
      EXPECT_EQ(found, n) << algo << " " << size;
      // The loop above read n0, n1, n2 in that order, leaving n0 the oldest until it is read
      // again; adding n3 then pushes out n1. ARC picks its victim by another rule, so this holds
      // for LRU alone.
      if (size == 3 && std::string_view(algo) == "lru") {
        (void)getMsgFromCache(*cache, q(0).Question[0]);  // n1 is now the oldest
        auto m = q(3);
        m.Answer.push_back(msg::RR::A(m.Question[0].Name, 60, IP("1.1.1.1")));
        putMsgToCache(*cache, m.Question[0], m);
        EXPECT_TRUE(std::get<2>(getMsgFromCache(*cache, q(0).Question[0])));
        EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, q(1).Question[0])));
      }
      cache->Clear();
      found = 0;
      for (int i = 0; i < n; ++i) found += std::get<2>(getMsgFromCache(*cache, q(i).Question[0])) ? 1 : 0;
      EXPECT_EQ(found, 0) << algo << " " << size;
    }
  }
}

TEST(Messages, AddressesAndLogText) {
  auto m = Query("a.test.", msg::TypeA);
  m.Answer.push_back(msg::RR::A("a.test.", 60, IP("1.1.1.1")));
  m.Answer.push_back(msg::RR::CNAME("a.test.", 60, "b.test."));
  m.Answer.push_back(msg::RR::AAAA("a.test.", 60, IP("::ffff:2.2.2.2")));
  m.Answer.push_back(msg::RR::AAAA("a.test.", 60, IP("2001:db8::3")));
  // The CNAME is skipped, record order is kept, and the IPv4-mapped AAAA address comes out as
  // plain IPv4.
  EXPECT_EQ(msgToIP(m), (resolver::IPs{IP("1.1.1.1"), IP("2.2.2.2"), IP("2001:db8::3")}));
  EXPECT_EQ(msgToLogString(m), "[1.1.1.1 2.2.2.2 2001:db8::3] A");
  // CNAME questions count as address requests too, but only in class INET, as the CHAOS case
  // shows.
  EXPECT_TRUE(isIPRequest({"a.test.", msg::TypeCNAME, msg::ClassINET}));
  EXPECT_FALSE(isIPRequest({"a.test.", msg::TypeA, msg::ClassCHAOS}));
  EXPECT_FALSE(isIPRequest({"a.test.", msg::TypeTXT, msg::ClassINET}));
}

}  // namespace
}  // namespace nimbra::dns::upstream_test
