/*
 * Tests the DHCP-learned client and the DHCP resolver under it. Apart from the unknown-interface
 * case, the tests need root and run in two network namespaces joined by a veth pair. The thread
 * switches namespace with Enter and returns with Leave, and a socket stays in the namespace where
 * it was opened. One test lets dnsmasq serve both DHCP and DNS; the others use FakeServer, which
 * sends handmade replies to a single DISCOVER.
 */
#include "dns/dhcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/dhcp/dhcp.h"
#include "component/dhcp/dhcpv4.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "dns/upstream.h"

namespace nimbra::dns {
namespace {

namespace fs = std::filesystem;

msg::Msg QueryA(const std::string& name) {
  msg::Msg q;
  q.SetQuestion(name, msg::TypeA);
  return q;
}

// The interface lookup fails before any learning starts, so the query returns at once with the
// lookup's error and there are no servers to list.
TEST(DHCPClient, UnknownInterface) {
  auto c = NewDHCPClient("nimbra-nope0");
  const auto q = QueryA("a.dhcp.test.");
  auto r = task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), q); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(iface::ErrIfaceNotFound)) << r.error().Message();
  EXPECT_EQ(c->Address(), "");
}

// Two namespaces of the test's own joined by a veth pair: the client side
// ("vc", 10.213.0.10/24) and the server side ("vs", 10.213.0.1 and .2). The
// test thread enters the client namespace, so every socket it opens lives
// there.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id keeps the namespace names of parallel test processes apart.
    const std::string id = std::to_string(::getpid());
    c_ = "nbdc" + id;
    s_ = "nbds" + id;
    if (!Sh("ip netns add " + c_) || !Sh("ip netns add " + s_)) GTEST_SKIP() << "cannot create network namespaces";
    // Set before the links are configured, so that TearDown also deletes the namespaces when the
    // setup below is skipped halfway.
    made_ = true;
    if (!Sh("ip -n " + c_ + " link add vc type veth peer name vs netns " + s_) ||
        !Sh("ip -n " + c_ + " addr add 10.213.0.10/24 dev vc") || !Sh("ip -n " + c_ + " link set vc up") ||
        !Sh("ip -n " + c_ + " link set lo up") || !Sh("ip -n " + s_ + " addr add 10.213.0.1/24 dev vs") ||
        !Sh("ip -n " + s_ + " addr add 10.213.0.2/24 dev vs") || !Sh("ip -n " + s_ + " link set vs up")) {
      GTEST_SKIP() << "cannot set up the veth pair";
    }
    // A network namespace belongs to a thread, hence thread-self. The open descriptor is what
    // Leave uses to find the way back.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
  }

  void TearDown() override {
    // A failed ASSERT leaves a test early, possibly still inside a namespace, so the return is
    // repeated here before the cleanup.
    Leave();
    if (home_ >= 0) ::close(home_);
    for (pid_t p : pids_) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    // Comes after the servers have been stopped and reaped. The veth pair goes away with its
    // namespaces.
    if (made_) {
      Sh("ip netns del " + c_);
      Sh("ip netns del " + s_);
    }
    std::error_code ec;
    // The overload with an error code does not throw, and a test without dnsmasq has no lease file
    // to remove.
    fs::remove(lease_, ec);
  }

  // True when the command exits with status 0; its output is discarded.
  static bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  bool Enter(const std::string& ns) {
    // Named namespaces of the ip tool appear as files under /run/netns. The descriptor is needed
    // only for the switch and can be closed right after it.
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    // Interfaces cached in the namespace just left do not describe the new one, so lookups must
    // start afresh.
    iface::FlushCache();
    return ok;
  }
  void Leave() {
    // home_ is still -1 when SetUp was skipped before opening it.
    if (home_ >= 0) (void)::setns(home_, CLONE_NEWNET);
    iface::FlushCache();
  }

  bool SpawnInServer(std::vector<std::string> args) {
    std::vector<std::string> full{"ip", "netns", "exec", s_};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argument list is built before the fork, so the child has only system calls left to make
    // before it becomes the new program. The pointers refer to the strings in full.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test, even when it crashes
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) return false;
    // Remembered so that TearDown can stop and reap the process.
    pids_.push_back(pid);
    return true;
  }

  std::string c_, s_;
  bool made_ = false;
  int home_ = -1;
  std::vector<pid_t> pids_;
  std::string lease_ = (fs::temp_directory_path() / ("nimbra-dhcp-" + std::to_string(::getpid()) + ".leases")).string();
};

TEST_F(NetnsTest, LearnsServersFromDnsmasqAndAsksThemOverTheInterface) {
  // Option 6 of DHCP is the DNS server list. It names both addresses of the server side, and
  // dnsmasq itself answers DNS there for all names below dhcp.test.
  if (!SpawnInServer({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--interface=vs", "--except-interface=lo", "--port=53",
                      "--dhcp-range=10.213.0.50,10.213.0.60,255.255.255.0,1h",
                      "--dhcp-option=6,10.213.0.1,10.213.0.2", "--dhcp-leasefile=" + lease_,
                      "--address=/dhcp.test/10.9.9.9", "--user=root", "--pid-file=", "--log-facility=/dev/null"})) {
    GTEST_SKIP() << "dnsmasq not available";
  }
  ASSERT_TRUE(Enter(c_));
  // Wait until dnsmasq answers, so that the learning does not meet a server
  // that is still starting.
  auto probe = NewPlainClient("10.213.0.1:53", "udp");
  const auto a = QueryA("a.dhcp.test.");
  const auto b = QueryA("b.dhcp.test.");
  bool up = false;
  // Up to 100 attempts with pauses of 50 ms. A reply to the DNS query shows that the process has
  // started and is serving.
  for (int i = 0; i < 100 && !up; i++) {
    auto r = task::RunSync<Result<msg::Msg>>([&]() { return probe->ExchangeContext(task::Context::Background(), a); });
    up = r.has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "dnsmasq did not come up";

  // The tunnel's direct sockets are not installed in this test: bind to the
  // interface through the system dialer, as the tunnel would.
  DialFunc bound = [](task::Context ctx, std::string network, std::string address) {
    return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {dialer::WithInterface("vc")});
  };
  // The first query makes the client learn: it waits for the OFFER and then goes to the two
  // servers named in it.
  auto c = NewDHCPClient("vc", bound);
  auto r = task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), a); });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(msgToIP(*r).empty());
  EXPECT_EQ(msgToIP(*r)[0].to_string(), "10.9.9.9");
  // Both servers are listed, in the order in which the option named them.
  EXPECT_EQ(c->Address(), "udp://10.213.0.1:53,udp://10.213.0.2:53");

  // Learned: a second query uses the list at once.
  r = task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), b); });
  EXPECT_TRUE(r);
  Leave();
}

