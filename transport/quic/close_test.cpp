// Closing and draining on an injected clock: after its CONNECTION_CLOSE an
// endpoint answers what still arrives with that close, ever more sparingly,
// for three probe timeouts, then forgets the connection; the peer that
// received the close sends nothing more and forgets it after its own three
// probe timeouts.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/conn.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic {
namespace {

using detail::ConnectionImpl;
using State = ConnectionImpl::CloseState;

// Waits for something the connections do on their own; the test asserts
// what happened, never how long it took.
Task<bool> Until(const std::function<bool()>& f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) co_return true;
    co_await net::testing::Sleep(std::chrono::milliseconds(1));
  }
  co_return f();
}

// A short-header datagram for the connection ID: it cannot be opened, and
// need not be: a closed connection reads nothing.
Bytes ShortHeaderFor(const ConnectionId& dcid) {
  ByteView id = dcid.View();
  Bytes d;
  d.reserve(1 + id.size() + 40);
  d.push_back(0x41);
  d.insert(d.end(), id.begin(), id.end());
  d.resize(d.size() + 40, 0x5a);
  return d;
}

// Our client and server on one injected clock, far ahead of the steady
// clock: the timers never fire on their own, only when the test moves it.
struct ClockedPair {
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(
      (std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch().count());
  net::PacketConnPtr spc, cpc;
  ListenerPtr l;
  ConnectionPtr c, s;
  ConnectionImpl *client = nullptr, *server = nullptr;

  Task<bool> Start() {
    TransportConfig tc;
    tc.clock = [clock = clock] { return TimePoint(Duration(clock->load())); };
    spc = co_await net::testing::UdpLoopback();
    ServerConfig sc;
    sc.tls = testing::ServerTls({"test"});
    sc.transport = tc;
    auto listener = Listen(spc, sc);
    if (!listener) co_return false;
    l = *listener;
    cpc = co_await net::testing::UdpLoopback();
    ClientConfig cc;
    cc.tls = testing::ClientTls({"test"});
    cc.transport = tc;
    auto dialed = co_await Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
    if (!dialed) co_return false;
    c = *dialed;
    auto accepted = co_await l->Accept();
    if (!accepted) co_return false;
    s = *accepted;
    client = dynamic_cast<ConnectionImpl*>(c.get());
    server = dynamic_cast<ConnectionImpl*>(s.get());
    co_return client && server;
  }

  // Moves the clock past both ends' closing or draining periods: both
  // forget the connection.
  Task<bool> PastBothPeriods() {
    clock->fetch_add(std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count());
    asio::post(server->GetExecutor(), [s = server, c = client] {
      s->ClockMoved();
      c->ClockMoved();
    });
    co_return co_await Until([this] { return server->State() == State::kClosed && client->State() == State::kClosed; });
  }
};

TEST(QuicClose, ClosingAnswersSparinglyThenForgetsAndThePeerDrainsSilently) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ClockedPair p;
    NIMBRA_CO_ASSERT(co_await p.Start());
    auto& [clock, spc, cpc, l, c, s, client, server] = p;
    EXPECT_EQ(server->State(), State::kOpen);

    // The server closes: closing. Its close reaches the client: draining,
    // and the client's users see the server's code and reason.
    (void)s->CloseWithError(0x11, "bye");
    Error server_done = co_await s->Done();
    EXPECT_EQ(server->State(), State::kClosing);
    NIMBRA_CO_ASSERT(co_await Until([&] { return client->State() == State::kDraining; }));
    Error client_done = co_await c->Done();
    EXPECT_TRUE(client_done.Is(ErrPeerClosed)) << client_done.Message();
    EXPECT_NE(client_done.Message().find("application error 0x11 bye"), std::string::npos) << client_done.Message();
    EXPECT_TRUE(server_done.Is(ErrLocallyClosed)) << server_done.Message();
    uint64_t client_sent = client->BytesSent();

    // More datagrams for the server's connection (the client's own last
    // packets may already have come): the close goes again to the 1st,
    // 2nd, 4th, 8th ... of them.
    Bytes probe = ShortHeaderFor(client->CurrentDcid());
    auto send_probe = [&]() -> Task<bool> {
      uint64_t before = server->ReceivedWhileClosed();
      auto w = co_await cpc->WriteTo(std::as_bytes(std::span(probe)), spc->LocalAddr().ip);
      EXPECT_TRUE(w);
      co_return co_await Until([&] { return server->ReceivedWhileClosed() == before + 1; });
    };
    auto answers_for = [](uint64_t n) {
      uint64_t a = 0;
      for (uint64_t k = 1; k <= n; k *= 2) ++a;
      return a;
    };
    for (int i = 0; i < 20; ++i) {
      NIMBRA_CO_ASSERT(co_await send_probe());
      EXPECT_EQ(server->CloseAnswers(), answers_for(server->ReceivedFromPeerWhileClosing()))
          << "after " << server->ReceivedFromPeerWhileClosing();
    }
    EXPECT_GE(server->ReceivedFromPeerWhileClosing(), 20u);
    EXPECT_LE(server->CloseAnswers(), answers_for(server->ReceivedFromPeerWhileClosing()));
    // The answers reach the draining client, which sends nothing back.
    uint64_t answered = server->CloseAnswers();
    NIMBRA_CO_ASSERT(co_await Until([&] { return client->ReceivedWhileClosed() >= answered; }));
    EXPECT_EQ(client->BytesSent(), client_sent);
    EXPECT_EQ(client->State(), State::kDraining);

