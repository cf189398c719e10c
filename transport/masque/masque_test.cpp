// CONNECT-IP tunnels against the test server of testing_server.h (our own
// HTTP/3 and HTTP/2 server layers) on loopback: packets both ways, the
// request's fields, address and route capsules, failures of the opening.
#include "transport/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "component/tls/client.h"
#include "transport/masque/testing_server.h"
#include "transport/masque/tls.h"

namespace nimbra::masque {
namespace {

using testing::B64;
using testing::CertKey;
using testing::NewClientKey;
using testing::Server;
using testing::ServerOptions;

// i2d_PUBKEY called with a null output only reports the length, so the first call sizes the buffer
// and the second fills it. That second call also moves the pointer it is given past the written
// bytes, hence the separate p.
std::vector<uint8_t> PublicDerOf(const PKey& k) {
  int n = i2d_PUBKEY(k.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PUBKEY(k.get(), &p);
  return der;
}
// Yields the key in the same DER form as PublicDerOf, so the two results can be compared byte for
// byte. A certificate that does not parse gives an empty vector. X509_get0_pubkey lends its key
// without a new reference, so x is the one object to free, and only after the key has been written
// out.
std::vector<uint8_t> CertPublicDer(const std::vector<uint8_t>& cert) {
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (!x) return {};
  int n = i2d_PUBKEY(X509_get0_pubkey(x), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* q = der.data();
  i2d_PUBKEY(X509_get0_pubkey(x), &q);
  X509_free(x);
  return der;
}

// Goes through the address's raw bytes, 4 for IPv4 and 16 for IPv6; the flag passed to AddressOf
// is true for IPv6. make_address throws on text that is not an address, so s must be a valid
// literal.
Address A(const char* s) {
  auto ip = asio::ip::make_address(s);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return AddressOf(ByteView(b.data(), 4), false);
  }
  auto b = ip.to_v6().to_bytes();
  return AddressOf(ByteView(b.data(), 16), true);
}

// A UDP packet built by our stack's helper (TTL 64).
Bytes Udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::string_view payload) {
  // The 64 spare bytes leave room for the headers: 20 + 8 for IPv4 with UDP, 40 + 8 for IPv6.
  // "hello" over IPv4 gets a buffer of 69 bytes, cut below to the n = 33 in use.
  Bytes out(payload.size() + 64);
  size_t n = tun::ip::BuildUDP(out, net::AddrPort(asio::ip::make_address(src), sport),
                               net::AddrPort(asio::ip::make_address(dst), dport),
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  out.resize(n);
  return out;
}

// The default initializer of key_b64 runs before the constructor body, so the text is ready when
// the body parses it into key.
struct Client {
  PKey key;
  std::string key_b64 = NewClientKey();
  Client() { key = *ParseEcPrivateKey(key_b64); }
  // peer_b64 is the server public key to pin, and skip turns that check off. A failed preparation
  // gives a null pointer; H2Dial dereferences its config, so it needs a non-null one.
  tls::ConfigPtr Tls(std::string peer_b64, bool skip = false) {
    auto cfg = PrepareTlsConfig(key, *ParseEcPublicKey(peer_b64), "example.test", skip);
    return cfg ? *cfg : nullptr;
  }
};

// The configured address must stay the one UdpRoundTrip sends from and expects replies to, or the
// tunnel's address checks would drop the test packets.
TunnelOptions Local() {
  TunnelOptions o;
  o.local = {A("192.0.2.2")};
  o.log_name = "test";
  return o;
}

Task<Result<quic::ConnectionPtr>> DialQuic(uint16_t port, tls::ConfigPtr cfg) {
  auto pc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = cfg;
  // The HTTP/3 carrier sends each packet as an HTTP datagram, which travels in a QUIC datagram, so
  // the connection has to offer them.
  cc.transport.enable_datagrams = true;
  co_return co_await quic::Dial(task::Context::Background(), pc,
                                net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
}

StreamDial H2Dial(uint16_t port, tls::ConfigPtr cfg) {
  // Works on a copy, since setting the ALPN list on the caller's shared config would change it for
  // its other users too.
  auto h2 = std::make_shared<tls::Config>(*cfg);
  h2->NextProtos = {"h2"};
  return [port, h2](task::Context ctx) -> Task<Result<net::ConnPtr>> {
    // The coroutine is an inner lambda without captures that takes all it needs as parameters.
    // Parameters are copied into the coroutine's frame, while captures would stay in the closure
    // object, which may be gone when the task resumes.
    return [](task::Context ctx, uint16_t port, tls::ConfigPtr h2) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
      if (!c) co_return Fail(c.error());
      auto t = co_await tls::Client(ctx, *c, h2);
      if (!t) co_return Fail(t.error());
      co_return net::ConnPtr(*t);
    }(std::move(ctx), port, h2);
  };
}

// The reply to a UDP datagram through the tunnel: its source port and
// payload.
Task<std::string> UdpRoundTrip(IpConn& ip, std::string_view payload, const char* dst = "192.0.2.1") {
  Bytes p = Udp("192.0.2.2", 5000, dst, 7, payload);
  auto w = co_await ip.WritePacket(p);
  // An empty result means no ICMP packet came back, so the packet fitted. It does not prove
  // delivery: a packet dropped by the route or address checks gives the same result.
  EXPECT_TRUE(w && w->empty());
  auto r = co_await ip.ReadPacket();
  if (!r) co_return "error: " + r.error().Message();
  tun::ip::Packet pk;
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(r->Content().data()), r->Len());
  if (!tun::ip::Parse(bytes, pk) || pk.proto != tun::ip::kUDP) co_return "not udp";
  EXPECT_EQ(pk.Dst().to_string(), "192.0.2.2");
  EXPECT_EQ(pk.DstPort(), 5000);
  co_return pk.Src().to_string() + ":" + std::string(reinterpret_cast<const char*>(pk.L4() + 8), pk.l4_len - 8);
}

// Opens a tunnel over HTTP/3 or HTTP/2 (every argument a named local: g++
// 12 mishandles temporaries inside co_await).
Task<Result<H3Tunnel>> OpenH3(uint16_t port, tls::ConfigPtr cfg, std::string uri) {
  auto qc = co_await DialQuic(port, cfg);
  if (!qc) co_return Fail(qc.error());
  auto ctx = task::Context::Background();
  TunnelOptions o = Local();
  auto t = co_await ConnectTunnel(ctx, *qc, uri, o);
  // The QUIC connection was dialled here, so a failed opening leaves it to this function to close
  // it and wait for its end. After success that duty passes to Shut.
  if (!t) {
    (void)(*qc)->CloseWithError(0, "");
    (void)co_await (*qc)->Done();
  }
  co_return t;
}
// Needs no cleanup on failure, unlike OpenH3: the connection is dialled inside ConnectTunnelH2 and
// never reaches this function.
Task<Result<H2Tunnel>> OpenH2(uint16_t port, tls::ConfigPtr cfg, std::string uri) {
  auto ctx = task::Context::Background();
  StreamDial dial = H2Dial(port, cfg);
  TunnelOptions o = Local();
  co_return co_await ConnectTunnelH2(ctx, dial, uri, o);
}

// Ends a tunnel and waits until its connection is gone, so no task of it
// outlives the test's executor.
Task<void> Shut(H3Tunnel& t) {
  (void)t.conn->Close();
  (void)t.session->Close();
  (void)co_await t.session->Done();
}
Task<void> Shut(H2Tunnel& t) {
  (void)t.conn->Close();
  // The session closes after its tunnel, the order H2Tunnel asks for, and Done is awaited last
  // because it is the close that brings it about.
  t.session->Close();
  co_await t.session->Done();
}

// The error an opening ends with ("opened" when it succeeds).
Task<std::string> OpenError(uint16_t port, tls::ConfigPtr cfg, std::string uri, bool h2) {
  if (h2) {
    auto t = co_await OpenH2(port, cfg, uri);
    if (!t) co_return t.error().Message();
    co_await Shut(*t);
    co_return "opened";
  }
  auto t = co_await OpenH3(port, cfg, uri);
  if (!t) co_return t.error().Message();
  co_await Shut(*t);
  co_return "opened";
}

// GoogleTest builds a new fixture for each test, so each has its own client key. server_key is the
// public key of the "ec" certificate, which the tests pin through client.Tls.
class MasqueTunnel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quic::testing::TestPki().ok); }
  std::string server_key = CertKey(quic::testing::TestPki().Crt("ec"));
  Client client;
};

