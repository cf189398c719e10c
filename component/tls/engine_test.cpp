// Our TLS client against real servers (openssl s_server, gnutls-serv) on
// loopback, and the shape of the hellos it sends.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ech/testing_ech.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"

namespace nimbra::tls {
namespace {

namespace te = tlsengine;
using testing::Peer;

// Drives the client against external server processes and looks at the raw hellos it sends. Fetch
// is the main path: it dials, lets an optional callback edit the hello, handshakes, sends a GET
// and returns error, page and state as an Outcome. CaptureHello plays the listener itself and
// parses the first record instead of answering it. The SServer and GnutlsServ fixtures own the
// server processes and skip their tests when the tools or certificates are not there. Resumption
// tests pass one ConfigPtr to several Fetch calls, because kept tickets belong to the
// configuration.
ConfigPtr TrustingConfig(std::string name = "example.test") {
  auto c = std::make_shared<Config>();
  c->ServerName = std::move(name);
  c->RootCAs = testing::RootStore();
  return c;
}

// A failed handshake leaves its error text without a prefix, so tests can compare it directly;
// other failures start with "dial: ", "edit: " or "write: ". The state is filled only once the
// handshake has succeeded.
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
    // The edit runs before the handshake, when no hello has been built yet, so a callback that
    // wants to change Hello() has to call BuildHandshakeState first and again afterwards.
    if (edit) {
      if (auto e = edit(*c); !e) co_return Outcome{"edit: " + e.error().Message(), "", {}};
    }
    auto hs = co_await c->Handshake(task::Context::Background());
    if (!hs) co_return Outcome{hs.error().Message(), "", {}};
    o.state = c->State();
    // HTTP/1.0 without keep-alive makes the server close after its answer, which is what ends the
    // read loop below.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await c->Write(net::AsBytes(req));
    if (!w) co_return Outcome{"write: " + w.error().Message(), "", o.state};
    // Reading to the end also takes in the tickets a TLS 1.3 server sends after the handshake; the
    // resumption tests depend on that.
    for (;;) {
      auto s = co_await net::testing::ReadOnce(*c, 4096);
      // ReadOnce reports failures as text with this prefix, and here that simply ends the page.
      // Outcome.error stays empty, so a cut answer shows only in what the page contains.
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
  // The hybrid public value is an ML-KEM-768 encapsulation key of 1184 bytes followed by an X25519
  // key of 32 bytes, 1216 in all.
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
  // The three entries are a GREASE share, the hybrid one and plain X25519, the last being what a
  // server without the hybrid group can take.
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
  // Starts one more s_server and returns its port. Servers from earlier calls are kept, so a test
  // may start one for each case.
  uint16_t Start(const std::string& type, std::vector<std::string> extra) {
    uint16_t port = testing::FreePort();
    peers_.push_back(std::make_unique<Peer>());
    // EXPECT rather than ASSERT, since ASSERT works only in functions returning void. After a
    // failure the port is still returned and the caller's Fetch reports the dial error.
    EXPECT_TRUE(testing::StartSServer(*peers_.back(), port, type, std::move(extra))) << "s_server did not start";
    return port;
  }
  // Owned by the fixture, so the peers last until the test body is done. The pointers keep each
  // Peer at a fixed address while the vector grows.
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
    // Cases with a single argument have no args[2], hence the size check; the traced value is the
    // suite, group or signature algorithm that tells the cases apart.
    SCOPED_TRACE(c.key + " " + c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    uint16_t port = Start(c.key, c.args);
    auto o = Fetch(port, TrustingConfig());
    // A failed handshake ends the whole test here, because the page and state checked next would
    // be empty.
    ASSERT_EQ(o.error, "");
    EXPECT_NE(o.page.find("HTTP/1.0 200 ok"), std::string::npos) << o.page.substr(0, 200);
    EXPECT_EQ(o.state.Version, c.version);
    if (c.suite) {
      EXPECT_EQ(o.state.CipherSuite, c.suite);
    }
    if (c.group) {
      EXPECT_EQ(o.state.KeyShareGroup, c.group);
    }
    ASSERT_FALSE(o.state.PeerCertificates.empty());
  }
}

TEST_F(SServer, VerificationFailuresStopTheHandshake) {
  // One server is enough for all the cases, as only the client's configuration differs between
  // them.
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
  // The server prefers h2, so getting http/1.1 shows that the client's own list went into the
  // hello.
  cfg->NextProtos = {"http/1.1"};
  auto o = Fetch(port, cfg);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.state.NegotiatedProtocol, "http/1.1");
}

// A server without ECH answers the outer hello: the client checks the
// certificate for the public name, then fails the connection as rejected.
TEST_F(SServer, EchRejectedByAServerWithoutIt) {
  uint16_t port = Start("ec", {"-tls1_3"});
  // The server's certificate covers example.test but not other.test. With the first public name
  // verification passes and the rejection is reported; with the second the certificate error comes
  // first, so a rejection is reported only by a server that proved the public name.
  struct Case {
    std::string public_name;
    std::string want;
  } cases[] = {
      {"example.test", "tls: server rejected ECH"},
      {"other.test", "tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_name);
    // This name belongs to the inner hello only. The certificate does not cover it, so the first
    // case would fail on verification if the client checked this name instead of the public one.
    auto cfg = TrustingConfig("secret.test");
    cfg->EncryptedClientHelloConfigList = ech::testing::MakeKey(c.public_name).list;
    for (const char* fp : {"", "chrome"}) {
      auto o = Fetch(port, cfg, fp[0] ? GetFingerprint(fp).first : HelloIdentity{});
      EXPECT_NE(o.error.find(c.want), std::string::npos) << fp << ": " << o.error;
    }
  }
  // A list with nothing usable fails before anything is sent.
  auto cfg = TrustingConfig();
  // Two zero bytes are a list length of 0: a well-formed ECHConfigList without any entry.
  cfg->EncryptedClientHelloConfigList = {0, 0};
  auto o = Fetch(port, cfg);
  EXPECT_NE(o.error.find("tls: no valid ECH configuration"), std::string::npos) << o.error;
}

// OpenSSL 3.0 knows no X25519MLKEM768: it takes Chrome's second share, or
// asks for X25519 by HelloRetryRequest when the hybrid share is the only one.
TEST_F(SServer, HybridShareFallsBack) {
  uint16_t port = Start("ec", {"-tls1_3"});
  auto only_hybrid = [](EngineConn& c) -> Result<> {
    // The first build creates the key_share extension, which does not exist before it.
    NIMBRA_TRY_VOID(c.BuildHandshakeState());
    auto* ks = c.Hello().Find(te::ext::kKeyShare);
    NIMBRA_TRY(auto entries, te::ParseClientKeyShares(ks->body));
    // Takes out the GREASE and X25519 entries, so three shares become one. The list of supported
    // groups is left alone, which is why the server may still ask for X25519.
    std::erase_if(entries, [](const te::KeyShareEntry& e) { return e.group != te::group::kX25519MLKEM768; });
    ks->body = te::ClientKeySharesBody(entries);
    // Marshals the edited extension into the bytes to be sent and drops the private shares whose
    // groups were removed.
    return c.BuildHandshakeState();
  };
  struct Case {
    const char* name;
    std::function<Result<>(EngineConn&)> edit;
  } cases[] = {{"second share", nullptr}, {"retry", only_hybrid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Fetch(port, TrustingConfig(), GetFingerprint("chrome").first, c.edit);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.state.KeyShareGroup, te::group::kX25519);
  }
}

// The hello an identity sends, as a loopback listener reads it off the wire.
te::ClientHello CaptureHello(const HelloIdentity& id, std::string name = "example.test") {
  auto raw = task::RunSync<std::string>([id, name]() -> Task<std::string> {
    auto [client, server] = co_await net::testing::TcpPair();
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = name;
    auto c = UClient(client, cfg, id);
    auto ex = co_await asio::this_coro::executor;
    // Nobody answers this handshake, so it runs beside the reader and fails once the server end is
    // closed below. The connection is passed as a parameter because the coroutine keeps its
    // parameters alive, while captures would go with the temporary lambda.
    task::Spawn(ex, [](std::shared_ptr<EngineConn> c) -> Task<void> {
      (void)co_await c->Handshake(task::Context::Background());
    }(c), "hello");
    auto head = co_await net::testing::ReadText(*server, 5);
    // The record header is one byte of type, two of version and two of length, high byte first:
    // 0x02 0x00 gives 512. The casts matter where char is signed, as a byte of 0x80 or above would
    // otherwise turn negative.
    size_t n = static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]);
    auto body = co_await net::testing::ReadText(*server, n);
    (void)server->Close();
    co_return body;
  });
  auto h = te::ClientHello::Parse(te::AsView(raw));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
  // After a parse failure an empty hello is returned, so callers must check it has content before
  // they index into it.
  return h ? *h : te::ClientHello{};
}

