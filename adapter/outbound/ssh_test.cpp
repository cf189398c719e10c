#include "adapter/outbound/ssh.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "adapter/outbound/ssh_peer.h"
#include "common/net/relay.h"
#include "common/net/test_util.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::outbound::ssh_test {
namespace {

namespace nt = net::testing;
using peers::EchoServer;

// Ends the coroutine when a result failed, naming its error.
#define CO_ASSERT_OK(r)                                   \
  do {                                                    \
    if (!(r)) {                                           \
      ADD_FAILURE() << #r ": " << (r).error().Message();  \
      co_return;                                          \
    }                                                     \
  } while (0)

constant::Metadata Dest(const std::string& hostport) {
  constant::Metadata m;
  EXPECT_TRUE(m.SetRemoteAddress(hostport));
  return m;
}

// Counts server connections the adapter opens.
class CountingDialer final : public constant::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override {
    ++dials;
    co_return co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                                net::AddrPort raddr) override {
    co_return co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), raddr);
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<constant::Dialer> inner_ = dialer::NewDialer();
};

Task<std::string> Echo(constant::Conn& c, std::string text) {
  auto w = co_await c.Write(net::AsBytes(text));
  if (!w) co_return "error: " + w.error().Message();
  co_return co_await nt::ReadText(c, text.size());
}

// One sshd for the suite: an ed25519 and an ECDSA host key, client keys in
// the formats profiles carry, all authorised for the running user.
class SshAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Sshd::Available()) return;
    server_ = new testing::Sshd();
    auto& s = *server_;
    s.KeyGen("host_ed25519", {"-t", "ed25519", "-N", ""});
    s.KeyGen("host_ecdsa", {"-t", "ecdsa", "-b", "256", "-N", ""});
    s.KeyGen("other_ed25519", {"-t", "ed25519", "-N", ""});
    s.AddHostKey("host_ed25519");
    s.AddHostKey("host_ecdsa");
    s.KeyGen("id_ed25519", {"-t", "ed25519", "-N", ""});
    s.KeyGen("id_ed25519_enc", {"-t", "ed25519", "-N", "open sesame"});
    s.KeyGen("id_rsa_pem_enc", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "rsa pass"});
    s.KeyGen("id_ecdsa_pem", {"-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", ""});
    s.KeyGen("unauthorized", {"-t", "ed25519", "-N", ""});
    for (auto k : {"id_ed25519", "id_ed25519_enc", "id_rsa_pem_enc", "id_ecdsa_pem"}) s.Authorize(k);
    user_ = new testing::PasswordUser();
    if (!s.Start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete user_;
    user_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "openssh-server is not installed (apt-get install openssh-server)";
  }

  static SshOption Option(const std::string& key) {
    SshOption o;
    o.Name = "ssh-test";
    o.Server = "127.0.0.1";
    o.Port = server_->Port();
    o.UserName = server_->User();
    if (!key.empty()) o.PrivateKey = testing::Slurp(server_->Dir() + "/" + key);
    return o;
  }

  static testing::Sshd* server_;
  static testing::PasswordUser* user_;
};
testing::Sshd* SshAdapterTest::server_ = nullptr;
testing::PasswordUser* SshAdapterTest::user_ = nullptr;

TEST_F(SshAdapterTest, LoginMethods) {
  struct Case {
    const char* name;
    const char* key;
    const char* passphrase;
    bool password;        // the throw-away user's password (root only)
    bool wrong_password;  // a wrong one
    bool ok;
  };
  const Case cases[] = {
      {"ed25519 key", "id_ed25519", "", false, false, true},
      {"encrypted ed25519 key", "id_ed25519_enc", "open sesame", false, false, true},
      {"encrypted RSA PEM key", "id_rsa_pem_enc", "rsa pass", false, false, true},
      {"ECDSA PEM key", "id_ecdsa_pem", "", false, false, true},
      {"unauthorised key", "unauthorized", "", false, false, false},
      {"password", "", "", true, false, true},
      {"unauthorised key, then password", "unauthorized", "", true, false, true},
      {"wrong password", "", "", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.password || c.wrong_password) && !user_->Ok()) {
      std::cerr << "skipping \"" << c.name << "\": password logins need root for a throw-away user\n";
      continue;
    }
    task::RunSyncVoid([&]() -> Task<void> {
      EchoServer echo(co_await asio::this_coro::executor);
      auto o = Option(c.key);
      o.PrivateKeyPassphrase = c.passphrase;
      if (c.password || c.wrong_password) {
        o.UserName = user_->Name();
        o.Password = c.password ? user_->Password() : "not the password";
      }
      auto a = NewSsh(o);
      CO_ASSERT_OK(a);
      auto conn = co_await (*a)->DialContext(task::Context::Background(), Dest(echo.Addr()));
      if (!c.ok) {
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
          EXPECT_TRUE(conn.error().Is(ssh::ErrAuth)) << conn.error().Message();
        }
      } else {
        CO_ASSERT_OK(conn);
        EXPECT_EQ((*conn)->Chains(), constant::Chain{"ssh-test"});
        auto got = co_await Echo(**conn, "through ssh");
        EXPECT_EQ(got, "through ssh");
        (void)(*conn)->Close();
      }
      (void)(*a)->Close();
      echo.acc.close();
    });
  }
}

