// Realm punching and STUN on loopback sockets, the punch packet's
// published test vector, and the TLS towards the rendezvous server.
#include "transport/hysteria2/realm.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "transport/hysteria2/rendezvous.h"

namespace nimbra::hysteria2::realm {
namespace {

std::string HexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Pins the wire format with fixed inputs: key 00 to 1f, nonce 10 to 1f and a salt of aa bytes. The
// first eight bytes of the expected text are the salt, which travels unmasked; a change to the
// mask, the field order or the magic alters the rest.
TEST(Realm, PunchPacketVector) {
  PunchMeta m;
  for (int i = 0; i < 32; i++) m.obfs[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; i++) m.nonce[i] = static_cast<uint8_t>(0x10 + i);
  std::array<uint8_t, 8> salt;
  salt.fill(0xaa);
  Bytes wire = EncodePunch(m, kPunchHello, salt, 0);
  EXPECT_EQ(HexOf(wire), "aaaaaaaaaaaaaaaaa175efa2805d2efe3ed4f2b6536edf1a63def3e25d768ed6f8");
  EXPECT_EQ(DecodePunch(m, wire), kPunchHello);
  // The largest padding gives 33 + 1024 = 1057 bytes, the upper bound DecodePunch still accepts.
  // Padding is random, so size and type are checked here and not the bytes.
  Bytes padded = EncodePunch(m, kPunchAck, salt, 1024);
  EXPECT_EQ(padded.size(), kPunchMax);
  EXPECT_EQ(DecodePunch(m, padded), kPunchAck);
  auto other = m;
  // The key is unchanged, so the packet unmasks properly and its magic matches; the nonce
  // comparison is what refuses it.
  other.nonce[0] ^= 1;
  EXPECT_FALSE(DecodePunch(other, wire));  // another attempt's packet
  // Leaves 32 bytes, one below kPunchMin.
  wire.pop_back();
  EXPECT_FALSE(DecodePunch(m, wire));  // too short
  auto hex = PunchMeta::FromHex(m.NonceHex(), m.ObfsHex());
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->nonce, m.nonce);
  // Refused for its length: a nonce needs 32 digits.
  EXPECT_FALSE(PunchMeta::FromHex("zz", m.ObfsHex()));
}

TEST(Realm, CandidatesGuessASymmetricNatsPorts) {
  auto ap = [](const char* s) { return *net::AddrPort::Parse(s); };
  // The repeated 4000 merges, and the gap of 2 between 4000 and 4002 opens the range up to 4002 +
  // 4. The IPv6 address comes last because '[' sorts after the digits.
  auto got = Candidates({ap("203.0.113.5:4000"), ap("203.0.113.5:4002"), ap("203.0.113.5:4000"), ap("[2001:db8::1]:9")});
  std::vector<std::string> texts;
  for (auto& a : got) texts.push_back(a.String());
  // 4000..4006 for the predictable host, the IPv6 address as given, once each.
  EXPECT_EQ(texts, (std::vector<std::string>{"203.0.113.5:4000", "203.0.113.5:4001", "203.0.113.5:4002",
                                             "203.0.113.5:4003", "203.0.113.5:4004", "203.0.113.5:4005",
                                             "203.0.113.5:4006", "[2001:db8::1]:9"}));
  auto far = Candidates({ap("203.0.113.5:4000"), ap("203.0.113.5:5000")});
  EXPECT_EQ(far.size(), 2u);  // gaps above 4: no guessing
}

// A STUN server that answers with the source it saw, XORed.
Task<void> FakeStun(net::PacketConnPtr pc) {
  // Serves until the test closes the socket, when ReadFrom fails and the task ends.
  std::vector<std::byte> buf(2048);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    auto* b = reinterpret_cast<uint8_t*>(buf.data());
    if (r->n < 20) continue;
    Bytes a;
    a.reserve(32);
    a.insert(a.end(), {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xA4, 0x42});
    // Echoes the 12-byte transaction ID from offset 8; StunMapped ignores an answer whose ID
    // differs from the request's.
    a.insert(a.end(), b + 8, b + 20);
    auto v4 = r->from.addr.to_v4().to_bytes();
    uint16_t port = r->from.port ^ 0x2112;
    Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                  static_cast<uint8_t>(v4[0] ^ 0x21), static_cast<uint8_t>(v4[1] ^ 0x12),
                  static_cast<uint8_t>(v4[2] ^ 0xA4), static_cast<uint8_t>(v4[3] ^ 0x42)};
    a.insert(a.end(), attr.begin(), attr.end());
    (void)co_await pc->WriteTo(std::as_bytes(std::span(a)), r->from);
  }
}