TEST_F(MasqueTunnel, Http3CarriesPacketsAndSendsTheServiceFields) {
  ServerOptions so;
  so.assign = {{1, A("192.0.2.50"), 32}};
  auto srv = Server::Start(so);
  task::RunSyncVoid([&]() -> Task<void> {
    auto t = co_await OpenH3(srv->udp_port, client.Tls(server_key), "https://masque.test/path?x=1");
    if (!t) ADD_FAILURE() << t.error().Message();
    // GoogleTest's ASSERT macros contain a plain return, which a coroutine may not use, so
    // coroutine bodies need this macro. The failure above is added first to get the error's text
    // into the log.
    NIMBRA_CO_ASSERT(t);
    EXPECT_EQ(co_await UdpRoundTrip(*t->conn, "hello"), "192.0.2.1:hello");
    // A packet to the address the server assigned (not a configured one)
    // passes once its capsule is in; one to a stranger never does.
    for (int i = 0; i < 1000 && t->conn->Assigned().empty(); ++i) co_await net::testing::Sleep(std::chrono::milliseconds(5));
    // The polling above gives up after 1000 sleeps of 5 ms, about 5 seconds, so a capsule that
    // never arrives fails here instead of hanging the test.
    NIMBRA_CO_ASSERT(t->conn->Assigned().size() == 1u);
    srv->Inject(Udp("192.0.2.1", 9, "192.0.2.99", 1, "stranger"));
    srv->Inject(Udp("192.0.2.1", 9, "192.0.2.50", 1, "assigned"));
    auto r = co_await t->conn->ReadPacket();
    NIMBRA_CO_ASSERT(r);
    tun::ip::Packet pk;
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(r->Content().data()), r->Len());
    NIMBRA_CO_ASSERT(tun::ip::Parse(bytes, pk));
    EXPECT_EQ(pk.Dst().to_string(), "192.0.2.50");
    (void)t->conn->Close();
    // Reading a closed tunnel must report ErrClosed instead of waiting. Shut then calls Close
    // again, so a second Close is exercised too.
    auto after = co_await t->conn->ReadPacket();
    EXPECT_TRUE(!after && after.error().Is(ErrClosed));
    co_await Shut(*t);
  });
  auto seen = srv->Snapshot();
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.protocol, "cf-connect-ip");
  // HTTP/3 sends the host as the URL writes it, without a port here; the HTTP/2 test expects
  // ":443" added for the same host.
  EXPECT_EQ(seen.authority, "masque.test");
  EXPECT_EQ(seen.path, "/path?x=1");
  EXPECT_EQ(seen.capsule_protocol, "?1");
  EXPECT_TRUE(seen.user_agent_present);
  EXPECT_EQ(seen.user_agent, "");
  EXPECT_EQ(seen.setting_connect_ip, 1u);
  EXPECT_TRUE(seen.client_h3_datagram);
  // The client's certificate is made from its configured key.
  EXPECT_EQ(CertPublicDer(seen.client_cert), PublicDerOf(client.key));
  // Every IPv4 and IPv6 route, any protocol.
  ASSERT_EQ(seen.client_routes.size(), 2u);
  EXPECT_EQ(seen.client_routes[0].end, A("255.255.255.255"));
  EXPECT_EQ(seen.client_routes[1].end, A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  // The TTL left us decremented.
  ASSERT_FALSE(seen.ttl.empty());
  // Udp builds packets with TTL 64 and WritePacket takes one off, so the server sees 63.
  EXPECT_EQ(seen.ttl[0], 63);
  srv->Stop();
}

