/*
 * Exercises the dialer against real loopback sockets, with a fixed resolver supplying address
 * lists and a replaceable per-address dial supplying delays where timing matters. The tests check
 * which family or address wins a race, how failures are joined, how a context ends a hanging
 * connect, and what reaches the socket as interface, mark and keep-alive settings. Coroutine
 * bodies run to completion inside RunSyncVoid, so locals of the test may be used from them by
 * reference. Process-wide settings are changed along the way, and the fixture puts the dialer's
 * own back after each test.
 */
#include "component/dialer/dialer.h"

#include <arpa/inet.h>
#include <string.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/dialer/sockopt.h"
#include "component/keepalive/keepalive.h"

namespace nimbra::dialer {
namespace {

using namespace std::chrono_literals;
using net::testing::Sleep;

net::IP IP(const char* s) { return asio::ip::make_address(s); }

// Answers every name with a fixed list.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(resolver::IPs ips) : ips_(std::move(ips)) {}
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  void ResetConnection() override {}
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context, const dns::msg::Msg&) override {
    co_return Fail(ErrNotSupported);
  }
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context, std::string) override { co_return Fail(ErrNotSupported); }
  // Ignores the name, so tests can dial made-up hosts such as dual.test without any DNS traffic.
  // The list order is kept as given.
  Task<Result<resolver::IPs>> LookupIP(task::Context, std::string) override { co_return ips_; }
  // The per-family lookups are the ones parseAddr calls for networks with a suffix; they return
  // that family's part of the same list.
  Task<Result<resolver::IPs>> LookupIPv4(task::Context, std::string) override {
    co_return resolver::SortationAddr(ips_).first;
  }
  Task<Result<resolver::IPs>> LookupIPv6(task::Context, std::string) override {
    co_return resolver::SortationAddr(ips_).second;
  }

 private:
  resolver::IPs ips_;
};

// IPv6 is switched on for the test and off again afterwards. The concurrency flag, global
// interface and global mark are process-wide, so a value left behind would change how later tests
// dial.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { resolver::SetIPv6Disabled(false); }
  void TearDown() override {
    resolver::SetIPv6Disabled(true);
    SetTcpConcurrent(false);
    SetGlobalInterface("");
    SetGlobalRoutingMark(0);
  }
};

// Accepts one connection and echoes what it reads once.
Task<void> EchoOnce(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  auto [ec, s] = co_await acc->async_accept(use_nothrow);
  if (ec) co_return;
  auto c = net::NewTcpConn(std::move(s));
  auto text = co_await net::testing::ReadOnce(*c);
  (void)co_await c->Write(net::AsBytes(text));
}

// Port 0 lets the kernel pick a free port, which the tests read back from local_endpoint. A fixed
// port is passed when a second family has to listen on the same number.
Task<std::shared_ptr<asio::ip::tcp::acceptor>> Listen(const char* ip, uint16_t port = 0) {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(IP(ip), port));
}

// A port on `ip` that nothing listens on.
uint16_t ClosedPort(const char* ip) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {IP(ip), 0});
  return a.local_endpoint().port();
}

// Sends the text and reads the same number of bytes back. A failed write comes back as text, so
// the caller's comparison shows the reason.
Task<std::string> RoundTrip(net::ConnPtr c, std::string text) {
  auto w = co_await c->Write(net::AsBytes(text));
  if (!w) co_return "error: " + w.error().Message();
  co_return co_await net::testing::ReadText(*c, text.size());
}

// A literal address resolves to itself, so this takes the single-address path of DialContext with
// no race. JoinHostPort puts the brackets around ::1.
TEST_F(DialerTest, DialsLoopbackOfBothFamilies) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    task::RunSyncVoid([host]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto acc = co_await Listen(host);
      task::Spawn(ex, EchoOnce(acc));
      auto addr = net::JoinHostPort(host, std::to_string(acc->local_endpoint().port()));
      auto c = co_await DialContext(task::Context::Background(), "tcp", addr);
      // The fatal assertions of GoogleTest expand to a plain return, which a coroutine cannot
      // contain, so the coroutine bodies use this form.
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ((*c)->RemoteAddr().ip.addr, IP(host));
      EXPECT_EQ(co_await RoundTrip(*c, "ping"), "ping");
    });
  }
}

