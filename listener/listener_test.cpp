#include "listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/peers/peers.h"
#include "listener/inbound/access.h"
#include "listener/socks/testing.h"
#include "log/log.h"

namespace nimbra::listener::listener_test {
namespace {

using namespace socks::testing;

// Listeners here open TCP and UDP on one port: a port free for both.
int FreePort() { return peers::FreePort(); }

// A closed listener's socket goes away on its own executor: wait (bounded)
// until the port refuses connections.
bool Refused(int port) {
  for (int i = 0; i < 500; i++) {
    int fd = Connect(static_cast<uint16_t>(port));
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The messages logged while it lives.
class LogTap {
 public:
  LogTap() : sub_(log::Subscribe()) {}
  ~LogTap() { log::UnSubscribe(sub_); }
  std::vector<log::Event> Take() {
    std::vector<log::Event> out;
    while (auto e = sub_->TryReceive()) out.push_back(*e);
    return out;
  }
  // Messages of `level` containing `part`.
  size_t Count(log::LogLevel level, std::string_view part) {
    for (auto& e : Take()) seen_.push_back(e);
    size_t n = 0;
    for (const auto& e : seen_) n += e.LogLevel == level && e.Payload.find(part) != std::string::npos;
    return n;
  }

 private:
  log::SubscriptionPtr sub_;
  std::vector<log::Event> seen_;
};

struct PortKind {
  const char* name;
  void (*recreate)(int, constant::Tunnel&);
  int Ports::*field;
  const char* listening;
  const char* failure;
};
const PortKind kKinds[] = {
    {"http", &ReCreateHTTP, &Ports::Port, "HTTP proxy listening at: 127.0.0.1:", "Start HTTP server error: "},
    {"socks", &ReCreateSocks, &Ports::SocksPort, "SOCKS proxy listening at: 127.0.0.1:", "Start SOCKS server error: "},
    {"mixed", &ReCreateMixed, &Ports::MixedPort, "Mixed(http+socks) proxy listening at: 127.0.0.1:",
     "Start Mixed(http+socks) server error: "},
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbound::SetAllowedIPs({*cidr::ParsePrefix("0.0.0.0/0"), *cidr::ParsePrefix("::/0")});
    SetAllowLan(false);
    SetBindAddress("*");
  }
  void TearDown() override { StopListener(); }
  DirectTunnel tunnel;
};

// An SOCKS5 CONNECT greeting each kind answers: the HTTP port with an error
// page, the SOCKS and mixed ports with the method choice.
bool Answers(int fd) {
  Send(fd, std::string("\x05\x01\x00", 3));
  return Recv(fd, 2).size() == 2;
}

TEST_F(ManagerTest, UnchangedPortKeepsListenerAndConnections) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    LogTap tap;
    int port = FreePort();
    k.recreate(port, tunnel);
    ASSERT_EQ(GetPorts().*k.field, port);
    int fd = Connect(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);

    // Same port again, and a bind address that does not matter without LAN access.
    k.recreate(port, tunnel);
    SetBindAddress("127.0.0.2");
    k.recreate(port, tunnel);
    EXPECT_EQ(tap.Count(log::LogLevel::INFO, k.listening), 1u);
    EXPECT_EQ(GetPorts().*k.field, port);
    if (std::string_view(k.name) == "http") {
      Send(fd, "GET http://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_NE(RecvUntil(fd, "\r\n\r\n").find("HTTP/1.1"), std::string::npos);
    } else {
      EXPECT_TRUE(Answers(fd)) << "the open connection was dropped";
    }
    ::close(fd);
    SetBindAddress("*");
  }
}

TEST_F(ManagerTest, ChangedPortReplacesAndZeroStops) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    LogTap tap;
    int first = FreePort();
    k.recreate(first, tunnel);
    int fd = Connect(static_cast<uint16_t>(first));
    ASSERT_GE(fd, 0);

