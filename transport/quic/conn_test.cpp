// Our client against our server over loopback UDP.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/server.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/connection.h"
#include "transport/quic/packet.h"
#include "transport/quic/protection.h"

namespace nimbra::quic::conn_test {
namespace {

using tls::testing::TestPki;

std::shared_ptr<tls::ServerConfig> ServerTls() {
  auto pair = ca::ParseKeyPair(peers::ReadFile(TestPki().Crt("ec")),
                               peers::ReadFile(TestPki().Key("ec")));
  EXPECT_TRUE(pair.has_value());
  auto cfg = std::make_shared<tls::ServerConfig>();
  tls::KeyPairPtr kp = pair ? *pair : nullptr;
  cfg->GetCertificate = [kp] { return kp; };
  cfg->NextProtos = {"test"};
  return cfg;
}

std::shared_ptr<tls::Config> ClientTls() {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "example.test";
  cfg->RootCAs = tls::testing::RootStore();
  cfg->NextProtos = {"test"};
  return cfg;
}

struct Pair {
  ListenerPtr listener;
  ConnectionPtr client, server;
};

Task<Pair> Connect(TransportConfig tc = {}) {
  Pair p;
  auto spc = co_await net::testing::UdpLoopback();
  ServerConfig sc;
  sc.tls = ServerTls();
  sc.transport = tc;
  auto l = Listen(spc, sc);
  EXPECT_TRUE(l);
  if (!l) co_return p;
  p.listener = *l;
  auto cpc = co_await net::testing::UdpLoopback();
  ClientConfig cc;
  cc.tls = ClientTls();
  cc.transport = tc;
  auto c = co_await Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return p;
  p.client = *c;
  auto s = co_await p.listener->Accept();
  EXPECT_TRUE(s);
  if (s) p.server = *s;
  co_return p;
}

Task<std::string> ReadAll(StreamPtr s) {
  std::string out;
  std::vector<std::byte> buf(16384);
  while (true) {
    auto r = co_await s->Read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().Message();
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

Task<void> Echo(StreamPtr s) {
  std::string all = co_await ReadAll(s);
  auto w = co_await s->Write(net::AsBytes(all));
  EXPECT_TRUE(w);
  (void)s->CloseWrite();
}

Task<void> WriteThenFinish(StreamPtr s, std::string data) {
  auto w = co_await s->Write(net::AsBytes(data));
  EXPECT_TRUE(w);
  (void)s->CloseWrite();
}

Task<void> ServeEcho(ConnectionPtr c) {
  while (true) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    task::Spawn(co_await asio::this_coro::executor, Echo(*s), "echo");
  }
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// With discovery off both ends keep the packet size they started with,
// however much they carry.
TEST(QuicConnection, PathMtuDiscoveryCanBeSwitchedOff) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    TransportConfig tc;
    tc.path_mtu_discovery = false;
    auto p = co_await Connect(tc);
    NIMBRA_CO_ASSERT(p.client && p.server);
    task::Spawn(co_await asio::this_coro::executor, ServeEcho(p.server), "serve");
    auto s = co_await p.client->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data = Pattern(1 << 20);
    auto w = co_await (*s)->Write(net::AsBytes(data));
    EXPECT_TRUE(w);
    (void)(*s)->CloseWrite();
    std::string back = co_await ReadAll(*s);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(p.client->CurrentPacketSize(), 1280u);
    EXPECT_EQ(p.server->CurrentPacketSize(), 1280u);
    (void)p.client->CloseWithError(0, "");
    (void)p.listener->Close();
    (void)co_await p.client->Done();
  });
}

TEST(QuicConnection, HandshakeAndEchoStreams) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto p = co_await Connect();
    NIMBRA_CO_ASSERT(p.client && p.server);
    EXPECT_EQ(p.client->Alpn(), "test");
    EXPECT_EQ(p.server->Alpn(), "test");
    task::Spawn(co_await asio::this_coro::executor, ServeEcho(p.server), "serve");
    // Small, empty and large streams, two at once.
    for (size_t n : {size_t{5}, size_t{0}, size_t{3 << 20}}) {
      auto s = co_await p.client->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::string data = Pattern(n);
      auto w = co_await (*s)->Write(net::AsBytes(data));
      EXPECT_TRUE(w);
      (void)(*s)->CloseWrite();
      std::string back = co_await ReadAll(*s);
      EXPECT_EQ(back.size(), data.size());
      EXPECT_TRUE(back == data);
    }
    EXPECT_TRUE(p.client->HandshakeConfirmed());
    // Loopback carries the largest probe (an IPv4 path of 1,500 bytes):
    // both ends moved up to it.
    EXPECT_EQ(p.client->InitialPacketSize(), 1280u);
    EXPECT_EQ(p.client->CurrentPacketSize(), 1472u);
    EXPECT_EQ(p.server->CurrentPacketSize(), 1472u);
    (void)p.client->CloseWithError(0x42, "done");
    auto why = co_await p.server->Done();
    EXPECT_TRUE(why.Is(ErrPeerClosed)) << why.Message();
    EXPECT_NE(why.Message().find("0x42"), std::string::npos) << why.Message();
    (void)p.listener->Close();
  });
}