TEST_F(DialerTest, SystemResolverAnswersLocalhost) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = co_await Listen("127.0.0.1");
    task::Spawn(ex, EchoOnce(acc));
    // No resolver is passed, so parseAddr falls back to ProxyServerResolver. Asking for tcp4 keeps
    // ::1 out of the answer, since the listener is on 127.0.0.1.
    auto c = co_await DialContext(task::Context::Background(), "tcp4",
                                  "localhost:" + std::to_string(acc->local_endpoint().port()));
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ(co_await RoundTrip(*c, "name"), "name");
  });
}

// The refused family must not end the dial while the other can still connect. Without the flag the
// two families race, each serially; with it, and with no preference set, both addresses run in one
// parallel race.
TEST_F(DialerTest, DualStackRaceUsesTheFamilyThatAnswers) {
  struct Case {
    const char* open;
    bool concurrent;
  };
  for (auto tc : {Case{"127.0.0.1", false}, Case{"::1", false}, Case{"127.0.0.1", true}, Case{"::1", true}}) {
    SetTcpConcurrent(tc.concurrent);
    task::RunSyncVoid([tc]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto acc = co_await Listen(tc.open);
      task::Spawn(ex, EchoOnce(acc));
      auto port = std::to_string(acc->local_endpoint().port());
      // Both families named, only one listening on that port.
      auto r = std::make_shared<FixedResolver>(resolver::IPs{IP("::1"), IP("127.0.0.1")});
      std::vector<Option> opts1{WithResolver(r)};
      auto c = co_await DialContext(task::Context::Background(), "tcp", "dual.test:" + port, opts1);
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ((*c)->RemoteAddr().ip.addr, IP(tc.open)) << tc.open;
      EXPECT_EQ(co_await RoundTrip(*c, "x"), "x");
    });
  }
}

// Both families listen on the same port, so either could win on speed. With IPv4 preferred, an
// IPv6 connection that comes first is held back until the IPv4 one arrives, well before the first
// tick at 300 ms on loopback.
TEST_F(DialerTest, PreferenceWinsWhenBothFamiliesAnswer) {
  for (bool v4 : {true, false}) {
    task::RunSyncVoid([v4]() -> Task<void> {
      auto a4 = co_await Listen("127.0.0.1");
      auto port = a4->local_endpoint().port();
      auto a6 = co_await Listen("::1", port);
      auto r = std::make_shared<FixedResolver>(resolver::IPs{IP("127.0.0.1"), IP("::1")});
      std::vector<Option> opts2{WithResolver(r), v4 ? WithPreferIPv4() : WithPreferIPv6()};
      auto c = co_await DialContext(task::Context::Background(), "tcp", "both.test:" + std::to_string(port), opts2);
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ((*c)->RemoteAddr().ip.addr, v4 ? IP("127.0.0.1") : IP("::1"));
    });
  }
}

// A per-address dial that answers after a delay chosen by family, with one
// end of a real loopback pair; the context ends the wait early.
struct SlowFamilies {
  std::chrono::milliseconds v4, v6;
  std::vector<net::ConnPtr> made;  // index 0: IPv4, 1: IPv6

  Task<Result<net::ConnPtr>> Dial(task::Context ctx, std::string, std::string address) {
    // The address was built by JoinHostPort, which brackets IPv6 literals, so the first character
    // tells the family.
    bool v6 = address.starts_with("[");
    using namespace asio::experimental::awaitable_operators;
    // Ends with whichever comes first, the delay or the cancellation. The loser of a race
    // therefore does not sleep out its five seconds.
    auto w = ctx.Wait() || Sleep(v6 ? this->v6 : v4);
    co_await std::move(w);
    // A cancelled dial makes no connection and leaves its entry in the list null.
    if (ctx.IsDone()) co_return Fail(*ctx.Err());
    auto [a, b] = co_await net::testing::TcpPair();
    made[v6 ? 1 : 0] = a;
    co_return a;
  }
};

