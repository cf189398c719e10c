// Our TLS client against real servers (openssl s_server, gnutls-serv) on
// loopback, and the shape of the hellos it sends.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"

namespace nimbra::tls {
namespace {

namespace te = tlsengine;
using testing::Peer;

ConfigPtr TrustingConfig(std::string name = "example.test") {
  auto c = std::make_shared<Config>();
  c->ServerName = std::move(name);
  c->RootCAs = testing::RootStore();
  return c;
}

struct Outcome {
  std::string error;  // empty on success
  std::string page;   // what the server answered
  ConnectionState state;
};

// Handshakes with the identity, sends a GET, reads the answer.
Outcome Fetch(uint16_t port, ConfigPtr cfg, HelloIdentity id = {},
              std::function<Result<>(EngineConn&)> edit = nullptr) {
  return task::RunSync<Outcome>([=]() -> Task<Outcome> {
    Outcome o;
    auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
    if (!raw) co_return Outcome{"dial: " + raw.error().Message(), "", {}};
    // Only a guard against a hung peer; no outcome depends on it.
    (void)(*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
    auto c = UClient(*raw, cfg, id);
    if (edit) {
      if (auto e = edit(*c); !e) co_return Outcome{"edit: " + e.error().Message(), "", {}};
    }
    auto hs = co_await c->Handshake(task::Context::Background());
    if (!hs) co_return Outcome{hs.error().Message(), "", {}};
    o.state = c->State();
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await c->Write(net::AsBytes(req));
    if (!w) co_return Outcome{"write: " + w.error().Message(), "", o.state};
    for (;;) {
      auto s = co_await net::testing::ReadOnce(*c, 4096);
      if (s.starts_with("error: ")) break;
      o.page += s;
    }
    (void)c->Close();
    co_return o;
  });
}

// The hybrid share agrees with a responder's answer, and Chrome offers it
// first among the real shares.
TEST(HybridShare, ClientAndResponderAgreeAndChromeOffersIt) {
  InstallMlKem();
  auto c = te::GenerateKeyShare(te::group::kX25519MLKEM768);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Public().size(), 1184u + 32u);
  auto r = te::RespondKeyShare(te::group::kX25519MLKEM768, (*c)->Public());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto s = (*c)->Agree(r->public_key);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, r->secret);
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "example.test";
  auto b = BuildHello(GetFingerprint("chrome").first, *cfg);
  ASSERT_TRUE(b.has_value());
  auto ks = te::ParseClientKeyShares(b->hello.Find(te::ext::kKeyShare)->body);
  ASSERT_TRUE(ks.has_value());
  ASSERT_EQ(ks->size(), 3u);
  EXPECT_TRUE(te::IsGrease((*ks)[0].group));
  EXPECT_EQ((*ks)[1].group, te::group::kX25519MLKEM768);
  EXPECT_EQ((*ks)[2].group, te::group::kX25519);
}

class SServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestPki().ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  uint16_t Start(const std::string& type, std::vector<std::string> extra) {
    uint16_t port = testing::FreePort();
    peers_.push_back(std::make_unique<Peer>());
    EXPECT_TRUE(testing::StartSServer(*peers_.back(), port, type, std::move(extra))) << "s_server did not start";
    return port;
  }
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Versions, key types, suites and groups the server insists on.
TEST_F(SServer, HandshakesWithEveryKeyTypeVersionAndSuite) {
  struct Case {
    std::string key;
    std::vector<std::string> args;
    uint16_t version;
    uint16_t suite;  // 0: any
    uint16_t group;  // 0: any
  } cases[] = {
      {"ec", {"-tls1_3"}, te::kVersion13, 0, te::group::kX25519},
      {"rsa", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, te::kVersion13, 0x1302, 0},
      {"ed25519", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, te::kVersion13, 0x1303, 0},
      // The server lacks the offered X25519 share: HelloRetryRequest for P-256.
      {"ec", {"-tls1_3", "-groups", "P-256"}, te::kVersion13, 0, te::group::kP256},
      {"ec", {"-tls1_3", "-groups", "P-384"}, te::kVersion13, 0, te::group::kP384},
      {"ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, te::kVersion12, 0xc02b, 0},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, te::kVersion12, 0xc030, 0},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-groups", "P-256"}, te::kVersion12, 0xcca8,
       te::group::kP256},
      {"ed25519", {"-tls1_2"}, te::kVersion12, 0, 0},
      {"rsa", {"-tls1_2", "-sigalgs", "RSA+SHA256"}, te::kVersion12, 0, 0},  // PKCS#1 key exchange signature
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    uint16_t port = Start(c.key, c.args);
    auto o = Fetch(port, TrustingConfig());
    ASSERT_EQ(o.error, "");
    EXPECT_NE(o.page.find("HTTP/1.0 200 ok"), std::string::npos) << o.page.substr(0, 200);
    EXPECT_EQ(o.state.Version, c.version);
    if (c.suite) EXPECT_EQ(o.state.CipherSuite, c.suite);
    if (c.group) EXPECT_EQ(o.state.KeyShareGroup, c.group);
    ASSERT_FALSE(o.state.PeerCertificates.empty());
  }
}