TEST_F(SshAdapterTest, BadSettingsStopConstruction) {
  auto home = server_->Dir() + "/home";
  mkdir(home.c_str(), 0755);
  std::ofstream(home + "/key") << testing::Slurp(server_->Dir() + "/id_ed25519");
  std::ofstream(home + "/enc") << testing::Slurp(server_->Dir() + "/id_ed25519_enc");
  constant::Paths().SetHomeDir(home);

  struct Case {
    const char* name;
    std::string key, passphrase;
    std::vector<std::string> host_key;
    std::string want;  // empty: constructs
  };
  auto pem = [](const char* k) { return testing::Slurp(server_->Dir() + "/" + k); };
  const Case cases[] = {
      {"relative key path under home", "key", "", {}, ""},
      {"absolute key path under home", home + "/enc", "open sesame", {}, ""},
      {"key path outside home", server_->Dir() + "/id_ed25519", "", {}, "path is not subpath of home directory"},
      {"missing key file", "absent", "", {}, "no such file"},
      {"wrong passphrase", pem("id_ed25519_enc"), "wrong", {}, "ssh private key"},
      {"missing passphrase", pem("id_rsa_pem_enc"), "", {}, "ssh private key"},
      {"damaged key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "", {},
       "ssh private key"},
      {"host key garbage", "", "", {server_->Pub("host_ed25519"), "ssh-ed25519 not-base64"}, "parse host key :"},
      {"host key type differs from blob", "", "", {"ssh-rsa " + server_->Pub("host_ed25519").substr(12)},
       "parse host key :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option("");
    o.PrivateKey = c.key;
    o.PrivateKeyPassphrase = c.passphrase;
    o.HostKey = c.host_key;
    auto a = NewSsh(o);
    if (c.want.empty()) {
      EXPECT_TRUE(a.has_value()) << a.error().Message();
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_NE(a.error().Message().find(c.want), std::string::npos) << a.error().Message();
    }
  }
  EXPECT_TRUE(NewSsh([&] {
                auto o = Option("");
                o.PrivateKey = server_->Dir() + "/id_ed25519";
                return o;
              }())
                  .error()
                  .Is(constant::ErrNotSafePath));
}

TEST_F(SshAdapterTest, HostKeyPinning) {
  auto ed = server_->Pub("host_ed25519");
  auto ec = server_->Pub("host_ecdsa");
  auto other = server_->Pub("other_ed25519");
  auto blob = ssh::ParseAuthorizedKey(ed)->blob;
  struct Case {
    const char* name;
    std::vector<std::string> keys, algorithms;
    bool ok;
  };
  const Case cases[] = {
      {"no pin accepts any key", {}, {}, true},
      {"second of two entries", {other, ed}, {"ssh-ed25519"}, true},
      {"entry with options and comment", {"from=\"127.0.0.1\" " + ed + " extra words"}, {"ssh-ed25519"}, true},
      {"ECDSA chosen by algorithm list", {ec}, {"ecdsa-sha2-nistp256", "ssh-ed25519"}, true},
      {"unknown key", {other}, {"ssh-ed25519"}, false},
      {"pinned key not offered by the algorithm list", {ed}, {"ecdsa-sha2-nistp256"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&]() -> Task<void> {
      EchoServer echo(co_await asio::this_coro::executor);
      auto o = Option("id_ed25519");
      o.HostKey = c.keys;
      o.HostKeyAlgorithms = c.algorithms;
      auto a = NewSsh(o);
      CO_ASSERT_OK(a);
      auto conn = co_await (*a)->DialContext(task::Context::Background(), Dest(echo.Addr()));
      if (c.ok) {
        CO_ASSERT_OK(conn);
        auto got = co_await Echo(**conn, "pinned");
        EXPECT_EQ(got, "pinned");
      } else {
        NIMBRA_CO_ASSERT(!conn.has_value());
        EXPECT_TRUE(conn.error().Is(ssh::ErrHostKeyMismatch)) << conn.error().Message();
        EXPECT_NE(conn.error().Message().find("host key mismatch, server send :"), std::string::npos);
        // A second try fails the same way: no fallback to an unchecked key.
        auto again = co_await (*a)->DialContext(task::Context::Background(), Dest(echo.Addr()));
        EXPECT_FALSE(again.has_value());
      }
      (void)(*a)->Close();
      echo.acc.close();
    });
  }
  // The mismatch names the presented key exactly.
  task::RunSyncVoid([&]() -> Task<void> {
    auto o = Option("id_ed25519");
    o.HostKey = {other};
    o.HostKeyAlgorithms = {"ssh-ed25519"};
    auto conn = co_await (*NewSsh(o))->DialContext(task::Context::Background(), Dest("127.0.0.1:9"));
    NIMBRA_CO_ASSERT(!conn.has_value());
    EXPECT_NE(conn.error().Message().find("host key mismatch, server send :ssh-ed25519 " + ssh::EncodeBase64(blob)),
              std::string::npos)
        << conn.error().Message();
  });
}

TEST_F(SshAdapterTest, UnverifiedHostKeyIsWarnedOncePerProxy) {
  auto sub = log::Subscribe();
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto a = *NewSsh(Option("id_ed25519"));
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await a->DialContext(task::Context::Background(), Dest(echo.Addr()));
      CO_ASSERT_OK(conn);
      (void)(*conn)->Close();
      // Dropping the SSH connection makes the second dial connect anew.
      (void)a->Close();
    }
    echo.acc.close();
  });
  int warnings = 0;
  while (auto e = sub->TryReceive())
    if (e->Payload.find("host key is not verified") != std::string::npos) ++warnings;
  log::UnSubscribe(sub);
  EXPECT_EQ(warnings, 1);
}

