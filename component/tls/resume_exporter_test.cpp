// Our engine against OpenSSL in the same process: the keying-material
// exporter (RFC 8446 section 7.5) against SSL_export_keying_material on the
// other end of one connection, our client and our server each, for labels,
// contexts and lengths of several shapes and every suite; and OpenSSL's
// client resuming with our server's ticket. Then our own client resuming,
// and, machine to machine as QUIC carries them, the rules of a ticket
// (lifetime on an injected clock, binder, server name) and of 0-RTT (once
// per ticket, age window, a bounded record, the carrier's context, not
// after a retry).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/server.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"

namespace nimbra::tls {
namespace {

namespace te = tlsengine;
using Bytes = std::vector<uint8_t>;

struct Export {
  std::string label;
  std::string context;
  bool use_context;  // OpenSSL only: false passes no context at all
  size_t length;
};

const std::vector<Export>& Cases() {
  static const std::vector<Export> v = {
      {"EXPORTER-test", "", true, 32},
      // A raw 16-byte label with a zero byte in it, as a UUID gives.
      {std::string("\x01\x00\xfe\x7f" "abcdefghijkl", 16), "password", true, 32},
      {"x", std::string(300, 'c'), true, 64},
      {"no context", "", false, 20},
      {"long", "k", true, 255},
  };
  return v;
}

std::vector<Bytes> OpensslExports(SSL* ssl) {
  std::vector<Bytes> out;
  for (const auto& c : Cases()) {
    Bytes b(c.length);
    int ok = SSL_export_keying_material(ssl, b.data(), b.size(), c.label.data(), c.label.size(),
                                        reinterpret_cast<const unsigned char*>(c.context.data()), c.context.size(),
                                        c.use_context ? 1 : 0);
    out.push_back(ok == 1 ? b : Bytes{});
  }
  return out;
}

std::vector<Bytes> OurExports(const ConnectionState& st) {
  std::vector<Bytes> out;
  for (const auto& c : Cases()) {
    if (!st.ExportKeyingMaterial) {
      out.push_back({});
      continue;
    }
    auto r = st.ExportKeyingMaterial(
        c.label, std::span(reinterpret_cast<const uint8_t*>(c.context.data()), c.context.size()), c.length);
    out.push_back(r ? *r : Bytes{});
  }
  return out;
}

int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

std::shared_ptr<SSL_CTX> Ctx(bool server, const char* suites) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx.get(), suites);
  if (server) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), testing::TestPki().Crt("ec").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), testing::TestPki().Key("ec").c_str(), SSL_FILETYPE_PEM);
  }
  return ctx;
}

class Exporter : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing::TestPki().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    // libssl writes with write(2): a peer that already closed must not end
    // the test process.
    signal(SIGPIPE, SIG_IGN);
  }
};

// Our engine server on a loopback port, serving connections one after
// another with the options of their index; each exports, writes "done" and
// waits for the client's close.
struct EngineServer {
  uint16_t port = 0;
  std::vector<std::vector<Bytes>> exports;
  std::vector<bool> resumed;
  std::vector<std::string> errors;
  std::thread t;
  void Start(int n, std::function<te::ServerOptions(int)> opts) {
    int lfd = ListenLoopback(port);
    t = std::thread([this, n, opts, lfd] {
      for (int i = 0; i < n; ++i) {
        int fd = accept(lfd, nullptr, nullptr);
        task::RunSync<int>([&]() -> Task<int> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::socket s(ex, asio::ip::tcp::v4(), fd);
          auto c = co_await Server::EngineHandshake(task::Context::Background(), net::NewTcpConn(std::move(s)), opts(i));
          if (!c) {
            errors.push_back(c.error().Message());
            exports.emplace_back();
            resumed.push_back(false);
            co_return 0;
          }
          errors.push_back("");
          exports.push_back(OurExports((*c)->State()));
          resumed.push_back((*c)->State().DidResume);
          std::string done = "done";
          (void)co_await (*c)->Write(net::AsBytes(done));
          std::array<std::byte, 64> b;
          while (co_await (*c)->Read(b)) {
          }
          (void)(*c)->Close();
          co_return 0;
        });
      }
      close(lfd);
    });
  }
};