// GREASE values may differ from one hello to the next, so each is folded to 0x0a0a. Two lists then
// compare equal when kinds and order match: 0x3a3a and 0xbaba count as the same.
std::vector<uint16_t> Types(const te::ClientHello& h) {
  std::vector<uint16_t> t;
  for (const auto& e : h.extensions) t.push_back(te::IsGrease(e.type) ? 0x0a0a : e.type);
  return t;
}

// Each preset on the wire: GREASE places, first suites, key shares, ALPN,
// the extensions that set browsers apart and whether their order is fixed;
// and openssl s_server completes a handshake with every one.
TEST_F(SServer, EveryPresetOnTheWire) {
  constexpr uint16_t G = 0x0a0a, MLKEM = te::group::kX25519MLKEM768, X = te::group::kX25519, P = te::group::kP256;
  namespace x = te::ext;
  struct Case {
    const char* name;
    bool grease;
    // Only the start of the list is compared; a preset may offer more suites than are named here.
    std::vector<uint16_t> first_suites;  // after a leading GREASE
    std::vector<uint16_t> shares;        // real groups, in order
    bool shuffled;
    std::vector<uint16_t> with;  // extensions present
    std::vector<uint16_t> without;
    // Algorithm numbers of the compress_certificate extension, 1 for zlib and 2 for brotli. An
    // empty list means this is not checked.
    std::vector<uint16_t> cert_compression;
  } cases[] = {
      {"chrome", true, {0x1301, 0x1302, 0x1303, 0xc02b}, {MLKEM, X}, true,
       {x::kApplicationSettings, x::kEncryptedClientHello, x::kSct}, {x::kPadding, x::kApplicationSettingsOld}, {2}},
      {"chrome120", true, {0x1301, 0x1302}, {X}, true, {x::kApplicationSettingsOld, x::kEncryptedClientHello}, {x::kPadding}, {2}},
      {"chrome_psk", true, {0x1301}, {X}, false, {x::kApplicationSettingsOld}, {x::kEncryptedClientHello}, {2}},
      {"chrome_psk_shuffle", true, {0x1301}, {X}, true, {x::kApplicationSettingsOld}, {x::kEncryptedClientHello}, {2}},
      {"chrome_padding_psk_shuffle", true, {0x1301}, {X}, true, {x::kApplicationSettingsOld}, {}, {2}},
      {"chrome_pq", true, {0x1301}, {MLKEM, X}, true, {x::kApplicationSettingsOld}, {}, {2}},
      {"chrome_pq_psk", true, {0x1301}, {MLKEM, X}, true, {}, {}, {2}},
      {"firefox", false, {0x1301, 0x1303, 0x1302}, {X, P}, false,
       {x::kRecordSizeLimit, x::kDelegatedCredentials, x::kEncryptedClientHello}, {x::kCompressCertificate, x::kSct}, {}},
      {"safari", true, {0x1301, 0x1302, 0x1303, 0xc02c}, {X}, false, {x::kSct}, {x::kSessionTicket, x::kApplicationSettingsOld}, {1}},
      {"ios", true, {0x1301, 0x1302, 0x1303, 0xc02c}, {X}, false, {}, {x::kCompressCertificate}, {}},
      {"android", false, {0x1301, 0x1302, 0x1303}, {X}, false, {x::kSessionTicket}, {x::kCompressCertificate}, {}},
      {"edge", true, {0x1301}, {X}, false, {x::kCompressCertificate}, {x::kApplicationSettingsOld}, {2}},
      {"360", true, {0xc02b, 0xc02f}, {}, false, {x::kChannelId}, {x::kKeyShare, x::kSupportedVersions}, {}},
      {"qq", true, {0x1301}, {X}, false, {x::kApplicationSettingsOld}, {}, {2}},
  };
  // Started without a version flag, since the "360" preset sends no supported_versions and can
  // only get TLS 1.2 while others offer 1.3.
  uint16_t port = Start("ec", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = GetFingerprint(c.name).first;
    auto h = CaptureHello(id);
    ASSERT_FALSE(h.cipher_suites.empty());
    EXPECT_EQ(te::IsGrease(h.cipher_suites[0]), c.grease);
    // Skips the leading GREASE suite when there is one: for chrome the slice covers positions 1 to
    // 4, which hold 0x1301, 0x1302, 0x1303 and 0xc02b.
    std::vector<uint16_t> first(h.cipher_suites.begin() + (c.grease ? 1 : 0),
                                h.cipher_suites.begin() + (c.grease ? 1 : 0) + static_cast<ptrdiff_t>(c.first_suites.size()));
    EXPECT_EQ(first, c.first_suites);
    auto types = Types(h);
    if (c.grease) {
      // GREASE opens the list and closes it, before any padding.
      EXPECT_EQ(types.front(), G);
      auto last = types.back() == x::kPadding ? types[types.size() - 2] : types.back();
      EXPECT_EQ(last, G);
      // Compares the real values, not the folded ones: TLS forbids two extensions of the same type
      // in one hello, so the opening and closing GREASE must differ.
      EXPECT_NE(h.extensions.front().type, h.Find(x::kPadding) ? h.extensions[h.extensions.size() - 2].type
                                                                : h.extensions.back().type);
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), G), 0);
    }
    for (uint16_t t : c.with) EXPECT_NE(h.Find(t), nullptr) << t;
    for (uint16_t t : c.without) EXPECT_EQ(h.Find(t), nullptr) << t;
    if (const auto* ks = h.Find(x::kKeyShare)) {
      auto entries = te::ParseClientKeyShares(ks->body);
      ASSERT_TRUE(entries.has_value());
      std::vector<uint16_t> groups;
      for (const auto& e : *entries)
        if (!te::IsGrease(e.group)) groups.push_back(e.group);
      EXPECT_EQ(groups, c.shares);
      if (c.grease) {
        EXPECT_TRUE(te::IsGrease((*entries)[0].group));
      }
    } else {
      // A hello without key_share is right only for a preset that lists no shares.
      EXPECT_TRUE(c.shares.empty());
    }
    EXPECT_EQ(te::ParseAlpn(h.Find(x::kAlpn)->body), (std::vector<std::string>{"h2", "http/1.1"}));
    if (!c.cert_compression.empty()) {
      ASSERT_NE(h.Find(x::kCompressCertificate), nullptr);
      EXPECT_EQ(te::ParseU16List(h.Find(x::kCompressCertificate)->body, 1), c.cert_compression);
    }
    // A fixed order repeats; a shuffled one changes within a few hellos.
    bool changed = false;
    // Takes up to 8 more hellos and stops at the first with another order. A fixed preset has to
    // match in all 8, while a shuffled one is very unlikely to repeat that often.
    for (int i = 0; i < 8 && !changed; i++) changed = Types(CaptureHello(id)) != types;
    EXPECT_EQ(changed, c.shuffled);
    auto o = Fetch(port, TrustingConfig(), id);
    EXPECT_EQ(o.error, "");
    EXPECT_NE(o.page.find("HTTP/1.0 200 ok"), std::string::npos);
  }
}