TEST_F(DialerTest, PreferredFamilyGetsTheGracePeriod) {
  struct Case {
    std::chrono::milliseconds v4, v6;
    int winner;  // 0 IPv4, 1 IPv6
  };
  // IPv6 answers first; IPv4 (preferred) within the grace period, or never.
  for (auto tc : {Case{200ms, 50ms, 0}, Case{5s, 50ms, 1}}) {
    task::RunSyncVoid([tc]() -> Task<void> {
      // Shared ownership matters here: the losing racer still uses the object after the dial has
      // returned.
      auto slow = std::make_shared<SlowFamilies>(SlowFamilies{tc.v4, tc.v6, {nullptr, nullptr}});
      auto nd = std::make_shared<NetDialerFunc>([slow](task::Context c, std::string n, std::string a) {
        return slow->Dial(std::move(c), std::move(n), std::move(a));
      });
      auto r = std::make_shared<FixedResolver>(resolver::IPs{IP("127.0.0.1"), IP("::1")});
      std::vector<Option> opts{WithResolver(r), WithNetDialer(nd), WithPreferIPv4()};
      // Port 1 is never contacted, because the net dialer replaces the socket dial.
      auto c = co_await DialContext(task::Context::Background(), "tcp", "grace.test:1", opts);
      NIMBRA_CO_ASSERT(c.has_value());
      EXPECT_EQ(c->get(), slow->made[tc.winner].get());
      if (tc.winner == 0) {
        // The held IPv6 fallback was closed.
        auto rd = co_await net::testing::ReadOnce(*slow->made[1]);
        EXPECT_EQ(rd, "error: use of closed network connection");
      }
    });
  }
}

// With no preference both families count as primary. Their errors are each wrapped with the same
// prefix and joined by a newline, and the text is split at that newline to check both halves.
TEST_F(DialerTest, AllFamiliesFailingJoinsTheErrorsPrimaryFirst) {
  task::RunSyncVoid([]() -> Task<void> {
    auto port = std::to_string(ClosedPort("127.0.0.1"));
    auto r = std::make_shared<FixedResolver>(resolver::IPs{IP("127.0.0.1"), IP("::1")});
    std::vector<Option> opts3{WithResolver(r)};
    auto c = co_await DialContext(task::Context::Background(), "tcp", "closed.test:" + port, opts3);
    NIMBRA_CO_ASSERT(!c.has_value());
    const auto& msg = c.error().Message();
    auto nl = msg.find('\n');
    NIMBRA_CO_ASSERT(nl != std::string::npos);
    EXPECT_TRUE(msg.starts_with("connect failed: ")) << msg;
    EXPECT_TRUE(msg.substr(nl + 1).starts_with("connect failed: ")) << msg;
    // Both failures are primary; the later one goes in front. The kernel
    // refuses both at once, in an order the race does not fix, so only the
    // two families are checked.
    EXPECT_NE(msg.find("[::1]:" + port), std::string::npos) << msg;
    EXPECT_NE(msg.find("127.0.0.1:" + port), std::string::npos) << msg;
    // The system error code has to survive both the wrapping and the joining.
    EXPECT_EQ(c.error().Errno(), ECONNREFUSED);
  });
}

TEST_F(DialerTest, ClosedPortAndParallelAddresses) {
  task::RunSyncVoid([]() -> Task<void> {
    auto closed = std::to_string(ClosedPort("127.0.0.1"));
    auto c = co_await DialContext(task::Context::Background(), "tcp4", "127.0.0.1:" + closed);
    NIMBRA_CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Errno(), ECONNREFUSED);
    // The message names the network as tcp although the dial asked for tcp4.
    EXPECT_NE(c.error().Message().find("dial tcp 127.0.0.1:" + closed), std::string::npos) << c.error().Message();
  });
  // Switched on between the two bodies, so the first dial runs without the flag and the second
  // with it.
  SetTcpConcurrent(true);
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = co_await Listen("127.0.0.1");
    task::Spawn(ex, EchoOnce(acc));
    auto port = std::to_string(acc->local_endpoint().port());
    auto r = std::make_shared<FixedResolver>(resolver::IPs{IP("127.0.0.2"), IP("127.0.0.3"), IP("127.0.0.1")});
    std::vector<Option> opts4{WithResolver(r)};
    auto c = co_await DialContext(task::Context::Background(), "tcp4", "many.test:" + port, opts4);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ((*c)->RemoteAddr().ip.addr, IP("127.0.0.1"));
    EXPECT_EQ(co_await RoundTrip(*c, "p"), "p");
  });
}