TEST_F(MasqueTunnel, Http2CarriesPacketsAsCapsulesAndSkipsOtherTypes) {
  ServerOptions so;
  // The server adds a capsule of another type; the round trips below succeed only if the reader
  // steps over it and stays aligned with the next capsule.
  so.junk_capsule = true;
  auto srv = Server::Start(so);
  task::RunSyncVoid([&]() -> Task<void> {
    auto t = co_await OpenH2(srv->tcp_port, client.Tls(server_key), "https://masque.test/ignored");
    if (!t) ADD_FAILURE() << t.error().Message();
    NIMBRA_CO_ASSERT(t);
    EXPECT_EQ(co_await UdpRoundTrip(*t->conn, "over h2"), "192.0.2.1:over h2");
    // The two sizes need different capsule length encodings. "over h2" makes a 35-byte packet,
    // whose length fits a one-byte varint (up to 63); 1000 bytes make a 1028-byte packet, whose
    // length needs at least two.
    std::string big(1000, 'b');
    EXPECT_EQ(co_await UdpRoundTrip(*t->conn, big), "192.0.2.1:" + big);
    co_await Shut(*t);
  });
  auto seen = srv->Snapshot();
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.authority, "masque.test:443");
  EXPECT_EQ(seen.connect_proto, "cf-connect-ip");
  EXPECT_EQ(seen.pq_enabled, "false");
  EXPECT_TRUE(seen.user_agent_present);
  EXPECT_EQ(CertPublicDer(seen.client_cert), PublicDerOf(client.key));
  srv->Stop();
}