TEST_F(SServer, VerificationFailuresStopTheHandshake) {
  uint16_t port = Start("ec", {});
  struct Case {
    std::string name;
    ConfigPtr cfg;
    std::string want;  // "" for success
  } cases[] = {
      {"right name", TrustingConfig(), ""},
      {"ip address", TrustingConfig("127.0.0.1"), ""},
      {"wrong name", TrustingConfig("other.test"), "tls: failed to verify certificate: x509:"},
      {"system roots", [] {
         auto c = std::make_shared<Config>();
         c->ServerName = "example.test";
         return c;
       }(), "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      {"skip verify", [] {
         auto c = std::make_shared<Config>();
         c->InsecureSkipVerify = true;
         return c;
       }(), ""},
      {"expired by the clock", [] {
         auto c = TrustingConfig();
         c->Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 30); };
         return c;
       }(), "certificate has expired"},
      {"connection check", [] {
         auto c = TrustingConfig();
         c->VerifyConnection = [](const ConnectionState& s) -> Result<> {
           if (s.PeerCertificates.empty()) return Ok();
           return Failf("rejected by check");
         };
         return c;
       }(), "rejected by check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Fetch(port, c.cfg);
    if (c.want.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(c.want), std::string::npos) << o.error;
    }
  }
}

TEST_F(SServer, AlpnIsOfferedAndRead) {
  uint16_t port = Start("ec", {"-alpn", "h2,http/1.1"});
  auto cfg = TrustingConfig();
  cfg->NextProtos = {"http/1.1"};
  auto o = Fetch(port, cfg);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.state.NegotiatedProtocol, "http/1.1");
}

TEST(GnutlsServ, Tls13AndTls12) {
  if (!outbound::testing::Exists("/usr/bin/gnutls-serv")) GTEST_SKIP() << "gnutls-bin is not installed";
  if (!testing::TestPki().ok) GTEST_SKIP();
  for (std::string prio : {"NORMAL", "NORMAL:-VERS-TLS1.3"}) {
    SCOPED_TRACE(prio);
    uint16_t port = testing::FreePort();
    Peer p;
    ASSERT_TRUE(p.Start({"/usr/bin/gnutls-serv", "--http", "-q", "-p", std::to_string(port), "--x509certfile",
                         testing::TestPki().Crt("rsa"), "--x509keyfile", testing::TestPki().Key("rsa"),
                         "--priority", prio},
                        port));
    auto o = Fetch(port, TrustingConfig());
    ASSERT_EQ(o.error, "");
    EXPECT_NE(o.page.find("200 OK"), std::string::npos) << o.page.substr(0, 200);
    EXPECT_EQ(o.state.Version, prio == "NORMAL" ? te::kVersion13 : te::kVersion12);
  }
}

}  // namespace
}  // namespace nimbra::tls
