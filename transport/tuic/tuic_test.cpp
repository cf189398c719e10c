// Our TUIC client pool and server over our QUIC on loopback sockets.
#include <gtest/gtest.h>

#include <atomic>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"
#include "transport/tuic/testing_tuic.h"
#include "transport/tuic/tuic.h"

namespace nimbra::tuic::tuic_test {
namespace {

using namespace quic::testing;

using testing::EchoStream;

Task<void> EchoPackets(packet::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<int>> assocs) {
  ++*assocs;
  for (;;) {
    auto p = co_await pc->WaitReadPacket();
    if (!p) break;
    auto w = co_await pc->WriteTo(p->buffer.Content(), p->from.AddrPort());
    if (!w) break;
  }
}

struct Fixture {
  // 0-RTT on the server and in every dial; one client TLS configuration for
  // all dials, so that a later connection finds the tickets of an earlier.
  bool early = false;
  // The server's initial stream and connection windows; 0: the defaults.
  uint64_t window = 0;
  std::shared_ptr<tls::Config> client_tls = ClientTls({"h3"});
  std::shared_ptr<std::vector<quic::ConnectionPtr>> conns = std::make_shared<std::vector<quic::ConnectionPtr>>();
  std::shared_ptr<std::vector<std::string>> users = std::make_shared<std::vector<std::string>>();
  net::PacketConnPtr spc;
  ServerPtr server;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> assocs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);

  Task<void> Start(ServerOption o) {
    spc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    sc.tls = ServerTls({"h3"});
    sc.transport.enable_datagrams = true;
    sc.allow_early_data = early;
    if (window) {
      sc.transport.initial_stream_window = window;
      sc.transport.initial_connection_window = window;
    }
    auto l = quic::Listen(spc, sc);
    auto ex = co_await asio::this_coro::executor;
    auto n = streams;
    auto u = users;
    o.handle_tcp = [ex, n, u](net::ConnPtr s, socks5::Addr, std::string user) {
      ++*n;
      u->push_back(user);
      task::Spawn(ex, EchoStream(std::move(s)), "echo");
    };
    auto a = assocs;
    o.handle_udp = [ex, a](packet::EnhancePacketConnPtr pc, std::string) {
      task::Spawn(ex, EchoPackets(std::move(pc), a), "echo udp");
    };
    server = std::make_shared<Server>(std::move(o), *l);
    auto srv = server;
    task::Spawn(ex, [](ServerPtr s) -> Task<void> { (void)co_await s->Serve(); }(srv), "serve");
  }