// The connection window is far below the stream window and the whole
// stream sits in the send buffer: the sender keeps running into MAX_DATA.
TEST(QuicConnection, ConnectionWindowBelowTheStreamWindow) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    TransportConfig tc;
    tc.initial_connection_window = 32 * 1024;
    tc.max_connection_window = 32 * 1024;
    tc.initial_stream_window = 1 << 20;
    tc.max_idle_timeout = std::chrono::milliseconds(3000);
    auto p = co_await Connect(tc);
    NIMBRA_CO_ASSERT(p.client && p.server);
    task::Spawn(co_await asio::this_coro::executor, ServeEcho(p.server), "serve");
    auto s = co_await p.client->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data = Pattern(512 << 10);
    task::Spawn(co_await asio::this_coro::executor, WriteThenFinish(*s, data), "writer");
    std::string back = co_await ReadAll(*s);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    (void)p.client->CloseWithError(0, "");
    (void)p.listener->Close();
    (void)co_await p.client->Done();
  });
}

// Both ends update their keys every 64 packets during a transfer both
// ways; every update is answered and the data arrives intact.
TEST(QuicConnection, KeyUpdatesWeStartDuringATransfer) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    TransportConfig tc;
    tc.key_update_packets = 64;
    tc.max_idle_timeout = std::chrono::milliseconds(5000);
    auto p = co_await Connect(tc);
    NIMBRA_CO_ASSERT(p.client && p.server);
    task::Spawn(co_await asio::this_coro::executor, ServeEcho(p.server), "serve");
    auto s = co_await p.client->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data = Pattern(2 << 20);
    task::Spawn(co_await asio::this_coro::executor, WriteThenFinish(*s, data), "writer");
    std::string back = co_await ReadAll(*s);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    (void)p.client->CloseWithError(0, "");
    (void)p.listener->Close();
    (void)co_await p.client->Done();
  });
}

TEST(QuicConnection, UnidirectionalStreamsAndDatagrams) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    TransportConfig tc;
    tc.enable_datagrams = true;
    auto p = co_await Connect(tc);
    NIMBRA_CO_ASSERT(p.client && p.server);
    EXPECT_GT(p.client->MaxDatagramSize(), 1000u);
    auto u = co_await p.server->OpenUniStream();
    NIMBRA_CO_ASSERT(u);
    auto w = co_await (*u)->Write(net::AsBytes(std::string_view("one way")));
    EXPECT_TRUE(w);
    (void)(*u)->CloseWrite();
    auto got = co_await p.client->AcceptUniStream();
    NIMBRA_CO_ASSERT(got);
    EXPECT_FALSE((*got)->Bidirectional());
    EXPECT_EQ(co_await ReadAll(*got), "one way");
    // Writing to a receive-only stream fails.
    auto bad = co_await (*got)->Write(net::AsBytes(std::string_view("x")));
    EXPECT_FALSE(bad);

    auto sent = co_await p.client->SendDatagram(net::AsBytes(std::string_view("ping")));
    EXPECT_TRUE(sent);
    auto d = co_await p.server->ReceiveDatagram();
    NIMBRA_CO_ASSERT(d);
    EXPECT_EQ(net::AsText(d->Content()), "ping");
    std::string big(p.client->MaxDatagramSize() + 1, 'x');
    auto too = co_await p.client->SendDatagram(net::AsBytes(big));
    EXPECT_FALSE(too);
    EXPECT_TRUE(!too && too.error().Is(ErrDatagramTooLarge));
    (void)p.listener->Close();
    auto why = co_await p.client->Done();
    EXPECT_TRUE(why.Is(ErrPeerClosed)) << why.Message();
  });
}

