#include "component/inbound/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/spread.h"
#include "component/keepalive/keepalive.h"

namespace nimbra::inbound {
namespace {

int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(ListenAddress, ResolveTable) {
  struct Case {
    const char* network;
    const char* in;
    const char* out;  // nullptr: fails
  };
  const Case cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},  {"tcp4", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},     {"udp6", "localhost:53", "[::1]:53"},
      {"udp", "localhost:53", "127.0.0.1:53"},      {"ip", "localhost:0", "127.0.0.1:0"},
      {"tcp", ":7890", ":7890"},                    {"tcp", "7890", "7890"},
      {"tcp", "[::1]:1", "[::1]:1"},                {"tcp", "192.168.1.1:1", "192.168.1.1:1"},
      {"unix", "localhost:1", "localhost:1"},       {"tcp", "example.com:80", nullptr},
      {"tcp", "LOCALHOST:80", nullptr},             {"udp", "router.lan:53", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ResolveListenAddress(c.network, c.in);
    if (!c.out) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), std::string("invalid network address: ") + c.in);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

// Accepts one connection from a dial to the listener and returns both ends.
Task<std::pair<net::ConnPtr, net::ConnPtr>> Connect(net::Listener& l) {
  auto to = l.LocalAddr().ip;
  auto c = co_await net::DialTcp(to);
  auto s = co_await l.Accept();
  co_return std::pair{c ? *c : nullptr, s ? *s : nullptr};
}

TEST(ListenContext, LocalhostListensOnLoopbackAndAccepts) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = ListenContext(task::Context::Background(), ex, "tcp", "localhost:0");
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    if (!l) co_return;
    EXPECT_EQ((*l)->LocalAddr().ip.addr.to_string(), "127.0.0.1");
    auto [c, s] = co_await Connect(**l);
    EXPECT_TRUE(c && s);
    if (!c || !s) co_return;
    (void)co_await c->Write(net::AsBytes("hi"));
    std::byte buf[2];
    auto rd = co_await net::ReadFull(*s, buf);
    EXPECT_TRUE(rd.has_value());
    // Close interrupts a pending accept.
    (void)(*l)->Close();
    auto after = co_await (*l)->Accept();
    EXPECT_TRUE(after.error().Is(ErrClosed));
    (void)c->Close();
    (void)s->Close();
  });
}

TEST(ListenContext, Failures) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto named = ListenContext(task::Context::Background(), ex, "tcp", "example.com:80");
  EXPECT_EQ(named.error().Message(), "invalid network address: example.com:80");
  auto noPort = ListenContext(task::Context::Background(), ex, "tcp", "127.0.0.1");
  EXPECT_EQ(noPort.error().Message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  auto wrongFamily = ListenContext(task::Context::Background(), ex, "tcp4", "[::1]:0");
  EXPECT_FALSE(wrongFamily.has_value());
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  cancel();
  EXPECT_TRUE(ListenContext(ctx, ex, "tcp", "127.0.0.1:0").error().Is(ErrCanceled));
  auto udpNamed = ListenPacketContext(task::Context::Background(), ex, "udp", "example.com:53");
  EXPECT_EQ(udpNamed.error().Message(), "invalid network address: example.com:53");
}