  DialFunc Dial() {
    auto to = spc->LocalAddr().ip;
    auto d = dials;
    return [to, d, tls = client_tls, early = early, conns = conns](task::Context ctx) -> Task<Result<quic::ConnectionPtr>> {
      ++*d;
      auto pc = co_await net::testing::UdpLoopback();
      quic::ClientConfig cc;
      cc.tls = std::make_shared<tls::Config>(*tls);  // a copy shares the ticket cache
      cc.transport.enable_datagrams = true;
      cc.early_data = early;
      auto c = co_await quic::Dial(ctx, pc, to, cc);
      if (c) conns->push_back(*c);
      co_return c;
    };
  }
};

ClientOption V4(std::string token) {
  ClientOption o;
  o.version = kVersion4;
  o.token = GenTKN(token);
  return o;
}

const Uuid kUser = *utils::ParseUUID("3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");

ClientOption V5(std::string password, Uuid uuid = kUser) {
  ClientOption o;
  o.version = kVersion5;
  o.uuid = uuid;
  o.password = std::move(password);
  return o;
}

ServerOption V5Server() {
  ServerOption so;
  so.users[kUser.bytes] = "pass";
  return so;
}

Task<std::string> RoundTrip(net::Conn& c, std::string text) {
  (void)co_await c.Write(net::AsBytes(text));
  co_return co_await net::testing::ReadText(c, text.size());
}

TEST(TuicCore, Version4StreamsAndBothUdpModes) {
  ASSERT_TRUE(TestPki().ok);
  for (auto mode : {UdpRelayMode::kOverDatagrams, UdpRelayMode::kOverStreams}) {
    SCOPED_TRACE(mode == UdpRelayMode::kOverDatagrams ? "native" : "quic");
    task::RunSyncVoid([mode]() -> Task<void> {
      Fixture f;
      ServerOption so;
      so.tokens = {GenTKN("right")};
      co_await f.Start(so);
      auto o = V4("right");
      o.udp_relay_mode = mode;
      PoolClient pool(o, f.Dial());
      auto c = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
      NIMBRA_CO_ASSERT(c);
      EXPECT_EQ(co_await RoundTrip(**c, "hello over tuic"), "hello over tuic");
      std::string big(300 * 1024, 'b');
      EXPECT_EQ(co_await RoundTrip(**c, big), big);

      auto pc = co_await pool.ListenPacket(task::Context::Background());
      NIMBRA_CO_ASSERT(pc);
      auto to = net::AddrPort(asio::ip::make_address("10.1.2.3"), 53);
      for (size_t size : {size_t(1), size_t(1000), size_t(1200)}) {
        std::string d(size, 'u');
        auto w = co_await (*pc)->WriteTo(net::AsBytes(d), to);
        NIMBRA_CO_ASSERT(w);
        std::vector<std::byte> buf(4096);
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
        auto r = co_await (*pc)->ReadFrom(buf);
        NIMBRA_CO_ASSERT(r);
        EXPECT_EQ(r->n, size);
        EXPECT_EQ(r->from, to);
      }
      // Version 4 never splits: a packet over the relay size is refused.
      std::string over(o.max_udp_relay_packet_size + 1, 'o');
      auto w = co_await (*pc)->WriteTo(net::AsBytes(over), to);
      EXPECT_EQ(bool(w), mode == UdpRelayMode::kOverStreams);
      EXPECT_EQ(f.assocs->load(), 1);
      (void)(*pc)->Close();
      (void)(*c)->Close();
      EXPECT_EQ(pool.Clients(false), 1u);
      EXPECT_EQ(pool.Clients(true), 1u);
      pool.Close();
      (void)f.server->Close();
    });
  }
}

TEST(TuicCore, WrongTokenClosesWithTheAuthenticationCode) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    co_await f.Start(so);
    PoolClient pool(V4("wrong"), f.Dial());
    auto c = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
    // The Connect may be refused at once or the stream end with the connection.
    if (c) {
      (void)co_await (*c)->Write(net::AsBytes("x"));
      std::array<std::byte, 16> buf{};
      auto r = co_await (*c)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Message().find("AuthenticationFailed"), std::string::npos) << r.error().Message();
      }
    } else {
      EXPECT_NE(c.error().Message().find("AuthenticationFailed"), std::string::npos) << c.error().Message();
    }
    EXPECT_EQ(f.streams->load(), 0);
    pool.Close();
    (void)f.server->Close();
  });
}

TEST(TuicCore, NoAuthenticateTimesOut) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    so.auth_timeout = std::chrono::milliseconds(50);
    co_await f.Start(so);
    // A bare QUIC client that never authenticates.
    auto c = co_await f.Dial()(task::Context::Background());
    NIMBRA_CO_ASSERT(c);
    auto gone = co_await (*c)->Done();
    EXPECT_NE(gone.Message().find("AuthenticationTimeout"), std::string::npos) << gone.Message();
    (void)f.server->Close();
  });
}

// A client that logged in leaves the strangers held at once: strangers
// from its address that come after it close one another to make room,
// never it.
TEST(TuicCore, LoggedInClientIsNeverClosedToMakeRoom) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    // Only making room closes a stranger here (a broken eviction hangs).
    so.auth_timeout = std::chrono::hours(1);
    so.strangers = net::PendingSet::New(1, 1);
    co_await f.Start(so);
    PoolClient pool(V4("right"), f.Dial());
    auto dst = socks5::ParseAddr("example.com:80");
    auto c = co_await pool.DialContext(task::Context::Background(), dst);
    NIMBRA_CO_ASSERT(c);
    EXPECT_EQ(co_await RoundTrip(**c, "before"), "before");
    auto first = co_await f.Dial()(task::Context::Background());
    NIMBRA_CO_ASSERT(first);
    auto second = co_await f.Dial()(task::Context::Background());
    NIMBRA_CO_ASSERT(second);
    Error gone = co_await (*first)->Done();
    EXPECT_NE(gone.Message().find("AuthenticationTimeout"), std::string::npos) << gone.Message();
    auto again = co_await pool.DialContext(task::Context::Background(), dst);
    NIMBRA_CO_ASSERT(again);
    EXPECT_EQ(co_await RoundTrip(**again, "after"), "after");
    EXPECT_EQ(f.dials->load(), 3) << "the logged-in connection was closed";
    (void)(*second)->CloseWithError(0, "");
    pool.Close();
    (void)f.server->Close();
  });
}