// The _PSK presets keep the server's tickets per configuration: the next
// connection to the name offers one (pre_shared_key last, psk_dhe_ke only)
// and resumes, also after a retry for another share and with a SHA-384
// suite; a preset without a PSK never offers one.
TEST_F(SServer, PskPresetsResumeWithATicket) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool resumes;
  } cases[] = {
      {"chrome_psk", {}, true},
      {"chrome_padding_psk_shuffle", {}, true},
      {"chrome_pq_psk", {}, true},
      {"chrome_psk", {"-groups", "P-384"}, true},
      {"chrome_psk", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true},
      {"chrome", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.extra.empty() ? "" : " " + c.extra[1]));
    // A new server for each case has its own ticket keys, and the new configuration below holds no
    // ticket from the case before.
    uint16_t port = Start("ec", c.extra);
    auto cfg = TrustingConfig();
    auto id = GetFingerprint(c.name).first;
    auto first = Fetch(port, cfg, id);
    ASSERT_EQ(first.error, "");
    // The status page of s_server tells how the server saw the session, New or Reused, so
    // resumption is checked from both ends.
    EXPECT_NE(first.page.find("New, TLSv1.3"), std::string::npos) << first.page.substr(0, 300);
    EXPECT_FALSE(first.state.DidResume);
    te::ClientHello sent;
    // Builds the hello early only to copy it, with the offered ticket in it, before the handshake
    // sends it. Writing to sent by reference works because Fetch returns after the connection is
    // done.
    auto again = Fetch(port, cfg, id, [&](EngineConn& e) {
      auto b = e.BuildHandshakeState();
      sent = e.Hello();
      return b;
    });
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.state.DidResume, c.resumes);
    EXPECT_NE(again.page.find(c.resumes ? "Reused, TLSv1.3" : "New, TLSv1.3"), std::string::npos)
        << again.page.substr(0, 300);
    ASSERT_FALSE(sent.extensions.empty());
    if (!c.resumes) {
      EXPECT_EQ(sent.Find(te::ext::kPreSharedKey), nullptr);
      continue;
    }
    // TLS 1.3 demands this place because the binders inside the extension are computed over the
    // part of the hello that precedes them.
    EXPECT_EQ(sent.extensions.back().type, te::ext::kPreSharedKey);
    ASSERT_NE(sent.Find(te::ext::kPskKeyExchangeModes), nullptr);
    // The first byte is the list length, 1, and the second the mode, 1 for psk_dhe_ke: resumption
    // still runs a fresh key exchange.
    EXPECT_EQ(sent.Find(te::ext::kPskKeyExchangeModes)->body, (te::Bytes{1, 1}));
    // The rest of the hello keeps the preset's shape.
    auto kinds = [](const te::ClientHello& h) {
      std::vector<uint16_t> v;
      for (const auto& e : h.extensions)
        if (!te::IsGrease(e.type) && e.type != te::ext::kPadding) v.push_back(e.type);
      std::sort(v.begin(), v.end());
      return v;
    };
    // CaptureHello makes its own configuration, so this hello has no ticket to offer. Adding
    // pre_shared_key must then give exactly the types of the resuming hello.
    auto fresh = kinds(CaptureHello(id));
    fresh.push_back(te::ext::kPreSharedKey);
    std::sort(fresh.begin(), fresh.end());
    EXPECT_EQ(kinds(sent), fresh);
    // A resumed connection still shows the certificates it was verified with.
    EXPECT_EQ(again.state.PeerCertificates, first.state.PeerCertificates);
  }
}