// A UDP relay between the client and the server that drops one datagram in
// `drop_every` (in both directions, from a seeded sequence) and holds every
// `hold_every`-th one back until two more have passed.
struct Relay {
  net::PacketConnPtr front, back;
  net::AddrPort server, client;
  uint32_t seed = 1;
  int drop_per_mille = 50;
  int hold_every = 50;
  size_t max_size = 65536;  // larger datagrams are dropped (a smaller path MTU)
  std::atomic<uint64_t> dropped{0}, reordered{0}, retries{0};
  // The destination ID of the last short-header packet each way: what an
  // on-path observer reads of the connection.
  std::vector<std::byte> server_cid, client_cid;
  bool Drop() {
    seed = seed * 1103515245 + 12345;
    return static_cast<int>((seed >> 16) % 1000) < drop_per_mille;
  }
};

Task<void> Pump(std::shared_ptr<Relay> r, bool to_server) {
  auto& in = to_server ? r->front : r->back;
  std::optional<std::pair<std::vector<std::byte>, net::AddrPort>> held;
  int since_held = 0;
  uint64_t n = 0;
  while (true) {
    auto p = co_await in->WaitReadFrom();
    if (!p) break;
    if (to_server) r->client = p->from;
    auto first = p->buffer.Content().empty() ? std::byte{0} : p->buffer.Content()[0];
    if (!to_server && (uint8_t(first) & 0xf0) == 0xf0) ++r->retries;
    auto& out = to_server ? r->back : r->front;
    net::AddrPort to = to_server ? r->server : r->client;
    if (r->Drop() || p->buffer.Len() > r->max_size) {
      ++r->dropped;
      continue;
    }
    auto c = p->buffer.Content();
    if (c.size() > 9 && (uint8_t(c[0]) & 0xc0) == 0x40) (to_server ? r->server_cid : r->client_cid).assign(c.begin() + 1, c.begin() + 9);
    if (!held && ++n % r->hold_every == 0) {
      held.emplace(std::vector<std::byte>(c.begin(), c.end()), to);
      since_held = 0;
      continue;
    }
    (void)co_await out->WriteTo(c, to);
    if (held && ++since_held == 2) {
      (void)co_await out->WriteTo(held->first, held->second);
      held.reset();
      ++r->reordered;
    }
  }
}

Task<std::shared_ptr<Relay>> StartRelay(net::AddrPort server, int drop_per_mille, int hold_every) {
  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<Relay>();
  relay->front = co_await net::testing::UdpLoopback();
  relay->back = co_await net::testing::UdpLoopback();
  relay->server = server;
  relay->drop_per_mille = drop_per_mille;
  relay->hold_every = hold_every;
  task::Spawn(ex, Pump(relay, true), "to server");
  task::Spawn(ex, Pump(relay, false), "to client");
  co_return relay;
}

Task<Result<ConnectionPtr>> DialVia(std::shared_ptr<Relay> r) {
  auto cpc = co_await net::testing::UdpLoopback();
  ClientConfig cc;
  cc.tls = ClientTls();
  co_return co_await Dial(task::Context::Background(), cpc, r->front->LocalAddr().ip, cc);
}

void Stop(Relay& r) {
  (void)r.front->Close();
  (void)r.back->Close();
}