// Many streams at once from every worker: one SSH connection carries them
// all, each sees exactly its own bytes, and half-close reaches the far end.
TEST_F(SshAdapterTest, ConcurrentChannelsShareOneConnection) {
  auto counter = std::make_shared<CountingDialer>();
  auto o = Option("id_ed25519");
  o.Basic.DialerForAPI = counter;
  auto a = *NewSsh(o);
  constexpr int kStreams = 48;
  std::atomic<int> good{0};
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    task::WaitGroup wg;
    auto& pool = task::Workers();
    for (int i = 0; i < kStreams; ++i) {
      wg.Add();
      auto one = [](std::shared_ptr<Ssh> a, constant::Metadata m, int i, std::atomic<int>* good,
                    task::WaitGroup* wg) -> Task<void> {
        auto conn = co_await a->DialContext(task::Context::Background(), m);
        if (conn) {
          // Distinct, larger than one channel packet and window-sized bursts.
          std::string text(100'000 + i * 997, char('a' + i % 26));
          for (size_t k = 0; k < text.size(); k += 4099) text[k] = char('0' + i % 10);
          auto got = co_await Echo(**conn, text);
          if (got == text) ++*good;
          (void)(*conn)->Close();
        }
        wg->Done();
      };
      task::Spawn(pool.At(size_t(i) % pool.Size()), one(a, m, i, &good, &wg), "ssh stream");
    }
    co_await wg.Wait();
    echo.acc.close();
  });
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_EQ(counter->dials.load(), 1);
  (void)a->Close();
}

// Half-close, end of stream, deadlines and refusals on one channel.
TEST_F(SshAdapterTest, ChannelEndsAndErrors) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Answers "bye" after the client's end of stream.
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto serve = [](asio::ip::tcp::acceptor& acc) -> Task<void> {
      auto [ec, s] = co_await acc.async_accept(use_nothrow);
      if (ec) co_return;
      auto c = net::NewTcpConn(std::move(s));
      std::array<std::byte, 256> b;
      for (;;) {
        auto r = co_await c->Read(b);
        if (!r) break;
      }
      (void)co_await c->Write(net::AsBytes("bye"));
      (void)c->Close();
    };
    task::Spawn(ex, serve(acc), "eof server");
    auto a = *NewSsh(Option("id_ed25519"));
    auto conn = co_await a->DialContext(task::Context::Background(), Dest("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT_OK(conn);
    (void)co_await (*conn)->Write(net::AsBytes("hello"));
    net::CloseWrite(**conn);
    auto bye = co_await nt::ReadText(**conn, 3);
    EXPECT_EQ(bye, "bye");
    std::array<std::byte, 16> b;
    auto end = co_await (*conn)->Read(b);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
    (void)(*conn)->Close();

    // A passed read deadline interrupts a read on a live channel.
    EchoServer echo(ex);
    auto live = co_await a->DialContext(task::Context::Background(), Dest(echo.Addr()));
    NIMBRA_CO_ASSERT(live.has_value());
    (void)(*live)->SetReadDeadline(net::Clock::now());
    auto timed = co_await (*live)->Read(b);
    EXPECT_TRUE(!timed && timed.error().Is(ErrTimeout));
    (void)(*live)->SetReadDeadline(net::kNoDeadline);
    auto got = co_await Echo(**live, "after deadline");
    EXPECT_EQ(got, "after deadline");

    // A refused forwarding is the channel's error; the connection stays usable.
    auto refused = co_await a->DialContext(task::Context::Background(), Dest("127.0.0.1:1"));
    EXPECT_TRUE(!refused && refused.error().Is(ssh::ErrChannel));
    auto still = co_await Echo(**live, "still here");
    EXPECT_EQ(still, "still here");

    auto udp = co_await a->ListenPacketContext(task::Context::Background(), Dest("127.0.0.1:53"));
    EXPECT_TRUE(!udp && udp.error().Message() == "no support");
    (void)(*live)->Close();
    (void)a->Close();
    echo.acc.close();
    acc.close();
  });
}