TEST_F(MasqueTunnel, OpeningFailuresCarryTheirTexts) {
  auto srv = Server::Start();
  // The HTTP/3 cases pick the server's status through the path, the HTTP/2 cases through the host
  // name. The expected texts differ by status as well as carrier: 201 reads "201 Created" with the
  // same prefix on both, while 403 over HTTP/2 names the carrier.
  struct Case {
    std::string uri;
    bool h2;
    std::string error;
  } cases[] = {
      {"https://masque.test/status/403", false, "failed to dial connect-ip: connect-ip: server responded with 403"},
      {"https://masque.test/status/201", false, "failed to dial connect-ip: 201 Created"},
      {"https://masque.test/{target}", false, "failed to dial connect-ip: connect-ip: IP flow forwarding not supported"},
      {"https://s201.test:8443", true, "failed to dial connect-ip: 201 Created"},
      {"https://s403.test", true, "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403"},
      {"https://masque.test/{target}", true,
       "failed to dial connect-ip over HTTP/2: connect-ip: IP flow forwarding not supported"},
  };
  // Order matters: the check after the loop expects the authority of the s403 case, so no later
  // case may get an HTTP/2 request through to the server. The {target} case after it fails on its
  // template.
  for (const auto& c : cases) {
    auto cfg = client.Tls(server_key);
    uint16_t port = c.h2 ? srv->tcp_port : srv->udp_port;
    // An opening that wrongly succeeds returns "opened", so it shows up as a text mismatch.
    std::string got = task::RunSync<std::string>([&] { return OpenError(port, cfg, c.uri, c.h2); });
    EXPECT_EQ(got, c.error) << c.uri;
  }
  // The HTTP/2 request named the default port when the URI had none.
  EXPECT_EQ(srv->Snapshot().authority, "s403.test:443");
  srv->Stop();
}

TEST_F(MasqueTunnel, PinnedServerKeyDecidesTheHandshake) {
  auto srv = Server::Start();
  // Any other ECDSA key: the server's certificate does not carry it.
  std::string other;
  {
    auto k = *ParseEcPrivateKey(NewClientKey());
    // ParseEcPublicKey takes the Base64 of a DER public key, so the fresh key is a well-formed pin
    // that merely belongs to someone else.
    other = B64(PublicDerOf(k));
  }
  task::RunSyncVoid([&]() -> Task<void> {
    auto bad = co_await DialQuic(srv->udp_port, client.Tls(other));
    EXPECT_FALSE(bad);
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!bad) {
      EXPECT_NE(bad.error().Message().find("remote endpoint has a different public key"), std::string::npos)
          << bad.error().Message();
    }
    // The same wrong key with skip set: the handshake now succeeds, which shows that the pin alone
    // caused the refusal above.
    auto skipped = co_await DialQuic(srv->udp_port, client.Tls(other, true));
    EXPECT_TRUE(skipped);
    if (skipped) {
      (void)(*skipped)->CloseWithError(0, "");
      (void)co_await (*skipped)->Done();
    }
    // Calls the dial function directly, as the pin must already fail the TLS handshake over TCP,
    // before any HTTP/2 request.
    StreamDial dial = H2Dial(srv->tcp_port, client.Tls(other));
    auto ctx = task::Context::Background();
    auto h2 = co_await dial(ctx);
    EXPECT_FALSE(h2);
  });
  // An RSA server key is refused when the profile is read.
  auto rsa = ParseEcPublicKey(CertKey(quic::testing::TestPki().Crt("rsa")));
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().Message(), "failed to assert public key as ECDSA");
  srv->Stop();
}