    // Just before three probe timeouts the server is still closing; at
    // them it forgets the connection.
    TimePoint deadline = server->CloseDeadline();
    NIMBRA_CO_ASSERT(deadline != TimePoint::max());
    clock->store((deadline - Duration(1)).time_since_epoch().count());
    asio::post(server->GetExecutor(), [server] { server->ClockMoved(); });
    NIMBRA_CO_ASSERT(co_await send_probe());
    EXPECT_EQ(server->State(), State::kClosing);
    clock->store(deadline.time_since_epoch().count());
    asio::post(server->GetExecutor(), [server] { server->ClockMoved(); });
    NIMBRA_CO_ASSERT(co_await Until([&] { return server->State() == State::kClosed; }));
    // The ID is unknown now: the listener answers with a stateless reset,
    // which the draining client drops like everything else.
    uint64_t server_seen = server->ReceivedWhileClosed(), answers = server->CloseAnswers();
    uint64_t client_seen = client->ReceivedWhileClosed();
    NIMBRA_CO_ASSERT(co_await cpc->WriteTo(std::as_bytes(std::span(probe)), spc->LocalAddr().ip));
    NIMBRA_CO_ASSERT(co_await Until([&] { return client->ReceivedWhileClosed() == client_seen + 1; }));
    EXPECT_EQ(server->ReceivedWhileClosed(), server_seen);
    EXPECT_EQ(server->CloseAnswers(), answers);
    EXPECT_EQ(client->BytesSent(), client_sent);

    // The client drains for three of its own probe timeouts.
    TimePoint client_deadline = client->CloseDeadline();
    NIMBRA_CO_ASSERT(client_deadline != TimePoint::max());
    if (client_deadline > TimePoint(Duration(clock->load()))) {
      asio::post(client->GetExecutor(), [client] { client->ClockMoved(); });
      co_await net::testing::Sleep(std::chrono::milliseconds(1));
      EXPECT_EQ(client->State(), State::kDraining);
    }
    clock->store(client_deadline.time_since_epoch().count());
    asio::post(client->GetExecutor(), [client] { client->ClockMoved(); });
    NIMBRA_CO_ASSERT(co_await Until([&] { return client->State() == State::kClosed; }));
    EXPECT_EQ(client->BytesSent(), client_sent);
    (void)l->Close();
  });
}

