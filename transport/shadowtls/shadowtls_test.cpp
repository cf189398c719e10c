// ShadowTLS: our client and our server on loopback with openssl s_server as
// the handshake server, the HMAC against its standard's vectors, the
// session-id tag, and hostile records.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"
#include "component/tlsengine/messages.h"
#include "transport/shadowtls/client.h"

namespace nimbra::shadowtls {
namespace {

using tls::testing::Peer;

// Views the text's bytes without copying them, so the string has to outlive the span.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Two lowercase digits a byte, the high nibble first: 0x0a becomes "0a".
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(Hmac, MatchesTheStandardVectorsAndRunsOn) {
  // RFC 2202, test cases 2 and 6 (a key longer than a block).
  Hmac a(B("Jefe"));
  // The message is cut in two on purpose: Update only appends to the inner hash, so the digest
  // must equal that of the whole text.
  a.Update(B("what do ya want "));
  a.Update(B("for nothing?"));
  EXPECT_EQ(Hex(a.Sum()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // 80 bytes exceed the 64-byte SHA-1 block, which takes the constructor through its branch that
  // hashes the key first.
  std::string key(80, '\xaa');
  Hmac b(B(key));
  b.Update(B("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(Hex(b.Sum()), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // A wrong tag leaves the running value as it was; a right one moves it.
  Hmac c(B("Jefe"));
  // d copies the state before any data goes in, so the expected value can be computed on d while c
  // still stands at its start.
  Hmac d(c);
  d.Update(B("what do ya want for nothing?"));
  auto want = d.Sum();
  std::array<uint8_t, 4> bad{1, 2, 3, 4};
  EXPECT_FALSE(c.Verify(B("what do ya want for nothing?"), bad));
  // Four of the twenty bytes are enough, since Verify compares only as many as the tag holds. This
  // call succeeds only if the refused one before it left the state untouched.
  EXPECT_TRUE(c.Verify(B("what do ya want for nothing?"), std::span(want).first(4)));
  EXPECT_EQ(c.Sum(), want);
}

// Builds a real browser-shaped hello, signs it in place and then spoils one thing at a time: the
// password, a byte behind the tag, the size, the length byte.
TEST(SessionId, TagVerifiesOnlyWithItsPasswordAndItsBytes) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "example.test";
  auto built = tls::BuildHello(tls::GetFingerprint("chrome").first, *cfg);
  ASSERT_TRUE(built.has_value());
  // SignSessionId overwrites a session id but never inserts one, so the 32 bytes and their length
  // byte must be in the message before it is marshalled.
  built->hello.session_id.assign(32, 0);
  auto raw = built->hello.Marshal();
  ASSERT_TRUE(SignSessionId(raw, "pw").has_value());
  EXPECT_TRUE(CheckSessionId(raw, "pw"));
  EXPECT_FALSE(CheckSessionId(raw, "pw2"));
  auto changed = raw;
  // The last byte lies far behind the tag. The tag covers the message on both sides of itself, so
  // one flipped bit there is enough to refuse the hello.
  changed.back() ^= 1;
  EXPECT_FALSE(CheckSessionId(changed, "pw"));
  // No room for a session id: refused, never read past the end.
  std::vector<uint8_t> tiny(20, 0);
  EXPECT_FALSE(SignSessionId(tiny, "pw").has_value());
  EXPECT_FALSE(CheckSessionId(tiny, "pw"));
  auto no_sid = raw;
  // The byte in front of the session id is its length. Setting it to zero keeps the message at
  // full size, so this case is refused by the length byte and not by the size check that stops the
  // tiny one.
  no_sid[kSessionIdOffset - 1] = 0;
  EXPECT_FALSE(CheckSessionId(no_sid, "pw"));
}

// The overlong case announces 0xffff, 65535 bytes, against a limit of 18432, and is refused from
// its five header bytes alone. The cut body announces 9 bytes and brings 2; the cut header stops
// after 2 of 5.
TEST(RecordReader, RefusesOverlongRecordsAndCutStreams) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // error text, "" for one whole record
  } cases[] = {
      {"whole record", std::string("\x17\x03\x03\x00\x02hi", 7), ""},
      {"longer than TLS allows", std::string("\x17\x03\x03\xff\xff", 5), "TLS record too long"},
      {"cut body", std::string("\x17\x03\x03\x00\x09hi", 7), "unexpected EOF"},
      {"cut header", std::string("\x17\x03", 2), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = task::RunSync<std::string>([&]() -> Task<std::string> {
      // The sender writes and closes before the reader starts, so a reader that wants more bytes
      // meets the end of the stream instead of waiting.
      auto [a, b] = co_await net::testing::TcpPair();
      (void)co_await a->Write(net::AsBytes(c.bytes));
      (void)a->Close();
      RecordReader r;
      auto rec = co_await r.Next(*b);
      if (!rec) co_return rec.error().Message();
      co_return "";
    });
    if (c.want.empty()) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

Task<Result<net::ConnPtr>> DialLoopback(task::Context, std::string address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto c = co_await net::DialTcp(net::AddrPort(asio::ip::make_address(hp->first), uint16_t(std::stoi(hp->second))));
  if (!c) co_return Fail(c.error());
  co_return *c;
}

// What both ends saw. The user stays empty unless Accept succeeded, and also when the version has
// no users.
struct Trial {
  std::string client;  // client error, or what came back
  std::string server;  // server error, or "data"
  std::string user;
};

// One connection through a fresh service: the client writes a line, the
// server answers with it behind "echo:".
Trial RunTrial(ServiceConfig sc, ShadowTLSOption opt) {
  return task::RunSync<Trial>([=]() mutable -> Task<Trial> {
    Trial t;
    auto svc = Service::New(sc);
    // A refused configuration ends the trial before any connection exists; the "new: " prefix
    // tells it apart from an Accept error.
    if (!svc) co_return Trial{"", "new: " + svc.error().Message(), ""};
    auto [craw, sraw] = co_await net::testing::TcpPair();
    (void)craw->SetDeadline(net::Clock::now() + std::chrono::seconds(20));  // a hung peer only
    (void)sraw->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
    task::Event served;
    // The lambda captures nothing and takes all it needs as parameters: a coroutine's parameters
    // live in its frame, while captures would live in the lambda object. `out` points into the
    // caller's frame, which is why the caller waits for the event before it returns the trial.
    auto serve = [](ServicePtr s, net::ConnPtr c, Trial* out, task::Event ev) -> Task<void> {
      auto acc = co_await s->Accept(task::Context::Background(), c);
      if (!acc) {
        out->server = acc.error().Message();
        (void)c->Close();
      } else {
        out->server = "data";
        out->user = acc->user;
        std::array<std::byte, 256> buf;
        auto r = co_await acc->conn->Read(buf);
        if (r) {
          std::string reply = "echo:" + std::string(net::AsText({buf.data(), *r}));
          (void)co_await acc->conn->Write(net::AsBytes(reply));
        }
        (void)acc->conn->Close();
      }
      // Reached after a refusal as well as after an echo, so the wait below ends in both cases.
      ev.Set();
    };
    task::Spawn(sraw->GetExecutor(), serve(*svc, sraw, &t, served));
    tls::Config base;
    base.RootCAs = tls::testing::RootStore();
    auto cfg = HandshakeConfig(opt, base);
    if (!cfg) {
      // The server is already running at this point, so a configuration error is recorded and not
      // returned; the close and the wait below must still happen.
      t.client = "config: " + cfg.error().Message();
    } else {
      auto st = co_await NewShadowTLS(task::Context::Background(), craw, opt, *cfg);
      if (!st) {
        t.client = st.error().Message();
      } else {
        (void)co_await (*st)->Write(net::AsBytes(std::string_view("ping")));
        // Nine bytes are "echo:" (5) and "ping" (4).
        t.client = co_await net::testing::ReadText(**st, 9);
      }
    }
    (void)craw->Close();
    // The client end is closed first, so a server still reading comes to an end. Only after this
    // wait is nothing writing to t any more, and it can be returned.
    co_await net::testing::WaitFor(served);
    co_return t;
  });
}

// Shared ground for the tests that need real TLS servers: Start launches one, while Service and
// Option build matching settings for the two ends, which a test then bends in one place.
class ShadowTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and googletest then leaves the test body out.
    if (!tls::testing::TestPki().ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  uint16_t Start(std::vector<std::string> args) {
    uint16_t port = tls::testing::FreePort();
    // Held through a pointer, so a Peer keeps its address when the vector grows with the next
    // Start.
    peers_.push_back(std::make_unique<Peer>());
    // EXPECT and not ASSERT, because the fatal macros return without a value and this function
    // returns the port.
    EXPECT_TRUE(tls::testing::StartSServer(*peers_.back(), port, "ec", std::move(args))) << "s_server did not start";
    return port;
  }
  // Fills the fields of every version at once: Password for 1 and 2, Users for 3. alice has the
  // same "pw", so the default Option fits all three. The name hides class Service within the
  // fixture, but Service::New still finds the class, since a name before :: is looked up among
  // types and namespaces only.
  static ServiceConfig Service(int version, uint16_t port) {
    ServiceConfig sc;
    sc.Version = version;
    sc.Password = "pw";
    sc.Users = {{"alice", "pw"}, {"bob", "bob-pw"}};
    sc.Handshake = {"127.0.0.1:" + std::to_string(port), DialLoopback};
    return sc;
  }
  // The host is the server name that the tests' per-name entry and certificate check go by; an
  // empty fingerprint asks for the engine's own hello.
  static ShadowTLSOption Option(int version, std::string password = "pw", std::string fp = "") {
    ShadowTLSOption o;
    o.Version = version;
    o.Password = std::move(password);
    o.Host = "example.test";
    o.ClientFingerprint = std::move(fp);
    o.ALPN = {"h2", "http/1.1"};
    return o;
  }
  // Keeps the started servers until the fixture is destroyed, which is after the test body.
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Versions 1 and 2 run against a TLS 1.2 server and version 3 against a TLS 1.3 one. The v1 case
// gives no password although the service has one, and must still get through; a user name is
// expected from version 3 alone.
TEST_F(ShadowTLS, EveryVersionCarriesDataBehindARealHandshake) {
  uint16_t tls12 = Start({"-tls1_2"});
  uint16_t tls13 = Start({"-tls1_3"});
  struct Case {
    std::string name;
    int version;
    uint16_t port;
    std::string fp;
    std::string password;
    std::string user;
  } cases[] = {
      {"v1, plain hello", 1, tls12, "chrome", "", ""},
      {"v2 over TLS 1.2", 2, tls12, "", "pw", ""},
      {"v2 as chrome", 2, tls12, "chrome", "pw", ""},
      {"v3, engine hello", 3, tls13, "", "pw", "alice"},
      {"v3 as chrome", 3, tls13, "chrome", "pw", "alice"},
      {"v3 as firefox, second user", 3, tls13, "firefox", "bob-pw", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = RunTrial(Service(c.version, c.port), Option(c.version, c.password, c.fp));
    EXPECT_EQ(t.client, "echo:ping");
    EXPECT_EQ(t.server, "data");
    EXPECT_EQ(t.user, c.user);
  }
}

TEST_F(ShadowTLS, WrongPasswordsAndOldHandshakesNeverReachTheData) {
  uint16_t tls12 = Start({"-tls1_2"});
  uint16_t tls13 = Start({"-tls1_3"});
  struct Case {
    std::string name;
    ServiceConfig svc;
    ShadowTLSOption opt;
    // An empty string is found at position 0 of any text, so an empty expectation accepts every
    // message. Those cases rest on the checks that no echo and no "data" came out.
    std::string client;  // substring of the client's error
    std::string server;
  };
  // Differs from the last TLS 1.2 case of version 3 only in StrictMode, where the server is
  // expected to report the relay as well.
  auto strict = Service(3, tls12);
  strict.StrictMode = true;
  Case cases[] = {
      {"v3 wrong password", Service(3, tls13), Option(3, "nope"), "traffic hijacked", "relayed to the handshake server"},
      {"v3 against TLS 1.2, strict", strict, Option(3), "traffic hijacked", "relayed to the handshake server"},
      {"v3 against TLS 1.2", Service(3, tls12), Option(3), "traffic hijacked", ""},
      {"v2 wrong password", Service(2, tls12), Option(2, "nope"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = RunTrial(c.svc, c.opt);
    EXPECT_NE(t.client, "echo:ping");
    EXPECT_NE(t.client.find(c.client), std::string::npos) << t.client;
    EXPECT_NE(t.server, "data");
    EXPECT_NE(t.server.find(c.server), std::string::npos) << t.server;
  }
}

// The hello each version sends, read off the wire by a server that then
// hangs up.
TEST_F(ShadowTLS, HelloShapeFollowsVersionFingerprintAndAlpn) {
  namespace te = tlsengine;
  struct Case {
    std::string name;
    int version;
    std::string fp;
    std::vector<std::string> alpn;
    // In turn: TLS 1.3 is among the supported versions, the hybrid X25519MLKEM768 group is
    // offered, and the session id carries the tag of "pw".
    bool tls13, mlkem, tagged;
    std::vector<std::string> offered;
  } cases[] = {
      {"v1 never imitates, never offers TLS 1.3", 1, "chrome", {"h2", "http/1.1"}, false, false, false, {"h2", "http/1.1"}},
      {"v2 as chrome drops the hybrid group", 2, "chrome", {"h2", "http/1.1"}, true, false, false, {"h2", "http/1.1"}},
      {"v3 as chrome keeps it and tags the id", 3, "chrome", {"h2", "http/1.1"}, true, true, true, {"h2", "http/1.1"}},
      {"http/1.1 alone is all that is offered", 3, "chrome", {"http/1.1"}, true, true, true, {"http/1.1"}},
      {"an unknown name: the engine's hello", 3, "no-such-browser", {"h2"}, true, false, true, {"h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = task::RunSync<std::vector<uint8_t>>([&]() -> Task<std::vector<uint8_t>> {
      auto [craw, sraw] = co_await net::testing::TcpPair();
      (void)craw->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
      auto grab = [](net::ConnPtr s, std::vector<uint8_t>* out, task::Event ev) -> Task<void> {
        RecordReader r;
        auto rec = co_await r.Next(*s);
        // Drops the 5-byte record header. Parse and CheckSessionId both take the handshake message
        // itself, and the session id offset counts from its first byte.
        if (rec) out->assign(rec->begin() + kHeaderLen, rec->end());
        (void)s->Close();
        ev.Set();
      };
      std::vector<uint8_t> got;
      task::Event ev;
      task::Spawn(sraw->GetExecutor(), grab(sraw, &got, ev));
      auto opt = Option(c.version, "pw", c.fp);
      opt.ALPN = c.alpn;
      auto cfg = HandshakeConfig(opt, tls::Config{});
      // The result is dropped: the server hangs up after one record, so the handshake cannot
      // finish, and only the captured hello matters.
      if (cfg) (void)co_await NewShadowTLS(task::Context::Background(), craw, opt, *cfg);
      co_await net::testing::WaitFor(ev);
      (void)craw->Close();
      co_return got;
    });
    auto ch = te::ClientHello::Parse(hello);
    ASSERT_TRUE(ch.has_value());
    const auto* sv = ch->Find(te::ext::kSupportedVersions);
    // A hello without the extension, as expected of version 1, yields an empty list and so counts
    // as not offering TLS 1.3. This list has a one-byte length in front, where that of the groups
    // has two.
    auto versions = sv ? te::ParseU16List(sv->body, 1) : std::vector<uint16_t>{};
    EXPECT_EQ(std::count(versions.begin(), versions.end(), te::kVersion13) > 0, c.tls13);
    const auto* groups = ch->Find(te::ext::kSupportedGroups);
    ASSERT_NE(groups, nullptr);
    auto g = te::ParseU16List(groups->body);
    EXPECT_EQ(std::count(g.begin(), g.end(), te::group::kX25519MLKEM768) > 0, c.mlkem);
    EXPECT_EQ(CheckSessionId(hello, "pw"), c.tagged);
    const auto* alpn = ch->Find(te::ext::kAlpn);
    ASSERT_NE(alpn, nullptr);
    EXPECT_EQ(te::ParseAlpn(alpn->body), c.offered);
  }
}

// The hello's server name picks the handshake server (versions 2 and 3);
// version 1 keeps to the default one.
TEST_F(ShadowTLS, ServerNamesPickTheirHandshakeServer) {
  uint16_t tls12 = Start({"-tls1_2"});
  uint16_t tls13 = Start({"-tls1_3"});
  // A port on which no server is started. As the default destination it makes any success proof
  // that the per-name entry was used.
  const uint16_t nobody = tls::testing::FreePort();
  for (auto [version, port] : {std::pair{2, tls12}, std::pair{3, tls13}, std::pair{1, tls12}}) {
    SCOPED_TRACE(version);
    auto sc = Service(version, nobody);
    sc.HandshakeForServerName["example.test"] = {"127.0.0.1:" + std::to_string(port), DialLoopback};
    auto t = RunTrial(sc, Option(version));
    if (version == 1) {
      // Version 1 has to stay with the default, where nobody answers, so the echo must not come
      // back.
      EXPECT_NE(t.client, "echo:ping");
    } else {
      EXPECT_EQ(t.client, "echo:ping");
      EXPECT_EQ(t.server, "data");
    }
  }
}

TEST_F(ShadowTLS, ConfigurationErrors) {
  // Port 1 is only filler: these cases stop at New, and nothing is dialled.
  auto no_users = Service(3, 1);
  no_users.Users.clear();
  auto no_dest = Service(2, 1);
  no_dest.Handshake.Address.clear();
  // Copied after the address was cleared, so the one difference from the refused configuration is
  // the wildcard, which makes a default address unnecessary.
  auto wildcard = no_dest;
  wildcard.Wildcard = WildcardSNI::kAll;
  EXPECT_EQ(Service::New(Service(0, 1)).error().Message(), "unknown protocol version: 0");
  EXPECT_EQ(Service::New(no_users).error().Message(), "missing users");
  EXPECT_EQ(Service::New(no_dest).error().Message(), "missing default handshake information");
  EXPECT_TRUE(Service::New(wildcard).has_value());
  EXPECT_EQ(HandshakeConfig(Option(4), tls::Config{}).error().Message(), "unknown protocol version: 4");
  auto v1 = HandshakeConfig(Option(1), tls::Config{});
  ASSERT_TRUE(v1.has_value());
  // 0x0303 is TLS 1.2 on the wire, the highest version that a version 1 client may negotiate.
  EXPECT_EQ((*v1)->MaxVersion, 0x0303);
}

// A TLS client that knows nothing of ShadowTLS talks to the handshake
// server through the front, certificate and page included.
TEST_F(ShadowTLS, PlainTlsClientsReachTheHandshakeServer) {
  uint16_t tls13 = Start({"-tls1_3"});
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    auto page = task::RunSync<std::string>([&]() -> Task<std::string> {
      auto svc = Service::New(Service(version, tls13));
      auto [craw, sraw] = co_await net::testing::TcpPair();
      (void)craw->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
      // Accept's result is ignored, as a relayed client is expected to end in an error. The
      // coroutine owns its service and connection through its parameters, so the test need not
      // wait for it.
      auto serve = [](ServicePtr s, net::ConnPtr c) -> Task<void> {
        (void)co_await s->Accept(task::Context::Background(), c);
      };
      task::Spawn(sraw->GetExecutor(), serve(*svc, sraw));
      auto cfg = std::make_shared<tls::Config>();
      cfg->ServerName = "example.test";
      cfg->RootCAs = tls::testing::RootStore();
      auto c = tls::UClient(craw, cfg, tls::GetFingerprint("chrome").first);
      auto hs = co_await c->Handshake(task::Context::Background());
      if (!hs) co_return "handshake: " + hs.error().Message();
      (void)co_await c->Write(net::AsBytes(std::string_view("GET / HTTP/1.0\r\n\r\n")));
      std::string page;
      // The page has no known length here, so reading goes on until ReadOnce reports an error,
      // which the end of the connection also produces.
      for (;;) {
        auto s = co_await net::testing::ReadOnce(*c, 4096);
        if (s.starts_with("error: ")) break;
        page += s;
      }
      (void)c->Close();
      co_return page;
    });
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 300);
  }
}

}  // namespace
}  // namespace nimbra::shadowtls
