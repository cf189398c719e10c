/*
 * Checks the resolver's process-wide functions through a fixture that puts controlled values in
 * place of the global resolvers, hosts table and switches. Recording resolvers act as the system
 * resolver and as the one handed to a lookup, so a test can see who was asked, with which
 * question, as well as the answer. The relay tests install an echoing DNS service and pass packed
 * messages through a packet call or over a Unix socket pair. Since the replaced state is global,
 * it is set before the lookups run and put back afterwards, or one test's settings would reach the
 * next.
 */
#include "component/resolver/resolver.h"

#include <atomic>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/resolver/hosts_table.h"

namespace nimbra::resolver {
namespace {

// Dereferences the parse result unchecked, so s must be a valid address literal.
net::IP IP(const char* s) { return *net::ParseIP(s); }

// Answers every lookup with fixed addresses and records what it was asked.
class RecordingResolver final : public Resolver {
 public:
  explicit RecordingResolver(IPs ips, bool usable = true) : ips_(std::move(ips)), usable_(usable) {}
  void ClearCache() override { ++clears; }
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context, const dns::msg::Msg&) override {
    co_return Fail(ErrNotSupported);
  }
  // True is what gets this resolver asked: lookups go to it by default and pass it over when it
  // was built with usable = false.
  bool Invalid() const override { return usable_; }
  Task<Result<IPs>> LookupIP(task::Context, std::string host) override {
    calls.push_back("ip " + host);
    co_return ips_;
  }
  Task<Result<IPs>> LookupIPv4(task::Context, std::string host) override {
    calls.push_back("ipv4 " + host);
    // The split puts IPv4 first and IPv6 second. A family with no address gives a successful empty
    // list, not an error, so turning that into ErrNoAddress is left to the caller.
    co_return SortationAddr(ips_).first;
  }
  Task<Result<IPs>> LookupIPv6(task::Context, std::string host) override {
    calls.push_back("ipv6 " + host);
    co_return SortationAddr(ips_).second;
  }
  void ResetConnection() override { ++resets; }
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context, std::string host) override {
    calls.push_back("ech " + host);
    co_return std::vector<uint8_t>{1, 2, 3};
  }

  // One entry per lookup, in order, as question kind and host, such as "ipv4 name.test". The kind
  // shows whether one family or both were asked for. A plain vector will do, as tests read it
  // after the blocking Run has returned.
  std::vector<std::string> calls;
  std::atomic<int> clears{0};  // from background tasks
  std::atomic<int> resets{0};

 private:
  IPs ips_;
  bool usable_;
};

// Each test starts from the process-wide values of a fresh start, with a
// recording system resolver in place of the operating system's.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be taken before the replacement below, or TearDown would reinstall the recorder.
    saved_system_ = SystemDNSResolver();
    system_ = std::make_shared<RecordingResolver>(IPs{IP("192.0.2.1"), IP("2001:db8::99")});
    SetSystemDNSResolver(system_);
    SetIPv6Disabled(true);
    SetIP4PEnable(false);
    SetHostsTable(std::make_shared<Hosts>());
  }
  void TearDown() override {
    SetSystemDNSResolver(saved_system_);
    SetMainResolver(nullptr);
    SetActiveEnhancer(nullptr);
    SetActiveDNSService(nullptr);
    SetHostsTable(std::make_shared<Hosts>());
    SetIPv6Disabled(true);
  }
  // Replaces the whole table with one holding this single name, so a second call drops the first
  // entry. A failed ASSERT returns from this helper only, not from the calling test.
  static void SetHosts(const std::string& name, std::vector<std::string> values) {
    auto trie = std::make_shared<trie::DomainTrie<HostValue>>();
    auto v = NewHostValue(values);
    ASSERT_TRUE(v);
    ASSERT_TRUE(trie->Insert(name, *v));
    SetHostsTable(std::make_shared<Hosts>(trie));
  }
  template <typename T>
  static T Run(std::function<Task<T>()> f) {
    // Blocks until the task has its result, which is why the lambdas passed in may refer to locals
    // of the test.
    return task::RunSync<T>(std::move(f));
  }

  ResolverPtr saved_system_;
  std::shared_ptr<RecordingResolver> system_;
};