ServerConfig OurServer() {
  ServerConfig sc;
  sc.tls = ServerTls();
  return sc;
}

// A client Initial of a version we do not speak gets a Version Negotiation
// packet listing ours, with the client's IDs swapped; a short one gets
// nothing (it could be spoofed to amplify). The short one goes first, so an
// answer to it would be the first to come back.
TEST(QuicListener, AnswersUnknownVersionsWithVersionNegotiation) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto l = Listen(spc, OurServer());
    NIMBRA_CO_ASSERT(l);
    auto probe = co_await net::testing::UdpLoopback();
    for (size_t size : {size_t{100}, size_t{1200}}) {
      uint8_t tag = size == 100 ? 7 : 9;
      Bytes pkt(size, 0);
      Writer w(pkt);
      w.U8(0xc0);
      w.U32(0x1a2a3a4a);
      w.U8(8);
      w.Put(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
      w.U8(2);
      w.Put(Bytes{tag, tag});
      (void)co_await probe->WriteTo(std::as_bytes(std::span(pkt)), spc->LocalAddr().ip);
    }
    (void)probe->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto r = co_await probe->WaitReadFrom();
    NIMBRA_CO_ASSERT(r);
    auto c = r->buffer.Content();
    auto h = ParseHeader(ByteView(reinterpret_cast<const uint8_t*>(c.data()), c.size()), 0);
    NIMBRA_CO_ASSERT(h);
    EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
    EXPECT_EQ(Bytes(h->dcid.begin(), h->dcid.end()), (Bytes{9, 9}));
    EXPECT_EQ(h->scid.size(), 8u);
    Reader vr(h->versions);
    bool v1 = false;
    while (vr.Left() >= 4) v1 |= vr.U32() == kVersion1;
    EXPECT_TRUE(v1);
    (void)(*l)->Close();
    (void)probe->Close();
  });
}

// A listener that asks for address validation answers the first Initial
// with a Retry; the client follows it and the handshake completes.
TEST(QuicConnection, RetryWhenTheServerRequiresIt) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    ServerConfig sc = OurServer();
    sc.require_retry = true;
    auto l = Listen(spc, sc);
    NIMBRA_CO_ASSERT(l);
    auto relay = co_await StartRelay(spc->LocalAddr().ip, 0, 1 << 30);
    auto c = co_await DialVia(relay);
    NIMBRA_CO_ASSERT(c);
    auto s = co_await (*l)->Accept();
    NIMBRA_CO_ASSERT(s);
    EXPECT_EQ(relay->retries.load(), 1u);
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    (void)co_await (*c)->Done();
    Stop(*relay);
  });
}

// The server restarts (a new listener with the same reset key takes the
// path): the connection it no longer knows is ended by a stateless reset.
TEST(QuicConnection, StatelessResetEndsAConnectionTheServerForgot) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    ServerConfig sc = OurServer();
    sc.stateless_reset_key = std::vector<uint8_t>(32, 0x5a);
    auto spc1 = co_await net::testing::UdpLoopback();
    auto l1 = Listen(spc1, sc);
    NIMBRA_CO_ASSERT(l1);
    auto spc2 = co_await net::testing::UdpLoopback();
    auto l2 = Listen(spc2, sc);
    NIMBRA_CO_ASSERT(l2);
    auto relay = co_await StartRelay(spc1->LocalAddr().ip, 0, 1 << 30);
    auto c = co_await DialVia(relay);
    NIMBRA_CO_ASSERT(c);
    auto s1 = co_await (*l1)->Accept();
    NIMBRA_CO_ASSERT(s1);
    relay->server = spc2->LocalAddr().ip;
    auto st = co_await (*c)->OpenStream();
    NIMBRA_CO_ASSERT(st);
    (void)co_await (*st)->Write(net::AsBytes(std::string_view("anyone there?")));
    auto why = co_await (*c)->Done();
    EXPECT_TRUE(why.Is(ErrStatelessReset)) << why.Message();
    (void)(*l1)->Close();
    (void)(*l2)->Close();
    Stop(*relay);
  });
}