te::ServerOptions EngineOptions(std::shared_ptr<const te::TicketKeys> tickets = nullptr) {
  auto pair = ca::ParseKeyPair(peers::ReadFile(testing::TestPki().Crt("ec")),
                               peers::ReadFile(testing::TestPki().Key("ec")));
  EXPECT_TRUE(pair.has_value());
  ServerConfig cfg;
  KeyPairPtr kp = pair ? *pair : nullptr;
  cfg.GetCertificate = [kp] { return kp; };
  auto o = EngineServerOptions(cfg);
  o.tickets = std::move(tickets);
  return o;
}

struct OpensslOutcome {
  std::vector<Bytes> exports;
  std::string body;
  bool reused = false;
  std::shared_ptr<SSL_SESSION> session;  // the ticket the server sent
};

// A libssl client for one connection: handshake (offering `resume`),
// exports, reads the server's answer (and with it any ticket), closes
// with close_notify.
OpensslOutcome OpensslClient(uint16_t port, const char* suites, SSL_SESSION* resume = nullptr) {
  OpensslOutcome o;
  auto ctx = Ctx(false, suites);
  SSL* ssl = SSL_new(ctx.get());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "example.test");
    if (resume) SSL_set_session(ssl, resume);
    if (SSL_connect(ssl) == 1) {
      o.exports = OpensslExports(ssl);
      char buf[16];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) o.body.assign(buf, n);
      o.reused = SSL_session_reused(ssl) == 1;
      if (SSL_SESSION* s = SSL_get1_session(ssl); s && SSL_SESSION_is_resumable(s)) {
        o.session.reset(s, SSL_SESSION_free);
      } else if (s) {
        SSL_SESSION_free(s);
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  close(fd);
  return o;
}

TEST_P(Exporter, OurServerAgreesWithOpensslClient) {
  EngineServer srv;
  srv.Start(1, [](int) { return EngineOptions(); });
  auto theirs = OpensslClient(srv.port, GetParam());
  srv.t.join();
  ASSERT_EQ(srv.errors, std::vector<std::string>{""});
  EXPECT_EQ(theirs.body, "done");
  const auto& ours = srv.exports[0];
  ASSERT_EQ(ours.size(), theirs.exports.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(theirs.exports[i].size(), Cases()[i].length);
    EXPECT_EQ(ours[i], theirs.exports[i]);
  }
}