// TLS 1.2 tickets (RFC 5077): the hello carries the ticket and a session
// id; a server that echoes the id resumes under the kept master secret, one
// that cannot open the ticket runs the full handshake.
TEST_F(SServer, Tls12ResumesWithATicket) {
  struct Case {
    std::string key;
    std::vector<std::string> args;
  } cases[] = {
      {"ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-384"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.args[2] + (c.args.size() > 4 ? " " + c.args[4] : ""));
    uint16_t port = Start(c.key, c.args);
    auto cfg = TrustingConfig();
    std::shared_ptr<const te::ClientSession12> kept;
    // Makes an edit callback for Fetch that offers session s, or asks for a first ticket when s is
    // null, and stores each new session in kept. With spoil set the ticket bytes in the hello are
    // damaged.
    auto offering = [&](std::shared_ptr<const te::ClientSession12> s, bool spoil) {
      return [&kept, s, spoil](EngineConn& e) -> Result<> {
        NIMBRA_TRY_VOID(e.BuildHandshakeState());
        auto& h = e.Hello();
        // A new random id for each attempt, so a server that sends it back must have taken it from
        // this very hello.
        h.session_id.assign(32, 0);
        te::RandomBytes(h.session_id.data(), h.session_id.size());
        // The empty extension is enough for the first connection: it tells the server that the
        // client accepts tickets.
        if (!h.Find(te::ext::kSessionTicket)) h.extensions.push_back({te::ext::kSessionTicket, {}});
        auto ticket = s ? s->ticket : te::Bytes{};
        // Changes one byte in the middle and keeps the length, for example index 96 of a 192-byte
        // ticket, so the server's integrity check fails while the hello stays well formed.
        if (spoil && !ticket.empty()) ticket[ticket.size() / 2] ^= 0x55;
        h.Find(te::ext::kSessionTicket)->body = ticket;
        e.SetTls12Session(s, [&kept](te::ClientSession12 got) {
          kept = std::make_shared<const te::ClientSession12>(std::move(got));
        });
        // Needed after the edits, since the session id and ticket reach the wire only when the
        // hello is marshalled again.
        return e.BuildHandshakeState();
      };
    };
    auto first = Fetch(port, cfg, {}, offering(nullptr, false));
    ASSERT_EQ(first.error, "");
    EXPECT_NE(first.page.find("New, TLSv1.2"), std::string::npos) << first.page.substr(0, 300);
    ASSERT_TRUE(kept);
    // The later connections may store new sessions in kept, so the first one is held separately
    // and offered in both attempts below.
    auto session = kept;
    auto again = Fetch(port, cfg, {}, offering(session, false));
    ASSERT_EQ(again.error, "");
    EXPECT_NE(again.page.find("Reused, TLSv1.2"), std::string::npos) << again.page.substr(0, 300);
    EXPECT_TRUE(again.state.DidResume);
    EXPECT_EQ(again.state.PeerCertificates, first.state.PeerCertificates);
    auto spoiled = Fetch(port, cfg, {}, offering(session, true));
    ASSERT_EQ(spoiled.error, "");
    EXPECT_NE(spoiled.page.find("New, TLSv1.2"), std::string::npos) << spoiled.page.substr(0, 300);
    EXPECT_FALSE(spoiled.state.DidResume);
  }
}

