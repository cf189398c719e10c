// Resumption and 0-RTT between our client and our server over loopback UDP,
// through a relay in the test that reads the long-header type of every
// packet the client sends: 0-RTT packets carry the request of a resumed
// connection before the server's first flight; a refused 0-RTT is sent
// again as 1-RTT.
#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ech/ech.h"
#include "component/ech/testing_ech.h"
#include "transport/quic/connection.h"
#include "transport/quic/packet.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic::zero_rtt_test {
namespace {

using namespace testing;

// Forwards between clients and the server, each client through a socket of
// its own towards the server (as a NAT would, so that a client still open
// never receives another's packets), and counts the clients' packets by
// type (coalesced packets are split by their lengths).
struct Relay {
  struct Peer {
    net::AddrPort client;
    net::PacketConnPtr up;
    // The server has sent this client something.
    bool server_spoke = false;
  };
  net::PacketConnPtr pc;
  net::AddrPort server;
  std::vector<std::shared_ptr<Peer>> peers;
  std::map<PacketType, int> from_client;
  // A 0-RTT packet left before the server said anything to its client.
  bool zero_rtt_before_server = false;

  static Task<void> Back(std::shared_ptr<Relay> r, std::shared_ptr<Peer> p) {
    for (;;) {
      auto d = co_await p->up->WaitReadFrom();
      if (!d) co_return;
      p->server_spoke = true;
      (void)co_await r->pc->WriteTo(d->buffer.Content(), p->client);
    }
  }

  static Task<void> Run(std::shared_ptr<Relay> r) {
    for (;;) {
      auto d = co_await r->pc->WaitReadFrom();
      if (!d) break;
      auto content = d->buffer.Content();
      ByteView data(reinterpret_cast<const uint8_t*>(content.data()), content.size());
      std::shared_ptr<Peer> p;
      for (auto& q : r->peers)
        if (q->client == d->from) p = q;
      if (!p) {
        p = std::make_shared<Peer>();
        p->client = d->from;
        p->up = co_await net::testing::UdpLoopback();
        r->peers.push_back(p);
        task::Spawn(co_await asio::this_coro::executor, Back(r, p), "relay back");
      }
      for (size_t off = 0; off < data.size();) {
        auto h = ParseHeader(data.subspan(off), 8);
        if (!h) break;
        r->from_client[h->type]++;
        if (h->type == PacketType::kZeroRtt && !p->server_spoke) r->zero_rtt_before_server = true;
        off += h->packet_len;
      }
      (void)co_await p->up->WriteTo(content, r->server);
    }
    for (auto& q : r->peers) (void)q->up->Close();
  }
};

Task<std::shared_ptr<Relay>> StartRelay(net::AddrPort server) {
  auto r = std::make_shared<Relay>();
  r->pc = co_await net::testing::UdpLoopback();
  r->server = server;
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, Relay::Run(r), "relay");
  co_return r;
}

// Echoes the first stream of every connection; records how each went.
struct Echo {
  ListenerPtr listener;
  std::vector<ConnectionPtr> accepted;
  static Task<void> Serve(std::shared_ptr<Echo> e) {
    for (;;) {
      auto c = co_await e->listener->Accept();
      if (!c) co_return;
      e->accepted.push_back(*c);
      auto s = co_await (*c)->AcceptStream();
      if (!s) continue;
      std::string got = co_await ReadAll(*s);
      (void)co_await (*s)->Write(net::AsBytes("echo: " + got));
      (void)(*s)->CloseWrite();
    }
  }
};

Task<std::shared_ptr<Echo>> StartEcho(net::PacketConnPtr pc, bool early,
                                      std::shared_ptr<tls::ServerConfig> stls = nullptr) {
  auto e = std::make_shared<Echo>();
  ServerConfig sc;
  sc.tls = stls ? stls : ServerTls({"test"});
  sc.allow_early_data = early;
  auto l = Listen(pc, sc);
  EXPECT_TRUE(l);
  if (!l) co_return e;
  e->listener = *l;
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, Echo::Serve(e), "echo");
  co_return e;
}

