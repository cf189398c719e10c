// The hysteria2 proxy type against our Hysteria 2 server on loopback.
#include "adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/testing_server.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::outbound {
namespace {

using quic::testing::ServerTls;
using quic::testing::TestPki;
using hysteria2::testing::ReadAll;

// A server with password "pw", under Salamander "obfs-pw" when asked.
Task<quic::ListenerPtr> StartServer(bool salamander) {
  // Held by shared_ptr because the accept loop goes on using the options after this function has
  // returned.
  auto opt = std::make_shared<hysteria2::ServerOptions>();
  // The string returned is the user's name; nullopt refuses the client, which
  // WrongPasswordIsRefused sees as ErrAuthFailed.
  opt->authenticate = [](std::string_view a) -> std::optional<std::string> {
    if (a == "pw") return "user";
    return std::nullopt;
  };
  hysteria2::testing::SetEchoHandlers(*opt);
  net::PacketConnPtr pc = co_await net::testing::UdpLoopback();
  // The disguise wraps the socket before QUIC listens on it, so QUIC itself sees plain packets.
  // The password has to be the one Option() gives the client.
  if (salamander) pc = *hysteria2::NewSalamander(pc, "obfs-pw");
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(pc, sc);
  // gtest's ASSERT macros contain a plain return, which a coroutine can't have. The failure is
  // recorded here, and the null listener makes the caller stop at its own check.
  EXPECT_TRUE(l);
  if (!l) co_return nullptr;
  task::Spawn(pc->GetExecutor(), hysteria2::testing::AcceptLoop(*l, opt), "accept");
  co_return *l;
}

// Valid options for a server on loopback, which the tests then spoil one field at a time.
// Verification is skipped because the options name neither a pin nor a CA for the test
// certificate.
Hysteria2Option Option(uint16_t port, std::string password, bool salamander) {
  Hysteria2Option o;
  o.Name = "h2";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SkipCertVerify = true;
  if (salamander) {
    o.Obfs = "salamander";
    o.ObfsPassword = "obfs-pw";
  }
  return o;
}

// Takes one adapter through its life: two TCP streams, one UDP session, then a dial after Close.
// The adapter is closed before the last dial and the listener only after it, so that the refusal
// can't come from a missing server.
Task<void> TcpAndUdp(bool salamander) {
  auto l = co_await StartServer(salamander);
  NIMBRA_CO_ASSERT(l);
  auto a = NewHysteria2(Option(l->Addr().ip.port, "pw", salamander));
  NIMBRA_CO_ASSERT(a);
  for (int round = 0; round < 2; ++round) {  // the second reuses the connection
    constant::Metadata m;
    EXPECT_TRUE(m.SetRemoteAddress("example.com:80"));
    auto c = co_await (*a)->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c);
    auto w = co_await (*c)->Write(net::AsBytes("ping"));
    EXPECT_TRUE(w);
    // Ends only the sending half; the answer is still to be read from the same connection.
    net::CloseWrite(**c);
    std::string back = co_await ReadAll(**c);
    // The server puts the destination it was asked for before the echoed bytes, so this also shows
    // that the host name travelled unresolved.
    EXPECT_EQ(back, "example.com:80|ping");
  }
  constant::Metadata um;
  EXPECT_TRUE(um.SetRemoteAddress("192.0.2.1:53"));
  auto pc = co_await (*a)->ListenPacketContext(task::Context::Background(), um);
  NIMBRA_CO_ASSERT(pc);
  auto to = *net::AddrPort::Parse("192.0.2.1:53");
  // More than one QUIC packet usually carries (some 1450 bytes), so the message has to be split
  // and joined again. The 4096-byte buffer below leaves room for all of it.
  std::string big(2500, 'u');
  auto w = co_await (*pc)->WriteTo(net::AsBytes(big), to);
  NIMBRA_CO_ASSERT(w);
  std::vector<std::byte> buf(4096);
  auto r = co_await (*pc)->ReadFrom(buf);
  NIMBRA_CO_ASSERT(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r->n), big);
  EXPECT_EQ(r->from.String(), "192.0.2.1:53");
  (void)(*pc)->Close();
  (void)(*a)->Close();
  // A connection that merely ended is made again at the next dial, but a closed adapter must
  // refuse: without that, a removed proxy would quietly reconnect.
  constant::Metadata m;
  EXPECT_TRUE(m.SetRemoteAddress("example.com:80"));
  auto after = co_await (*a)->DialContext(task::Context::Background(), m);
  EXPECT_TRUE(!after && after.error().Is(ErrProxyRemoved));
  (void)l->Close();
}