TEST(ListenContext, Tcp6Localhost) {
  asio::io_context io;
  auto l = ListenContext(task::Context::Background(), io.get_executor(), "tcp6", "localhost:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Message();
  EXPECT_EQ((*l)->LocalAddr().ip.addr.to_string(), "::1");
  (void)(*l)->Close();
}

TEST(ListenConfig, FastOpenAndMultipath) {
  asio::io_context io;
  auto ex = io.get_executor();
  EXPECT_FALSE(Tfo());
  EXPECT_TRUE(MPTCP());  // the platform's listen default until set
  SetTfo(true);
  SetMPTCP(false);
  EXPECT_TRUE(Tfo());
  EXPECT_FALSE(MPTCP());
  auto l = ListenContext(task::Context::Background(), ex, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  int fd = ListenerNativeHandle(**l);
  EXPECT_GT(IntOpt(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  // A packet socket opened meanwhile is a plain UDP socket.
  auto u = ListenPacketContext(task::Context::Background(), ex, "udp", "localhost:0");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ((*u)->LocalAddr().ip.addr.to_string(), "127.0.0.1");
  EXPECT_EQ(IntOpt((*u)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
  SetTfo(false);
  auto plain = ListenContext(task::Context::Background(), ex, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(plain.has_value());
  EXPECT_LE(IntOpt(ListenerNativeHandle(**plain), IPPROTO_TCP, TCP_FASTOPEN), 0);
  SetMPTCP(true);
  auto mp = ListenContext(task::Context::Background(), ex, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(mp.has_value()) << mp.error().Message();
  int proto = IntOpt(ListenerNativeHandle(**mp), SOL_SOCKET, SO_PROTOCOL);
  EXPECT_TRUE(proto == IPPROTO_TCP || proto == 262) << proto;  // 262: the kernel has multipath TCP
  for (auto* x : {&*l, &*plain, &*mp}) (void)(**x).Close();
  (void)(*u)->Close();
}

// Accepted sockets take TCP_NODELAY and the keep-alive from the listening
// socket (set there once), plain and multipath alike, and know both their
// ends: the peer from accept, the local end from a listener bound to one
// address or, on a wildcard, from the kernel when asked.
TEST(ListenConfig, KeepAliveOfAcceptedConnections) {
  struct Case {
    bool off;
    std::chrono::seconds idle;
    int wantOn, wantIdle;
  };
  const Case cases[] = {{true, std::chrono::seconds(30), 0, -1}, {false, std::chrono::seconds(30), 1, 30}};
  // The follow-up runs before the change returns, on the changing thread, so
  // a listener the same apply opens next already has the new settings.
  std::atomic<std::thread::id> notified{};
  auto unsubscribe = keepalive::OnDisableKeepAliveChange([&](bool) { notified = std::this_thread::get_id(); });
  for (const auto& c : cases) {
    keepalive::SetKeepAliveIdle(c.idle);
    keepalive::SetKeepAliveInterval(std::chrono::seconds(10));
    notified = std::thread::id{};
    keepalive::SetDisableKeepAlive(c.off);
    EXPECT_EQ(notified.load(), std::this_thread::get_id());
    for (bool mptcp : {false, true}) {
      for (const char* address : {"127.0.0.1:0", ":0"}) {
        SCOPED_TRACE(fmt::format("keep-alive off {}, multipath {}, {}", c.off, mptcp, address));
        SetMPTCP(mptcp);
        task::RunSyncVoid([&]() -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          auto l = ListenContext(task::Context::Background(), ex, "tcp", address);
          EXPECT_TRUE(l.has_value());
          if (!l) co_return;
          auto port = (*l)->LocalAddr().ip.port;
          auto cl = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
          auto s = co_await (*l)->Accept();
          EXPECT_TRUE(cl && s);
          if (!cl || !s) co_return;
          int fd = (*s)->NativeHandle();
          EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
          EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.wantOn);
          if (c.wantIdle > 0) {
            EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.wantIdle);
            EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
          }
          EXPECT_EQ((*s)->RemoteAddr().ip.Unmapped(), (*cl)->LocalAddr().ip);
          EXPECT_EQ((*s)->LocalAddr().ip.Unmapped(), (*cl)->RemoteAddr().ip);
          // Non-blocking from accept4: a read with nothing queued waits
          // instead of blocking the thread, and data then arrives.
          (void)co_await (*cl)->Write(net::AsBytes("x"));
          std::byte b[4];
          auto r = co_await (*s)->Read(b);
          EXPECT_TRUE(r && *r == 1u);
          (void)(*cl)->Close();
          (void)(*s)->Close();
          (void)(*l)->Close();
        });
      }
    }
  }
  SetMPTCP(true);
  unsubscribe();
  keepalive::SetDisableKeepAlive(false);
}

TEST(ListenNamedPipe, OwnerOnlyUnixSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("nimbra-pipe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ctl.sock").string();
  // A Windows security descriptor does not apply here, valid or not.
  ::setenv("LISTEN_NAMEDPIPE_SDDL", "not a descriptor", 1);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = ListenNamedPipe(ex, path);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    if (!l) co_return;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    net::UnixSocket cs(ex);
    auto [ec] = co_await cs.async_connect(asio::local::stream_protocol::endpoint(path), use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s.has_value());
    auto c = net::NewUnixConn(std::move(cs));
    (void)co_await c->Write(net::AsBytes("x"));
    std::byte b[1];
    auto rd = co_await net::ReadFull(**s, b);
    EXPECT_TRUE(rd.has_value());
    // A second listener on a live path fails.
    EXPECT_FALSE(ListenNamedPipe(ex, path).has_value());
    (void)c->Close();
    (void)(*s)->Close();
    (void)(*l)->Close();
  });
  ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
  // Close removed the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// Where an accept loop put its connections: the io_context of each, seen
// from a task that echoes one byte on the connection's own executor.
struct Placement {
  std::mutex mu;
  std::set<const void*> contexts;
  size_t conns = 0;

  static const void* ContextOf(const Executor& ex) { return &asio::query(ex, asio::execution::context); }

  std::function<void(net::ConnPtr)> Handler() {
    return [this](net::ConnPtr c) {
      auto ex = c->GetExecutor();
      task::Spawn(ex, Echo(std::move(c), this), "echo");
    };
  }
  static Task<void> Echo(net::ConnPtr c, Placement* p) {
    auto here = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(p->mu);
      p->contexts.insert(ContextOf(here));
      ++p->conns;
    }
    std::byte b[1];
    auto rd = co_await net::ReadFull(*c, b);
    if (rd) (void)co_await c->Write(b);
    (void)c->Close();
  }
};

// Dials `n` connections at once and waits for each one's echo; the number
// that came back.
Task<size_t> DialEchoes(net::AddrPort to, size_t n) {
  std::vector<net::ConnPtr> conns;
  for (size_t i = 0; i < n; ++i) {
    auto c = co_await net::DialTcp(to);
    if (c) conns.push_back(*c);
  }
  size_t echoed = 0;
  for (auto& c : conns) {
    (void)co_await c->Write(net::AsBytes("e"));
    std::byte b[1];
    auto rd = co_await net::ReadFull(*c, b);
    if (rd) ++echoed;
    (void)c->Close();
  }
  co_return echoed;
}

// A listener on a worker has a socket on every worker (SO_REUSEPORT); the
// kernel spreads connections over them and each stays on the worker that
// accepted it. Many connections reach every worker.
TEST(AcceptLoop, SpreadsConnectionsOverTheWorkers) {
  auto& pool = task::Workers();
  const auto home = pool.At(0);
  auto l = ListenContext(task::Context::Background(), home, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  Placement seen;
  task::Spawn(home, AcceptLoop(*l, closed, seen.Handler()), "accept");
  const auto to = (*l)->LocalAddr().ip;
  // The loop makes the other sockets when it starts; connections queued
  // before that all go to the first. One answered connection shows it runs.
  EXPECT_EQ(task::RunSync<size_t>([&] { return DialEchoes(to, 1); }), 1u);
  // 64 connections per worker miss a given one with a chance of about e^-64.
  const size_t n = pool.Size() * 64;
  size_t echoed = task::RunSync<size_t>([&] { return DialEchoes(to, n); });
  EXPECT_EQ(echoed, n);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.conns, n + 1);
    EXPECT_EQ(seen.contexts.size(), pool.Size());
    for (size_t i = 0; i < pool.Size(); ++i) EXPECT_TRUE(seen.contexts.count(Placement::ContextOf(pool.At(i)))) << i;
  }
  // A second listener of ours on the same port fails as a plain bind would,
  // although the sockets allow port sharing; so does the wildcard.
  for (const char* other : {"127.0.0.1", "0.0.0.0"}) {
    auto twice = ListenContext(task::Context::Background(), pool.At(1 % pool.Size()), "tcp4",
                               fmt::format("{}:{}", other, to.port));
    EXPECT_FALSE(twice.has_value()) << other;
    if (!twice) {
      EXPECT_NE(twice.error().Message().find("address already in use"), std::string::npos)
          << twice.error().Message();
    }
  }
  // Closing keeps its promise: the port is free at once.
  closed->store(true);
  ASSERT_TRUE((*l)->Close().has_value());
  auto again = ListenContext(task::Context::Background(), home, "tcp", to.String());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (void)(*again)->Close();
}

// Another process of the same user holds the port with a sharded listener
// (port sharing on, as ours sets it): ours fails as a plain bind would,
// rather than joining that group and taking a share of its connections.
// So does ours on a port held on the wildcard address.
TEST(AcceptLoop, PortSharedByAnotherProcessRefuses) {
  for (const char* held : {"127.0.0.1", "0.0.0.0"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, held, &a.sin_addr), 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto l = ListenContext(task::Context::Background(), task::Workers().At(0), "tcp4",
                           fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
    EXPECT_FALSE(l.has_value()) << held;
    if (l) {
      (void)(*l)->Close();
    } else {
      EXPECT_NE(l.error().Message().find("address already in use"), std::string::npos) << l.error().Message();
    }
    ::close(fd);
  }
}

TEST(AcceptLoop, PrivateContextKeepsItsConnections) {
  Placement seen;
  const void* own = nullptr;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    own = Placement::ContextOf(ex);
    EXPECT_FALSE(task::IsWorker(ex));
    auto l = ListenContext(task::Context::Background(), ex, "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) co_return;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    task::Spawn(ex, AcceptLoop(*l, closed, seen.Handler()), "accept");
    size_t echoed = co_await DialEchoes((*l)->LocalAddr().ip, 3);
    EXPECT_EQ(echoed, 3u);
    // The loop ends with the listener, so the context runs dry.
    closed->store(true);
    (void)(*l)->Close();
  });
  EXPECT_EQ(seen.conns, 3u);
  ASSERT_EQ(seen.contexts.size(), 1u);
  EXPECT_EQ(*seen.contexts.begin(), own);
}

}  // namespace
}  // namespace nimbra::inbound