struct Asked {
  ConnectionPtr conn;
  std::string alpn;  // as Dial returned the connection
  std::string answer;
};

// Dials through the relay, sends one request on a stream and reads the
// answer; the handshake is done by then.
Task<Asked> Ask(net::AddrPort to, std::shared_ptr<tls::Config> tls, bool early, std::string request) {
  Asked a;
  auto pc = co_await net::testing::UdpLoopback();
  ClientConfig cc;
  cc.tls = std::make_shared<tls::Config>(*tls);
  cc.early_data = early;
  auto c = co_await Dial(task::Context::Background(), pc, to, cc);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return a;
  a.conn = *c;
  a.alpn = a.conn->Alpn();
  auto s = co_await a.conn->OpenStream();
  EXPECT_TRUE(s);
  if (!s) co_return a;
  (void)co_await (*s)->Write(net::AsBytes(request));
  (void)(*s)->CloseWrite();
  a.answer = co_await ReadAll(*s);
  auto done = co_await a.conn->HandshakeComplete();
  EXPECT_TRUE(done);
  co_return a;
}

TEST(QuicZeroRtt, ResumedConnectionSendsItsRequestAsZeroRtt) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto echo = co_await StartEcho(spc, true);
    auto tls = ClientTls({"test"});
    auto relay1 = co_await StartRelay(spc->LocalAddr().ip);
    // The relay's address is the server's for the client: the ticket is
    // kept for it.
    auto first = co_await Ask(relay1->pc->LocalAddr().ip, tls, true, "one");
    EXPECT_EQ(first.answer, "echo: one");
    NIMBRA_CO_ASSERT(first.conn);
    EXPECT_FALSE(first.conn->TlsState().DidResume);
    EXPECT_FALSE(first.conn->UsedEarlyData());
    EXPECT_EQ(relay1->from_client[PacketType::kZeroRtt], 0);

    auto second = co_await Ask(relay1->pc->LocalAddr().ip, tls, true, "two");
    EXPECT_EQ(second.answer, "echo: two");
    NIMBRA_CO_ASSERT(second.conn);
    EXPECT_TRUE(second.conn->TlsState().DidResume);
    EXPECT_TRUE(second.conn->UsedEarlyData());
    EXPECT_GT(relay1->from_client[PacketType::kZeroRtt], 0);
    EXPECT_TRUE(relay1->zero_rtt_before_server);
    // Dial returned before the handshake finished, with the session's ALPN.
    EXPECT_EQ(second.alpn, "test");
    NIMBRA_CO_ASSERT(echo->accepted.size() == 2u);
    EXPECT_TRUE(echo->accepted[1]->UsedEarlyData());
    EXPECT_TRUE(echo->accepted[1]->TlsState().DidResume);
    // Both ends export the same keying material on the resumed session.
    auto ours = second.conn->TlsState().ExportKeyingMaterial("l", {}, 32);
    auto theirs = echo->accepted[1]->TlsState().ExportKeyingMaterial("l", {}, 32);
    EXPECT_TRUE(ours && theirs && *ours == *theirs);

    // Without the early-data flag the ticket still resumes, without 0-RTT.
    int before = relay1->from_client[PacketType::kZeroRtt];
    auto third = co_await Ask(relay1->pc->LocalAddr().ip, tls, false, "three");
    EXPECT_EQ(third.answer, "echo: three");
    EXPECT_TRUE(third.conn && third.conn->TlsState().DidResume);
    EXPECT_FALSE(third.conn && third.conn->UsedEarlyData());
    EXPECT_EQ(relay1->from_client[PacketType::kZeroRtt], before);
    for (auto* a : {&first, &second, &third})
      if (a->conn) (void)a->conn->CloseWithError(0, "");
    (void)echo->listener->Close();
    (void)relay1->pc->Close();
  });
}

