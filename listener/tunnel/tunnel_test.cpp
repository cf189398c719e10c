#include "listener/tunnel/tunnel.h"

#include <random>

#include <gtest/gtest.h>

#include "listener/socks/testing.h"

namespace nimbra::fixedtunnel {
namespace {

using namespace socks::testing;

// A TCP echo peer on 127.0.0.1 serving one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Whether this process can bind the port right now (TCP or UDP). With
// reuse, connections that were served from the port do not count.
bool Bindable(uint16_t port, int type, bool reuse = false) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(FixedTunnel, TcpReachesTargetWithRecord) {
  EchoServer echo;
  DirectTunnel tunnel;
  auto target = "127.0.0.1:" + std::to_string(echo.Port());
  // The caller's own special proxy comes after the entry's, so it wins.
  auto l = Listener::New("127.0.0.1:0", target, "PROXY", tunnel,
                         {inbound::WithInName("entry"), inbound::WithSpecialRules("sub")});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  int fd = Connect(PortOf((*l)->Address()));
  ASSERT_GE(fd, 0);
  Send(fd, "ping");
  EXPECT_EQ(Recv(fd, 4), "ping");
  ::close(fd);
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::TUNNEL);
  EXPECT_EQ(seen[0].SpecialProxy, "PROXY");
  EXPECT_EQ(seen[0].InName, "entry");
  EXPECT_EQ(seen[0].SpecialRules, "sub");
  EXPECT_EQ(seen[0].DstPort, echo.Port());
  EXPECT_EQ(seen[0].InPort, PortOf((*l)->Address()));

  auto over = Listener::New("127.0.0.1:0", target, "PROXY", tunnel, {inbound::WithSpecialProxy("MINE")});
  ASSERT_TRUE(over.has_value());
  fd = Connect(PortOf((*over)->Address()));
  Send(fd, "x");
  EXPECT_EQ(Recv(fd, 1), "x");
  ::close(fd);
  EXPECT_EQ(tunnel.Seen().back().SpecialProxy, "MINE");

  // Closed means the port is free at once, with no wait.
  uint16_t port = PortOf((*l)->Address());
  EXPECT_TRUE((*l)->Close().has_value());
  EXPECT_TRUE((*over)->Close().has_value());
  EXPECT_TRUE(Bindable(port, SOCK_STREAM, true));
}

TEST(FixedTunnel, UdpAnswersGoToSender) {
  DirectTunnel tunnel;  // echoes as if the target answered, from the target's address
  auto pc = PacketConn::NewUDP("127.0.0.1:0", "10.9.8.7:53", "", tunnel);
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  uint16_t port = PortOf((*pc)->Address());
  int fd = Connect(port, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  Send(fd, "query");
  char buf[64];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "query");
  ::close(fd);
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen[0].Type, constant::Type::TUNNEL);
  EXPECT_EQ(seen[0].DstPort, 53);
  EXPECT_EQ(seen[0].InName, "");  // no additions: a general-section tunnel
  EXPECT_EQ(seen[0].SpecialProxy, "");
  EXPECT_TRUE((*pc)->Close().has_value());
  EXPECT_TRUE(Bindable(port, SOCK_DGRAM));
}

// A port below the kernel's ephemeral range (32768 and up), so that no
// parallel test's connect or bind(0) takes it between our checks.
uint16_t QuietPort(int type) {
  static std::mt19937 pick(std::random_device{}());
  for (;;) {
    auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(pick));
    if (Bindable(port, type)) return port;
  }
}

TEST(FixedTunnel, InvalidTargetFreesPort) {
  DirectTunnel tunnel;
  for (const char* target : {"127.0.0.1", "127.0.0.1:70000", "host:"}) {
    SCOPED_TRACE(target);
    uint16_t tcp = QuietPort(SOCK_STREAM);
    auto l = Listener::New("127.0.0.1:" + std::to_string(tcp), target, "", tunnel);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Message(), std::string("invalid target address ") + target);
    EXPECT_TRUE(l.error().Is(ErrInvalidTarget));
    EXPECT_TRUE(Bindable(tcp, SOCK_STREAM));
    uint16_t udp = QuietPort(SOCK_DGRAM);
    auto u = PacketConn::NewUDP("127.0.0.1:" + std::to_string(udp), target, "", tunnel);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), std::string("invalid target address ") + target);
    EXPECT_TRUE(Bindable(udp, SOCK_DGRAM));
  }
}

}  // namespace
}  // namespace nimbra::fixedtunnel