// Runs the whole path on loopback: one socket learns its address, two sockets punch towards each
// other at the same time, and an ordinary datagram must then come out of ReadFrom unchanged.
TEST(Realm, StunAndPunchOnSocketsQuicStillReads) {
  task::RunSyncVoid([]() -> Task<void> {
    auto stun = co_await net::testing::UdpLoopback();
    task::Spawn(stun->GetExecutor(), FakeStun(stun), "stun");
    auto a = RealmSocket::New(co_await net::testing::UdpLoopback());
    auto b = RealmSocket::New(co_await net::testing::UdpLoopback());
    std::vector<net::AddrPort> stun_list;
    stun_list.push_back(stun->LocalAddr().ip);
    auto mine = co_await a->Stun(stun_list, std::chrono::seconds(5));
    NIMBRA_CO_ASSERT(mine);
    NIMBRA_CO_ASSERT(mine->size() == 1u);
    // Nothing translates addresses on loopback, so the mapped address equals the local one.
    EXPECT_EQ((*mine)[0], a->LocalAddr().ip);
    // Both ends punch towards each other (one of them also at a dead port).
    auto dead = co_await net::testing::UdpLoopback();
    auto meta = PunchMeta::Random();
    // The outer optional stays empty until the spawned punch has finished. So *pa tells whether it
    // is done, **pa whether it succeeded, and ***pa is the address.
    auto pa = std::make_shared<std::optional<Result<net::AddrPort>>>();
    std::vector<net::AddrPort> towards_b;
    // Nothing answers from this socket, so a must settle on b's address and not just on its first
    // candidate.
    towards_b.push_back(dead->LocalAddr().ip);
    towards_b.push_back(b->LocalAddr().ip);
    std::vector<net::AddrPort> towards_a;
    towards_a.push_back(a->LocalAddr().ip);
    auto ex = co_await asio::this_coro::executor;
    // Everything goes in as parameters, which the coroutine frame keeps; captures would die with
    // the temporary lambda while the coroutine still runs.
    task::Spawn(
        ex,
        [](std::shared_ptr<RealmSocket> a, PunchMeta m, std::vector<net::AddrPort> c,
           std::shared_ptr<std::optional<Result<net::AddrPort>>> out) -> Task<void> {
          *out = co_await a->Punch(m, std::move(c), std::chrono::seconds(5));
        }(a, meta, towards_b, pa),
        "punch a");
    // b punches in this coroutine while a's task runs beside it. The two must overlap, since each
    // side finishes on a packet from the other.
    auto pb = co_await b->Punch(meta, towards_a, std::chrono::seconds(5));
    NIMBRA_CO_ASSERT(pb);
    EXPECT_EQ(*pb, a->LocalAddr().ip);
    while (!*pa) co_await asio::post(ex, asio::use_awaitable);
    NIMBRA_CO_ASSERT(**pa);
    EXPECT_EQ(***pa, b->LocalAddr().ip);
    // Other datagrams still reach the reader (QUIC's).
    std::string hello = "quic bytes";
    (void)co_await a->WriteTo(net::AsBytes(hello), b->LocalAddr().ip);
    std::vector<std::byte> buf(2048);
    std::string got;
    // After Punch has removed its waiter, Divert lets leftover punch packets through to ReadFrom.
    // Each datagram before the expected text must therefore decode as one of this attempt.
    for (;;) {  // the punching peer's late HELLOs are not for QUIC, but may still arrive first
      auto r = co_await b->ReadFrom(buf);
      NIMBRA_CO_ASSERT(r);
      got.assign(reinterpret_cast<const char*>(buf.data()), r->n);
      if (got == hello) break;
      EXPECT_TRUE(DecodePunch(meta, ByteView(reinterpret_cast<const uint8_t*>(buf.data()), r->n))) << got;
    }
    (void)a->Close();
    (void)b->Close();
    (void)stun->Close();
    (void)dead->Close();
  });
}