TEST_F(Facade, LookupOrderHostsLiteralResolverSystem) {
  auto r = std::make_shared<RecordingResolver>(IPs{IP("198.51.100.7")});
  SetHosts("hosted.test", {"10.1.1.1"});
  auto lookup = [&](std::string host, ResolverPtr with) {
    return Run<Result<IPs>>([=] { return LookupIPv4WithResolver(task::Context(), host, with); });
  };
  // hosts first: neither resolver is asked.
  auto hosted = lookup("hosted.test", r);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(*hosted, IPs{IP("10.1.1.1")});
  // a literal next (mapped form unmapped).
  auto literal = lookup("::ffff:10.0.0.1", r);
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, IPs{IP("10.0.0.1")});
  // An IPv6 literal in an IPv4 lookup is an error at once; it isn't handed on to a resolver as if
  // it were a name.
  auto wrong = lookup("2001:db8::1", r);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrWrongFamily));
  // Covers the three lookups so far: the hosts entry, the matching literal and the literal of the
  // wrong family.
  EXPECT_TRUE(r->calls.empty());
  EXPECT_TRUE(system_->calls.empty());
  // a usable resolver, then the system one when it is absent or unusable.
  auto named = lookup("name.test", r);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, IPs{IP("198.51.100.7")});
  EXPECT_EQ(r->calls, std::vector<std::string>{"ipv4 name.test"});
  auto unusable = std::make_shared<RecordingResolver>(IPs{IP("198.51.100.8")}, false);
  auto sys = lookup("name.test", unusable);
  ASSERT_TRUE(sys);
  EXPECT_EQ(*sys, IPs{IP("192.0.2.1")});
  EXPECT_TRUE(unusable->calls.empty());
  (void)lookup("other.test", nullptr);
  // The first entry comes from the unusable resolver, the second from the null one: both cases
  // fall through to the system resolver.
  EXPECT_EQ(system_->calls, (std::vector<std::string>{"ipv4 name.test", "ipv4 other.test"}));
}

