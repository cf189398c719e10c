/*
 * Runs the system client against a temporary resolv.conf and a real dnsmasq child process. The
 * fixture points the process-wide config path at its own file, each test writes or removes that
 * file, and lookups run synchronously through Ask or the installed resolver. Tests that need the
 * server skip themselves when it does not answer, for example because dnsmasq is not installed or
 * port 53 may not be bound.
 */
#include "dns/system.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/resolver/resolver.h"
#include "dns/upstream.h"

namespace nimbra::dns::system_test {
namespace {

namespace fs = std::filesystem;

// dnsmasq answering "sys.test" on port 53 of a loopback address of its own.
class Dnsmasq {
 public:
  Dnsmasq() {
    const int p = ::getpid();
    // Both octets stay within 1 to 250, and test processes running side by side rarely share an
    // address. Pid 12345 gives 12345 / 250 % 250 + 1 = 50 and 12345 % 250 + 1 = 96, so
    // 127.53.50.96.
    addr_ = "127.53." + std::to_string(p / 250 % 250 + 1) + "." + std::to_string(p % 250 + 1);
    pidfile_ = (fs::temp_directory_path() / ("nimbra-sysdns-" + std::to_string(p) + ".pid")).string();
    // These strings need names of their own: argv stores only their c_str() pointers, which must
    // stay valid until the child has called execvp.
    std::string listen = "--listen-address=" + addr_;
    std::string pid = "--pid-file=" + pidfile_;
    const char* argv[] = {"dnsmasq",  "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", listen.c_str(), "--port=53", "--address=/sys.test/10.7.7.7",
                          "--user=root", pid.c_str(), "--log-facility=/dev/null", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test, even when it crashes
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Waits until the server replies, with up to 200 pauses of 25 ms, or 5 seconds plus the time
    // the queries take. If execvp failed, pid_ is still positive, so the loop runs to its end and
    // the test then sees Answers() return false.
    for (int i = 0; pid_ > 0 && i < 200 && !Answers(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Dnsmasq() {
    // The check matters because pid_ is -1 after a failed fork, and kill with -1 signals every
    // process the caller may signal. waitpid then reaps the child so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(pidfile_, ec);
  }
  bool Answers() const {
    auto c = NewPlainClient(addr_ + ":53", "udp");
    msg::Msg q;
    q.SetQuestion("a.sys.test.", msg::TypeA);
    auto r = task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), q); });
    return r && !msgToIP(*r).empty();
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::string addr_, pidfile_;
  pid_t pid_ = -1;
};

// SetUp only chooses the path and does not create the file, so a test that never calls Write sees
// a failed read. TearDown restores the default path because the setting outlives the fixture.
class SystemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = fs::temp_directory_path() / ("nimbra-resolv-" + std::to_string(::getpid()) + ".conf");
    SetResolvConfPath(conf_.string());
  }
  void TearDown() override {
    SetResolvConfPath("/etc/resolv.conf");
    std::error_code ec;
    fs::remove(conf_, ec);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on file before the next read.
  void Write(const std::string& text) { std::ofstream(conf_) << text; }

  static Result<msg::Msg> Ask(const ClientPtr& c) {
    msg::Msg q;
    q.SetQuestion("a.sys.test.", msg::TypeA);
    return task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), q); });
  }

  fs::path conf_;
};

TEST_F(SystemClientTest, ReadsNameserverLines) {
  Write(
      "# generated\n"
      "search example.org\n"
      "nameserver 192.0.2.1\n"
      "nameserver 192.0.2.1  # again\n"
      "nameserver   2001:db8::53\n"
      "nameserver fe80::1%eth0\n"
      "nameserver fec0:0:0:ffff::1\n"
      "nameserver not-an-address\n"
      ";nameserver 192.0.2.9\n"
      "nameserver\n"
      "options edns0\n");
  auto r = ReadSystemDnsConfig();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "fe80::1%eth0"}));

  // A missing file is an error, unlike a readable file without servers, which gives an empty list.
  fs::remove(conf_);
  EXPECT_FALSE(ReadSystemDnsConfig());
}

TEST_F(SystemClientTest, FallbackServersOnlyWhileTheSystemListsNone) {
  fs::remove(conf_);
  auto bare = NewSystemClient();
  // Address() discards the read error and shows an empty list; the same error reaches the caller
  // through the exchange below, with the config path in its message.
  EXPECT_EQ(bare->Address(), "system()");
  auto r = Ask(bare);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(conf_.string()), std::string::npos) << r.error().Message();

  Dnsmasq server;
  if (!server.Answers()) GTEST_SKIP() << "dnsmasq could not be started on " << server.Addr();
  auto withFallback = NewSystemClient({NewPlainClient(server.Addr() + ":53", "udp")});
  EXPECT_EQ(withFallback->Address(), "system[defaultNS](udp://" + server.Addr() + ":53)");
  r = Ask(withFallback);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(msgToIP(*r).at(0).to_string(), "10.7.7.7");
}

TEST_F(SystemClientTest, AsksListedServersAndReadsAgainWhileNoneIsUsable) {
  Dnsmasq server;
  if (!server.Answers()) GTEST_SKIP() << "dnsmasq could not be started on " << server.Addr();
  Write("");
  auto c = NewSystemClient();
  EXPECT_FALSE(Ask(c));

  // The empty file left the client without a usable server, so no refresh time was recorded and
  // the next query reads the new file at once instead of after 300 seconds.
  Write("nameserver " + server.Addr() + "\n");
  auto r = Ask(c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(msgToIP(*r).at(0).to_string(), "10.7.7.7");
  EXPECT_EQ(c->Address(), "system(udp://" + server.Addr() + ":53)");
}

TEST_F(SystemClientTest, SkipsExcludedServers) {
  Dnsmasq server;
  if (!server.Answers()) GTEST_SKIP() << "dnsmasq could not be started on " << server.Addr();
  Write("nameserver " + server.Addr() + "\n");
  const std::vector<std::string> own{server.Addr()};
  // Must come before the client's first lookup, since exclusion is checked when a server is about
  // to enter the table.
  resolver::AddSystemDnsBlacklist(own);
  auto excluded = NewSystemClient();
  EXPECT_FALSE(Ask(excluded));
  EXPECT_EQ(excluded->Address(), "system()");
  resolver::RemoveSystemDnsBlacklist(own);
  // The same client recovers at once: with its only server excluded it had none in use, so this
  // query reads the file again and adds the server.
  EXPECT_TRUE(Ask(excluded));
}

TEST_F(SystemClientTest, InstalledSystemResolverUsesTheSystemServers) {
  Dnsmasq server;
  if (!server.Answers()) GTEST_SKIP() << "dnsmasq could not be started on " << server.Addr();
  Write("nameserver " + server.Addr() + "\n");
  // Takes effect once per process, so the resolver stays installed after this test. Its system
  // client reads the config on first use, through the path the fixture has set.
  InstallSystemResolver();
  auto r = resolver::SystemDNSResolver();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Invalid());  // usable: it has a main upstream
  auto ips = task::RunSync<Result<resolver::IPs>>(
      [&]() { return r->LookupIPv4(task::Context::Background(), "host.sys.test"); });
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_FALSE(ips->empty());
  EXPECT_EQ(ips->front().to_string(), "10.7.7.7");
}

}  // namespace
}  // namespace nimbra::dns::system_test
