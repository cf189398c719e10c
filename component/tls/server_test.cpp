/*
 * These tests run the TLS server entry against two kinds of peer, the project's own client and the
 * openssl command-line tool, over real loopback TCP connections. MakeServer builds a server for
 * one client-authentication mode, on OpenSSL or on the engine. Shake then runs ServerSide and
 * ClientSide together and merges what both saw into one Outcome. Certificates come from a single
 * PKI directory that the first use creates and the end of the process removes. The remaining tests
 * cover readiness, large writes, parsing of mode names and configurations that New must refuse.
 */
#include "component/tls/server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/peers/peers.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/client.h"

namespace nimbra::tls::server_test {
namespace {

using namespace asio::experimental::awaitable_operators;

// The test PKI of testdata/make-certs.sh, made once per run.
struct Pki {
  std::filesystem::path dir;
  Pki() {
    // The process id in the name keeps test binaries that run at the same time out of each other's
    // directories.
    dir = std::filesystem::temp_directory_path() / ("nimbra-tls-pki-" + std::to_string(::getpid()));
    std::string cmd = "sh " NIMBRA_TLS_TESTDATA "/make-certs.sh " + dir.string();
    // ADD_FAILURE records the failure and goes on, as a constructor cannot return early with a
    // fatal assertion. Tests that need the files then fail in Pair.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make-certs.sh failed";
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  std::string Read(const char* name) const {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Loads who.pem and who.key, so Pair("server") reads server.pem and server.key. A parse failure
  // is recorded and gives null, which lets the caller carry on without dereferencing an error.
  KeyPairPtr Pair(const std::string& who) const {
    auto kp = ca::ParseKeyPair(Read((who + ".pem").c_str()), Read((who + ".key").c_str()));
    EXPECT_TRUE(kp.has_value());
    return kp ? *kp : nullptr;
  }
  std::string Path(const char* name) const { return (dir / name).string(); }
};
const Pki& TestPki() {
  // A function-local static is built on the first call and destroyed at exit, so the script runs
  // once however many tests ask for it, and the directory outlives them all.
  static Pki pki;
  return pki;
}

// engine: our own TLS 1.3 server instead of OpenSSL; both follow the modes alike.
ServerPtr MakeServer(ClientAuth mode, bool engine = false) {
  const auto& pki = TestPki();
  ServerConfig cfg;
  cfg.Engine = engine;
  auto pair = pki.Pair("server");
  // The pair is captured by value, so the callback hands out the same certificate at each
  // handshake and keeps it alive as long as the server's configuration.
  cfg.GetCertificate = [pair] { return pair; };
  cfg.ClientAuthMode = mode;
  // Roots are set just for the verifying modes. New refuses such a mode without them, as
  // RefusesVerifyingWithoutRoots checks, and the other modes have to work with none.
  if (Verifies(mode)) cfg.ClientCAs = (*ca::LoadCertificates(pki.Read("ca.pem")))->Store();
  auto s = Server::New(std::move(cfg));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return *s;
}

// What one handshake looked like from both ends. ServerSide fills the server's fields, and Shake
// adds client_read from the client's result.
struct Outcome {
  bool server_ok = false;
  std::string server_err;
  size_t client_certs_seen = 0;
  std::string client_read;  // what the client read after its handshake
};

// Returns the text the client read, or "handshake: " and the error when its handshake failed. In
// TLS 1.3 a client can finish before the server has judged its certificate, so a refusal may show
// up only in the read that follows.
Task<std::string> ClientSide(net::ConnPtr raw, KeyPairPtr cert) {
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = (*ca::LoadCertificates(TestPki().Read("ca.pem")))->Store();
  if (cert) cfg->GetClientCertificate = [cert] { return cert; };
  auto c = co_await Client(task::Context::Background(), raw, cfg);
  if (!c) co_return "handshake: " + c.error().Message();
  auto text = co_await net::testing::ReadText(**c, 5);
  (void)(*c)->Close();
  co_return text;
}

// Sends "hello" after a successful handshake; ClientSide reads exactly those 5 bytes. On failure
// server_ok stays false and the error text is kept for the test's message.
Task<Outcome> ServerSide(net::ConnPtr raw, ServerPtr server) {
  Outcome o;
  auto c = co_await server->Handshake(task::Context::Background(), raw);
  if (!c) {
    o.server_err = c.error().Message();
    co_return o;
  }
  o.server_ok = true;
  o.client_certs_seen = (*c)->State().PeerCertificates.size();
  std::string hello = "hello";
  (void)co_await (*c)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
  (void)(*c)->Close();
  co_return o;
}

Outcome Shake(ClientAuth mode, const char* client, bool engine) {
  auto server = MakeServer(mode, engine);
  KeyPairPtr cert = client ? TestPki().Pair(client) : nullptr;
  return task::RunSync<Outcome>([server, cert]() -> Task<Outcome> {
    auto [a, b] = co_await net::testing::TcpPair();
    // Both sides have to run at once, since each waits for the other's messages; awaiting one
    // after the other would hang. The results keep the operands' order: index 0 is the server,
    // index 1 the client.
    auto both = co_await (ServerSide(b, server) && ClientSide(a, cert));
    Outcome o = std::get<0>(both);
    o.client_read = std::get<1>(both);
    co_return o;
  });
}

// The OpenSSL client is ready when its socket is, or at once while the
// library holds plaintext of a record the caller read in part.
TEST(TlsServer, ClientReadinessFollowsSocketAndHeldBytes) {
  auto server = MakeServer(ClientAuth::None);
  task::RunSyncVoid([server]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "localhost";
    cfg->RootCAs = (*ca::LoadCertificates(TestPki().Read("ca.pem")))->Store();
    auto both = co_await (server->Handshake(task::Context::Background(), b) &&
                          Client(task::Context::Background(), a, cfg));
    auto& s = std::get<0>(both);
    auto& c = std::get<1>(both);
    // The plain ASSERT macros use a return statement, which a coroutine does not allow, hence the
    // project's own macro.
    NIMBRA_CO_ASSERT(s.has_value() && c.has_value());
    // The first answer carries the server's tickets in front of it.
    (void)co_await (*s)->Write(net::AsBytes("hello"));
    EXPECT_EQ(co_await net::testing::ReadText(**c, 5), "hello");
    co_await net::testing::ExpectReadinessFollowsBytes(*s, *c);
  });
}

// One write far larger than a record, and than what the connection gathers
// before sending, crosses whole in both directions while the other side
// reads it in pieces.
TEST(TlsServer, LargeWritesCrossBothWays) {
  auto server = MakeServer(ClientAuth::None);
  task::RunSyncVoid([server]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "localhost";
    cfg->RootCAs = (*ca::LoadCertificates(TestPki().Read("ca.pem")))->Store();
    auto both = co_await (server->Handshake(task::Context::Background(), b) &&
                          Client(task::Context::Background(), a, cfg));
    auto& s = std::get<0>(both);
    auto& c = std::get<1>(both);
    NIMBRA_CO_ASSERT(s.has_value() && c.has_value());
    // 300 * 1024 + 7 is 307207 bytes. With at most 16384 bytes of plaintext in a record this takes
    // at least 19 records, the last one not full.
    std::string big(300 * 1024 + 7, '\0');
    // The pattern repeats every 23 bytes, which does not divide the record size, so lost or
    // swapped records change the text. Byte 16384, for example, is 'a' + 8 = 'i' and not 'a'
    // again.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto send = [](ConnPtr to, const std::string& text) -> Task<bool> {
      auto w = co_await to->Write(net::AsBytes(text));
      co_return w.has_value() && *w == text.size();
    };
    // Write and read run together: a write this large can fill the socket buffers and would then
    // wait for a reader that has not started.
    auto up = co_await (send(*c, big) && net::testing::ReadText(**s, big.size()));
    EXPECT_TRUE(std::get<0>(up));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300 KB.
    EXPECT_TRUE(std::get<1>(up) == big);
    auto down = co_await (send(*s, big) && net::testing::ReadText(**c, big.size()));
    EXPECT_TRUE(std::get<0>(down));
    EXPECT_TRUE(std::get<1>(down) == big);
    (void)(*c)->Close();
    (void)(*s)->Close();
  });
}

TEST(TlsServer, ClientAuthModes) {
  struct Case {
    ClientAuth mode;
    const char* client;  // the certificate the client holds, if any
    bool accepted;
    // Whether the server reports a client certificate (OpenSSL's client
    // sends the CA too when it can build the chain from its roots).
    bool seen;
  } cases[] = {
      {ClientAuth::None, nullptr, true, false},
      {ClientAuth::None, "client", true, false},  // never asked for
      {ClientAuth::Request, nullptr, true, false},
      {ClientAuth::Request, "stranger", true, true},
      {ClientAuth::RequireAny, nullptr, false, false},
      {ClientAuth::RequireAny, "stranger", true, true},
      {ClientAuth::VerifyIfGiven, nullptr, true, false},
      {ClientAuth::VerifyIfGiven, "client", true, true},
      {ClientAuth::VerifyIfGiven, "stranger", false, false},
      {ClientAuth::RequireAndVerify, nullptr, false, false},
      {ClientAuth::RequireAndVerify, "client", true, true},
      {ClientAuth::RequireAndVerify, "stranger", false, false},
  };
  // Twelve cases on two server implementations make 24 handshakes, and the same table has to hold
  // for both.
  for (bool engine : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << " client "
                                    << (c.client ? c.client : "none") << " engine " << engine);
    auto o = Shake(c.mode, c.client, engine);
    EXPECT_EQ(o.server_ok, c.accepted) << o.server_err;
    if (c.accepted) {
      // The test asks just whether a certificate was seen, because the length of the chain depends
      // on what the client adds to it.
      EXPECT_EQ(o.client_certs_seen > 0, c.seen);
      EXPECT_EQ(o.client_read, "hello");
    } else {
      // The exact text is left open: the client may fail in its handshake or in the read after it,
      // depending on when the refusal arrives.
      EXPECT_NE(o.client_read, "hello");
    }
  }
}