TEST_F(Facade, IPv6SwitchAndHostsEntries) {
  SetHosts("dual.test", {"10.2.2.2", "2001:db8::2"});
  auto v6 = Run<Result<IPs>>([] { return LookupIPv6WithResolver(task::Context(), "dual.test", nullptr); });
  ASSERT_FALSE(v6);
  // The switch is checked ahead of the hosts table: dual.test has an IPv6 entry, yet the lookup
  // fails.
  EXPECT_TRUE(v6.error().Is(ErrIPv6Off));
  // both families of a hosts entry even while IPv6 is off.
  auto both = Run<Result<IPs>>([] { return LookupIPWithResolver(task::Context(), "dual.test", nullptr); });
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (IPs{IP("10.2.2.2"), IP("2001:db8::2")}));
  // with IPv6 off a usable resolver gets the IPv4 question only.
  auto r = std::make_shared<RecordingResolver>(IPs{IP("198.51.100.7"), IP("2001:db8::7")});
  auto v4only = Run<Result<IPs>>([&] { return LookupIPWithResolver(task::Context(), "x.test", r); });
  ASSERT_TRUE(v4only);
  EXPECT_EQ(*v4only, IPs{IP("198.51.100.7")});
  SetIPv6Disabled(false);
  auto v6on = Run<Result<IPs>>([] { return LookupIPv6WithResolver(task::Context(), "dual.test", nullptr); });
  ASSERT_TRUE(v6on);
  EXPECT_EQ(*v6on, IPs{IP("2001:db8::2")});
  auto lit4 = Run<Result<IPs>>([] { return LookupIPv6WithResolver(task::Context(), "10.0.0.1", nullptr); });
  ASSERT_FALSE(lit4);
  EXPECT_TRUE(lit4.error().Is(ErrWrongFamily));
  auto all = Run<Result<IPs>>([&] { return LookupIPWithResolver(task::Context(), "x.test", r); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // With IPv6 on, both families come from one combined question instead of the "ipv4 x.test"
  // recorded earlier by the same resolver, hence back().
  EXPECT_EQ(r->calls.back(), "ip x.test");
}

TEST_F(Facade, ResolvePicksByFamilyAndReportsEmptyLookups) {
  SetIPv6Disabled(false);
  auto mixed = std::make_shared<RecordingResolver>(IPs{IP("2001:db8::1"), IP("10.0.0.1"), IP("2001:db8::2")});
  // Repeated so that a pick that varies between calls has a chance to show. IPv4 has one candidate
  // and must win although it is second in the list; IPv6 has two, and either passes.
  for (int i = 0; i < 16; ++i) {
    auto v4 = Run<Result<net::IP>>([&] { return ResolveIPWithResolver(task::Context(), "m.test", mixed); });
    ASSERT_TRUE(v4);
    EXPECT_EQ(*v4, IP("10.0.0.1"));
    auto v6 = Run<Result<net::IP>>([&] { return ResolveIPPrefer6WithResolver(task::Context(), "m.test", mixed); });
    ASSERT_TRUE(v6);
    EXPECT_TRUE(*v6 == IP("2001:db8::1") || *v6 == IP("2001:db8::2")) << v6->to_string();
  }
  // Usable but without addresses: the lookup itself succeeds, and the resolve step has to report
  // the empty list, naming the host.
  auto empty = std::make_shared<RecordingResolver>(IPs{});
  auto none = Run<Result<net::IP>>([&] { return ResolveIPWithResolver(task::Context(), "example.test", empty); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoAddress));
  EXPECT_EQ(none.error().Message(), "couldn't find ip: example.test");
  auto none4 = Run<Result<net::IP>>([&] { return ResolveIPv4WithResolver(task::Context(), "example.test", empty); });
  ASSERT_FALSE(none4);
  EXPECT_EQ(none4.error().Message(), "couldn't find ip: example.test");
}

TEST_F(Facade, IP4P) {
  struct Case {
    const char* addr;
    bool on;
    const char* want_addr;
    const char* want_port;
  } cases[] = {
      {"2001:0:0:0:0:1f90:c0a8:101", true, "192.168.1.1", "8080"},
      {"2001::1f90:c0a8:101", false, "2001::1f90:c0a8:101", "443"},
      {"32.1.0.0", true, "32.1.0.0", "443"},
      {"2002::1", true, "2002::1", "443"},
  };
  for (const auto& c : cases) {
    SetIP4PEnable(c.on);
    auto [ip, port] = LookupIP4P(IP(c.addr), "443");
    EXPECT_EQ(ip, IP(c.want_addr)) << c.addr;
    EXPECT_EQ(port, c.want_port) << c.addr;
  }
  SetIP4PEnable(false);
}

TEST_F(Facade, NeutralAnswersWithoutEnhancerOrService) {
  auto [host, found] = FindHostByIP(IP("198.18.0.1"));
  EXPECT_FALSE(found);
  EXPECT_EQ(host, "");
  EXPECT_FALSE(IsFakeIP(IP("198.18.0.1")));
  EXPECT_FALSE(MappingEnabled());
  // With no enhancer there is nothing to flush, and that counts as success.
  EXPECT_TRUE(FlushFakeIP());
  dns::msg::Msg q;
  q.SetQuestion("example.test.", dns::msg::TypeA);
  auto served = Run<Result<dns::msg::Msg>>([&] { return ServeMsg(task::Context(), q); });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "couldn't find ip");
  // A relayed packet is then answered with a server failure for the query.
  auto wire = *q.Pack();
  std::vector<uint8_t> target(512), spill;
  auto reply = Run<Result<std::span<const uint8_t>>>(
      [&] { return RelayDnsPacket(task::Context(), wire, target, spill); });
  ASSERT_TRUE(reply) << reply.error().Message();
  auto m = dns::msg::Msg::Unpack(*reply);
  ASSERT_TRUE(m);
  // The id and question must match the query, or the client couldn't pair the failure with what it
  // asked.
  EXPECT_EQ(m->Id, q.Id);
  EXPECT_TRUE(m->Response);
  EXPECT_EQ(m->Rcode, dns::msg::RcodeServerFailure);
  ASSERT_EQ(m->Question.size(), 1u);
  EXPECT_EQ(m->Question[0], q.Question[0]);
}

// Answers every message with one A record per question and counts them.
class EchoService final : public Service {
 public:
  Task<Result<dns::msg::Msg>> ServeMsg(task::Context, const dns::msg::Msg& m) override {
    ++served;
    dns::msg::Msg r;
    r.SetReply(m);
    r.Rcode = dns::msg::RcodeNameError;  // kept through the relay
    r.Id = 0;                            // replaced by the query's id
    // Repeats the first question's name, so the message must hold at least one question. Raising
    // records is how tests make a reply outgrow a buffer or limit.
    for (int i = 0; i < records; ++i) r.Answer.push_back(dns::msg::RR::A(m.Question[0].Name, 60, IP("10.9.9.9")));
    co_return r;
  }
  int served = 0;
  int records = 1;
};