// A reply of the given type and transaction id carrying `dns` in option 6.
std::vector<uint8_t> Reply(uint32_t xid, uint8_t type, std::vector<uint8_t> dns) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  // A DISCOVER serves as the template, which gives the reply a valid fixed header with the wanted
  // transaction id.
  auto p = *dhcp::NewDiscover(mac, xid);
  p[0] = dhcp::kOpReply;
  // The fixed header takes 236 bytes and the magic cookie 4, so cutting at 240 drops the options
  // of the DISCOVER and leaves room for new ones.
  p.resize(240);
  // Options are written as code, length, value: here the message type with a one-byte value.
  p.insert(p.end(), {dhcp::kOptionMessageType, 1, type});
  // An empty list leaves the whole option out instead of writing one of length 0.
  if (!dns.empty()) {
    p.push_back(dhcp::kOptionDNS);
    // The length is a single byte, so dns can hold at most 255 bytes.
    p.push_back(static_cast<uint8_t>(dns.size()));
    p.insert(p.end(), dns.begin(), dns.end());
  }
  // 255 is the end marker of the option list.
  p.push_back(255);
  return p;
}

// Answers the first DISCOVER on port 67 with every reply that `make` builds
// for its transaction id, in order.
class FakeServer {
 public:
  int fd = -1;
  std::thread t;
  ~FakeServer() {
    // The thread is joined before the socket is closed, because it still uses fd. The receive
    // timeout set in Open() bounds the wait when no DISCOVER comes.
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
  bool Open() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "vs", 2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // 67 is the DHCP server port. The address stays zero, so the socket accepts broadcasts too.
    a.sin_port = htons(67);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Serve(std::function<std::vector<std::vector<uint8_t>>(uint32_t xid)> make) {
    t = std::thread([this, make] {
      uint8_t buf[1500];
      // One receive only: after answering this packet the thread ends, and later ones get no
      // reply.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      auto p = dhcp::Parse({buf, static_cast<size_t>(n)});
      if (!p) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(68);
      // Replies are broadcast to the client port 68, so they arrive without the server knowing the
      // client's address.
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      for (const auto& r : make(p->Xid)) {
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    });
  }
};

TEST_F(NetnsTest, IgnoresForeignTransactionsAndOtherMessages) {
  FakeServer server;
  ASSERT_TRUE(Enter(s_));
  ASSERT_TRUE(server.Open());
  // The server socket is open by now, so the thread can move to the client side, where the
  // resolver must open its own.
  ASSERT_TRUE(Enter(c_));
  // The first reply has the wrong transaction id and the second the wrong message type; taking
  // either would yield .99 or .98. The third is the valid offer, with 9 bytes of option data.
  server.Serve([](uint32_t xid) {
    return std::vector<std::vector<uint8_t>>{
        Reply(xid + 1, dhcp::kMsgOffer, {192, 0, 2, 99}),
        Reply(xid, 5 /* ACK */, {192, 0, 2, 98}),
        Reply(xid, dhcp::kMsgOffer, {192, 0, 2, 1, 192, 0, 2, 2, 7}),
    };
  });
  auto r = task::RunSync<Result<std::vector<net::IP>>>([&]() {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
    return dhcp::ResolveDNSFromDHCP(ctx, "vc");
  });
  ASSERT_TRUE(r) << r.error().Message();
  // 9 bytes hold two addresses of 4 bytes; the leftover byte 7 yields no third one.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].to_string(), "192.0.2.1");
  EXPECT_EQ((*r)[1].to_string(), "192.0.2.2");
  Leave();
}

TEST_F(NetnsTest, OfferWithoutServersAndSilence) {
  FakeServer server;
  ASSERT_TRUE(Enter(s_));
  ASSERT_TRUE(server.Open());
  ASSERT_TRUE(Enter(c_));
  // The offer matches the transaction but has no option 6, which must be reported differently from
  // silence.
  server.Serve([](uint32_t xid) { return std::vector<std::vector<uint8_t>>{Reply(xid, dhcp::kMsgOffer, {})}; });
  auto r = task::RunSync<Result<std::vector<net::IP>>>([&]() {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
    return dhcp::ResolveDNSFromDHCP(ctx, "vc");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dhcp::ErrDNSOptionNotFound)) << r.error().Message();

  // Nobody answers the next DISCOVER.
  r = task::RunSync<Result<std::vector<net::IP>>>([&]() {
    // The fake has already used up its single receive, so this DISCOVER stays unanswered and the
    // 300 ms deadline ends the attempt.
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::milliseconds(300));
    return dhcp::ResolveDNSFromDHCP(ctx, "vc");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dhcp::ErrNotResponding)) << r.error().Message();
  Leave();
}

}  // namespace
}  // namespace nimbra::dns