// Checks the TLS configuration without a handshake, by reading its fields and calling its
// callbacks directly.
TEST(Rendezvous, TLSFromTheRealmOptions) {
  auto server = ca::NewRandomTLSKeyPair("p256"), other = ca::NewRandomTLSKeyPair("p256"),
       client = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(server && other && client);
  auto chain_of = [](const ca::RandomKeyPair& p) { return (*ca::ParseKeyPair(p.CertPEM, p.KeyPEM))->chain; };
  // The pin stands in for chain verification: the pinned self-signed
  // certificate passes, another one does not.
  RendezvousTLSOptions pinned;
  // With a pin and no sni, the server name comes from the URL's host, without the port.
  pinned.fingerprint = server->Fingerprint;
  auto cfg = NewRendezvousTLS("https://rv.example:8443", pinned);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->ServerName, "rv.example");
  EXPECT_EQ((*cfg)->NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE((*cfg)->RootCAs);
  ASSERT_TRUE((*cfg)->VerifyConnection);
  // A hand-filled connection state is enough to run the callback, first with the pinned chain and
  // then with another.
  tls::ConnectionState st;
  st.ServerName = "rv.example";
  st.PeerCertificates = chain_of(*server);
  EXPECT_TRUE((*cfg)->VerifyConnection(st));
  st.PeerCertificates = chain_of(*other);
  auto wrong = (*cfg)->VerifyConnection(st);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "certificate fingerprints do not match");
  // No certificate was given, so no client certificate callback may be set.
  EXPECT_FALSE((*cfg)->GetClientCertificate);

  // The client certificate is the pair given; sni, the switch and ALPN as
  // written.
  RendezvousTLSOptions named;
  named.sni = "rv.test";
  named.skip_cert_verify = true;
  named.certificate = client->CertPEM;
  named.private_key = client->KeyPEM;
  named.alpn = {"h2", "http/1.1"};
  // The given sni takes precedence over the URL's host, here an IP address.
  cfg = NewRendezvousTLS("https://203.0.113.7", named);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->ServerName, "rv.test");
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  EXPECT_EQ((*cfg)->NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  // Without a fingerprint no verification callback is installed.
  EXPECT_FALSE((*cfg)->VerifyConnection);
  ASSERT_TRUE((*cfg)->GetClientCertificate);
  auto presented = (*cfg)->GetClientCertificate();
  ASSERT_TRUE(presented && !presented->chain.empty());
  EXPECT_EQ(ca::CalculateFingerprint(presented->chain[0]), client->Fingerprint);

  // What the certificate component refuses is refused in its words.
  struct Refused {
    const char* name;
    std::string fingerprint, certificate, key;
    const char* starts;
  } refused[] = {
      {"pin that is not hex", "zz", "", "", "fingerprint string decode error: "},
      {"pin of another length", server->Fingerprint.substr(2), "", "", "fingerprint string length error"},
      {"browser name as pin", "chrome", "", "", "`fingerprint` is used"},
      {"unreadable key", "", client->CertPEM, "realm-client-missing.key", "parse certificate failed"},
      {"key without certificate", "", "", client->KeyPEM, "parse certificate failed"},
  };
  // Each row goes through NewRendezvousTLS and straight through ca::GetTLSConfig, and both
  // messages must be equal, so nothing may be added in between. The expected prefix also catches
  // both calls failing for the same unintended reason. The shortened pin lacks two digits, so it
  // still decodes and fails on length.
  for (const auto& c : refused) {
    RendezvousTLSOptions o;
    o.fingerprint = c.fingerprint;
    o.certificate = c.certificate;
    o.private_key = c.key;
    auto got = NewRendezvousTLS("https://rv.example", o);
    ASSERT_FALSE(got) << c.name;
    auto want = ca::GetTLSConfig({nullptr, c.fingerprint, false, c.certificate, c.key});
    ASSERT_FALSE(want) << c.name;
    EXPECT_EQ(got.error().Message(), want.error().Message()) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.starts)) << c.name << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace nimbra::hysteria2::realm