TEST_F(SshAdapterTest, ReconnectsAfterServerRestart) {
  auto counter = std::make_shared<CountingDialer>();
  auto o = Option("id_ed25519");
  o.Basic.DialerForAPI = counter;
  auto a = *NewSsh(o);
  task::RunSyncVoid([&]() -> Task<void> {
    EchoServer echo(co_await asio::this_coro::executor);
    auto m = Dest(echo.Addr());
    auto first = co_await a->DialContext(task::Context::Background(), m);
    CO_ASSERT_OK(first);
    auto got = co_await Echo(**first, "before");
    EXPECT_EQ(got, "before");

    server_->Stop();
    // The open stream fails with the SSH connection.
    std::array<std::byte, 16> b;
    auto dead = co_await (*first)->Read(b);
    EXPECT_FALSE(dead.has_value());
    auto down = co_await a->DialContext(task::Context::Background(), m);
    EXPECT_FALSE(down.has_value());

    EXPECT_TRUE(server_->Start());
    auto second = co_await a->DialContext(task::Context::Background(), m);
    CO_ASSERT_OK(second);
    auto again = co_await Echo(**second, "after");
    EXPECT_EQ(again, "after");
    (void)(*second)->Close();
    (void)a->Close();
    echo.acc.close();
  });
  EXPECT_EQ(counter->dials.load(), 3);
}

// The identification line a server sees, read by a listener that answers
// nothing; one adapter keeps its line for every connection.
TEST(SshAdapter, ClientVersionAndDialError) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    SshOption o;
    o.Name = "banner";
    o.Server = "127.0.0.1";
    o.Port = acc.local_endpoint().port();
    o.UserName = "u";
    auto a = *NewSsh(o);
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      auto ctx = task::Context::WithCancel(task::Context::Background());
      auto dial = [](std::shared_ptr<Ssh> a, task::Context ctx) -> Task<void> {
        (void)co_await a->DialContext(ctx, Dest("127.0.0.1:80"));
      };
      task::Spawn(ex, dial(a, ctx.first), "dial");
      auto [ec, s] = co_await acc.async_accept(use_nothrow);
      NIMBRA_CO_ASSERT(!ec);
      auto c = net::NewTcpConn(std::move(s));
      std::string line;
      std::array<std::byte, 1> b;
      while (line.empty() || line.back() != '\n') {
        auto r = co_await c->Read(b);
        if (!r) break;
        line += char(b[0]);
      }
      lines.push_back(line);
      ctx.second();
      (void)c->Close();
    }
    NIMBRA_CO_ASSERT(lines.size() == 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(SSH-2\.0-OpenSSH_(7\.[0-9]|8\.[0-8])\r\n)"))) << lines[0];
    EXPECT_EQ(lines[0], lines[1]);
    acc.close();

    // A failed TCP dial is the dialer's error, with nothing in front.
    auto refused = co_await a->DialContext(task::Context::Background(), Dest("127.0.0.1:80"));
    NIMBRA_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().Message().find("connect error"), std::string::npos) << refused.error().Message();
  });
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) seen.insert(RandomClientVersion());
  bool seven = false, eight = false;
  for (const auto& v : seen) {
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(SSH-2\.0-OpenSSH_(7\.[0-9]|8\.[0-8]))"))) << v;
    seven = seven || v.starts_with("SSH-2.0-OpenSSH_7.");
    eight = eight || v.starts_with("SSH-2.0-OpenSSH_8.");
  }
  // Both families come up (a miss in 400 draws has odds of 2^-400).
  EXPECT_TRUE(seven && eight);
}

}  // namespace
}  // namespace nimbra::outbound::ssh_test