TEST_F(MasqueTunnel, RoutesAndAddressesBindBothDirections) {
  ServerOptions so;
  so.routes = std::vector<IpRange>{{A("192.0.2.0"), A("192.0.2.255"), 0}};
  auto srv = Server::Start(so);
  task::RunSyncVoid([&]() -> Task<void> {
    auto t = co_await OpenH3(srv->udp_port, client.Tls(server_key), "https://masque.test/");
    NIMBRA_CO_ASSERT(t);
    // Once the server's routes are in, a packet outside them is not sent:
    // an "outside" packet followed by an "inside" round trip then adds one
    // packet at the server, not two.
    bool bound = false;
    for (int i = 0; i < 200 && !bound; ++i) {
      int before = srv->Snapshot().packets;
      // Built anew in each round because WritePacket lowers the TTL inside the buffer it is given.
      Bytes outside = Udp("192.0.2.2", 5000, "198.51.100.1", 7, "outside");
      auto w = co_await t->conn->WritePacket(outside);
      EXPECT_TRUE(w && w->empty());
      auto got = co_await UdpRoundTrip(*t->conn, "inside");
      if (got != "192.0.2.1:inside") continue;  // the echo of an early "outside"
      bound = srv->Snapshot().packets == before + 1;
    }
    EXPECT_TRUE(bound);
    // From outside the routes or from a spoofed source: dropped.
    srv->Inject(Udp("198.51.100.1", 7, "192.0.2.2", 5000, "from outside"));
    // The destination lies within the routes, so only the source, which is not one of our
    // addresses, can be the reason for the drop.
    Bytes spoofed = Udp("192.0.2.77", 5000, "192.0.2.1", 7, "spoofed");
    (void)co_await t->conn->WritePacket(spoofed);
    EXPECT_EQ(co_await UdpRoundTrip(*t->conn, "still"), "192.0.2.1:still");
    co_await Shut(*t);
  });
  srv->Stop();
}

TEST_F(MasqueTunnel, OversizedPacketsAndCapsules) {
  ServerOptions so;
  // Announces a capsule of 1 << 20 = 1048576 bytes, meant to exceed kMaxCapsuleValue; raising that
  // limit past this value would defeat the test.
  so.h2_oversized_capsule = uint64_t{1} << 20;
  auto srv = Server::Start(so);
  task::RunSyncVoid([&]() -> Task<void> {
    // HTTP/3: a packet larger than a datagram gets "packet too big" back.
    auto t = co_await OpenH3(srv->udp_port, client.Tls(server_key), "https://masque.test/");
    NIMBRA_CO_ASSERT(t);
    Bytes big = Udp("192.0.2.2", 5000, "192.0.2.1", 7, std::string(1600, 'x'));
    auto w = co_await t->conn->WritePacket(big);
    NIMBRA_CO_ASSERT(w);
    // 28 bytes are an IPv4 header of 20 and an ICMP header of 8, so the indexes up to 27 below
    // stay in range.
    NIMBRA_CO_ASSERT(w->size() >= 28u);
    // Offset 20 is the ICMP type and 21 the code: 3 and 4 mean destination unreachable,
    // fragmentation needed.
    EXPECT_EQ((*w)[20], 3);
    EXPECT_EQ((*w)[21], 4);
    // The next-hop MTU is the last two bytes of the ICMP header, high byte first: 5 and 0 would
    // give 5 * 256 = 1280. It must be below the packet that failed, which was 1600 + 28 = 1628
    // bytes.
    uint32_t mtu = uint32_t((*w)[26]) << 8 | (*w)[27];
    EXPECT_GT(mtu, 1000u);
    EXPECT_LT(mtu, 1600u);
    co_await Shut(*t);

    // HTTP/2: a capsule longer than we take ends the tunnel.
    auto h = co_await OpenH2(srv->tcp_port, client.Tls(server_key), "https://masque.test");
    NIMBRA_CO_ASSERT(h);
    auto r = co_await h->conn->ReadPacket();
    EXPECT_TRUE(!r && r.error().Is(ErrMalformedCapsule)) << (r ? "a packet" : r.error().Message());
    // The first failed read carries the cause and closes the tunnel; later reads report just
    // ErrClosed.
    auto again = co_await h->conn->ReadPacket();
    EXPECT_TRUE(!again && again.error().Is(ErrClosed));
    co_await Shut(*h);
  });
  srv->Stop();
}