// Matching is exact and case-sensitive: "Require-And-Verify" falls back to None just as the empty
// text does.
TEST(TlsServer, ParsesClientAuthTypes) {
  struct {
    const char* text;
    ClientAuth mode;
  } cases[] = {{"request", ClientAuth::Request},
               {"require-any", ClientAuth::RequireAny},
               {"verify-if-given", ClientAuth::VerifyIfGiven},
               {"require-and-verify", ClientAuth::RequireAndVerify},
               {"", ClientAuth::None},
               {"Require-And-Verify", ClientAuth::None}};
  for (const auto& c : cases) EXPECT_EQ(ParseClientAuthType(c.text), c.mode) << c.text;
}

TEST(TlsServer, RefusesVerifyingWithoutRoots) {
  ServerConfig cfg;
  auto pair = TestPki().Pair("server");
  cfg.GetCertificate = [pair] { return pair; };
  cfg.ClientAuthMode = ClientAuth::RequireAndVerify;
  EXPECT_FALSE(Server::New(cfg).has_value());
  // A default configuration has no certificate callback, and New has to refuse that as well.
  EXPECT_FALSE(Server::New(ServerConfig{}).has_value());
}

// openssl s_client as the peer: the chain verifies against the CA, and a
// client certificate is verified when the mode asks for it.
TEST(TlsServer, ServesOpensslClient) {
  struct Case {
    ClientAuth mode;
    const char* client_args;
    bool accepted;
  } cases[] = {
      {ClientAuth::None, "", true},
      {ClientAuth::RequireAndVerify, "-cert client.pem -key client.key", true},
      {ClientAuth::RequireAndVerify, "-cert stranger.pem -key stranger.key", false},
  };
  for (bool engine : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.client_args << " engine " << engine);
    auto server = MakeServer(c.mode, engine);
    asio::io_context io;
    // Port 0 lets the system pick a free port. The socket is already listening when openssl
    // starts, so its connection waits in the backlog until the thread accepts it.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    Outcome o;
    // The server needs a thread of its own because peers::Output holds this one until the openssl
    // command ends.
    std::thread t([&] {
      o = task::RunSync<Outcome>([&]() -> Task<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        // The listening socket moves to an acceptor on the coroutine's own executor, as the
        // io_context above is never run. The port was read before release, after which acc no
        // longer owns the socket.
        asio::ip::tcp::acceptor a(ex, asio::ip::tcp::v4(), acc.release());
        auto [ec, s] = co_await a.async_accept(use_nothrow);
        co_return co_await ServerSide(net::NewTcpConn(std::move(s)), server);
      });
    });
    // The cd makes the bare file names in client_args resolve inside the PKI directory. With
    // -quiet, s_client does not stop at the end of its input, so /dev/null does not close the
    // connection before "hello" arrives.
    std::string cmd = "cd " + TestPki().dir.string() + " && openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port) + " -servername localhost -CAfile ca.pem -verify_return_error -quiet " +
                      c.client_args + " </dev/null 2>&1";
    std::string out = peers::Output(cmd);
    // Join comes before o is read, because the thread writes it.
    t.join();
    EXPECT_EQ(o.server_ok, c.accepted) << o.server_err << "\n" << out;
    EXPECT_EQ(out.find("hello") != std::string::npos, c.accepted) << out;
  }
}

}  // namespace
}  // namespace nimbra::tls::server_test
