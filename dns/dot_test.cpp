/*
 * Tests the DNS-over-TLS client against a real unbound process that serves one local zone on
 * loopback. The fixture starts a server for each test and skips the test when none can be reached.
 * Most tests give the client a dial function that counts dials and closes, then compare those
 * counts with what reuse, eviction and reconnection should produce. The counts depend on order:
 * queries run one after another share a connection, while queries started together each need their
 * own.
 */
#include "dns/dot.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "dns/tls_upstream_testing.h"

namespace nimbra::dns::dot_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// unbound answering one local zone over TLS on a loopback port, with a
// fresh self-signed certificate.
class Unbound {
 public:
  Unbound() {
    // Process id and counter together keep the directories apart, both between test processes and
    // between servers within one process.
    dir_ = fs::temp_directory_path() / ("nimbra-dot-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    auto pair = ca::NewRandomTLSKeyPair("p256");
    // Leaves pid_ at -1, so Running() is false and the fixture skips the test.
    if (!pair) return;
    fingerprint_ = pair->Fingerprint;
    std::ofstream(dir_ / "cert.pem") << pair->CertPEM;
    std::ofstream(dir_ / "key.pem") << pair->KeyPEM;
    port_ = FreeTcpPort();
    std::ofstream(dir_ / "unbound.conf") << "server:\n"
                                         << "  interface: 127.0.0.1@" << port_ << "\n"
                                         << "  tls-port: " << port_ << "\n"
                                         << "  tls-service-key: \"" << (dir_ / "key.pem").string() << "\"\n"
                                         << "  tls-service-pem: \"" << (dir_ / "cert.pem").string() << "\"\n"
                                         << "  do-udp: no\n  do-ip6: no\n  incoming-num-tcp: 64\n"
                                         << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                                         << "  directory: \"" << dir_.string() << "\"\n"
                                         << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
                                         << "  verbosity: 0\n  module-config: \"iterator\"\n"
                                         << "  access-control: 127.0.0.0/8 allow\n"
                                         << "  local-zone: \"example.test.\" static\n"
                                         << "  local-data: \"a.example.test. 60 IN A 10.1.2.3\"\n"
                                         << "remote-control:\n  control-enable: no\n";
    Start();
  }
  ~Unbound() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Also used to restart after Stop(): the configuration, certificate and port stay the same, so a
  // client's address remains valid.
  void Start() {
    std::string conf = (dir_ / "unbound.conf").string();
    const char* argv[] = {"unbound", "-d", "-c", conf.c_str(), nullptr};
    pid_ = SpawnChild(argv);
    if (pid_ <= 0) return;
    // Polls until the port accepts, for at most 200 x 25 ms = 5 s of sleep. Running out of tries
    // is not reported here; Running() probes the port again.
    for (int i = 0; i < 200 && !PortAccepts(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Waits for the process to exit, so a following Start() does not compete with the old one for
  // the port. Resetting pid_ makes a second call, such as the one from the destructor, do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && PortAccepts(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  // Shared by all instances, since gtest builds a new fixture, and so a new server, for each test.
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  std::string fingerprint_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class DoTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Running()) GTEST_SKIP() << "unbound could not be started (apt-get install -y unbound)";
    stats_ = std::make_shared<DialStats>();
  }

  // The body's captures refer to locals of the test, and the body itself must stay alive while its
  // coroutine runs; both hold because this call returns only after the task has finished.
  template <typename F>
  void Run(F body) {
    task::RunSyncVoid([&]() -> Task<void> { return body(); });
  }

  Unbound server_;
  std::shared_ptr<DialStats> stats_;
};

Task<Result<msg::Msg>> Ask(ClientPtr c, std::string name) {
  auto r = co_await c->ExchangeContext(task::Context::Background(), Query(name));
  co_return r;
}

TEST_F(DoTTest, SkipCertVerifyAndSequentialReuse) {
  auto c = NewDoTClient(server_.Address(), CountingDial(stats_), DoTOptionsFromParams("true", ""));
  EXPECT_EQ(c->Address(), "tls://" + server_.Address());
  Run([&]() -> Task<void> {
    for (int i = 0; i < 3; i++) {
      auto r = co_await Ask(c, "a.example.test.");
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      // ASSERT_TRUE would expand to a plain return, which a coroutine may not contain, so the
      // check is followed by an if.
      if (r) {
        EXPECT_EQ(FirstA(*r), "10.1.2.3");
      }
    }
    // Three queries in a row cost one dial, as each puts the connection back before the next one
    // looks for it.
    EXPECT_EQ(stats_->dials, 1);
    c->ResetConnection();
    EXPECT_EQ(stats_->closes, 1);
  });
}

// The server's certificate is self-signed, so every query must fail as long as verification is on.
TEST_F(DoTTest, VerificationStaysOnUnlessExactlyTrue) {
  for (auto value : {"", "True", "1", "yes"}) {
    auto c = NewDoTClient(server_.Address(), nullptr, DoTOptionsFromParams(value, ""));
    Run([&]() -> Task<void> {
      auto r = co_await Ask(c, "a.example.test.");
      EXPECT_FALSE(r) << "skip-cert-verify=" << value << " accepted a self-signed certificate";
    });
  }
}

// SkipCertVerify stays false here, so it is the matching fingerprint that gets the self-signed
// certificate accepted.
TEST_F(DoTTest, PinnedFingerprintReplacesChainVerification) {
  DoTOptions o;
  o.Fingerprint = server_.Fingerprint();
  auto c = NewDoTClient(server_.Address(), nullptr, o);
  Run([&]() -> Task<void> {
    auto r = co_await Ask(c, "a.example.test.");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    c->ResetConnection();
  });
  o.Fingerprint = std::string(64, '0');
  auto wrong = NewDoTClient(server_.Address(), nullptr, o);
  Run([&]() -> Task<void> {
    auto r = co_await Ask(wrong, "a.example.test.");
    EXPECT_FALSE(r);
  });
}

// The wait group is a plain pointer into the waiting coroutine's frame. That frame stays alive
// until Wait() returns, so Done() must be the last use of it.
Task<void> AskInto(ClientPtr c, std::shared_ptr<std::atomic<int>> ok, task::WaitGroup* wg) {
  auto r = co_await Ask(c, "a.example.test.");
  if (r) {
    (*ok)++;
  } else {
    // ADD_FAILURE does not leave the function, so Done() is reached on this path too; without it
    // Wait() would never return.
    ADD_FAILURE() << r.error().Message();
  }
  wg->Done();
}

TEST_F(DoTTest, NineConcurrentQueriesKeepEightIdle) {
  auto c = NewDoTClient(server_.Address(), CountingDial(stats_), DoTOptionsFromParams("true", ""));
  auto ok = std::make_shared<std::atomic<int>>(0);
  Run([&]() -> Task<void> {
    task::WaitGroup wg;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 9; i++) {
      wg.Add();
      task::Spawn(ex, AskInto(c, ok, &wg));
    }
    co_await wg.Wait();
    EXPECT_EQ(*ok, 9);
    // The idle queue is empty when the nine start, so each dials. All nine connections then come
    // back to a queue that holds eight, which closes one.
    EXPECT_EQ(stats_->dials, 9);
    EXPECT_EQ(stats_->closes, 1);  // the oldest idle one made room
    // Eight later queries in a row all find an idle connection.
    for (int i = 0; i < 8; i++) {
      auto r = co_await Ask(c, "a.example.test.");
      EXPECT_TRUE(r);
    }
    // The dial count is unchanged: each query takes the connection that the previous one put back.
    EXPECT_EQ(stats_->dials, 9);
    c->ResetConnection();
    // One closed by eviction plus the eight still idle.
    EXPECT_EQ(stats_->closes, 9);
  });
}

TEST_F(DoTTest, IdleConnectionClosedByServerIsReplacedSilently) {
  auto c = NewDoTClient(server_.Address(), CountingDial(stats_), DoTOptionsFromParams("true", ""));
  Run([&]() -> Task<void> {
    auto first = co_await Ask(c, "a.example.test.");
    EXPECT_TRUE(first);
    server_.Stop();  // the idle connection dies with the server
    server_.Start();
    auto second = co_await Ask(c, "a.example.test.");
    EXPECT_TRUE(second) << (second ? "" : second.error().Message());
    c->ResetConnection();
  });
  // One dial for the first query and one for the replacement. The second query first tries the
  // dead idle connection, and that failure never reaches the caller.
  EXPECT_EQ(stats_->dials, 2);
}

TEST_F(DoTTest, DisableReuseOpensAConnectionPerQuery) {
  auto c = NewDoTClient(server_.Address(), CountingDial(stats_), DoTOptionsFromParams("true", "true"));
  Run([&]() -> Task<void> {
    for (int i = 0; i < 2; i++) {
      auto r = co_await Ask(c, "a.example.test.");
      EXPECT_TRUE(r);
    }
  });
  EXPECT_EQ(stats_->dials, 2);
  // Without reuse, each connection is closed right after its answer, so the reset below finds
  // nothing to close and the count stays at 2.
  EXPECT_EQ(stats_->closes, 2);
  c->ResetConnection();
  EXPECT_EQ(stats_->closes, 2);
}

TEST_F(DoTTest, EndedContextReturnsItsError) {
  auto c = NewDoTClient(server_.Address(), CountingDial(stats_), DoTOptionsFromParams("true", ""));
  Run([&]() -> Task<void> {
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    cancel();
    auto r = co_await c->ExchangeContext(ctx, Query("a.example.test."));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    }
  });
  // The exchange checks the context before it looks for a connection, so a context cancelled
  // beforehand causes no dial.
  EXPECT_EQ(stats_->dials, 0);
}

// The brackets are removed when the address is split and put back when it is joined. No query is
// sent, so this test needs no server.
TEST(DoTAddress, BracketsIPv6Hosts) {
  EXPECT_EQ(NewDoTClient("[::1]:853", nullptr)->Address(), "tls://[::1]:853");
  EXPECT_EQ(NewDoTClient("dns.example:853", nullptr)->Address(), "tls://dns.example:853");
}

}  // namespace
}  // namespace nimbra::dns::dot_test