// A short-header datagram to `cid` that no key opens, ending in `tail`.
std::vector<std::byte> Forged(const std::vector<std::byte>& cid, const std::array<uint8_t, 16>& tail) {
  std::vector<std::byte> d(1 + cid.size() + 30 + tail.size());
  d[0] = std::byte{0x41};
  size_t at = 1;
  for (auto b : cid) d[at++] = b;
  for (int i = 0; i < 30; ++i) d[at++] = std::byte(0x9d ^ i);
  for (uint8_t b : tail) d[at++] = std::byte{b};
  return d;
}

// What a listener answers for a connection ID it does not know: a reset
// ending in its token for that ID.
Task<std::array<uint8_t, 16>> TokenOf(const ListenerPtr& l, const std::vector<std::byte>& cid) {
  std::array<uint8_t, 16> token{};
  auto probe = co_await net::testing::UdpLoopback();
  (void)probe->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
  (void)co_await probe->WriteTo(Forged(cid, token), l->Addr().ip);
  auto r = co_await probe->WaitReadFrom();
  EXPECT_TRUE(r);
  if (!r) co_return token;
  auto c = r->buffer.Content();
  EXPECT_GE(c.size(), 21u);
  if (c.size() >= 16) std::memcpy(token.data(), c.data() + c.size() - 16, 16);
  (void)probe->Close();
  co_return token;
}

// Only a token the peer gave ends a connection. A server's connection has
// none for its client's first ID (clients send no stateless_reset_token),
// and sixteen zero bytes after the ID an observer reads in every packet
// are no token; nor is what another listener of ours (another key) answers
// for that ID, forwarded to the client from the server's address. The
// server's own token, from a listener of the same key, ends it.
TEST(QuicConnection, OnlyThePeersOwnTokenEndsAConnection) {
  ASSERT_TRUE(TestPki().ok);
  enum Forgery { kZerosToServer, kZerosToClient, kOtherKeysTokenToClient, kOwnTokenToClient };
  struct Case {
    const char* name;
    Forgery forgery;
    bool ends;
  };
  const Case cases[] = {
      {"sixteen zero bytes to the server", kZerosToServer, false},
      {"sixteen zero bytes to the client", kZerosToClient, false},
      {"another key's token to the client", kOtherKeysTokenToClient, false},
      {"the server's own token to the client", kOwnTokenToClient, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&c]() -> Task<void> {
      ServerConfig sc = OurServer();
      sc.stateless_reset_key = std::vector<uint8_t>(32, 0x5a);
      auto spc = co_await net::testing::UdpLoopback();
      auto l = Listen(spc, sc);
      NIMBRA_CO_ASSERT(l);
      auto same_pc = co_await net::testing::UdpLoopback();
      auto same = Listen(same_pc, sc);
      NIMBRA_CO_ASSERT(same);
      sc.stateless_reset_key = std::vector<uint8_t>(32, 0xa5);
      auto other_pc = co_await net::testing::UdpLoopback();
      auto other = Listen(other_pc, sc);
      NIMBRA_CO_ASSERT(other);
      auto relay = co_await StartRelay(spc->LocalAddr().ip, 0, 1 << 30);
      auto cl = co_await DialVia(relay);
      NIMBRA_CO_ASSERT(cl);
      auto sv = co_await (*l)->Accept();
      NIMBRA_CO_ASSERT(sv);
      auto ex = co_await asio::this_coro::executor;
      task::Spawn(ex, ServeEcho(*sv), "echo");
      auto round = [&]() -> Task<bool> {
        auto st = co_await (*cl)->OpenStream();
        if (!st) co_return false;
        (void)co_await (*st)->Write(net::AsBytes(std::string_view("still there?")));
        (void)(*st)->CloseWrite();
        co_return co_await ReadAll(*st) == "still there?";
      };
      // Short-header packets both ways, so the relay has read both IDs.
      NIMBRA_CO_ASSERT(co_await round());
      NIMBRA_CO_ASSERT(relay->server_cid.size() == 8 && relay->client_cid.size() == 8);

      const std::array<uint8_t, 16> zeros{};
      auto stranger = co_await net::testing::UdpLoopback();
      switch (c.forgery) {
        case kZerosToServer:
          (void)co_await stranger->WriteTo(Forged(relay->server_cid, zeros), spc->LocalAddr().ip);
          break;
        case kZerosToClient:
          (void)co_await relay->front->WriteTo(Forged(relay->client_cid, zeros), relay->client);
          break;
        case kOtherKeysTokenToClient:
        case kOwnTokenToClient: {
          const ListenerPtr& answering = c.forgery == kOwnTokenToClient ? *same : *other;
          auto token = co_await TokenOf(answering, relay->server_cid);
          (void)co_await relay->front->WriteTo(Forged(relay->client_cid, token), relay->client);
          break;
        }
      }
      if (c.ends) {
        auto why = co_await (*cl)->Done();
        EXPECT_TRUE(why.Is(ErrStatelessReset)) << why.Message();
      } else {
        // The forged datagram went first on its way: the next round trip
        // finds the connection as it was.
        EXPECT_TRUE(co_await round());
        (void)(*cl)->CloseWithError(0, "");
        (void)co_await (*cl)->Done();
      }
      (void)stranger->Close();
      for (auto* x : {&*l, &*same, &*other}) (void)(*x)->Close();
      Stop(*relay);
    });
  }
}