TEST(TuicCore, UnservedVersionStreamIsReset) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    co_await f.Start(so);
    auto c = co_await f.Dial()(task::Context::Background());
    NIMBRA_CO_ASSERT(c);
    // Version 5 is not served by a token-only server; 9 by nobody.
    for (int v : {5, 9}) {
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::vector<std::byte> w{std::byte(v), std::byte{1}, std::byte{1}, std::byte{1}, std::byte{2},
                               std::byte{3}, std::byte{4}, std::byte{0}, std::byte{80}};
      (void)co_await (*s)->Write(w);
      std::array<std::byte, 8> buf{};
      auto r = co_await (*s)->Read(buf);
      NIMBRA_CO_ASSERT(!r);
      EXPECT_TRUE(r.error().Is(quic::ErrStreamReset)) << r.error().Message();
    }
    (void)(*c)->CloseWithError(0, "");
    (void)f.server->Close();
  });
}

TEST(TuicCore, PoolOpensASecondClientPastMaxOpenStreams) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    co_await f.Start(so);
    auto o = V4("right");
    o.max_open_streams = 3;  // two streams charged at once per client
    PoolClient pool(o, f.Dial());
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 5; ++i) {
      auto c = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
      NIMBRA_CO_ASSERT(c);
      EXPECT_EQ(co_await RoundTrip(**c, "n"), "n");
      open.push_back(*c);
    }
    EXPECT_EQ(pool.Clients(false), 3u);
    EXPECT_EQ(f.dials->load(), 3);
    // A freed charge is reused before a new client is made.
    (void)open[0]->Close();
    auto again = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
    NIMBRA_CO_ASSERT(again);
    EXPECT_EQ(f.dials->load(), 3);
    for (auto& c : open) (void)c->Close();
    (void)(*again)->Close();
    pool.Close();
    (void)f.server->Close();
  });
}

TEST(TuicCore, FailedDialLeavesNothingAndCloseReleasesConnections) {
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    ServerOption so;
    so.tokens = {GenTKN("right")};
    co_await f.Start(so);
    // A dial that fails: nothing stays in the pool.
    PoolClient failing(V4("right"), [](task::Context) -> Task<Result<quic::ConnectionPtr>> {
      co_return Fail(Error::New("dial refused"));
    });
    auto bad = co_await failing.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(failing.Clients(false), 0u);

    // Closing the pool ends its idle QUIC connection.
    quic::ConnectionPtr seen;
    auto dial = f.Dial();
    auto pool = std::make_unique<PoolClient>(V4("right"), [dial, &seen](task::Context ctx) -> Task<Result<quic::ConnectionPtr>> {
      auto c = co_await dial(ctx);
      if (c) seen = *c;
      co_return c;
    });
    auto c = co_await pool->DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
    NIMBRA_CO_ASSERT(c);
    (void)(*c)->Close();
    pool->Close();
    NIMBRA_CO_ASSERT(seen != nullptr);
    auto gone = co_await seen->Done();
    EXPECT_TRUE(gone.Is(quic::ErrLocallyClosed)) << gone.Message();
    (void)f.server->Close();
  });
}

// Version 5: the token is keying material exported from each QUIC
// connection's TLS session; streams carry the user's UUID to the server's
// handler; UDP in both modes, a datagram larger than one QUIC datagram
// split into pieces and put together again.
TEST(TuicCore, Version5StreamsAndBothUdpModes) {
  ASSERT_TRUE(TestPki().ok);
  for (auto mode : {UdpRelayMode::kOverDatagrams, UdpRelayMode::kOverStreams}) {
    SCOPED_TRACE(mode == UdpRelayMode::kOverDatagrams ? "native" : "quic");
    task::RunSyncVoid([mode]() -> Task<void> {
      Fixture f;
      co_await f.Start(V5Server());
      auto o = V5("pass");
      o.udp_relay_mode = mode;
      PoolClient pool(o, f.Dial());
      auto c = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
      NIMBRA_CO_ASSERT(c);
      EXPECT_EQ(co_await RoundTrip(**c, "hello over tuic 5"), "hello over tuic 5");
      EXPECT_EQ(*f.users, std::vector<std::string>{kUser.String()});

      auto pc = co_await pool.ListenPacket(task::Context::Background());
      NIMBRA_CO_ASSERT(pc);
      auto to = net::AddrPort(asio::ip::make_address("10.1.2.3"), 53);
      std::vector<size_t> sizes = {1, 1200, 2500};
      co_await testing::UdpEchoes(**pc, to, sizes);
      (void)(*pc)->Close();
      (void)(*c)->Close();
      pool.Close();
      (void)f.server->Close();
    });
  }
}