// A ticket is used once; without a cache no ticket is offered.
TEST_F(SServer, TicketsAreTakenOnceAndNeedACache) {
  // With a single ticket for each connection, one that was wrongly kept after use could not be
  // mistaken for a spare.
  uint16_t port = Start("ec", {"-num_tickets", "1"});
  auto id = GetFingerprint("chrome_psk").first;
  auto cfg = TrustingConfig();
  ASSERT_EQ(Fetch(port, cfg, id).error, "");
  auto second = Fetch(port, cfg, id);
  ASSERT_EQ(second.error, "");
  EXPECT_TRUE(second.state.DidResume);
  // The resumed connection got a fresh ticket in turn.
  EXPECT_TRUE(Fetch(port, cfg, id).state.DidResume);
  auto none = TrustingConfig();
  // Two connections follow, because the first would be the one to store a ticket if something
  // still kept it.
  none->ClientSessionCache = nullptr;
  ASSERT_EQ(Fetch(port, none, id).error, "");
  EXPECT_FALSE(Fetch(port, none, id).state.DidResume);
  // A preset without a PSK keeps no tickets for one that has one.
  auto shared = TrustingConfig();
  // This connection receives tickets too, but chrome must not keep them; otherwise the chrome_psk
  // connection after it would resume.
  ASSERT_EQ(Fetch(port, shared, GetFingerprint("chrome").first).error, "");
  EXPECT_FALSE(Fetch(port, shared, id).state.DidResume);
}