// A server that does not take early data issues tickets without it: the
// client resumes and sends nothing as 0-RTT.
TEST(QuicZeroRtt, ServerWithoutEarlyDataResumesOnly) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto echo = co_await StartEcho(spc, false);
    auto tls = ClientTls({"test"});
    auto relay = co_await StartRelay(spc->LocalAddr().ip);
    auto to = relay->pc->LocalAddr().ip;
    auto first = co_await Ask(to, tls, true, "one");
    auto second = co_await Ask(to, tls, true, "two");
    EXPECT_EQ(second.answer, "echo: two");
    EXPECT_TRUE(second.conn && second.conn->TlsState().DidResume);
    EXPECT_FALSE(second.conn && second.conn->UsedEarlyData());
    EXPECT_EQ(relay->from_client[PacketType::kZeroRtt], 0);
    for (auto* a : {&first, &second})
      if (a->conn) (void)a->conn->CloseWithError(0, "");
    (void)echo->listener->Close();
    (void)relay->pc->Close();
  });
}

// The server restarted (a listener with other ticket keys on the same
// address): the ticket does not open, the 0-RTT packets are dropped, and
// the client sends the request again as 1-RTT.
TEST(QuicZeroRtt, RefusedZeroRttIsSentAgainAsOneRtt) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto addr = spc->LocalAddr().ip;
    auto echo = co_await StartEcho(spc, true);
    auto tls = ClientTls({"test"});
    auto relay = co_await StartRelay(addr);
    auto to = relay->pc->LocalAddr().ip;
    auto first = co_await Ask(to, tls, true, "one");
    EXPECT_EQ(first.answer, "echo: one");
    if (first.conn) (void)first.conn->CloseWithError(0, "");
    (void)echo->listener->Close();
    (void)co_await first.conn->Done();
    // The old socket goes with its listener; a new server binds the port.
    net::PacketConnPtr again;
    for (int i = 0; i < 100 && !again; ++i) {
      auto r = co_await net::ListenUdp(addr);
      if (r) again = *r;
      else co_await net::testing::Sleep(std::chrono::milliseconds(10));
    }
    NIMBRA_CO_ASSERT(again);
    auto restarted = co_await StartEcho(again, true);
    auto second = co_await Ask(to, tls, true, std::string(3000, 'r'));
    EXPECT_EQ(second.answer, "echo: " + std::string(3000, 'r'));
    NIMBRA_CO_ASSERT(second.conn);
    EXPECT_GT(relay->from_client[PacketType::kZeroRtt], 0);
    EXPECT_FALSE(second.conn->TlsState().DidResume);
    EXPECT_FALSE(second.conn->UsedEarlyData());
    (void)second.conn->CloseWithError(0, "");
    (void)restarted->listener->Close();
    (void)relay->pc->Close();
  });
}

// With ECH the hello that would carry the ticket is sealed inside the outer
// one, where no binder is filled in: such connections offer no ticket and
// every one makes a full handshake, the later ones too.
TEST(QuicZeroRtt, EchConnectionsMakeFullHandshakes) {
  ASSERT_TRUE(TestPki().ok);
  auto key = ech::testing::MakeKey("public.example", 9);
  task::RunSyncVoid([&]() -> Task<void> {
    auto stls = ServerTls({"test"});
    stls->EchKeys = [k = key.key] { return ech::ServerKeys({k}); };
    auto spc = co_await net::testing::UdpLoopback();
    auto echo = co_await StartEcho(spc, true, stls);
    auto tls = ClientTls({"test"});
    tls->EncryptedClientHelloConfigList = key.list;
    auto to = spc->LocalAddr().ip;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto a = co_await Ask(to, tls, true, "ech " + std::to_string(i));
      EXPECT_EQ(a.answer, "echo: ech " + std::to_string(i));
      NIMBRA_CO_ASSERT(a.conn);
      EXPECT_TRUE(a.conn->TlsState().ECHAccepted);
      EXPECT_FALSE(a.conn->TlsState().DidResume);
      (void)a.conn->CloseWithError(0, "");
    }
    (void)echo->listener->Close();
  });
}

}  // namespace
}  // namespace nimbra::quic::zero_rtt_test