TEST_F(MasqueTunnel, ServerClosingTheStreamEndsTheTunnel) {
  auto srv = Server::Start();
  task::RunSyncVoid([&]() -> Task<void> {
    auto t = co_await OpenH3(srv->udp_port, client.Tls(server_key), "https://masque.test/");
    NIMBRA_CO_ASSERT(t);
    EXPECT_EQ(co_await UdpRoundTrip(*t->conn, "one"), "192.0.2.1:one");
    auto h = co_await OpenH2(srv->tcp_port, client.Tls(server_key), "https://masque.test");
    NIMBRA_CO_ASSERT(h);
    EXPECT_EQ(co_await UdpRoundTrip(*h->conn, "two"), "192.0.2.1:two");
    // Both tunnels have completed a round trip by now, so the errors below come from the closing
    // and not from a failed opening.
    srv->CloseTunnels();
    auto r3 = co_await t->conn->ReadPacket();
    EXPECT_TRUE(!r3 && r3.error().Is(ErrClosed)) << (r3 ? "a packet" : r3.error().Message());
    auto r2 = co_await h->conn->ReadPacket();
    // Over HTTP/2 the first read may fail with any error; only the read after it is held to
    // ErrClosed. The HTTP/3 read above must give ErrClosed at once.
    EXPECT_FALSE(r2);
    auto r2b = co_await h->conn->ReadPacket();
    EXPECT_TRUE(!r2b && r2b.error().Is(ErrClosed));
    co_await Shut(*t);
    co_await Shut(*h);
  });
  srv->Stop();
}

// A server that never answers costs the caller's deadline, not a stuck
// opening; once open, a tunnel outlives the context it was opened under.
TEST_F(MasqueTunnel, ContextBoundsTheOpeningOnly) {
  auto srv = Server::Start();
  task::RunSyncVoid([&]() -> Task<void> {
    auto qc = co_await DialQuic(srv->udp_port, client.Tls(server_key));
    NIMBRA_CO_ASSERT(qc);
    // The timeout starts after the QUIC dial, so its 300 ms are spent on the tunnel request alone.
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::milliseconds(300));
    TunnelOptions o = Local();
    auto hung = co_await ConnectTunnel(ctx, *qc, "https://masque.test/hang", o);
    EXPECT_FALSE(hung);
    if (!hung) {
      EXPECT_TRUE(hung.error().Is(ErrDeadlineExceeded)) << hung.error().Message();
    }
    (void)co_await (*qc)->Done();

    auto [ctx2, cancel2] = task::Context::WithTimeout(task::Context::Background(), std::chrono::milliseconds(300));
    StreamDial dial = H2Dial(srv->tcp_port, client.Tls(server_key));
    // Needs a context of its own, as the first deadline has passed. Here the host name, not the
    // path, makes the server hang.
    auto hung2 = co_await ConnectTunnelH2(ctx2, dial, "https://hang.test", o);
    EXPECT_FALSE(hung2);

    auto [ctx3, cancel3] = task::Context::WithCancel(task::Context::Background());
    auto open = co_await ConnectTunnelH2(ctx3, dial, "https://masque.test", o);
    NIMBRA_CO_ASSERT(open);
    // Cancelled only once the tunnel is open; the round trip that follows would fail if the tunnel
    // still depended on ctx3.
    cancel3();
    EXPECT_EQ(co_await UdpRoundTrip(*open->conn, "after"), "192.0.2.1:after");
    co_await Shut(*open);
  });
  srv->Stop();
}

TEST(MasqueHelpers, AuthorityAndTemplate) {
  EXPECT_EQ(AuthorityFromURL("example.test"), "example.test:443");
  EXPECT_EQ(AuthorityFromURL("example.test:8443"), "example.test:8443");
  // The colons inside the brackets belong to the IPv6 address and do not count as a port, so
  // ":443" is still added.
  EXPECT_EQ(AuthorityFromURL("[2001:db8::1]"), "[2001:db8::1]:443");
  EXPECT_EQ(AuthorityFromURL("[2001:db8::1]:9"), "[2001:db8::1]:9");
  // An empty host stays empty rather than becoming ":443".
  EXPECT_EQ(AuthorityFromURL(""), "");
  auto t = ParseTemplate("https://h.test:1/a/b?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host_part, "h.test:1");
  EXPECT_EQ(t->path, "/a/b?q");
  // A URL without a path yields "/", so the request always has a path to send.
  EXPECT_EQ(ParseTemplate("https://h.test")->path, "/");
  EXPECT_FALSE(ParseTemplate("no scheme"));
  EXPECT_TRUE(ParseTemplate("https://h/{x}").error().Is(ErrFlowForwarding));
}

}  // namespace
}  // namespace nimbra::masque