    int second = FreePort();
    k.recreate(second, tunnel);
    EXPECT_EQ(GetPorts().*k.field, second);
    EXPECT_TRUE(Refused(first)) << "old port still accepts";
    int fd2 = Connect(static_cast<uint16_t>(second));
    EXPECT_GE(fd2, 0);
    ::close(fd2);
    EXPECT_EQ(tap.Count(log::LogLevel::INFO, k.listening), 2u);

    k.recreate(0, tunnel);
    EXPECT_EQ(GetPorts().*k.field, 0);
    EXPECT_TRUE(Refused(second));
    EXPECT_EQ(tap.Count(log::LogLevel::INFO, k.listening), 2u);
    ::close(fd);
  }
}

TEST_F(ManagerTest, SamePortForTwoKindsFailsTheSecond) {
  LogTap tap;
  int port = FreePort();
  ReCreateHTTP(port, tunnel);
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(GetPorts().Port, port);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Start Mixed(http+socks) server error: "), 1u);
  // The failed slot is tried again on the next call.
  ReCreateHTTP(0, tunnel);
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, port);
}

TEST_F(ManagerTest, MixedWithoutItsUdpHalfDoesNotRun) {
  LogTap tap;
  int port = FreePort();
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_TRUE(Refused(port)) << "TCP half left running";
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Start Mixed(http+socks) server error: "), 1u);
  ::close(udp);
}

TEST_F(ManagerTest, RedirRunsAndUnbuiltServersSaySo) {
  LogTap tap;
  int port = FreePort();
  ReCreateRedir(port, tunnel);
  EXPECT_EQ(GetPorts().RedirPort, port);
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, "Redirect proxy listening at: 127.0.0.1:"), 1u);
  // A direct client was not redirected: it is closed, never routed.
  int fd = Connect(static_cast<uint16_t>(port));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
  ReCreateRedir(port, tunnel);
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, "Redirect proxy listening at: "), 1u);
  ReCreateRedir(0, tunnel);
  EXPECT_EQ(GetPorts().RedirPort, 0);
  // An ss-config URL starts the server (UDP on); the same text keeps it,
  // an empty one stops it.
  ReCreateShadowSocks("ss://aes-128-gcm:pass@127.0.0.1:" + std::to_string(port), tunnel);
  ReCreateShadowSocks("ss://aes-128-gcm:pass@127.0.0.1:" + std::to_string(port), tunnel);
  ReCreateVmess("", tunnel);
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, "ShadowSocks proxy listening at: "), 1u);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Vmess"), 0u);
  int ss_fd = Connect(static_cast<uint16_t>(port));
  EXPECT_GE(ss_fd, 0);
  if (ss_fd >= 0) ::close(ss_fd);
  EXPECT_NE(GetPorts().ShadowSocksConfig.find("aes-128-gcm"), std::string::npos);
  ReCreateShadowSocks("", tunnel);
  EXPECT_TRUE(Refused(port));
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
}

// Whether the test can bind the port itself right now.
bool Bindable(int port, int type, bool reuse = false) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Stop, then at once the same port again: the port must already be free
// (TCP and, for the kinds with one, the UDP half), with no waiting. TCP is
// bound as the listeners bind it (address reuse on).
TEST_F(ManagerTest, StoppedPortIsFreeAtOnce) {
  struct Kind {
    const char* name;
    void (*recreate)(int, constant::Tunnel&);
    int Ports::*field;
    bool udp;
  } kinds[] = {{"http", &ReCreateHTTP, &Ports::Port, false},
               {"socks", &ReCreateSocks, &Ports::SocksPort, true},
               {"mixed", &ReCreateMixed, &Ports::MixedPort, true},
               {"redir", &ReCreateRedir, &Ports::RedirPort, false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    int port = FreePort();
    for (int round = 0; round < 20; round++) {
      k.recreate(port, tunnel);
      ASSERT_EQ(GetPorts().*k.field, port) << "round " << round;
      StopListener();
      ASSERT_TRUE(Bindable(port, SOCK_STREAM, true)) << "round " << round;
      if (k.udp) {
        ASSERT_TRUE(Bindable(port, SOCK_DGRAM)) << "round " << round;
      }
    }
    // And through the kind itself: port 0, then the same port again.
    k.recreate(port, tunnel);
    k.recreate(0, tunnel);
    k.recreate(port, tunnel);
    EXPECT_EQ(GetPorts().*k.field, port);
    StopListener();
  }
}

TEST_F(ManagerTest, UnreadableServerURLIsLogged) {
  LogTap tap;
  ReCreateShadowSocks("ss://user:p%zz@127.0.0.1:1", tunnel);
  ReCreateVmess("not a url", tunnel);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Parse ShadowSocks config error: "), 1u);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Parse Vmess config error: "), 1u);
}