// "randomized": one shape per run, TLS 1.3 always, never P-256 first.
TEST_F(SServer, RandomizedKeepsItsShapeWithinARun) {
  auto id = GetFingerprint("randomized").first;
  auto a = CaptureHello(id), b = CaptureHello(id);
  // Only the counts are compared, so values such as GREASE may still differ between two hellos of
  // the same run.
  EXPECT_EQ(Types(a).size(), Types(b).size());
  EXPECT_EQ(a.cipher_suites.size(), b.cipher_suites.size());
  ASSERT_NE(a.Find(te::ext::kSupportedVersions), nullptr);
  auto versions = te::ParseU16List(a.Find(te::ext::kSupportedVersions)->body, 1);
  EXPECT_NE(std::find(versions.begin(), versions.end(), te::kVersion13), versions.end());
  auto ks = te::ParseClientKeyShares(a.Find(te::ext::kKeyShare)->body);
  ASSERT_TRUE(ks.has_value());
  // Skips GREASE, checks the first real share and stops; P-256 may still appear further back.
  for (const auto& e : *ks) {
    if (te::IsGrease(e.group)) continue;
    EXPECT_NE(e.group, te::group::kP256);
    break;
  }
  uint16_t port = Start("ec", {});
  EXPECT_EQ(Fetch(port, TrustingConfig(), id).error, "");
}