// The PKI is checked out here, where ASSERT may return, before any coroutine runs.
TEST(Hysteria2Adapter, TcpAndUdp) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() { return TcpAndUdp(false); });
}

// The same steps with the disguise on at both ends; the results expected don't change.
TEST(Hysteria2Adapter, TcpAndUdpWithSalamander) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() { return TcpAndUdp(true); });
}

TEST(Hysteria2Adapter, WrongPasswordIsRefused) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto l = co_await StartServer(false);
    NIMBRA_CO_ASSERT(l);
    auto a = NewHysteria2(Option(l->Addr().ip.port, "wrong", false));
    // Construction succeeds with a wrong password: it is only checked when the first dial connects
    // and authenticates.
    NIMBRA_CO_ASSERT(a);
    constant::Metadata m;
    EXPECT_TRUE(m.SetRemoteAddress("example.com:80"));
    auto c = co_await (*a)->DialContext(task::Context::Background(), m);
    EXPECT_TRUE(!c && c.error().Is(hysteria2::ErrAuthFailed));
    (void)(*a)->Close();
    (void)l->Close();
  });
}

// Nothing here needs a server: each bad option has to be found by NewHysteria2 itself, before any
// dial.
TEST(Hysteria2Adapter, OptionsRefusedAtConstruction) {
  struct Case {
    const char* name;
    void (*edit)(Hysteria2Option&);
    const char* text;
  } cases[] = {
      {"obfs without password", [](Hysteria2Option& o) { o.Obfs = "salamander"; }, "missing obfs password"},
      {"obfs name is case-sensitive",
       [](Hysteria2Option& o) {
         // A password is given so that the refusal can only come from the capital S in the name.
         o.Obfs = "Salamander";
         o.ObfsPassword = "abcd";
       },
       "unknown obfs type: Salamander"},
      {"gecko sizes out of range",
       [](Hysteria2Option& o) {
         o.Obfs = "gecko";
         o.ObfsPassword = "abcd";
         // Only the lower size is set; the upper one keeps its default, and the pair is refused.
         o.ObfsMinPacketSize = 1300;
       },
       "gecko: invalid packet size range"},
      {"realm with a port list",
       [](Hysteria2Option& o) {
         // The realm settings are complete, which leaves the port list as the sole reason to
         // refuse.
         o.Ports = "20000-20002";
         o.RealmOpts.Enable = true;
         o.RealmOpts.ServerURL = "https://rv.example";
         o.RealmOpts.RealmID = "home";
         o.RealmOpts.STUNServers = {"192.0.2.1:3478"};
       },
       "realm and port hopping are mutually exclusive"},
      {"realm without a realm name",
       [](Hysteria2Option& o) {
         o.RealmOpts.Enable = true;
         o.RealmOpts.ServerURL = "https://rv.example";
         o.RealmOpts.STUNServers = {"192.0.2.1:3478"};
       },
       "realm: realm-id is required"},
      {"port 0 without ports", [](Hysteria2Option& o) { o.Port = 0; }, "invalid port"},
      {"port 0 with ports *",
       [](Hysteria2Option& o) {
         o.Port = 0;
         // "*" names no port to use in place of 0, unlike the range in the first hop case below,
         // which is accepted.
         o.Ports = "*";
       },
       "invalid port"},
  };
  // Every case starts from fresh valid options, so edits can't pile up. The message is compared
  // whole: a change of wording in the adapter or in the disguise and realm code has to be made
  // here too.
  for (auto& c : cases) {
    auto o = Option(443, "pw", false);
    c.edit(o);
    auto a = NewHysteria2(o);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Message(), c.text) << c.name;
  }
  struct Accepted {
    const char* name;
    int port;
    const char* ports;
    const char* interval;
    bool ok;
  } hop[] = {
      {"port 0 with a range of ports", 0, "20000-20010", "", true},
      {"a bad interval without ports is never read", 443, "", "soon", true},
      {"a bad interval with ports", 443, "20000,20001", "soon", false},
      {"a bad port list", 443, "20000-x", "", false},
      {"too many ranges", 443, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29", "",
       false},
  };
  // Only acceptance is compared. The word "soon" passes without a port list and fails with one,
  // because the interval is parsed only when there are ports to hop between. In the last case each
  // of the 29 single ports counts as a range.
  for (auto& h : hop) {
    auto o = Option(h.port, "pw", false);
    o.Ports = h.ports;
    o.HopInterval = h.interval;
    EXPECT_EQ(NewHysteria2(o).has_value(), h.ok) << h.name;
  }
  struct Interval {
    const char* text;
    int lo, hi;
  } intervals[] = {{"", 30, 30}, {"3", 5, 5}, {"10-60", 10, 60}, {"60-10", 10, 60}, {"2-4", 5, 5}, {"45", 45, 45}};
  // For "2-4" the lower bound 2 is raised to 5, and the upper bound 4 then follows it to 5.
  // "60-10" is put in order first and gives 10 and 60; a single "3" becomes 5 for both.
  for (auto& iv : intervals) {
    auto r = ParseHopInterval(iv.text);
    ASSERT_TRUE(r) << iv.text;
    EXPECT_EQ(r->first.count(), iv.lo) << iv.text;
    EXPECT_EQ(r->second.count(), iv.hi) << iv.text;
  }
  // An IPv6 server is put in brackets, or its last group could not be told from the port.
  auto v6 = Option(443, "pw", false);
  v6.Server = "2001:db8::1";
  auto a = NewHysteria2(v6);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:443");
}

