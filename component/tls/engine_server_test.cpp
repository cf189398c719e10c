// Our TLS 1.3 server against openssl s_client and against our own client:
// each key type, suite and group, HelloRetryRequest, ALPN, the hello hook
// that sees the ClientHello before the server answers, and ECH.
#include <gtest/gtest.h>

#include <thread>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/ech/testing_ech.h"
#include "component/tls/server.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"

namespace nimbra::tls {
namespace {

namespace te = tlsengine;
using namespace asio::experimental::awaitable_operators;

// Runs our server in-process and checks a connection from both ends. Options builds the server's
// settings from one test key pair; ServeOne performs a handshake, copies what was negotiated into
// Served and sends a short text. The other end is either an openssl process, with the server on a
// thread of its own (WithSClient), or our own client as a coroutine joined to the server on one
// loop. The tests then compare Served with what the client read and what the inspect_hello hook
// saw.
te::ServerOptions Options(const std::string& type) {
  auto pair = ca::ParseKeyPair(peers::ReadFile(testing::TestPki().Crt(type)),
                               peers::ReadFile(testing::TestPki().Key(type)));
  EXPECT_TRUE(pair.has_value());
  ServerConfig cfg;
  KeyPairPtr kp = pair ? *pair : nullptr;
  cfg.GetCertificate = [kp] { return kp; };
  cfg.NextProtos = {"h2", "http/1.1"};
  return EngineServerOptions(cfg);
}

// On a failed handshake info keeps its defaults, so it means something only while error is empty.
// Of info, just the fields ServeOne copies are filled.
struct Served {
  std::string error;  // empty on success
  te::HandshakeInfo info;
};

// The server side of one connection: handshake, then "hello" and close.
Task<Served> ServeOne(net::ConnPtr raw, te::ServerOptions o) {
  Served s;
  auto c = co_await Server::EngineHandshake(task::Context::Background(), raw, std::move(o));
  if (!c) {
    s.error = c.error().Message();
    co_return s;
  }
  s.info.version = (*c)->State().Version;
  s.info.cipher_suite = (*c)->State().CipherSuite;
  s.info.group = (*c)->State().KeyShareGroup;
  s.info.alpn = (*c)->State().NegotiatedProtocol;
  s.info.server_name = (*c)->State().ServerName;
  // The marker the clients look for: our client reads exactly these 5 bytes and the s_client
  // output is searched for the word. A failed handshake returns above without sending it, so its
  // absence shows that nothing was served.
  std::string hello = "hello";
  (void)co_await (*c)->Write(net::AsBytes(hello));
  (void)(*c)->Close();
  co_return s;
}

// openssl s_client with args against one served connection; its output.
std::pair<Served, std::string> WithSClient(te::ServerOptions o, const std::string& args) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The constructor already binds and listens, so
  // s_client can connect even before the thread below reaches async_accept.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  Served served;
  // The openssl command below is run by a plain synchronous call that returns its output, so the
  // server has to make progress on another thread meanwhile.
  std::thread t([&] {
    served = task::RunSync<Served>([&]() -> Task<Served> {
      auto ex = co_await asio::this_coro::executor;
      // Nothing runs the outer io_context, so the listening socket is released from it and adopted
      // by the executor this coroutine runs on. The port had to be read before, while acc still
      // owned the socket.
      asio::ip::tcp::acceptor a(ex, asio::ip::tcp::v4(), acc.release());
      auto [ec, s] = co_await a.async_accept(use_nothrow);
      co_return co_await ServeOne(net::NewTcpConn(std::move(s)), o);
    });
  });
  // -quiet also makes s_client ignore the end of its input; without that, /dev/null would end the
  // session before the server's text arrives. -verify_return_error turns a bad chain into a failed
  // handshake, and 2>&1 puts the diagnostics into the output the tests print on failure.
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername example.test -CAfile " + testing::TestPki().root_crt +
                    " -verify_return_error -quiet " + args + " </dev/null 2>&1";
  std::string out = peers::Output(cmd);
  // The thread writes served, so it may be read only after the join.
  t.join();
  return {served, out};
}

TEST(EngineServer, ServesOpensslClient) {
  ASSERT_TRUE(testing::TestPki().ok);
  struct Case {
    const char* key;
    std::string args;
    uint16_t suite, group;
    const char* alpn;
    std::vector<uint16_t> groups;  // the server's; empty: its defaults
  } cases[] = {
      {"ec", "-groups X25519", 0x1302, te::group::kX25519, "", {}},
      {"rsa", "-groups P-256 -ciphersuites TLS_AES_256_GCM_SHA384", 0x1302, te::group::kP256, "", {}},
      {"ed25519", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256 -alpn http/1.1,h2", 0x1303, te::group::kX25519, "h2", {}},
      // s_client's one share is X25519; the server asks again for P-256.
      {"ec", "-groups X25519:P-256 -ciphersuites TLS_AES_128_GCM_SHA256", 0x1301, te::group::kP256, "", {te::group::kP256}},
      {"rsa", "-alpn http/1.1", 0x1302, te::group::kX25519, "http/1.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.args);
    auto o = Options(c.key);
    // An empty list keeps the defaults from EngineServerOptions. With only P-256 left, s_client's
    // X25519 share matches nothing, which forces the retry of the fourth case.
    if (!c.groups.empty()) o.groups = c.groups;
    auto [served, out] = WithSClient(o, c.args);
    EXPECT_EQ(served.error, "") << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    EXPECT_EQ(served.info.version, te::kVersion13);
    EXPECT_EQ(served.info.cipher_suite, c.suite);
    EXPECT_EQ(served.info.group, c.group);
    // In the ed25519 case the client lists http/1.1 before h2 and h2 is still expected, so the
    // order of the server's NextProtos decides. Without -alpn the value stays empty.
    EXPECT_EQ(served.info.alpn, c.alpn);
    EXPECT_EQ(served.info.server_name, "example.test");
  }
}

TEST(EngineServer, RefusesWhatItCannotServe) {
  ASSERT_TRUE(testing::TestPki().ok);
  // Each case leaves client and server nothing in common on one point: the version, the
  // application protocol (the server has h2 and http/1.1) or the group.
  struct Case {
    std::string args;
    const char* error;
  } cases[] = {
      {"-tls1_2", "tls: client offered only unsupported versions"},
      {"-alpn spdy/1", "tls: client requested unsupported application protocols"},
      {"-groups X448", "tls: no ECDHE curve supported by both client and server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [served, out] = WithSClient(Options("ec"), c.args);
    EXPECT_EQ(served.error, c.error) << out;
    EXPECT_EQ(out.find("hello"), std::string::npos) << out;
  }
}

// Our client against our server: Chrome's hybrid share, a retry for a group
// offered without a share, and the hook that sees (and may refuse) the hello.
TEST(EngineServer, ServesOurClient) {
  ASSERT_TRUE(testing::TestPki().ok);
  InstallMlKem();
  struct Case {
    const char* fingerprint;
    std::vector<uint16_t> groups;
    // The group both sides must settle on. The refused case holds 0, which is not compared because
    // the loop continues before that check.
    uint16_t group;
    bool refuse;
  } cases[] = {
      {"chrome", {}, te::group::kX25519MLKEM768, false},
      {"firefox", {te::group::kP256}, te::group::kP256, false},
      {"chrome", {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto o = Options("ec");
    if (!c.groups.empty()) o.groups = c.groups;
    std::string seen_name;
    // The hook refers to locals of this loop body, which outlive it because RunSync returns only
    // after the handshake is over. An error returned here fails the handshake and its text becomes
    // served.error; an empty optional lets the handshake go on.
    o.inspect_hello = [&](const te::ClientHello& h, te::ByteView raw) -> Result<std::optional<te::Bytes>> {
      if (const auto* sn = h.Find(te::ext::kServerName)) seen_name = te::ParseServerName(sn->body);
      // Parsing and marshalling again must give the same length, so no part of the received hello
      // was lost in the parsed form.
      EXPECT_EQ(raw.size(), h.Marshal().size());
      if (c.refuse) return Failf("refused");
      return std::optional<te::Bytes>();
    };
    auto [served, got] = task::RunSync<std::pair<Served, std::string>>([&]() -> Task<std::pair<Served, std::string>> {
      auto [a, b] = co_await net::testing::TcpPair();
      // The captures live in the lambda object and the coroutine uses them after it suspends, so
      // the lambda is a named local that outlasts the co_await below.
      auto client = [&, a = a]() -> Task<std::string> {
        auto cfg = std::make_shared<Config>();
        cfg->ServerName = "example.test";
        cfg->RootCAs = testing::RootStore();
        auto conn = UClient(a, cfg, GetFingerprint(c.fingerprint).first);
        auto hs = co_await conn->Handshake(task::Context::Background());
        if (!hs) co_return "handshake: " + hs.error().Message();
        auto text = co_await net::testing::ReadText(*conn, 5);
        (void)conn->Close();
        co_return text;
      };
      // Each side waits for the other's messages, so both must run interleaved. Failures come back
      // as values rather than exceptions, so both results are there even when the server refuses.
      auto both = co_await (ServeOne(b, o) && client());
      co_return std::pair{std::get<0>(both), std::get<1>(both)};
    });
    // Holds for the refused case too, because the hook reads the name before it returns its error.
    EXPECT_EQ(seen_name, "example.test");
    if (c.refuse) {
      EXPECT_EQ(served.error, "refused");
      EXPECT_NE(got, "hello");
      continue;
    }
    EXPECT_EQ(served.error, "");
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(served.info.group, c.group);
    EXPECT_EQ(served.info.alpn, "h2");  // the browsers' own ALPN list
  }
}

// Our client is ready when its socket is, or at once while it holds
// plaintext of a record the caller read in part.
TEST(EngineServer, OurClientReadinessFollowsSocketAndHeldBytes) {
  ASSERT_TRUE(testing::TestPki().ok);
  auto o = Options("ec");
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "example.test";
    cfg->RootCAs = testing::RootStore();
    auto conn = UClient(a, cfg, GetFingerprint("firefox").first);
    auto both = co_await (Server::EngineHandshake(task::Context::Background(), b, o) &&
                          conn->Handshake(task::Context::Background()));
    auto& s = std::get<0>(both);
    // ASSERT_* contains a plain return, which a coroutine does not allow, hence this macro. The
    // test must stop here on failure, as both results are used below.
    NIMBRA_CO_ASSERT(s.has_value() && std::get<1>(both).has_value());
    // The first answer carries the server's tickets in front of it.
    (void)co_await (*s)->Write(net::AsBytes("hello"));
    EXPECT_EQ(co_await net::testing::ReadText(*conn, 5), "hello");
    co_await net::testing::ExpectReadinessFollowsBytes(*s, conn);
    (void)conn->Close();
  });
}

// ECH between our client and our server: the inner hello is answered (also
// after a HelloRetryRequest, whose second hello opens under the first one's
// context); a client with another server's configuration is answered with
// the outer hello, gets the server's retry configurations and gives up.
TEST(EngineServer, EncryptedClientHello) {
  ASSERT_TRUE(testing::TestPki().ok);
  InstallMlKem();
  auto served_key = ech::testing::MakeKey("example.test", 3);
  // Made with the same arguments as the served key, so both carry the same public name and the
  // rejected case rests on the key material alone.
  auto stranger_key = ech::testing::MakeKey("example.test", 3);
  struct Case {
    const char* name;
    const char* fingerprint;
    std::vector<uint16_t> groups;  // the server's; empty: its defaults
    const ech::testing::TestKey* client_key;
    bool accepted;
  } cases[] = {
      {"accepted", "chrome", {}, &served_key, true},
      {"accepted after retry", "firefox", {te::group::kP256}, &served_key, true},
      {"rejected", "chrome", {}, &stranger_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options("ec");
    if (!c.groups.empty()) o.groups = c.groups;
    o.ech_keys = ech::ServerKeys({served_key.key});
    std::string seen_name;
    o.inspect_hello = [&](const te::ClientHello& h, te::ByteView) -> Result<std::optional<te::Bytes>> {
      if (const auto* sn = h.Find(te::ext::kServerName)) seen_name = te::ParseServerName(sn->body);
      return std::optional<te::Bytes>();
    };
    te::Bytes retry;
    bool client_accepted = false;
    auto [served, got] = task::RunSync<std::pair<Served, std::string>>([&]() -> Task<std::pair<Served, std::string>> {
      auto [a, b] = co_await net::testing::TcpPair();
      auto client = [&, a = a]() -> Task<std::string> {
        auto cfg = std::make_shared<Config>();
        // Differs from the public name in the ECH configuration, so the name the hook sees tells
        // which hello was answered: this one for the inner, example.test for the outer.
        cfg->ServerName = "inner.example.test";
        cfg->InsecureSkipVerify = true;  // the leaf names example.test only
        cfg->EncryptedClientHelloConfigList = c.client_key->list;
        auto conn = UClient(a, cfg, GetFingerprint(c.fingerprint).first);
        auto hs = co_await conn->Handshake(task::Context::Background());
        // Read before the result is checked, because the retry configurations arrive precisely
        // when the handshake fails with a rejection.
        retry = conn->ECHRetryConfigs();
        if (!hs) co_return "handshake: " + hs.error().Message();
        client_accepted = conn->State().ECHAccepted;
        auto text = co_await net::testing::ReadText(*conn, 5);
        (void)conn->Close();
        co_return text;
      };
      auto both = co_await (ServeOne(b, o) && client());
      co_return std::pair{std::get<0>(both), std::get<1>(both)};
    });
    if (c.accepted) {
      EXPECT_EQ(served.error, "");
      EXPECT_EQ(got, "hello");
      EXPECT_TRUE(client_accepted);
      EXPECT_EQ(seen_name, "inner.example.test");
      EXPECT_EQ(served.info.server_name, "inner.example.test");
      EXPECT_TRUE(retry.empty());
      if (!c.groups.empty()) {
        EXPECT_EQ(served.info.group, c.groups[0]);
      }
    } else {
      EXPECT_EQ(got, "handshake: tls: server rejected ECH");
      EXPECT_EQ(seen_name, "example.test");
      // The client must hand over the server's list byte for byte, so that a caller could use it
      // as the configuration of its next attempt.
      EXPECT_EQ(retry, served_key.list);
    }
  }
}

// A read cut short by a passed deadline (the tunnel's first-byte peek) does
// not end the stream: once the deadline moves, the next read gets the data.
TEST(EngineServer, PassedReadDeadlineIsNotFatal) {
  ASSERT_TRUE(testing::TestPki().ok);
  auto o = Options("ec");
  auto got = task::RunSync<std::string>([&]() -> Task<std::string> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto client = [a = a]() -> Task<std::shared_ptr<EngineConn>> {
      auto cfg = std::make_shared<Config>();
      cfg->ServerName = "example.test";
      cfg->InsecureSkipVerify = true;
      // An empty identity selects the engine's default hello instead of a browser preset.
      auto conn = UClient(a, cfg, HelloIdentity{});
      auto hs = co_await conn->Handshake(task::Context::Background());
      EXPECT_TRUE(hs.has_value());
      co_return conn;
    };
    auto both = co_await (Server::EngineHandshake(task::Context::Background(), b, o) && client());
    auto& server = std::get<0>(both);
    auto cli = std::get<1>(both);
    if (!server) co_return "server: " + server.error().Message();
    (void)(*server)->SetReadDeadline(net::Clock::now());
    std::array<std::byte, 16> buf{};
    // The deadline is already past and the client has sent no application data, so the read must
    // end in ErrTimeout. If the connection kept that error, the read after the deadline is lifted
    // would fail as well.
    auto cut = co_await (*server)->Read(buf);
    if (cut || !cut.error().Is(ErrTimeout)) co_return "the read was not cut short";
    (void)(*server)->SetReadDeadline(net::kNoDeadline);
    std::string text = "after";
    (void)co_await cli->Write(net::AsBytes(text));
    co_return co_await net::testing::ReadText(**server, text.size());
  });
  EXPECT_EQ(got, "after");
}

}  // namespace
}  // namespace nimbra::tls
