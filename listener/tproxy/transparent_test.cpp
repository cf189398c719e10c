// Redirected and transparently proxied traffic in a network namespace that
// the test makes (root only: skipped with the reason elsewhere).
#include <sched.h>

#include <gtest/gtest.h>

#include <future>

#include "listener/redir/redir.h"
#include "listener/socks/testing.h"
#include "listener/tproxy/tproxy.h"

namespace nimbra {
namespace {

using socks::testing::Recv;
using socks::testing::Send;

// Answers every connection with the destination it was routed for, and
// keeps datagrams for the test thread to answer (the reply socket must be
// made inside the namespace).
class EchoDestinationTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m);
    std::string text = m->RemoteAddress();
    (void)co_await conn->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(*m);
    std::lock_guard lock(mu_);
    packets_.emplace_back(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { Fatal("no NAT table"); }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> TakePackets() {
    std::lock_guard lock(mu_);
    return std::exchange(packets_, {});
  }

 private:
  void Record(const constant::Metadata& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets_;
};

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs `body` on a thread of its own inside a fresh network namespace with
// lo up and 10.9.0.0/16 routed over it. Returns a reason when that is not
// possible here.
std::string InNetns(const std::function<void()>& body) {
  std::promise<std::string> done;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      done.set_value(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      return;
    }
    if (Sh("ip link set lo up") != 0 || Sh("ip addr add 10.9.0.1/16 dev lo") != 0) {
      done.set_value("ip: cannot configure the namespace");
      return;
    }
    if (Sh("nft --version") != 0) {
      done.set_value("nft is not installed");
      return;
    }
    body();
    done.set_value("");
  });
  auto reason = done.get_future().get();
  t.join();
  return reason;
}

int ConnectTo(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Redir, OriginalDestinationReachesTunnel) {
  EchoDestinationTunnel tunnel;
  std::string reply, plain_reply;
  auto reason = InNetns([&] {
    auto l = redir::Listener::New("0.0.0.0:0", tunnel);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    auto port = socks::testing::PortOf((*l)->Address());
    ASSERT_EQ(Sh("nft add table ip t && nft add chain ip t out '{ type nat hook output priority -100; }' && "
                 "nft add rule ip t out ip daddr 10.9.0.5 tcp dport 80 redirect to :" +
                 std::to_string(port)),
              0);
    int fd = ConnectTo("10.9.0.5", 80);
    ASSERT_GE(fd, 0);
    reply = Recv(fd, 64);
    ::close(fd);
    // A connection that was not redirected has no original destination and is closed.
    fd = ConnectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    plain_reply = Recv(fd, 64);
    ::close(fd);
    EXPECT_TRUE((*l)->Close().has_value());
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
  EXPECT_EQ(reply, "10.9.0.5:80");
  EXPECT_EQ(plain_reply, "");
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::REDIR);
  EXPECT_EQ(seen[0].InName, "DEFAULT-REDIR");
}

TEST(TProxy, TcpAndUdpKeepTheirDestination) {
  EchoDestinationTunnel tunnel;
  std::string tcp_reply, self_reply = "unset", udp_reply, udp_from;
  auto reason = InNetns([&] {
    auto l = tproxy::Listener::New("127.0.0.1:0", tunnel, {inbound::WithInName("tp")});
    if (!l) {
      GTEST_SKIP() << "transparent sockets not allowed: " << l.error().Message();
    }
    auto port = std::to_string(socks::testing::PortOf((*l)->Address()));
    auto u = tproxy::NewUDP("127.0.0.1:" + port, tunnel, {inbound::WithInName("tp")});
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    // Marked packets to 10.9.1.0/24 are delivered locally, and the
    // prerouting hook hands them to the transparent sockets.
    ASSERT_EQ(Sh("ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"), 0);
    ASSERT_EQ(Sh("nft add table ip t && "
                 "nft add chain ip t out '{ type route hook output priority mangle; }' && "
                 "nft add rule ip t out ip daddr 10.9.1.0/24 meta mark set 1 && "
                 "nft add chain ip t pre '{ type filter hook prerouting priority mangle; }' && "
                 "nft add rule ip t pre ip daddr 10.9.1.0/24 meta l4proto '{ tcp, udp }' tproxy to 127.0.0.1:" + port +
                 " meta mark set 1"),
              0);
    int fd = ConnectTo("10.9.1.7", 443);
    ASSERT_GE(fd, 0);
    tcp_reply = Recv(fd, 64);
    ::close(fd);
    // A client that came to the port itself would be routed back to it: closed.
    fd = ConnectTo("127.0.0.1", static_cast<uint16_t>(std::stoi(port)));
    ASSERT_GE(fd, 0);
    self_reply = Recv(fd, 64);
    ::close(fd);

    int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    ::setsockopt(ufd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Sent first, to the port itself: dropped, so the steered one comes alone.
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(ufd, "self", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "10.9.1.8", &to.sin_addr);
    ::sendto(ufd, "dns?", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> got;
    for (int i = 0; i < 500 && got.empty(); i++) {
      got = tunnel.TakePackets();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got.size(), 1u);
    auto& [pkt, m] = got[0];
    auto dst = *m->UDPAddr();
    task::RunSyncVoid([&]() -> Task<void> {
      auto w = co_await pkt->WriteBack(pkt->Data(), dst);
      EXPECT_TRUE(w.has_value()) << w.error().Message();
    });
    pkt->Drop();
    char buf[64];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    auto n = ::recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n > 0) udp_reply.assign(buf, static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    udp_from = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    ::close(ufd);
    EXPECT_TRUE((*u)->Close().has_value());
    EXPECT_TRUE((*l)->Close().has_value());
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
  EXPECT_EQ(tcp_reply, "10.9.1.7:443");
  EXPECT_EQ(self_reply, "");
  EXPECT_EQ(udp_reply, "dns?");
  EXPECT_EQ(udp_from, "10.9.1.8:5353");  // the answer seems to come from where the client sent it
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.Type, constant::Type::TPROXY);
    EXPECT_EQ(m.InName, "tp");
  }
}

TEST(TProxy, LoopsIntoSelf) {
  auto ap = [](const char* s) { return *net::AddrPort::Parse(s); };
  struct Case {
    const char *dst, *listen;
    bool loops;
  } cases[] = {
      {"127.0.0.1:7894", "127.0.0.1:7894", true},
      {"[::ffff:127.0.0.1]:7894", "127.0.0.1:7894", true},
      {"127.0.0.2:7894", "127.0.0.1:7894", false},
      {"127.0.0.1:7895", "127.0.0.1:7894", false},
      {"127.0.0.5:7894", "0.0.0.0:7894", true},  // all of 127/8 reaches a wildcard socket
      {"[::1]:7894", "[::]:7894", true},
      {"192.0.2.1:7894", "0.0.0.0:7894", false},  // a remote host on the same port
      {"10.9.1.7:443", "127.0.0.1:7894", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tproxy::LoopsIntoSelf(ap(c.dst), ap(c.listen)), c.loops) << c.dst << " " << c.listen;
}

}  // namespace
}  // namespace nimbra