// OpenSSL's client comes back with the ticket our server issued and skips
// the certificate; a server whose ticket key changed (a restart) makes it
// do a full handshake. Resumed or not, both ends export alike.
TEST_P(Exporter, OpensslClientResumesWithOurTicket) {
  auto keys = std::make_shared<te::TicketKeys>();
  EngineServer srv;
  srv.Start(3, [&](int i) { return EngineOptions(i < 2 ? keys : std::make_shared<te::TicketKeys>()); });
  auto first = OpensslClient(srv.port, GetParam());
  ASSERT_TRUE(first.session) << "no ticket from our server";
  auto second = OpensslClient(srv.port, GetParam(), first.session.get());
  auto third = OpensslClient(srv.port, GetParam(), first.session.get());
  srv.t.join();
  EXPECT_EQ(srv.errors, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(srv.resumed, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(second.reused);
  EXPECT_FALSE(third.reused);
  EXPECT_EQ(second.body, "done");
  ASSERT_EQ(srv.exports.size(), 3u);
  EXPECT_EQ(srv.exports[1], second.exports);
  EXPECT_NE(srv.exports[1], srv.exports[0]);
}

TEST_P(Exporter, OurClientAgreesWithOpensslServer) {
  uint16_t port = 0;
  int lfd = ListenLoopback(port);
  std::vector<Bytes> theirs;
  std::thread server([&] {
    auto ctx = Ctx(true, GetParam());
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      theirs = OpensslExports(ssl);
      SSL_write(ssl, "done", 4);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  });
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "example.test";
  cfg->RootCAs = testing::RootStore();
  std::vector<Bytes> ours;
  std::string error;
  task::RunSync<int>([&]() -> Task<int> {
    auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
    if (!raw) {
      error = raw.error().Message();
      co_return 0;
    }
    auto c = UClient(*raw, cfg, {});
    auto hs = co_await c->Handshake(task::Context::Background());
    if (!hs) {
      error = hs.error().Message();
      co_return 0;
    }
    ours = OurExports(c->State());
    (void)c->Close();
    co_return 0;
  });
  server.join();
  ASSERT_EQ(error, "");
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(theirs[i].size(), Cases()[i].length);
    EXPECT_EQ(ours[i], theirs[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, Exporter,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"));

// Before the server's Finished there is nothing to export; a label too long
// for the HKDF label is refused instead of being cut.
TEST(ExporterLimits, RefusesWhatItCannotDerive) {
  te::Exporter e;
  EXPECT_FALSE(e.Export("l", {}, 32).has_value());
  e.secret = Bytes(32, 7);
  EXPECT_TRUE(e.Export("l", {}, 32).has_value());
  EXPECT_FALSE(e.Export(std::string(250, 'l'), {}, 32).has_value());
  EXPECT_TRUE(e.Export(std::string(249, 'l'), {}, 32).has_value());
  EXPECT_FALSE(e.Export("l", {}, 255 * 32 + 1).has_value());
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestPki().ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
};
using ResumeMachines = Resume;

TEST_F(Resume, OurClientResumesWithOurTicket) {
  auto keys = std::make_shared<te::TicketKeys>();
  EngineServer s;
  s.Start(2, [&](int) { return EngineOptions(keys); });
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "example.test";
  cfg->RootCAs = testing::RootStore();
  auto id = GetFingerprint("chrome_psk").first;
  std::vector<ConnectionState> states;
  for (int i = 0; i < 2; ++i) {
    states.push_back(task::RunSync<ConnectionState>([&]() -> Task<ConnectionState> {
      auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), s.port));
      if (!raw) co_return ConnectionState{};
      auto c = UClient(*raw, cfg, id);
      auto hs = co_await c->Handshake(task::Context::Background());
      EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
      // The ticket follows the handshake: reading the answer takes it in.
      std::string got = co_await net::testing::ReadOnce(*c, 64);
      EXPECT_EQ(got, "done");
      auto st = c->State();
      (void)c->Close();
      co_return st;
    }));
  }
  s.t.join();
  EXPECT_EQ(s.resumed, (std::vector<bool>{false, true}));
  EXPECT_FALSE(states[0].DidResume);
  EXPECT_TRUE(states[1].DidResume);
  EXPECT_EQ(states[1].PeerCertificates, states[0].PeerCertificates);
  // The resumed session exports keying material of its own.
  ASSERT_TRUE(states[0].ExportKeyingMaterial && states[1].ExportKeyingMaterial);
  EXPECT_NE(*states[0].ExportKeyingMaterial("l", {}, 32), *states[1].ExportKeyingMaterial("l", {}, 32));
}

// --- machine to machine, as QUIC carries them -----------------------------------

struct HandshakeOutcome {
  std::string client_error, server_error;
  te::HandshakeInfo client, server;
  bool client_early_keys = false, server_early_keys = false;
  std::vector<te::ClientSession> sessions;
};

// One handshake between our client and server machines in memory (no
// record layer, as over QUIC), the client resuming `resume` when given.
HandshakeOutcome Handshake(te::ServerOptions so, std::shared_ptr<const te::ClientSession> resume, bool early,
              std::function<void(te::ClientHello&)> edit = nullptr) {
  HandshakeOutcome run;
  Config cfg;
  cfg.ServerName = "example.test";
  cfg.MinVersion = cfg.MaxVersion = te::kVersion13;
  auto built = BuildHello(HelloIdentity{}, cfg);
  EXPECT_TRUE(built.has_value());
  te::ClientHello hello = std::move(built->hello);
  hello.session_id.clear();
  std::erase_if(hello.extensions, [](const te::Extension& e) {
    return e.type == te::ext::kPreSharedKey || e.type == te::ext::kEarlyData || e.type == te::ext::kPskKeyExchangeModes;
  });
  hello.extensions.push_back({te::ext::kQuicTransportParameters, {}});
  if (resume) {
    hello.extensions.push_back({te::ext::kPskKeyExchangeModes, {1, 1}});
    if (early) hello.extensions.push_back({te::ext::kEarlyData, {}});
    hello.extensions.push_back({te::ext::kPreSharedKey,
                                te::PskBody(resume->ticket, resume->ObfuscatedAge(resume->received),
                                            te::HashLen(resume->hash))});
  }
  if (edit) edit(hello);
  te::ClientOptions co;
  co.server_name = "example.test";
  co.quic = true;
  co.min_version = te::kVersion13;
  co.resume = resume;
  co.early_data = early;
  co.on_session = [&](te::ClientSession s) { run.sessions.push_back(std::move(s)); };
  so.quic = true;
  te::ClientHandshake c(std::move(co), std::move(hello), std::move(built->shares));
  te::ServerHandshake s(std::move(so));
  if (auto st = c.Start(); !st) run.client_error = st.error().Message();
  for (int round = 0; round < 8; ++round) {
    bool moved = false;
    for (auto& a : c.TakeActions()) {
      if (a.level == te::Level::kEarly && a.kind == te::Action::Kind::kWriteKeys) run.client_early_keys = true;
      if (a.kind != te::Action::Kind::kSend || !run.server_error.empty()) continue;
      moved = true;
      if (auto r = s.Provide(a.level, a.data); !r) run.server_error = r.error().Message();
    }
    for (auto& a : s.TakeActions()) {
      if (a.level == te::Level::kEarly && a.kind == te::Action::Kind::kReadKeys) run.server_early_keys = true;
      if (a.kind != te::Action::Kind::kSend || !run.client_error.empty()) continue;
      moved = true;
      if (auto r = c.Provide(a.level, a.data); !r) run.client_error = r.error().Message();
    }
    if (!moved) break;
  }
  run.client = c.Info();
  run.server = s.Info();
  return run;
}

struct Clock {
  te::SystemClock::time_point t = te::SystemClock::time_point(std::chrono::hours(500000));
  std::function<te::SystemClock::time_point()> Fn() {
    return [this] { return t; };
  }
};

te::ServerOptions EarlyOptions(std::shared_ptr<const te::TicketKeys> keys, std::shared_ptr<te::EarlyDataGuard> guard,
                               Clock& clock) {
  auto o = EngineOptions(std::move(keys));
  o.max_early_data = 0xffffffff;
  o.early_data_guard = std::move(guard);
  o.early_data_context = {1, 2, 3};
  o.now = clock.Fn();
  return o;
}

std::shared_ptr<const te::ClientSession> First(const te::ServerOptions& o, HandshakeOutcome* out = nullptr) {
  HandshakeOutcome r = Handshake(o, nullptr, false);
  EXPECT_EQ(r.client_error, "");
  EXPECT_EQ(r.server_error, "");
  EXPECT_EQ(r.sessions.size(), 1u);
  if (out) *out = r;
  if (r.sessions.empty()) return nullptr;
  return std::make_shared<const te::ClientSession>(r.sessions[0]);
}

TEST_F(ResumeMachines, TicketRulesOnAnInjectedClock) {
  Clock clock;
  auto keys = std::make_shared<te::TicketKeys>();
  auto o = EngineOptions(keys);
  o.now = clock.Fn();
  o.ticket_lifetime = std::chrono::hours(1);
  HandshakeOutcome full;
  auto session = First(o, &full);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->max_early_data, 0u);  // not announced without early data
  EXPECT_FALSE(full.client.did_resume);

  HandshakeOutcome again = Handshake(o, session, false);
  EXPECT_EQ(again.server_error, "");
  EXPECT_TRUE(again.server.did_resume);
  EXPECT_TRUE(again.client.did_resume);
  EXPECT_TRUE(again.client.complete);
  EXPECT_EQ(again.sessions.size(), 1u);  // a resumed connection gets a ticket too

  // Past its lifetime the ticket gives a full handshake.
  clock.t += std::chrono::hours(1) + std::chrono::seconds(1);
  HandshakeOutcome late = Handshake(o, session, false);
  EXPECT_EQ(late.server_error, "");
  EXPECT_FALSE(late.server.did_resume);
  EXPECT_TRUE(late.client.complete);
  clock.t -= std::chrono::hours(1) + std::chrono::seconds(1);

  // A binder that does not match the ticket ends the handshake.
  auto bad = std::make_shared<te::ClientSession>(*session);
  bad->psk[0] ^= 1;
  HandshakeOutcome wrong = Handshake(o, bad, false);
  EXPECT_EQ(wrong.server_error, "tls: invalid PSK binder");

  // Another server name: no resumption.
  auto o2 = o;
  HandshakeOutcome renamed = Handshake(o2, session, false, [](te::ClientHello& h) {
    for (auto& e : h.extensions)
      if (e.type == te::ext::kServerName) e.body = te::ServerNameBody("other.test");
  });
  EXPECT_FALSE(renamed.server.did_resume);

  // Tickets of another key are not ours.
  auto o3 = EngineOptions(std::make_shared<te::TicketKeys>());
  o3.now = clock.Fn();
  EXPECT_FALSE(Handshake(o3, session, false).server.did_resume);
}

TEST_F(ResumeMachines, EarlyDataOncePerTicketWithinTheWindow) {
  Clock clock;
  auto keys = std::make_shared<te::TicketKeys>();
  auto guard = std::make_shared<te::EarlyDataGuard>(4, std::chrono::seconds(10));
  auto o = EarlyOptions(keys, guard, clock);
  auto session = First(o);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->max_early_data, 0xffffffffu);

  HandshakeOutcome early = Handshake(o, session, true);
  EXPECT_EQ(early.server_error, "");
  EXPECT_EQ(early.client_error, "");
  EXPECT_TRUE(early.client_early_keys);
  EXPECT_TRUE(early.server_early_keys);
  EXPECT_TRUE(early.server.early_data_accepted);
  EXPECT_TRUE(early.client.early_data_accepted);

  // The same hello again (a replay): resumption, but no early data.
  HandshakeOutcome replay = Handshake(o, session, true);
  EXPECT_TRUE(replay.server.did_resume);
  EXPECT_FALSE(replay.server_early_keys);
  EXPECT_FALSE(replay.client.early_data_accepted);
  EXPECT_TRUE(replay.client.complete);

  // A ticket whose age disagrees with the server's clock by more than the
  // window (the hello was held back, or the age is forged).
  auto fresh = First(o);
  clock.t += std::chrono::seconds(11);
  HandshakeOutcome held = Handshake(o, fresh, true);
  EXPECT_TRUE(held.server.did_resume);
  EXPECT_FALSE(held.server.early_data_accepted);
  clock.t -= std::chrono::seconds(11);

  // Other transport limits than the ticket was issued under.
  auto other = o;
  other.early_data_context = {9};
  HandshakeOutcome changed = Handshake(other, First(o), true);
  EXPECT_TRUE(changed.server.did_resume);
  EXPECT_FALSE(changed.server.early_data_accepted);

  // Without the extension in the hello, nothing is sent early.
  HandshakeOutcome plain = Handshake(o, First(o), false);
  EXPECT_FALSE(plain.client_early_keys);
  EXPECT_FALSE(plain.server.early_data_accepted);
}