// A loopback listener whose accept queue is full: further SYNs are dropped,
// so a connect to it hangs without any packet leaving the machine.
class FullBacklog {
 public:
  FullBacklog() {
    // The listener never calls accept, so completed connections stay in its queue and fill it.
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connects without blocking until one stays pending for 200 ms, which is taken as the sign of
    // a full queue. If all 64 connect, full() stays false and the test stops at its assertion.
    for (int i = 0; i < 64; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fds_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    // The descriptors have to stay open until here, since they are what keeps the queue occupied.
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  bool full() const { return full_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fds_;
};

// Covers the two ways a context can end: a timeout at 150 ms and an explicit cancel at 50 ms. Each
// must surface as its own error kind, so callers can tell a deadline from a cancellation.
TEST_F(DialerTest, ContextEndsAHangingConnect) {
  FullBacklog hole;
  ASSERT_TRUE(hole.full());
  task::RunSyncVoid([&hole]() -> Task<void> {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), 150ms);
    auto c = co_await DialContext(ctx, "tcp", hole.Address());
    NIMBRA_CO_ASSERT(!c.has_value());
    EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().Message();
  });
  task::RunSyncVoid([&hole]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    asio::steady_timer t(ex, 50ms);
    // The init-capture gives the handler its own copy of the cancel function.
    t.async_wait([cancel = cancel](auto) { cancel(); });
    auto c = co_await DialContext(ctx, "tcp", hole.Address());
    NIMBRA_CO_ASSERT(!c.has_value());
    EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Message();
  });
}

TEST_F(DialerTest, InterfaceBinding) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = co_await Listen("127.0.0.1");
    task::Spawn(ex, EchoOnce(acc));
    auto addr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    // The echo task accepts just one of the two connections. The other still succeeds, because the
    // kernel completes the handshake for a listening socket before anyone accepts.
    for (bool fallback : {false, true}) {
      std::vector<Option> opts5{WithInterface("lo"), WithFallbackBind(fallback)};
      auto c = co_await DialContext(task::Context::Background(), "tcp", addr, opts5);
      NIMBRA_CO_ASSERT(c.has_value());
    }
    // A name that matches no interface must fail the dial with this error, rather than leave the
    // socket unbound and connect.
    std::vector<Option> opts6{WithInterface("nimbra-none0")};
    auto bad = co_await DialContext(task::Context::Background(), "tcp", addr, opts6);
    NIMBRA_CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Message(), "interface not found");
  });
}

// Reads back the device a socket is bound to: empty when unbound, "?" when the query itself fails,
// so the two cannot be confused in a comparison.
std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  // The kernel counts the terminating zero in the length, so the name is cut at it.
  return std::string(name, ::strnlen(name, len));
}

// Calls the control hook directly on bare sockets, with nothing connected. Loopback and link-local
// targets must leave the socket unbound, while global ones and the empty address of a wildcard
// listen are bound to lo.
TEST(BindControl, BindsTheDeviceOnlyTowardsGlobalAddresses) {
  int lo = static_cast<int>(::if_nametoindex("lo"));
  struct Case {
    const char* network;
    int family;
    const char* address;
    bool set;
  };
  for (auto tc : {Case{"tcp4", AF_INET, "192.0.2.1:80", true}, Case{"tcp4", AF_INET, "127.0.0.1:80", false},
                  Case{"tcp6", AF_INET6, "[2001:db8::1]:80", true}, Case{"tcp6", AF_INET6, "[fe80::1]:80", false},
                  Case{"udp6", AF_INET6, "", true}}) {
    int fd = ::socket(tc.family, tc.network[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM, 0);
    auto r = bindControl(lo, net::AddrPort(IP("192.0.2.1"), 0))(tc.network, tc.address, fd);
    EXPECT_TRUE(r.has_value()) << tc.address << ": " << r.error().Message();
    EXPECT_EQ(BoundDevice(fd), tc.set ? "lo" : "") << tc.address;
    ::close(fd);
  }
  // An index the kernel does not know fails with the family's prefix.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The index is far above what a system hands out, so the kernel refuses it.
  auto r = bindControl(1 << 30, std::nullopt)("tcp4", "192.0.2.1:80", fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("bind4: ")) << r.error().Message();
  ::close(fd);
}

TEST(FallbackBind, PicksTheInterfaceAddress) {
  auto v4 = LookupLocalAddrFromIfaceName("lo", "udp", std::nullopt, 5353);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->String(), "127.0.0.1:5353");
  auto v6 = LookupLocalAddrFromIfaceName("lo", "tcp6", std::nullopt, 0);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->addr, IP("::1"));
  auto bad = LookupLocalAddrFromIfaceName("lo", "ip", std::nullopt, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "addr not found");
  ListenConfig lc;
  // The interface's address fills in the missing host and the port is kept, which is the changed
  // text that ListenPacket parses again.
  auto text = fallbackBindIfaceToListenConfig("lo", lc, "udp", ":5353", {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "127.0.0.1:5353");
}