// Pieces of one UDP packet go to the QUIC datagram queue as one group: a
// packet cut into 250 pieces (as many as the protocol allows, nearly) comes
// back whole each way, as does every size around one datagram's room.
TEST(TuicCore, Version5PacketOfManyPiecesArrivesWhole) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Fixture f;
    auto so = V5Server();
    so.max_udp_relay_packet_size = 64;
    co_await f.Start(so);
    auto o = V5("pass");
    o.udp_relay_mode = UdpRelayMode::kOverDatagrams;
    o.max_udp_relay_packet_size = 64;
    PoolClient pool(o, f.Dial());
    auto pc = co_await pool.ListenPacket(task::Context::Background());
    NIMBRA_CO_ASSERT(pc);
    auto to = net::AddrPort(asio::ip::make_address("10.1.2.3"), 53);
    std::vector<size_t> sizes = {1, 64, 65, 1187, 1188, 1400, 3000, 16000};
    co_await testing::UdpEchoes(**pc, to, sizes);
    (void)(*pc)->Close();
    pool.Close();
    (void)f.server->Close();
  });
}

// A wrong password or a UUID the server does not know closes the QUIC
// connection with the authentication code; nothing reaches the handler.
TEST(TuicCore, Version5WrongPasswordOrUserIsRefused) {
  for (auto o : {V5("guess"), V5("pass", *utils::ParseUUID("00000000-0000-4000-8000-000000000001"))}) {
    task::RunSyncVoid([o]() -> Task<void> {
      Fixture f;
      co_await f.Start(V5Server());
      PoolClient pool(o, f.Dial());
      auto c = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
      NIMBRA_CO_ASSERT(c);
      (void)co_await (*c)->Write(net::AsBytes("x"));
      std::array<std::byte, 16> buf{};
      auto r = co_await (*c)->Read(buf);
      NIMBRA_CO_ASSERT(!r);
      EXPECT_NE(r.error().Message().find("AuthenticationFailed"), std::string::npos) << r.error().Message();
      EXPECT_EQ(f.streams->load(), 0);
      pool.Close();
      (void)f.server->Close();
    });
  }
}

// A second QUIC connection of the pool resumes the first one's session and
// sends its Connect and data as 0-RTT. Version 4's token goes in 0-RTT too;
// version 5 authenticates once the handshake is done, and the server held
// the early stream until then. A payload past the windows the ticket's
// connection announced stops at them in 0-RTT (the server would close the
// connection on more) and the rest follows once the handshake is done.
TEST(TuicCore, ResumedConnectionUsesZeroRtt) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    uint64_t window;
    size_t payload;
  };
  for (const Case& k : {Case{"within the windows", 0, 13}, Case{"past the windows", 16 * 1024, 200 * 1024}}) {
    for (uint8_t version : {kVersion4, kVersion5}) {
      SCOPED_TRACE(std::string(k.name) + " v" + std::to_string(version));
      task::RunSyncVoid([version, k]() -> Task<void> {
        Fixture f;
        f.early = true;
        f.window = k.window;
        ServerOption so = V5Server();
        so.tokens = {GenTKN("right")};
        co_await f.Start(so);
        auto o = version == kVersion5 ? V5("pass") : V4("right");
        o.max_open_streams = 2;  // one stream charged per client: the second needs a new connection
        PoolClient pool(o, f.Dial());
        auto first = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
        NIMBRA_CO_ASSERT(first);
        EXPECT_EQ(co_await RoundTrip(**first, "first"), "first");
        auto second = co_await pool.DialContext(task::Context::Background(), socks5::ParseAddr("example.com:80"));
        NIMBRA_CO_ASSERT(second);
        std::string early(k.payload, 'e');
        EXPECT_EQ(co_await RoundTrip(**second, early), early);
        NIMBRA_CO_ASSERT(f.conns->size() == 2u);
        EXPECT_FALSE((*f.conns)[0]->UsedEarlyData());
        EXPECT_FALSE((*f.conns)[0]->TlsState().DidResume);
        EXPECT_TRUE((*f.conns)[1]->TlsState().DidResume);
        EXPECT_TRUE((*f.conns)[1]->UsedEarlyData());
        std::string user = version == kVersion5 ? kUser.String() : "";
        EXPECT_EQ(*f.users, (std::vector<std::string>{user, user}));
        (void)(*first)->Close();
        (void)(*second)->Close();
        pool.Close();
        (void)f.server->Close();
      });
    }
  }
}

}  // namespace
}  // namespace nimbra::tuic::tuic_test