TEST_F(ResumeMachines, FullRecordRefusesEarlyDataUntilEntriesExpire) {
  Clock clock;
  auto keys = std::make_shared<te::TicketKeys>();
  auto guard = std::make_shared<te::EarlyDataGuard>(2, std::chrono::seconds(10));
  auto o = EarlyOptions(keys, guard, clock);
  std::vector<std::shared_ptr<const te::ClientSession>> s;
  for (int i = 0; i < 4; ++i) s.push_back(First(o));
  EXPECT_TRUE(Handshake(o, s[0], true).server.early_data_accepted);
  EXPECT_TRUE(Handshake(o, s[1], true).server.early_data_accepted);
  EXPECT_FALSE(Handshake(o, s[2], true).server.early_data_accepted);  // full
  EXPECT_EQ(guard->Size(), 2u);
  // Once a replay of the first two could no longer pass the age check,
  // their entries go and early data is taken again (the ticket's age is
  // still within the window: the client reports it from its own clock).
  clock.t += std::chrono::seconds(11);
  auto later = First(o);
  EXPECT_TRUE(Handshake(o, later, true).server.early_data_accepted);
  EXPECT_EQ(guard->Size(), 1u);
}

TEST_F(ResumeMachines, NoEarlyDataAfterARetry) {
  Clock clock;
  auto keys = std::make_shared<te::TicketKeys>();
  auto guard = std::make_shared<te::EarlyDataGuard>();
  auto o = EarlyOptions(keys, guard, clock);
  auto session = First(o);
  ASSERT_TRUE(session);
  // The server wants P-384, which the hello has no share for.
  o.groups = {te::group::kP384};
  HandshakeOutcome r = Handshake(o, session, true, [](te::ClientHello& h) {
    for (auto& e : h.extensions)
      if (e.type == te::ext::kSupportedGroups) e.body = te::U16ListBody({te::group::kX25519, te::group::kP384});
  });
  EXPECT_EQ(r.server_error, "");
  EXPECT_EQ(r.client_error, "");
  EXPECT_TRUE(r.server.did_resume);
  EXPECT_TRUE(r.client.early_data_offered);
  EXPECT_FALSE(r.server.early_data_accepted);
  EXPECT_FALSE(r.client.early_data_accepted);
  EXPECT_EQ(guard->Size(), 0u);
}

}  // namespace
}  // namespace nimbra::tls