struct StreamOutcome {
  // Starts as Ok, so it says something about the relay only once the done event is set.
  Result<> relay = Ok();
  std::vector<dns::msg::Msg> replies;
};

// Runs the stream relay on one end of a socket pair and writes `frames` to
// the other end, then reads replies until the relay closes its end.
StreamOutcome RelayStream(std::vector<std::vector<uint8_t>> frames) {
  return task::RunSync<StreamOutcome>([&]() -> Task<StreamOutcome> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    auto relay_end = net::NewUnixConn(std::move(a));
    auto peer = net::NewUnixConn(std::move(b));
    auto out = std::make_shared<StreamOutcome>();
    auto done = std::make_shared<task::Event>();
    // The pointers are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, a temporary that is gone before
    // the coroutine finishes.
    task::Spawn(ex, [](net::ConnPtr c, std::shared_ptr<StreamOutcome> out, std::shared_ptr<task::Event> done) -> Task<void> {
      out->relay = co_await RelayDnsConn(task::Context(), c, std::chrono::seconds(10));
      // Comes after the result is stored, so whoever wakes from the wait reads the final value.
      done->Set();
    }(relay_end, out, done));
    // All frames are written before a reply is read, so several frames and their replies have to
    // fit the socket buffers, or both ends would wait on each other.
    for (auto& f : frames) {
      auto w = co_await peer->Write(std::as_bytes(std::span(f)));
      // The relay may already have closed its end; replies sent before that are still collected
      // below.
      if (!w) break;
    }
    (void)peer->CloseWrite();  // the relay's next read sees the end of the stream
    for (;;) {
      // Length prefix, high byte first: 0x40 0x01 means 16385.
      std::byte len[2];
      auto r = co_await net::ReadFull(*peer, len);
      // The normal way out: the relay has closed and no further prefix arrives.
      if (!r) break;
      std::vector<uint8_t> body(std::to_integer<size_t>(len[0]) << 8 | std::to_integer<size_t>(len[1]));
      auto rb = co_await net::ReadFull(*peer, std::as_writable_bytes(std::span(body)));
      if (!rb) break;
      auto m = dns::msg::Msg::Unpack(body);
      // A reply that doesn't decode is left out, so it shows up as a wrong reply count in the
      // test.
      if (m) out->replies.push_back(std::move(*m));
    }
    // The end of the stream can be seen before the relay coroutine has stored its result, so wait
    // for it before moving the outcome out.
    co_await done->Wait();
    (void)peer->Close();
    co_return std::move(*out);
  });
}

// declared is separate from the body's size so that a test can announce a length it doesn't send.
// It must fit 16 bits: 16385 becomes 0x40 0x01.
std::vector<uint8_t> Frame(std::vector<uint8_t> body, size_t declared) {
  body.insert(body.begin(), {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)});
  return body;
}

TEST_F(Facade, StreamRelay) {
  auto svc = std::make_shared<EchoService>();
  SetActiveDNSService(svc);
  dns::msg::Msg q;
  q.SetQuestion("relay.test.", dns::msg::TypeA);
  auto wire = *q.Pack();

  // Two queries answered in order, then the peer's end of stream ends the relay cleanly.
  auto ok = RelayStream({Frame(wire, wire.size()), Frame(wire, wire.size())});
  EXPECT_TRUE(ok.relay);
  ASSERT_EQ(ok.replies.size(), 2u);
  // The service sets the reply id to 0, so a match here comes from the relay restoring it.
  EXPECT_EQ(ok.replies[0].Id, q.Id);
  EXPECT_EQ(ok.replies[0].Rcode, dns::msg::RcodeNameError);

  // A query padded to exactly 16384 bytes is accepted.
  auto padded = wire;
  // The zeros follow a complete message, so decoding has to tolerate trailing bytes.
  padded.resize(16384, 0);
  auto full = RelayStream({Frame(padded, padded.size())});
  EXPECT_TRUE(full.relay);
  EXPECT_EQ(full.replies.size(), 1u);

  // One byte more ends the relay without an error and without a reply.
  auto over = RelayStream({Frame({}, 16385)});
  EXPECT_TRUE(over.relay);
  EXPECT_TRUE(over.replies.empty());

  // A zero length does not decode: the relay ends with that error.
  auto zero = RelayStream({Frame({}, 0)});
  EXPECT_FALSE(zero.relay);
  EXPECT_TRUE(zero.replies.empty());

  // A reply longer than the relay buffer still arrives whole.
  svc->records = 1200;
  auto big = RelayStream({Frame(wire, wire.size())});
  EXPECT_TRUE(big.relay);
  ASSERT_EQ(big.replies.size(), 1u);
  // A record takes at least 16 bytes even with a compressed name, so 1200 need 19200 or more:
  // above the 16384 allowed for a query, yet within the 16-bit prefix.
  EXPECT_EQ(big.replies[0].Answer.size(), 1200u);
}