// A named inbound that binds a real loopback socket.
class FakeConfig final : public constant::InboundConfig {
 public:
  FakeConfig(std::string name, int port) : name_(std::move(name)), port_(port) {}
  bool Equal(const constant::InboundConfig& other) const override {
    auto* o = dynamic_cast<const FakeConfig*>(&other);
    return o && o->name_ == name_ && o->port_ == port_;
  }
  const std::string& Name() const override { return name_; }
  int Port() const { return port_; }

 private:
  std::string name_;
  int port_;
};

class FakeInbound final : public constant::InboundListener {
 public:
  FakeInbound(std::string name, int port) : cfg_(std::make_shared<FakeConfig>(std::move(name), port)) {}
  ~FakeInbound() override { (void)Close(); }
  std::string Address() const override { return RawAddress(); }
  Result<> Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed++;
    return Ok();
  }
  constant::InboundConfigPtr Config() const override { return cfg_; }
  Result<> Listen(constant::Tunnel&) override {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(cfg_->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
      return Fail(Error::FromErrno(errno, "listen"));
    return Ok();
  }
  const std::string& Name() const override { return cfg_->Name(); }
  std::string RawAddress() const override { return "127.0.0.1:" + std::to_string(cfg_->Port()); }
  int closed = 0;

 private:
  std::shared_ptr<FakeConfig> cfg_;
  int fd_ = -1;
};

TEST_F(ManagerTest, NamedInboundsPatchedByName) {
  LogTap tap;
  int pa = FreePort(), pb = FreePort();
  auto a = std::make_shared<FakeInbound>("a", pa);
  auto b = std::make_shared<FakeInbound>("b", pb);
  PatchInboundListeners({{"a", a}, {"b", b}}, tunnel, true);
  int fd = Connect(static_cast<uint16_t>(pa));
  EXPECT_GE(fd, 0);
  ::close(fd);

  // Unchanged "a" keeps running, the new copy is never started; "b" moves.
  auto a2 = std::make_shared<FakeInbound>("a", pa);
  int pb2 = FreePort();
  auto b2 = std::make_shared<FakeInbound>("b", pb2);
  PatchInboundListeners({{"a", a2}, {"b", b2}}, tunnel, true);
  EXPECT_EQ(a->closed, 0);
  EXPECT_EQ(b->closed, 1);
  EXPECT_TRUE(Refused(pb));
  fd = Connect(static_cast<uint16_t>(pb2));
  EXPECT_GE(fd, 0);
  ::close(fd);

  // Without close-absent "b" stays; with it, it goes. A failing one is closed
  // and logged.
  auto c = std::make_shared<FakeInbound>("c", pa);  // port taken by "a"
  PatchInboundListeners({{"c", c}}, tunnel, false);
  EXPECT_EQ(c->closed, 1);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Listener c listen err: "), 1u);
  EXPECT_EQ(b2->closed, 0);
  PatchInboundListeners({}, tunnel, true);
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(b2->closed, 1);
}

