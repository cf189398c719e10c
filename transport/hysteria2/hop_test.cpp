// Port hopping over real loopback sockets: each hop moves the client to a
// new local socket and another port of the server's range, the previous
// socket still takes replies, and a Hysteria 2 session over QUIC carries a
// proxy stream across hops through a port-forwarding front (what a DNAT
// rule does for a real server). Hops are triggered by the test, never by
// time.
#include "transport/hysteria2/hop.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria2/testing_server.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::hysteria2 {
namespace {

using quic::testing::ClientTls;
using quic::testing::ServerTls;
using quic::testing::TestPki;

const net::IP kLoopback = asio::ip::make_address("127.0.0.1");

// The hop task's trigger: each Fire lets one hop happen; Waiting counts how
// often the task came back to wait (so a hop is complete once it grew).
struct Trigger {
  std::shared_ptr<task::Channel<bool>> ch;
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  explicit Trigger(Executor ex) : ch(std::make_shared<task::Channel<bool>>(ex, 0)) {}
  std::function<Task<bool>()> Wait() {
    auto ch = this->ch;
    auto waits = this->waits;
    return [ch, waits]() -> Task<bool> {
      waits->fetch_add(1);
      auto [ec, go] = co_await ch->async_receive(use_nothrow);
      co_return !ec && go;
    };
  }
  // Lets one hop run and returns once the task waits again.
  Task<void> Hop() {
    int before = waits->load();
    (void)co_await ch->async_send(boost::system::error_code{}, true, use_nothrow);
    while (waits->load() == before) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void Stop() { ch->close(); }
};

Task<std::pair<std::string, net::AddrPort>> RecvText(net::PacketConn& pc) {
  std::vector<std::byte> buf(2048);
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return std::pair{std::string("error: ") + r.error().Message(), net::AddrPort()};
  co_return std::pair{std::string(reinterpret_cast<const char*>(buf.data()), r->n), r->from};
}

std::vector<uint16_t> PortsOf(const std::vector<net::PacketConnPtr>& socks) {
  std::vector<uint16_t> out;
  for (auto& s : socks) out.push_back(s->LocalAddr().ip.port);
  return out;
}

HopOptions Options(std::vector<uint16_t> ports, Trigger& t) {
  HopOptions o;
  o.ip = kLoopback;
  o.ports = std::move(ports);
  o.open = []() -> Task<Result<net::PacketConnPtr>> { co_return co_await net::testing::UdpLoopback(); };
  o.wait = t.Wait();
  auto next = std::make_shared<size_t>(0);
  o.pick = [next](size_t n) { return (*next)++ % n; };
  return o;
}

TEST(Hysteria2Hop, EachHopMovesToANewSocketAndAnotherPort) {
  task::RunSyncVoid([]() -> Task<void> {
    std::vector<net::PacketConnPtr> servers;
    for (int i = 0; i < 3; i++) servers.push_back(co_await net::testing::UdpLoopback());
    Trigger trig(co_await asio::this_coro::executor);
    auto h = co_await HopPacketConn::Open(Options(PortsOf(servers), trig));
    NIMBRA_CO_ASSERT(h);
    auto hop = *h;
    std::vector<net::AddrPort> sources;
    for (int i = 0; i < 3; i++) {
      if (i > 0) co_await trig.Hop();
      EXPECT_EQ(hop->Target().port, servers[i]->LocalAddr().ip.port);
      std::string msg = "hello " + std::to_string(i);
      // The address given is ignored: datagrams go where the hop points.
      auto w = co_await hop->WriteTo(net::AsBytes(msg), hop->Remote());
      NIMBRA_CO_ASSERT(w);
      auto [got, from] = co_await RecvText(*servers[i]);
      EXPECT_EQ(got, msg);
      sources.push_back(from);
    }
    std::set<uint16_t> distinct;
    for (auto& s : sources) distinct.insert(s.port);
    EXPECT_EQ(distinct.size(), 3u) << "every hop sends from a new local socket";

    // The socket of the hop before still takes replies; they are reported
    // as coming from the server's address.
    auto w = co_await servers[1]->WriteTo(net::AsBytes("late reply"), sources[1]);
    NIMBRA_CO_ASSERT(w);
    auto [got, from] = co_await RecvText(*hop);
    EXPECT_EQ(got, "late reply");
    EXPECT_EQ(from, hop->Remote());
    w = co_await servers[2]->WriteTo(net::AsBytes("current"), sources[2]);
    NIMBRA_CO_ASSERT(w);
    auto [got2, from2] = co_await RecvText(*hop);
    EXPECT_EQ(got2, "current");

    trig.Stop();
    (void)hop->Close();
    for (auto& s : servers) (void)s->Close();
  });
}

// A front of several UDP ports relaying to one server socket, one back
// socket per client source (the mapping a DNAT rule keeps); it counts the
// datagrams each front port received.
class Front {
 public:
  static Task<std::shared_ptr<Front>> Open(net::AddrPort server, int ports) {
    auto f = std::make_shared<Front>();
    f->server_ = server;
    for (int i = 0; i < ports; i++) {
      auto pc = co_await net::testing::UdpLoopback();
      f->fronts_.push_back(pc);
      f->counts_.push_back(std::make_shared<std::atomic<int>>(0));
      task::Spawn(pc->GetExecutor(), FrontLoop(f, pc, f->counts_.back()), "front");
    }
    co_return f;
  }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (auto& f : fronts_) out.push_back(f->LocalAddr().ip.port);
    return out;
  }
  int Count(size_t i) const { return counts_[i]->load(); }
  void Close() {
    for (auto& f : fronts_) (void)f->Close();
    for (auto& [k, b] : backs_) (void)b->Close();
  }