TEST_F(Facade, PacketRelayTruncatesTo2048) {
  auto svc = std::make_shared<EchoService>();
  // At 16 bytes or more each, 400 records need at least 6400, well over 2048. The target below
  // holds 8192, so the cut comes from the limit and not from the space given.
  svc->records = 400;
  SetActiveDNSService(svc);
  dns::msg::Msg q;
  q.SetQuestion("many.test.", dns::msg::TypeA);
  auto wire = *q.Pack();
  std::vector<uint8_t> target(8192), spill;
  auto reply = Run<Result<std::span<const uint8_t>>>(
      [&] { return RelayDnsPacket(task::Context(), wire, target, spill); });
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), 2048u);
  // The reply is a view into target, so it lasts no longer than that buffer.
  EXPECT_EQ(reply->data(), target.data());
  auto m = dns::msg::Msg::Unpack(*reply);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Truncated);
  // Too small a target: the reply comes in fresh bytes.
  std::vector<uint8_t> tiny(16);
  auto spilled = Run<Result<std::span<const uint8_t>>>(
      [&] { return RelayDnsPacket(task::Context(), wire, tiny, spill); });
  ASSERT_TRUE(spilled);
  // 16 bytes can't hold even the 12-byte header and the question, so the view points into spill,
  // which the caller must keep alive as long as the reply.
  EXPECT_EQ(spilled->data(), spill.data());
}

TEST_F(Facade, SystemDnsExclusions) {
  std::vector<std::string> tun{"172.19.0.2"};
  std::vector<std::string> asked{"10.0.0.1", "172.19.0.2"};
  EXPECT_FALSE(IsSystemDnsBlacklisted(asked));
  AddSystemDnsBlacklist(tun);
  EXPECT_TRUE(IsSystemDnsBlacklisted(asked));
  RemoveSystemDnsBlacklist(tun);
  EXPECT_FALSE(IsSystemDnsBlacklisted(asked));
}

TEST_F(Facade, ClearCacheAndResetConnectionRunInBackground) {
  auto main = std::make_shared<RecordingResolver>(IPs{});
  SetMainResolver(main);
  ClearCache();
  ResetConnection();
  // Both calls return before their work is done, so poll for up to 500 times 10 ms, or 5 seconds.
  // Four is two calls times two resolvers.
  for (int i = 0; i < 500 && (main->clears + main->resets + system_->clears + system_->resets) < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The sum of four could also come from an uneven split, so each counter is checked by itself.
  EXPECT_EQ(main->clears.load(), 1);
  EXPECT_EQ(main->resets.load(), 1);
  EXPECT_EQ(system_->clears.load(), 1);
  EXPECT_EQ(system_->resets.load(), 1);
  SetMainResolver(nullptr);
  ClearCache();  // only the system resolver then
  // The counter already stands at 1 from the first round, so the new clear shows as 2.
  for (int i = 0; i < 500 && system_->clears < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(system_->clears.load(), 2);
}

TEST_F(Facade, EchFallsBackToSystemResolver) {
  auto unusable = std::make_shared<RecordingResolver>(IPs{}, false);
  auto r = Run<Result<std::vector<uint8_t>>>(
      [&] { return ResolveECHWithResolver(task::Context(), "ech.test", unusable); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(unusable->calls.empty());
  // The system resolver gets the same host, and as an ECH question, not an address lookup.
  EXPECT_EQ(system_->calls, std::vector<std::string>{"ech ech.test"});
}

}  // namespace
}  // namespace nimbra::resolver