// nginx with HTTP/2 and HTTP/1.1 behind ALPN: a browser hello gets h2, a
// hello asking for HTTP/1.1 alone gets it and a page.
TEST(Nginx, AlpnH2AndHttp11) {
  if (!peers::Exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  if (!testing::TestPki().ok) GTEST_SKIP();
  uint16_t port = testing::FreePort();
  // The port in the directory and file names keeps runs with different ports apart.
  std::string dir = testing::TestPki().dir + "/nginx" + std::to_string(port);
  testing::Run({"/bin/mkdir", "-p", dir});
  // Without daemon and master process nginx stays the one process that Peer started, with no
  // workers beside it. One listener serves both protocols, so ALPN alone decides between them.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                     "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + dir +
                     ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_certificate " +
                     testing::TestPki().Crt("ec") + ";\n  ssl_certificate_key " + testing::TestPki().Key("ec") +
                     ";\n  location / { return 200 \"nginx ok\\n\"; }\n }\n}\n";
  auto path = testing::WriteFile("nginx" + std::to_string(port) + ".conf", conf);
  Peer p;
  ASSERT_TRUE(p.Start({"/usr/sbin/nginx", "-c", path, "-e", dir + "/error.log"}, port));
  auto h2 = Fetch(port, TrustingConfig(), GetFingerprint("chrome").first);
  ASSERT_EQ(h2.error, "");
  // The page is not looked at here: Fetch writes an HTTP/1.0 request, which is no valid start of
  // an h2 connection.
  EXPECT_EQ(h2.state.NegotiatedProtocol, "h2");
  EXPECT_EQ(h2.state.Version, te::kVersion13);
  auto cfg = TrustingConfig();
  cfg->NextProtos = {"http/1.1"};
  auto h1 = Fetch(port, cfg);
  ASSERT_EQ(h1.error, "");
  EXPECT_EQ(h1.state.NegotiatedProtocol, "http/1.1");
  EXPECT_NE(h1.page.find("nginx ok"), std::string::npos) << h1.page;
  // Firefox normally offers h2 as well and nginx would pick it, as it does for chrome, so http/1.1
  // shows that the callback narrowed the offer.
  auto ws = Fetch(port, TrustingConfig(), GetFingerprint("firefox").first,
                  [](EngineConn& c) { return BuildWebsocketHandshakeState(c); });
  ASSERT_EQ(ws.error, "");
  EXPECT_EQ(ws.state.NegotiatedProtocol, "http/1.1");
}

// gnutls-serv with the RSA test certificate and a priority string.
class GnutlsServ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::Exists("/usr/bin/gnutls-serv")) GTEST_SKIP() << "gnutls-bin is not installed";
    if (!testing::TestPki().ok) GTEST_SKIP();
  }
  // The extra arguments choose what the server does with a connection, such as answering HTTP or
  // echoing, while prio sets the versions it allows.
  uint16_t Start(const std::string& prio, std::vector<std::string> extra) {
    uint16_t port = testing::FreePort();
    std::vector<std::string> argv = {"/usr/bin/gnutls-serv", "-q", "-p", std::to_string(port), "--x509certfile",
                                     testing::TestPki().Crt("rsa"), "--x509keyfile", testing::TestPki().Key("rsa"),
                                     "--priority", prio};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peers_.push_back(std::make_unique<Peer>());
    EXPECT_TRUE(peers_.back()->Start(argv, port)) << "gnutls-serv did not start";
    return port;
  }
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(GnutlsServ, Tls13AndTls12) {
  // The second string takes TLS 1.3 out of the defaults, which makes the client settle on TLS 1.2
  // with the same server program.
  for (std::string prio : {"NORMAL", "NORMAL:-VERS-TLS1.3"}) {
    SCOPED_TRACE(prio);
    uint16_t port = Start(prio, {"--http"});
    auto o = Fetch(port, TrustingConfig());
    ASSERT_EQ(o.error, "");
    EXPECT_NE(o.page.find("200 OK"), std::string::npos) << o.page.substr(0, 200);
    EXPECT_EQ(o.state.Version, prio == "NORMAL" ? te::kVersion13 : te::kVersion12);
  }
}