 private:
  static Task<void> FrontLoop(std::shared_ptr<Front> self, net::PacketConnPtr front,
                              std::shared_ptr<std::atomic<int>> count) {
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = co_await front->ReadFrom(buf);
      if (!r) break;
      count->fetch_add(1);
      std::string key = r->from.String() + ">" + front->LocalAddr().String();
      auto it = self->backs_.find(key);
      if (it == self->backs_.end()) {
        auto back = co_await net::testing::UdpLoopback();
        it = self->backs_.emplace(key, back).first;
        task::Spawn(back->GetExecutor(), BackLoop(back, front, r->from), "back");
      }
      (void)co_await it->second->WriteTo(std::span(buf).first(r->n), self->server_);
    }
  }
  static Task<void> BackLoop(net::PacketConnPtr back, net::PacketConnPtr front, net::AddrPort client) {
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = co_await back->ReadFrom(buf);
      if (!r) break;
      auto w = co_await front->WriteTo(std::span(buf).first(r->n), client);
      if (!w) break;
    }
  }

  net::AddrPort server_;
  std::vector<net::PacketConnPtr> fronts_;
  std::vector<std::shared_ptr<std::atomic<int>>> counts_;
  std::map<std::string, net::PacketConnPtr> backs_;
};

// A QUIC listener on pc whose connections speak Hysteria 2 with echoing
// handlers; the password is "pw".
Result<quic::ListenerPtr> EchoListener(net::PacketConnPtr pc) {
  auto opt = std::make_shared<ServerOptions>();
  opt->authenticate = [](std::string_view a) -> std::optional<std::string> {
    if (a == "pw") return "u";
    return std::nullopt;
  };
  testing::SetEchoHandlers(*opt);
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(pc, sc);
  if (l) task::Spawn(pc->GetExecutor(), testing::AcceptLoop(*l, opt), "accept");
  return l;
}

// A logged-in client over the hopping socket, with one proxy stream whose
// echoed head was checked.
struct Session {
  std::shared_ptr<Client> client;
  net::ConnPtr stream;
};
Task<Result<Session>> OpenSession(std::shared_ptr<HopPacketConn> h) {
  quic::ClientConfig cc;
  cc.tls = ClientTls({"h3"});
  cc.transport.enable_datagrams = true;
  NIMBRA_CO_TRY(auto qc, co_await quic::Dial(task::Context::Background(), h, h->Remote(), cc));
  ClientOptions co{.auth = "pw"};
  NIMBRA_CO_TRY(auto c, co_await Client::Connect(qc, co));
  NIMBRA_CO_TRY(auto t, co_await c->DialTcp("example.com:80"));
  std::string head = co_await net::testing::ReadText(*t, std::string("example.com:80|").size());
  EXPECT_EQ(head, "example.com:80|");
  co_return Session{c, t};
}

TEST(Hysteria2Hop, SessionCarriesAStreamAcrossHops) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto sock = co_await net::testing::UdpLoopback();
    auto l = EchoListener(sock);
    NIMBRA_CO_ASSERT(l);
    auto front = co_await Front::Open((*l)->Addr().ip, 3);
    Trigger trig(co_await asio::this_coro::executor);
    auto h = co_await HopPacketConn::Open(Options(front->Ports(), trig));
    NIMBRA_CO_ASSERT(h);
    auto s = co_await OpenSession(*h);
    NIMBRA_CO_ASSERT(s);
    for (int i = 0; i < 3; i++) {
      if (i > 0) co_await trig.Hop();
      std::string msg = "round " + std::to_string(i) + " " + std::string(3000, char('a' + i));
      auto w = co_await s->stream->Write(net::AsBytes(msg));
      NIMBRA_CO_ASSERT(w);
      std::string back = co_await net::testing::ReadText(*s->stream, msg.size());
      EXPECT_EQ(back, msg) << "round " << i;
      EXPECT_GT(front->Count(i), 0) << "front port " << i << " saw no traffic";
    }
    // A new stream after the hops works too.
    auto t2 = co_await s->client->DialTcp("example.org:443");
    NIMBRA_CO_ASSERT(t2);
    std::string head2 = co_await net::testing::ReadText(**t2, std::string("example.org:443|").size());
    EXPECT_EQ(head2, "example.org:443|");
    trig.Stop();
    s->client->Close();
    (void)(*l)->Close();
    front->Close();
  });
}

// The server's own port range: one QUIC listener over a PortSet follows a
// client that hops between the set's ports.
TEST(Hysteria2Hop, OneListenerOverAPortRangeFollowsHops) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    std::vector<net::PacketConnPtr> socks;
    for (int i = 0; i < 3; i++) socks.push_back(co_await net::testing::UdpLoopback());
    auto set = PortSet::New(socks[0]);
    set->Add(socks[1]);
    set->Add(socks[2]);
    auto l = EchoListener(set);
    NIMBRA_CO_ASSERT(l);
    Trigger trig(co_await asio::this_coro::executor);
    auto h = co_await HopPacketConn::Open(Options(PortsOf(socks), trig));
    NIMBRA_CO_ASSERT(h);
    auto s = co_await OpenSession(*h);
    NIMBRA_CO_ASSERT(s);
    for (int i = 0; i < 4; i++) {
      if (i > 0) co_await trig.Hop();
      std::string msg = "hop " + std::to_string(i) + std::string(2000, 'z');
      auto w = co_await s->stream->Write(net::AsBytes(msg));
      NIMBRA_CO_ASSERT(w);
      std::string back = co_await net::testing::ReadText(*s->stream, msg.size());
      EXPECT_EQ(back, msg) << "after hop " << i;
    }
    trig.Stop();
    s->client->Close();
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace nimbra::hysteria2