// From its close on, a connection keeps only what answering with that
// close takes (RFC 9000 section 10.2.1): a flood of closed connections must
// not cost what open ones do. The peer that drains keeps even less, and
// both still do what closing and draining ask.
TEST(QuicClose, ClosingAndDrainingKeepOnlyTheClose) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ClockedPair p;
    NIMBRA_CO_ASSERT(co_await p.Start());
    auto& [clock, spc, cpc, l, c, s, client, server] = p;
    // State to drop: a stream with data each way.
    auto cs = co_await c->OpenStream();
    NIMBRA_CO_ASSERT(cs);
    std::string hello = "hello from the client";
    NIMBRA_CO_ASSERT(co_await (*cs)->Write(std::as_bytes(std::span(hello))));
    auto ss = co_await s->AcceptStream();
    NIMBRA_CO_ASSERT(ss);
    std::vector<std::byte> buf(hello.size());
    NIMBRA_CO_ASSERT(co_await net::ReadFull(**ss, buf));
    NIMBRA_CO_ASSERT(co_await (*ss)->Write(std::as_bytes(std::span(hello))));
    auto open = server->HeldState();
    EXPECT_GT(open.streams, 0u);
    EXPECT_GT(open.keys, 0u);
    EXPECT_TRUE(open.cc);
    // A server has no use for its TLS engine once the handshake is over; a
    // client keeps its own for tickets.
    EXPECT_FALSE(open.tls);
    EXPECT_TRUE(client->HeldState().tls);

    (void)s->CloseWithError(0x11, "bye");
    (void)co_await s->Done();
    EXPECT_EQ(server->State(), State::kClosing);
    NIMBRA_CO_ASSERT(co_await Until([&] { return client->State() == State::kDraining; }));
    for (auto* conn : {server, client}) {
      auto h = conn->HeldState();
      std::string who = conn == server ? "closing server" : "draining client";
      EXPECT_EQ(h.streams, 0u) << who;
      EXPECT_EQ(h.sent, 0u) << who;
      EXPECT_EQ(h.crypto, 0u) << who;
      EXPECT_EQ(h.keys, 0u) << who;
      EXPECT_FALSE(h.tls) << who;
      EXPECT_FALSE(h.cc) << who;
    }
    EXPECT_EQ(server->ReassemblyFootprint(), 0u);
    // Streams the users still hold fail as before, never touch what went.
    auto w = co_await (*ss)->Write(std::as_bytes(std::span(hello)));
    EXPECT_FALSE(w);
    auto r = co_await (*ss)->Read(buf);
    EXPECT_FALSE(r);

    // The saved close still answers the peer.
    Bytes probe = ShortHeaderFor(client->CurrentDcid());
    uint64_t answers = server->CloseAnswers(), before = server->ReceivedWhileClosed();
    NIMBRA_CO_ASSERT(co_await cpc->WriteTo(std::as_bytes(std::span(probe)), spc->LocalAddr().ip));
    NIMBRA_CO_ASSERT(co_await Until([&] { return server->ReceivedWhileClosed() == before + 1; }));
    EXPECT_GT(server->CloseAnswers(), answers);
    NIMBRA_CO_ASSERT(co_await p.PastBothPeriods());
    (void)l->Close();
  });
}

// A server's handshake is over: CRYPTO data that comes after it, in order
// or ahead of a gap, is a message the client may not send, refused as one
// and not held.
TEST(QuicClose, CryptoAfterTheServersHandshakeIsRefused) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  for (uint64_t offset : {uint64_t{0}, uint64_t{1000}}) {
    task::RunSyncVoid([offset]() -> Task<void> {
      ClockedPair p;
      NIMBRA_CO_ASSERT(co_await p.Start());
      auto& [clock, spc, cpc, l, c, s, client, server] = p;
      NIMBRA_CO_ASSERT(co_await Until([&] { return !server->HeldState().tls; }));
      // A KeyUpdate (type 24, one byte of body), which RFC 9001 forbids.
      const uint8_t key_update[] = {24, 0, 0, 1, 0};
      Bytes f(64);
      Writer wr(f);
      WriteCryptoHeader(wr, offset, sizeof key_update);
      wr.Put(ByteView(key_update, sizeof key_update));
      f.resize(wr.Len());
      (void)server->ReceiveOneRttForTest(f);
      EXPECT_EQ(server->State(), State::kClosing) << "offset " << offset;
      EXPECT_EQ(server->ReassemblyFootprint(), 0u) << "offset " << offset;
      Error e = co_await c->Done();
      EXPECT_NE(e.Message().find("unexpected post-handshake message"), std::string::npos)
          << "offset " << offset << ": " << e.Message();
      NIMBRA_CO_ASSERT(co_await p.PastBothPeriods());
      (void)l->Close();
    });
  }
}

// A closing endpoint answers only its peer's address: a close sent to
// whoever writes would let forged sources aim it at third parties.
TEST(QuicClose, ClosingAnswersOnlyThePeer) {
  ASSERT_TRUE(tls::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ClockedPair p;
    NIMBRA_CO_ASSERT(co_await p.Start());
    auto& [clock, spc, cpc, l, c, s, client, server] = p;
    (void)s->CloseWithError(0, "");
    (void)co_await s->Done();
    auto other = co_await net::testing::UdpLoopback();
    Bytes probe = ShortHeaderFor(client->CurrentDcid());
    uint64_t answers = server->CloseAnswers(), from_peer = server->ReceivedFromPeerWhileClosing();
    for (int i = 0; i < 4; ++i) {
      uint64_t before = server->ReceivedWhileClosed();
      NIMBRA_CO_ASSERT(co_await other->WriteTo(std::as_bytes(std::span(probe)), spc->LocalAddr().ip));
      NIMBRA_CO_ASSERT(co_await Until([&] { return server->ReceivedWhileClosed() == before + 1; }));
    }
    EXPECT_EQ(server->CloseAnswers(), answers);
    EXPECT_EQ(server->ReceivedFromPeerWhileClosing(), from_peer);
    EXPECT_EQ(server->State(), State::kClosing);
    NIMBRA_CO_ASSERT(co_await p.PastBothPeriods());
    (void)other->Close();
    (void)l->Close();
  });
}

}  // namespace
}  // namespace nimbra::quic