// A server's record_size_limit bounds the records we send (RFC 8449; TLS 1.3
// counts the content type byte): gnutls-serv refuses a larger record, and
// echoes every byte of a write far above the limit.
TEST_F(GnutlsServ, RecordSizeLimitBoundsWhatWeSend) {
  for (std::string prio : {"NORMAL", "NORMAL:-VERS-TLS1.3"}) {
    SCOPED_TRACE(prio);
    uint16_t port = Start(prio, {"--echo", "--recordsize", "512"});
    // A server may state its record_size_limit only to a client that sent the extension, and the
    // firefox preset does.
    auto id = GetFingerprint("firefox").first;
    auto cfg = TrustingConfig();
    auto got = task::RunSync<std::string>([=]() -> Task<std::string> {
      auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
      if (!raw) co_return "dial: " + raw.error().Message();
      (void)(*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
      auto c = UClient(*raw, cfg, id);
      auto hs = co_await c->Handshake(task::Context::Background());
      if (!hs) co_return "handshake: " + hs.error().Message();
      // With the newline this makes 2001 bytes. At a limit of 512, TLS 1.3 leaves 511 bytes of
      // content per record, so three records carry 1533 and a fourth the remaining 468.
      std::string big(2000, 'x');
      // The repeating alphabet makes a lost or swapped piece visible, which a run of equal letters
      // would hide.
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
      big += "\n";
      auto w = co_await c->Write(net::AsBytes(big));
      if (!w) co_return "write: " + w.error().Message();
      std::string back;
      // The echo comes back in pieces, so reading goes on until the full length is there. An
      // earlier end is reported with the number of bytes that had arrived.
      while (back.size() < big.size()) {
        auto s = co_await net::testing::ReadOnce(*c, 8192);
        if (s.starts_with("error: ")) co_return "read after " + std::to_string(back.size()) + ": " + s;
        back += s;
      }
      (void)c->Close();
      co_return back == big ? "ok" : "echo differs";
    });
    EXPECT_EQ(got, "ok");
  }
}

}  // namespace
}  // namespace nimbra::tls