// A path that drops datagrams above 1,300 bytes: the larger probes are lost,
// the connection never goes above the path's size nor below its first one,
// and the transfer is not slowed into loss recovery by them.
TEST(QuicConnection, PathMtuStaysWhereLargerDatagramsAreDropped) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = co_await net::testing::UdpLoopback();
    auto l = Listen(spc, OurServer());
    NIMBRA_CO_ASSERT(l);
    auto relay = co_await StartRelay(spc->LocalAddr().ip, 0, 1 << 30);
    relay->max_size = 1300;
    auto c = co_await DialVia(relay);
    NIMBRA_CO_ASSERT(c);
    auto accepted = co_await (*l)->Accept();
    NIMBRA_CO_ASSERT(accepted);
    task::Spawn(ex, ServeEcho(*accepted), "serve");
    auto s = co_await (*c)->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data = Pattern(1 << 20);
    auto w = co_await (*s)->Write(net::AsBytes(data));
    EXPECT_TRUE(w);
    (void)(*s)->CloseWrite();
    std::string back = co_await ReadAll(*s);
    EXPECT_TRUE(back == data);
    EXPECT_GT(relay->dropped.load(), 0u);
    for (auto* end : {c->get(), accepted->get()}) {
      EXPECT_LE(end->CurrentPacketSize(), 1300u);
      EXPECT_GE(end->CurrentPacketSize(), 1280u);
    }
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    (void)co_await (*c)->Done();
    Stop(*relay);
  });
}

TEST(QuicConnection, SurvivesLossAndReordering) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = co_await net::testing::UdpLoopback();
    auto l = Listen(spc, OurServer());
    NIMBRA_CO_ASSERT(l);
    auto relay = co_await StartRelay(spc->LocalAddr().ip, 50, 50);
    auto c = co_await DialVia(relay);
    NIMBRA_CO_ASSERT(c);
    auto accepted = co_await (*l)->Accept();
    NIMBRA_CO_ASSERT(accepted);
    task::Spawn(ex, ServeEcho(*accepted), "serve");
    auto s = co_await (*c)->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data = Pattern(4 << 20);
    auto w = co_await (*s)->Write(net::AsBytes(data));
    EXPECT_TRUE(w);
    (void)(*s)->CloseWrite();
    std::string back = co_await ReadAll(*s);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_GT(relay->dropped.load(), 0u);
    EXPECT_GT(relay->reordered.load(), 0u);
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    (void)co_await (*c)->Done();
    Stop(*relay);
  });
}

}  // namespace
}  // namespace nimbra::quic::conn_test