// The recorded strings show what dialContext passes on: the mapped address arrives as plain IPv4,
// and the network is the one chosen by DialContext, so tcp stays tcp without a family suffix.
TEST_F(DialerTest, NetDialerSeesTheConvertedAddress) {
  task::RunSyncVoid([]() -> Task<void> {
    std::vector<std::string> seen;
    auto nd = std::make_shared<NetDialerFunc>(
        [&seen](task::Context, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
          seen.push_back(network + " " + address);
          co_return Fail(Error::New("stop"));
        });
    std::vector<Option> opts7{WithNetDialer(nd)};
    (void)co_await DialContext(task::Context::Background(), "tcp", "[::ffff:1.2.3.4]:80", opts7);
    std::vector<Option> opts8{WithNetDialer(nd), WithOnlySingleStack(true)};
    (void)co_await DialContext(task::Context::Background(), "tcp", "[::ffff:1.2.3.4]:80", opts8);
    auto r6 = std::make_shared<FixedResolver>(resolver::IPs{IP("::1"), IP("127.0.0.1")});
    // IPv6 only turns udp into udp6, so the resolver's IPv4 address is not asked for and a single
    // dial is recorded.
    std::vector<Option> opts9{WithNetDialer(nd), WithOnlySingleStack(false), WithResolver(r6)};
    (void)co_await DialContext(task::Context::Background(), "udp", "x.test:53", opts9);
    EXPECT_EQ(seen, (std::vector<std::string>{"tcp 1.2.3.4:80", "tcp4 1.2.3.4:80", "udp6 [::1]:53"}));

    // The address is valid and resolves, so the error comes from the network name.
    auto ip = co_await DialContext(task::Context::Background(), "ip", "127.0.0.1:80");
    NIMBRA_CO_ASSERT(!ip.has_value());
    EXPECT_EQ(ip.error().Message(), "invalided network stack");
    // Fails while splitting host and port, before any lookup.
    auto bad = co_await DialContext(task::Context::Background(), "tcp", "no-port");
    EXPECT_FALSE(bad.has_value());
  });
}

// A literal goes through the resolver's family check like a name does, so it is refused before a
// socket exists. The error kind must still be found beneath the added prefix.
TEST_F(DialerTest, IPv6OffRefusesIPv6Literals) {
  resolver::SetIPv6Disabled(true);
  task::RunSyncVoid([]() -> Task<void> {
    auto c = co_await DialContext(task::Context::Background(), "tcp", "[::1]:80");
    NIMBRA_CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().Message(), "dns resolve failed: ip version error");
    EXPECT_TRUE(c.error().Is(resolver::ErrWrongFamily));
  });
}

TEST_F(DialerTest, UdpDialAndListen) {
  task::RunSyncVoid([]() -> Task<void> {
    // Port 0 gives a free port, and LocalAddr then reports the real one for the client to dial.
    auto server = co_await ListenPacket(task::Context::Background(), "udp4", "127.0.0.1:0", net::AddrPort());
    NIMBRA_CO_ASSERT(server.has_value());
    auto addr = (*server)->LocalAddr().String();
    auto c = co_await DialContext(task::Context::Background(), "udp", addr);
    NIMBRA_CO_ASSERT(c.has_value());
    (void)co_await (*c)->Write(net::AsBytes("dgram"));
    std::byte buf[64];
    auto got = co_await (*server)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(got.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, got->n)), "dgram");
    (void)co_await (*server)->WriteTo(net::ConstBytes(buf, got->n), got->from);
    EXPECT_EQ(co_await net::testing::ReadOnce(**c), "dgram");

    // A dual-stack wildcard socket reaches an IPv4 peer.
    auto any = co_await ListenPacket(task::Context::Background(), "udp", "", net::AddrPort());
    NIMBRA_CO_ASSERT(any.has_value());
    auto to = net::AddrPort::Parse(addr);
    // Works because ListenPacket turns v6_only off, which lets an IPv6 socket send to an IPv4
    // peer.
    auto w = co_await (*any)->WriteTo(net::AsBytes("v4"), *to);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    auto got2 = co_await (*server)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(got2.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, got2->n)), "v4");
  });
}

// The global interface does not exist, so an attempt to bind to it must fail. Success for the
// loopback peer therefore shows that the binding was skipped, and the failure for the other peer
// that it was not. Port 53 is not contacted.
TEST_F(DialerTest, ListenPacketSkipsTheInterfaceForLoopbackPeers) {
  SetGlobalInterface("nimbra-none0");
  task::RunSyncVoid([]() -> Task<void> {
    auto loop = co_await ListenPacket(task::Context::Background(), "udp", "", net::AddrPort(IP("127.0.0.1"), 53));
    EXPECT_TRUE(loop.has_value());
    auto away = co_await ListenPacket(task::Context::Background(), "udp", "", net::AddrPort(IP("192.0.2.1"), 53));
    NIMBRA_CO_ASSERT(!away.has_value());
    EXPECT_EQ(away.error().Message(), "interface not found");
  });
}

