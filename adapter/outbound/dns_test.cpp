/*
 * Exercises the adapter that answers DNS by itself, over streams and datagrams, against a stub
 * installed as the resolver's active service. A packed query goes in through the adapter's
 * connection, the relay passes it to the stub, and the answer read back is matched on its id and
 * on an address derived from that id. The active service is shared state outside the fixture, so
 * it is installed before each fixture test and removed afterwards. The stub's counter shows which
 * queries got as far as the service, and so which were dropped on the way.
 */
#include "adapter/outbound/dns.h"

#include <set>

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/dnsmsg/msg.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::outbound {
namespace {

using namespace std::chrono_literals;
namespace msg = dns::msg;

// For literals known to parse: the result is dereferenced without a check.
net::IP IP(const char* s) { return *net::ParseIP(s); }

// Answers every A question with 10.53.0.<id % 256>, or fails when asked to.
class TestService final : public resolver::Service {
 public:
  Task<Result<msg::Msg>> ServeMsg(task::Context, const msg::Msg& m) override {
    // Counted ahead of the failure switch, so a refused query still counts as one that reached the
    // service.
    ++served;
    if (fail) co_return Fail(Error(ErrNotSupported));
    msg::Msg r;
    r.SetReply(m);
    r.Id = 0;  // the relay gives the answer the query's id
    auto ip = asio::ip::make_address_v4(std::string("10.53.0.") + std::to_string(m.Id % 256));
    r.Answer.push_back(msg::RR::A(m.Question[0].Name, 60, ip));
    co_return r;
  }
  std::atomic<int> served{0};
  // Looked at on each query, so a test can switch failure on and off in the middle of an open
  // flow.
  bool fail = false;
};

// The plain query takes 29 bytes: 12 of header, 13 for the name and 4 for type and class. Padding
// to 2048 therefore appends 2019 zeros, while a pad_to of 29 or less changes nothing.
msg::Bytes Query(uint16_t id, size_t pad_to = 0) {
  msg::Msg q;
  q.SetQuestion("hijack.test.", msg::TypeA);
  q.Id = id;
  auto wire = *q.Pack();
  if (pad_to > wire.size()) wire.resize(pad_to, 0);  // trailing bytes do not stop decoding
  return wire;
}

// Gives nullopt instead of an error, since the tests need to know just whether the bytes form a
// message.
std::optional<msg::Msg> Decode(std::span<const std::byte> b) {
  auto m = msg::Msg::Unpack({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Looks at the first answer alone. A missing answer or one that is not an address gives an empty
// string, so a comparison fails readably instead of dereferencing null.
std::string AnswerIP(const msg::Msg& m) {
  if (m.Answer.empty()) return "";
  const auto* d = m.Answer[0].As<msg::IPData>();
  return d ? d->Ip.to_string() : "";
}

class DnsAdapter : public ::testing::Test {
 protected:
  void SetUp() override { resolver::SetActiveDNSService(svc_); }
  void TearDown() override { resolver::SetActiveDNSService(nullptr); }

  std::shared_ptr<Dns> Adapter() {
    DnsOption o;
    o.Name = "dns-out";
    return NewDnsWithOption(o);
  }

  std::shared_ptr<TestService> svc_ = std::make_shared<TestService>();
  const constant::Metadata md_;  // a named value: g++ 12 mishandles temporaries in co_await operands
};

const net::AddrPort kAsked(IP("127.0.0.53"), 53);

// Reads one datagram or reports the read error's text.
Task<std::variant<std::string, std::pair<msg::Msg, net::AddrPort>>> ReadAnswer(net::PacketConn& pc,
                                                                                 bool lend = false) {
  using Out = std::variant<std::string, std::pair<msg::Msg, net::AddrPort>>;
  // Twice the adapter's 2048-byte limit, so ReadFrom, which cuts an answer to the caller's buffer,
  // has no reason to cut here.
  std::array<std::byte, 4096> b;
  std::span<const std::byte> got;
  net::AddrPort from;
  // Declared outside the branch because `got` points into its buffer, which must stay alive until
  // the decoding below.
  net::LentPacket lent;
  if (lend) {
    auto r = co_await pc.WaitReadFrom();
    if (!r) co_return Out(r.error().Message());
    lent = std::move(*r);
    got = lent.buffer.Content();
    from = lent.from;
  } else {
    auto r = co_await pc.ReadFrom(b);
    if (!r) co_return Out(r.error().Message());
    got = {b.data(), r->n};
    from = r->from;
  }
  auto m = Decode(got);
  if (!m) co_return Out(std::string("undecodable answer"));
  // Index 1 of the variant is an answer with its sender, index 0 an error text; the tests pick by
  // index.
  co_return Out(std::pair{std::move(*m), from});
}

TEST_F(DnsAdapter, BaseAndUDPDestination) {
  auto a = Adapter();
  EXPECT_EQ(a->Type(), constant::AdapterType::Dns);
  EXPECT_EQ(a->Name(), "dns-out");
  EXPECT_EQ(a->Addr(), "");
  EXPECT_TRUE(a->SupportUDP());
  EXPECT_FALSE(a->IsL3Protocol({}));

  task::RunSyncVoid([&]() -> Task<void> {
    // A host name with no IP, the case in which ResolveUDP has to fill in a destination.
    constant::Metadata none;
    none.Host = "dns.google";
    none.DstPort = 53;
    auto r = co_await a->ResolveUDP(task::Context(), none);
    EXPECT_TRUE(r);
    NIMBRA_CO_ASSERT(none.DstIP.has_value());
    EXPECT_EQ(*none.DstIP, IP("127.0.0.2"));
    // A destination that is already known stays.
    constant::Metadata set;
    set.DstIP = IP("127.0.0.9");
    (void)co_await a->ResolveUDP(task::Context(), set);
    EXPECT_EQ(*set.DstIP, IP("127.0.0.9"));

    auto pc = co_await a->ListenPacketContext(task::Context(), none);
    NIMBRA_CO_ASSERT(pc.has_value());
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"dns-out"});
    EXPECT_EQ((*pc)->LocalAddr().ip, net::AddrPort(IP("127.0.0.1"), 53));
    // The packet connection's own ResolveUDP must give the same placeholder as the adapter's, as
    // it is handed the adapter on creation.
    constant::Metadata later;
    (void)co_await (*pc)->ResolveUDP(task::Context(), later);
    EXPECT_EQ(later.DstIP, std::optional<net::IP>(IP("127.0.0.2")));
    (void)(*pc)->Close();
  });
}

TEST(DnsProxyType, ParsedFromAProfileDefinition) {
  auto def = structure::Node::NewMapping();
  def.MutableMapping().Set("type", structure::Node::String("dns"));
  def.MutableMapping().Set("name", structure::Node::String("hijack"));
  // Accepted by the parser but not reported: the DialerProxy check below expects an empty string.
  def.MutableMapping().Set("dialer-proxy", structure::Node::String("ignored"));
  def.MutableMapping().Set("interface-name", structure::Node::String("eth9"));
  auto p = adapter::ParseProxy(def, {adapter::WithProviderName("prov")});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Dns);
  EXPECT_EQ((*p)->Name(), "hijack");
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_EQ((*p)->ProxyInfo().ProviderName, "prov");
  EXPECT_EQ((*p)->ProxyInfo().DialerProxy, "");
  EXPECT_EQ((*p)->ProxyInfo().Interface, "eth9");  // shown, though no socket is opened
}

// Two queries on one connection show that the relay keeps serving after an answer; a malformed
// message then ends it.
TEST_F(DnsAdapter, StreamAnswersFramedQueriesAndStaysOpen) {
  auto a = Adapter();
  task::RunSyncVoid([&]() -> Task<void> {
    auto c = co_await a->DialContext(task::Context(), md_);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ((*c)->Chains(), constant::Chain{"dns-out"});
    for (uint16_t id : {7, 8}) {
      auto q = Query(id);
      // DNS over TCP puts a two-byte length, high byte first, before each message: the 29-byte
      // query is preceded by 0x00 0x1d.
      std::vector<std::byte> frame{std::byte(q.size() >> 8), std::byte(q.size() & 0xff)};
      for (auto x : q) frame.push_back(std::byte(x));
      auto w = co_await (*c)->Write(frame);
      NIMBRA_CO_ASSERT(w.has_value());
      std::byte len[2];
      auto rl = co_await net::ReadFull(**c, len);
      NIMBRA_CO_ASSERT(rl.has_value());
      // Rebuilds the length from its two bytes, so the next read takes exactly one message and
      // leaves the stream at the following prefix.
      std::vector<std::byte> body(std::to_integer<size_t>(len[0]) << 8 | std::to_integer<size_t>(len[1]));
      auto rb = co_await net::ReadFull(**c, body);
      NIMBRA_CO_ASSERT(rb.has_value());
      auto m = Decode(body);
      NIMBRA_CO_ASSERT(m.has_value());
      EXPECT_EQ(m->Id, id);
      EXPECT_EQ(AnswerIP(*m), "10.53.0." + std::to_string(id));
    }
    // An undecodable query ends the stream.
    std::vector<std::byte> junk{std::byte(0), std::byte(3), std::byte(1), std::byte(2), std::byte(3)};
    (void)co_await (*c)->Write(junk);
    // The junk frame is complete, announcing 3 bytes and holding 3, but is shorter than the
    // 12-byte DNS header. The relay thus fails on decoding rather than waiting for more input.
    std::byte one[1];
    auto end = co_await (*c)->Read(one);
    EXPECT_FALSE(end.has_value());
    (void)(*c)->Close();
  });
  // The junk frame never reached the service, so the count stays at the two real queries.
  EXPECT_EQ(svc_->served.load(), 2);
}

TEST_F(DnsAdapter, PacketAnswersComeFromTheAskedAddress) {
  auto a = Adapter();
  task::RunSyncVoid([&]() -> Task<void> {
    auto pc = co_await a->ListenPacketContext(task::Context(), md_);
    NIMBRA_CO_ASSERT(pc.has_value());
    auto& c = **pc;

    // Two queries back to back: the queue holds one answer, the second is
    // delivered once the first has been read. Both read paths work.
    for (uint16_t id : {1, 2}) {
      auto q = Query(id);
      auto w = co_await c.WriteTo(std::as_bytes(std::span(q)), kAsked);
      EXPECT_EQ(w.value_or(0), q.size());
    }
    // A set, because each query is answered by its own task and nothing fixes which answer is
    // queued first.
    std::set<uint16_t> ids;
    for (bool lend : {false, true}) {
      auto r = co_await ReadAnswer(c, lend);
      auto* got = std::get_if<1>(&r);
      NIMBRA_CO_ASSERT(got != nullptr);
      EXPECT_EQ(got->second, kAsked);
      EXPECT_TRUE(got->first.Response);
      EXPECT_EQ(AnswerIP(got->first), "10.53.0." + std::to_string(got->first.Id));
      ids.insert(got->first.Id);
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));

    // A failing service gives SERVFAIL with the query's id.
    svc_->fail = true;
    // The adapter sends no error to the reader when the service fails; the failure arrives as an
    // ordinary DNS message with its own Rcode.
    auto q = Query(3);
    (void)co_await c.WriteTo(std::as_bytes(std::span(q)), kAsked);
    auto r = co_await ReadAnswer(c);
    auto* got = std::get_if<1>(&r);
    NIMBRA_CO_ASSERT(got != nullptr);
    EXPECT_EQ(got->first.Id, 3);
    EXPECT_EQ(got->first.Rcode, msg::RcodeServerFailure);
    svc_->fail = false;

    // No DNS service at all ("couldn't find ip") answers the same way.
    resolver::SetActiveDNSService(nullptr);
    q = Query(4);
    (void)co_await c.WriteTo(std::as_bytes(std::span(q)), kAsked);
    r = co_await ReadAnswer(c);
    got = std::get_if<1>(&r);
    NIMBRA_CO_ASSERT(got != nullptr);
    EXPECT_EQ(got->first.Id, 4);
    EXPECT_EQ(got->first.Rcode, msg::RcodeServerFailure);
    (void)c.Close();
  });
}

// The two bad datagrams are dropped at different points: the oversized one in WriteTo before any
// task starts, the undecodable one in the answering task when the relay fails.
TEST_F(DnsAdapter, OversizedAndUndecodableDatagramsGoUnanswered) {
  auto a = Adapter();
  task::RunSyncVoid([&]() -> Task<void> {
    auto pc = co_await a->ListenPacketContext(task::Context(), md_);
    NIMBRA_CO_ASSERT(pc.has_value());
    auto& c = **pc;
    struct Case {
      msg::Bytes wire;
      bool answered;
    };
    // The limit is inclusive: 2049 bytes are swallowed and 2048 are answered. The good query goes
    // last, so reading id 12 first also shows that the earlier ones put nothing ahead of it.
    std::vector<Case> cases{
        {Query(11, kDnsPacketLimit + 1), false},
        {msg::Bytes{1, 2, 3}, false},
        {Query(12, kDnsPacketLimit), true},
    };
    for (auto& cs : cases) {
      auto w = co_await c.WriteTo(std::as_bytes(std::span(cs.wire)), kAsked);
      // The writer is never told about a dropped datagram.
      EXPECT_EQ(w.value_or(0), cs.wire.size());
    }
    auto r = co_await ReadAnswer(c);
    auto* got = std::get_if<1>(&r);
    NIMBRA_CO_ASSERT(got != nullptr);
    EXPECT_EQ(got->first.Id, 12);
    // Nothing else arrives: the read deadline (emulated above the flow) ends the wait.
    (void)c.SetReadDeadline(net::Clock::now() + 300ms);
    auto none = co_await ReadAnswer(c);
    EXPECT_EQ(std::get<0>(none), std::string("i/o timeout"));
    (void)c.Close();
  });
  // One query out of three was served, so the other two were stopped before the service and not
  // merely left without a reply.
  EXPECT_EQ(svc_->served.load(), 1);
}

TEST_F(DnsAdapter, CloseEndsReadersWritersAndWaitingAnswers) {
  auto a = Adapter();
  // RunSyncVoid returns only when every task of the flow has ended, so the
  // answers still waiting for room must be given up at Close.
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = co_await a->ListenPacketContext(task::Context(), md_);
    NIMBRA_CO_ASSERT(pc.has_value());
    auto c = *pc;
    for (uint16_t id : {21, 22, 23}) {
      auto q = Query(id);
      (void)co_await c->WriteTo(std::as_bytes(std::span(q)), kAsked);
    }
    // Let the answers queue up (one in the queue, two waiting for room).
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(use_nothrow);
    // All three queries have passed the service, so what Close meets next are finished answers and
    // not lookups still running.
    EXPECT_EQ(svc_->served.load(), 3);
    (void)c->Close();
    // One answer was still queued, yet the read reports closure: Close empties the queue, so
    // unread answers are lost.
    auto r = co_await ReadAnswer(*c);
    EXPECT_EQ(std::get<0>(r), std::string("use of closed network connection"));
    auto q = Query(24);
    // After Close a write fails openly, unlike an oversized datagram on an open flow, which
    // reports its full length as written.
    auto w = co_await c->WriteTo(std::as_bytes(std::span(q)), kAsked);
    NIMBRA_CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Message(), "use of closed network connection");
  });

  // A reader waiting for an answer is woken by Close from another task.
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = co_await a->ListenPacketContext(task::Context(), md_);
    NIMBRA_CO_ASSERT(pc.has_value());
    auto c = *pc;
    // The connection is a parameter and not a capture: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda before the timer fires.
    task::Spawn(ex, [](net::PacketConnPtr c) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(use_nothrow);
      (void)c->Close();
    }(c));
    // Starts waiting before the 20 ms timer ends and with no query sent, so Close is what can end
    // this read.
    auto r = co_await ReadAnswer(*c);
    EXPECT_EQ(std::get<0>(r), std::string("use of closed network connection"));
  });
}

}  // namespace
}  // namespace nimbra::outbound