// The TLS towards the rendezvous server is made at construction: what the
// certificate component refuses ends it in that component's words, and a
// pin with a client certificate that load are accepted.
TEST(Hysteria2Adapter, RealmPinAndClientCertificate) {
  // A fresh pair supplies a fingerprint, certificate and key that are well formed and belong
  // together.
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  struct Case {
    const char* name;
    std::string fingerprint, certificate, key;
    bool ok;
  } cases[] = {
      {"pin that is not hex", "zz", "", "", false},
      {"unreadable key", "", pair->CertPEM, "realm-client-missing.key", false},
      {"pin and client certificate", pair->Fingerprint, pair->CertPEM, pair->KeyPEM, true},
  };
  for (const auto& c : cases) {
    // The realm settings are otherwise complete, so that the TLS material decides each case.
    auto o = Option(443, "pw", false);
    o.RealmOpts.Enable = true;
    o.RealmOpts.ServerURL = "https://rv.example";
    o.RealmOpts.RealmID = "home";
    o.RealmOpts.STUNServers = {"192.0.2.1:3478"};
    o.RealmOpts.Fingerprint = c.fingerprint;
    o.RealmOpts.Certificate = c.certificate;
    o.RealmOpts.PrivateKey = c.key;
    auto a = NewHysteria2(o);
    ASSERT_EQ(a.has_value(), c.ok) << c.name;
    if (c.ok) continue;
    // The expected text isn't written out but taken from the certificate component, called with
    // the same pin, certificate and key. The test therefore survives a change of wording there and
    // fails if the adapter rewords the error.
    auto want = ca::GetTLSConfig({nullptr, c.fingerprint, false, c.certificate, c.key});
    ASSERT_FALSE(want) << c.name;
    EXPECT_EQ(a.error().Message(), want.error().Message()) << c.name;
  }
}

}  // namespace
}  // namespace nimbra::outbound