TEST_F(DialerTest, FastOpenDialsOnTheFirstWrite) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = co_await Listen("127.0.0.1");
    task::Spawn(ex, EchoOnce(acc));
    auto addr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    std::vector<Option> opts10{WithTFO(true)};
    auto c = co_await DialContext(task::Context::Background(), "tcp", addr, opts10);
    NIMBRA_CO_ASSERT(c.has_value());
    // The dial has returned without connecting: the handshake is still owed, and the writer may
    // not be bypassed before the first write has carried it out.
    EXPECT_TRUE((*c)->NeedHandshake());
    EXPECT_FALSE((*c)->WriterReplaceable());
    // A read before the first write waits for the dial.
    task::Event got;
    std::string text;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends.
    task::Spawn(ex, [](net::ConnPtr c, std::string* out, task::Event ev) -> Task<void> {
      *out = co_await net::testing::ReadOnce(*c);
      ev.Set();
    }(*c, &text, got));
    // Gives the reader time to start, so the next check shows that it is really waiting and not
    // merely unscheduled.
    co_await Sleep(20ms);
    EXPECT_FALSE(got.IsSet());
    auto w = co_await (*c)->Write(net::AsBytes("early"));
    EXPECT_EQ(w.value_or(0), 5u);
    EXPECT_TRUE(co_await net::testing::WaitFor(got));
    EXPECT_EQ(text, "early");
    EXPECT_FALSE((*c)->NeedHandshake());
    EXPECT_TRUE((*c)->ReaderReplaceable());
    (void)(*c)->Close();
    // A write after Close reports the closed pipe error and does not start a new dial.
    auto after = co_await (*c)->Write(net::AsBytes("x"));
    NIMBRA_CO_ASSERT(!after.has_value());
    EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
  });
}

// Returns -1 when the option cannot be read, which matches none of the expected values.
int IntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, opt, &v, &len);
  return v;
}

// Reads the options back from the kernel. An idle time of 0 is expected to give 15 seconds, and
// the interval of 31.5 seconds to give 32, since the socket option holds whole seconds.
TEST_F(DialerTest, SocketSettings) {
  task::RunSyncVoid([]() -> Task<void> {
    auto acc = co_await Listen("127.0.0.1");
    auto addr = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    keepalive::SetKeepAliveIdle(0s);
    keepalive::SetKeepAliveInterval(31500ms);
    std::vector<Option> opts11{WithRoutingMark(42), WithMPTCP(true)};
    auto c = co_await DialContext(task::Context::Background(), "tcp", addr, opts11);
    NIMBRA_CO_ASSERT(c.has_value());
    int fd = (*c)->NativeHandle();
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 32);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    // Marks need CAP_NET_ADMIN; without it the dial still works unmarked.
    if (::geteuid() == 0) {
      EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_MARK), 42);
    }
    keepalive::SetDisableKeepAlive(true);
    auto off = co_await DialContext(task::Context::Background(), "tcp", addr);
    // Restored straight after the dial and before the assertion, so a failed dial does not leave
    // keep-alive disabled for later tests.
    keepalive::SetDisableKeepAlive(false);
    NIMBRA_CO_ASSERT(off.has_value());
    EXPECT_EQ(IntOpt((*off)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
    keepalive::SetKeepAliveInterval(0s);
  });
}

// The options are applied once in NewDialer, where the later interface name replaces the earlier.
// The dial then succeeds because it is handed the stored result, with lo as its interface.
TEST_F(DialerTest, DialerFreezesItsOptions) {
  auto d = NewDialer({WithInterface("nimbra-none0"), WithInterface("lo")});
  EXPECT_EQ(d->Opt.interfaceName, "lo");
  task::RunSyncVoid([d]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = co_await Listen("127.0.0.1");
    task::Spawn(ex, EchoOnce(acc));
    auto c = co_await d->DialContext(task::Context::Background(), "tcp",
                                     "127.0.0.1:" + std::to_string(acc->local_endpoint().port()));
    EXPECT_TRUE(c.has_value());
  });
}

}  // namespace
}  // namespace nimbra::dialer