struct FakeTunnelInbound final : TunnelInbound {
  explicit FakeTunnelInbound(std::string a) : addr(std::move(a)) {}
  std::string Address() const override { return addr; }
  Result<> Close() override {
    closed = true;
    return Ok();
  }
  std::string addr;
  bool closed = false;
};

TEST_F(ManagerTest, TunnelsPatchedByEntry) {
  LogTap tap;
  std::vector<std::shared_ptr<FakeTunnelInbound>> tcp, udp;
  auto starter = [](std::vector<std::shared_ptr<FakeTunnelInbound>>& out) {
    return [&out](const std::string& addr, const std::string&, const std::string&,
                  constant::Tunnel&) -> Result<TunnelInboundPtr> {
      out.push_back(std::make_shared<FakeTunnelInbound>(addr));
      return out.back();
    };
  };
  SetTunnelServers(starter(tcp), starter(udp));

  auto t = *config::ParseTunnel("tcp/udp,127.0.0.1:6553,10.0.0.1:53,a/b");
  PatchTunnel({t}, tunnel);
  ASSERT_EQ(tcp.size(), 1u);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, "Tunnel(tcp/10.0.0.1:53) proxy a/b listening at: 127.0.0.1:6553"), 1u);

  // Re-applied unchanged (a proxy with "/" included): nothing moves.
  PatchTunnel({t}, tunnel);
  EXPECT_EQ(tcp.size(), 1u);
  EXPECT_EQ(udp.size(), 1u);

  // Dropping udp closes only the UDP one; a network other than tcp and udp
  // is refused instead of becoming a UDP tunnel.
  t.Network = {"tcp", "icmp"};
  PatchTunnel({t}, tunnel);
  EXPECT_FALSE(tcp[0]->closed);
  EXPECT_TRUE(udp[0]->closed);
  EXPECT_EQ(udp.size(), 1u);
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Start tunnel 10.0.0.1:53 error: invalid tunnel network icmp"), 1u);

  PatchTunnel({}, tunnel);
  EXPECT_TRUE(tcp[0]->closed);

  SetTunnelServers(nullptr, nullptr);
}

// The built-in tunnel servers, end to end: a TCP echo behind the target,
// the test tunnel's UDP echo for datagrams.
TEST_F(ManagerTest, TunnelsCarryTraffic) {
  LogTap tap;
  int echo = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(echo, 4);
  socklen_t len = sizeof sa;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread peer([echo] {
    int c = ::accept(echo, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while (c >= 0 && (n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (c >= 0) ::close(c);
  });
  int port = FreePort();
  auto text = fmt::format("tcp/udp,127.0.0.1:{},127.0.0.1:{}", port, ntohs(sa.sin_port));
  PatchTunnel({*config::ParseTunnel(text)}, tunnel);
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, fmt::format("Tunnel(udp/127.0.0.1:{}) proxy  listening at: 127.0.0.1:{}",
                                                       ntohs(sa.sin_port), port)),
            1u);
  int fd = Connect(static_cast<uint16_t>(port));
  ASSERT_GE(fd, 0);
  Send(fd, "hello");
  EXPECT_EQ(Recv(fd, 5), "hello");
  ::close(fd);
  int u = Connect(static_cast<uint16_t>(port), SOCK_DGRAM);
  ASSERT_GE(u, 0);
  Send(u, "dgram");
  EXPECT_EQ(Recv(u, 5), "dgram");
  ::close(u);
  for (const auto& m : tunnel.Seen()) {
    EXPECT_EQ(m.Type, constant::Type::TUNNEL);
    EXPECT_EQ(m.InName, "");  // general-section tunnels carry no additions
  }
  PatchTunnel({}, tunnel);
  EXPECT_TRUE(Bindable(port, SOCK_STREAM, true));  // a served connection may linger in TIME_WAIT
  EXPECT_TRUE(Bindable(port, SOCK_DGRAM));
  ::shutdown(echo, SHUT_RDWR);
  peer.join();
  ::close(echo);
}

}  // namespace
}  // namespace nimbra::listener::listener_test
