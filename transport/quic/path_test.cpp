// What a connection learns about its path, on real sockets through a middle
// box in the test. ECN: the box reads each client datagram's codepoint and
// passes it on as it is, marked as congested, or bleached; the marks
// arrive and the path is validated (the accepted connection's path too,
// also when its listener's socket comes under the packet layers protocol
// servers hand their listeners), a congestion mark slows the sender, a
// bleaching path is given up, and the process switch turns marking off on
// both ends.
// Path MTU: the box drops datagrams above a size, from the start or (a
// route change) in the middle of a transfer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/net/packet/packet.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/conn.h"
#include "transport/quic/newreno.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic::path_test {
namespace {

using detail::ConnectionImpl;
using Ecn = ConnectionImpl::Ecn;

enum class Rewrite { kKeep, kCongest, kBleach };

// A UDP relay on 127.0.0.1 between one client and the server.
class PathBox {
 public:
  PathBox(const net::AddrPort& server, Rewrite rw) : rw_(rw) {
    front_ = Bound();
    back_ = Bound();
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server.port);
    auto b = server.addr.to_v4().to_bytes();
    std::memcpy(&server_.sin_addr, b.data(), 4);
    t_ = std::thread([this] { Run(); });
  }
  ~PathBox() {
    stop_ = true;
    t_.join();
    ::close(front_);
    ::close(back_);
  }
  net::AddrPort Addr() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &l);
    return net::AddrPort(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  }
  // Datagrams above this size are dropped both ways; 0: none.
  std::atomic<size_t> drop_above{0};
  // The codepoints of the client's datagrams as they came, in order.
  std::vector<uint8_t> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // The same of the server's datagrams (passed on as they came).
  std::vector<uint8_t> SeenFromServer() {
    std::lock_guard l(mu_);
    return seen_back_;
  }

 private:
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    // Room for a window's burst: the box itself should lose nothing.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
  }

  // One datagram from fd, or false when none waits; its codepoint in ecn.
  static bool Receive(int fd, std::vector<uint8_t>& buf, size_t& n, sockaddr_in& from, uint8_t& ecn) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (r < 0) return false;
    n = static_cast<size_t>(r);
    ecn = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ecn = *CMSG_DATA(c) & 3;
    return true;
  }

  static void Send(int fd, const uint8_t* p, size_t n, const sockaddr_in& to, uint8_t ecn) {
    iovec iov{const_cast<uint8_t*>(p), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int v = ecn;
    std::memcpy(CMSG_DATA(c), &v, sizeof v);
    (void)::sendmsg(fd, &m, 0);
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      size_t n;
      sockaddr_in from{};
      uint8_t ecn;
      while (Receive(front_, buf, n, from, ecn)) {
        client = from;
        have_client = true;
        if (size_t d = drop_above.load(); d && n > d) continue;
        {
          std::lock_guard l(mu_);
          seen_.push_back(ecn);
        }
        uint8_t out = rw_ == Rewrite::kBleach                  ? 0
                      : rw_ == Rewrite::kCongest && ecn != 0 ? detail::kEcnCe
                                                               : ecn;
        Send(back_, buf.data(), n, server_, out);
      }
      while (Receive(back_, buf, n, from, ecn)) {
        if (size_t d = drop_above.load(); d && n > d) continue;
        {
          std::lock_guard l(mu_);
          seen_back_.push_back(ecn);
        }
        if (have_client) Send(front_, buf.data(), n, client, ecn);
      }
    }
  }

  Rewrite rw_;
  int front_, back_;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint8_t> seen_, seen_back_;
  std::thread t_;
};

// The transport's own controller, counting the congestion events that
// came without a lost byte (the CE marks).
class CountingSender final : public SendAlgorithm {
 public:
  explicit CountingSender(std::shared_ptr<std::atomic<int>> marks)
      : inner_(NewDefaultSender(1280)), marks_(std::move(marks)) {}
  void SetRttStatsProvider(const RttStats* rtt) override { inner_->SetRttStatsProvider(rtt); }
  TimePoint TimeUntilSend(ByteCount b) override { return inner_->TimeUntilSend(b); }
  bool HasPacingBudget(TimePoint now) override { return inner_->HasPacingBudget(now); }
  bool CanSend(ByteCount b) override { return inner_->CanSend(b); }
  ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  void OnPacketSent(TimePoint t, ByteCount in_flight, PacketNumber pn, ByteCount bytes, bool eliciting) override {
    inner_->OnPacketSent(t, in_flight, pn, bytes, eliciting);
  }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount prior, TimePoint t) override {
    inner_->OnPacketAcked(pn, acked, prior, t);
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount prior) override {
    if (lost == 0) ++*marks_;
    inner_->OnCongestionEvent(pn, lost, prior);
  }
  void SetMaxDatagramSize(ByteCount size) override { inner_->SetMaxDatagramSize(size); }
  Bandwidth BandwidthEstimate() const override { return inner_->BandwidthEstimate(); }

 private:
  std::unique_ptr<SendAlgorithm> inner_;
  std::shared_ptr<std::atomic<int>> marks_;
};

Task<void> ReadToEndAndAnswer(ConnectionPtr c) {
  auto s = co_await c->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> buf(65536);
  while (co_await (*s)->Read(buf)) {
  }
  std::string ok = "ok";
  (void)co_await (*s)->Write(net::AsBytes(ok));
  (void)(*s)->CloseWrite();
}

struct EcnOutcome {
  Ecn client = Ecn::kOff, server = Ecn::kOff;
  uint64_t client_ce_events = 0;
  int controller_marks = 0;
  std::array<uint64_t, 3> server_received{}, client_received{};
  std::vector<uint8_t> seen, seen_from_server;
};

// 1 MiB from the client through the box, and the server's answer.
// layered: the listener's socket under the packet layers a protocol
// server's listener is given.
EcnOutcome Transfer(Rewrite rw, bool layered = false) {
  EcnOutcome out;
  task::RunSyncVoid([&]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    auto server_addr = spc->LocalAddr().ip;
    if (layered) spc = packet::NewThreadSafePacketConn(spc);
    ServerConfig sc;
    sc.tls = testing::ServerTls({"test"});
    auto l = Listen(spc, sc);
    NIMBRA_CO_ASSERT(l);
    PathBox box(server_addr, rw);
    auto cpc = co_await net::testing::UdpLoopback();
    ClientConfig cc;
    cc.tls = testing::ClientTls({"test"});
    auto marks = std::make_shared<std::atomic<int>>(0);
    cc.transport.congestion = [marks] { return std::make_unique<CountingSender>(marks); };
    auto c = co_await Dial(task::Context::Background(), cpc, box.Addr(), cc);
    NIMBRA_CO_ASSERT(c);
    auto srv = co_await (*l)->Accept();
    NIMBRA_CO_ASSERT(srv);
    task::Spawn(co_await asio::this_coro::executor, ReadToEndAndAnswer(*srv), "server");
    auto s = co_await (*c)->OpenStream();
    NIMBRA_CO_ASSERT(s);
    std::string data(1 << 20, 'e');
    EXPECT_TRUE(co_await (*s)->Write(net::AsBytes(data)));
    (void)(*s)->CloseWrite();
    EXPECT_EQ(co_await testing::ReadAll(*s), "ok");
    auto* client = dynamic_cast<ConnectionImpl*>(c->get());
    auto* server = dynamic_cast<ConnectionImpl*>(srv->get());
    out.client = client->EcnState();
    out.server = server->EcnState();
    out.client_ce_events = client->CeEvents();
    out.controller_marks = marks->load();
    out.server_received = server->EcnReceived();
    out.client_received = client->EcnReceived();
    out.seen = box.Seen();
    out.seen_from_server = box.SeenFromServer();
    (void)(*c)->CloseWithError(0, "");
    (void)co_await (*c)->Done();
    (void)(*l)->Close();
  });
  return out;
}

TEST(QuicEcn, MarksArriveAndThePathIsValidated) {
  ASSERT_TRUE(testing::TestPki().ok);
  for (bool layered : {false, true}) {
    SCOPED_TRACE(layered ? "layered listener socket" : "plain listener socket");
    auto o = Transfer(Rewrite::kKeep, layered);
    EXPECT_EQ(o.client, Ecn::kCapable);
    EXPECT_EQ(o.server, Ecn::kCapable);
    ASSERT_FALSE(o.seen.empty());
    EXPECT_EQ(o.seen.front(), detail::kEct0);
    EXPECT_EQ(o.seen.back(), detail::kEct0);
    ASSERT_FALSE(o.seen_from_server.empty());
    EXPECT_EQ(o.seen_from_server.front(), detail::kEct0);
    EXPECT_EQ(o.seen_from_server.back(), detail::kEct0);
    EXPECT_GT(o.server_received[0], 0u);
    EXPECT_EQ(o.server_received[2], 0u);
    EXPECT_GT(o.client_received[0], 0u);
    EXPECT_EQ(o.client_ce_events, 0u);
  }
}

TEST(QuicEcn, CongestionMarksReachTheController) {
  ASSERT_TRUE(testing::TestPki().ok);
  auto o = Transfer(Rewrite::kCongest);
  // CE is a mark that arrived: the path stays ECN-capable.
  EXPECT_EQ(o.client, Ecn::kCapable);
  EXPECT_GT(o.server_received[2], 0u);
  EXPECT_GT(o.client_ce_events, 0u);
  EXPECT_EQ(o.controller_marks, static_cast<int>(o.client_ce_events));
}

TEST(QuicEcn, BleachedMarksStopMarking) {
  ASSERT_TRUE(testing::TestPki().ok);
  auto o = Transfer(Rewrite::kBleach);
  EXPECT_EQ(o.client, Ecn::kFailed);
  ASSERT_FALSE(o.seen.empty());
  EXPECT_EQ(o.seen.front(), detail::kEct0);
  EXPECT_EQ(o.seen.back(), detail::kNotEct);
  EXPECT_EQ(o.server_received, (std::array<uint64_t, 3>{}));
  EXPECT_EQ(o.controller_marks, 0);
}

TEST(QuicEcn, ProcessSwitchTurnsMarkingOff) {
  ASSERT_TRUE(testing::TestPki().ok);
  auto unmarked = [](const std::vector<uint8_t>& seen) {
    return !seen.empty() && std::all_of(seen.begin(), seen.end(), [](uint8_t e) { return e == detail::kNotEct; });
  };
  for (bool layered : {false, true}) {
    SCOPED_TRACE(layered ? "layered listener socket" : "plain listener socket");
    SetSwitches({.disable_gso = false, .disable_ecn = true});
    auto o = Transfer(Rewrite::kKeep, layered);
    SetSwitches({});
    EXPECT_EQ(o.client, Ecn::kOff);
    EXPECT_EQ(o.server, Ecn::kOff);
    EXPECT_TRUE(unmarked(o.seen));
    EXPECT_TRUE(unmarked(o.seen_from_server));
  }
}

// An echo of every stream.
Task<void> EchoStreams(ConnectionPtr c) {
  while (true) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    std::vector<std::byte> buf(65536);
    while (true) {
      auto r = co_await (*s)->Read(buf);
      if (!r || !co_await (*s)->Write(std::span(buf.data(), *r))) break;
    }
    (void)(*s)->CloseWrite();
  }
}

// Echo rounds of 64 KiB on one stream until both ends finished their
// search (or the rounds run out); false when an echo came back wrong.
Task<bool> EchoUntilSearched(Stream& s, ConnectionImpl& client, ConnectionImpl& server) {
  std::string chunk(64 << 10, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13 + 5);
  std::vector<std::byte> buf(65536);
  for (int round = 0; round < 400 && (round == 0 || client.MtuSearching() || server.MtuSearching()); ++round) {
    if (!co_await s.Write(net::AsBytes(chunk))) co_return false;
    std::string back;
    while (back.size() < chunk.size()) {
      auto r = co_await s.Read(buf);
      if (!r) co_return false;
      back.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    if (back != chunk) co_return false;
  }
  co_return true;
}

constexpr size_t kPathLimit = 1350, kNewLimit = 1300, kStep = 16;

// One connection through a PathBox (dropping datagrams above `drop_above`
// from the start, when set) with an echoed stream open; `body` drives it,
// then the connection is closed.
using PathBody = std::function<Task<void>(PathBox&, Stream&, ConnectionImpl& client, ConnectionImpl& server)>;
Task<void> RunOverAPath(std::optional<size_t> drop_above, PathBody body) {
  auto spc = co_await net::testing::UdpLoopback();
  ServerConfig sc;
  sc.tls = testing::ServerTls({"test"});
  auto l = Listen(spc, sc);
  NIMBRA_CO_ASSERT(l);
  PathBox box(spc->LocalAddr().ip, Rewrite::kKeep);
  if (drop_above) box.drop_above = *drop_above;
  ClientConfig cc;
  cc.tls = testing::ClientTls({"test"});
  auto cpc = co_await net::testing::UdpLoopback();
  auto c = co_await Dial(task::Context::Background(), cpc, box.Addr(), cc);
  NIMBRA_CO_ASSERT(c);
  auto srv = co_await (*l)->Accept();
  NIMBRA_CO_ASSERT(srv);
  task::Spawn(co_await asio::this_coro::executor, EchoStreams(*srv), "echo");
  auto s = co_await (*c)->OpenStream();
  NIMBRA_CO_ASSERT(s);
  co_await body(box, **s, dynamic_cast<ConnectionImpl&>(**c), dynamic_cast<ConnectionImpl&>(**srv));
  (void)(*c)->CloseWithError(0, "");
  (void)co_await (*c)->Done();
  (void)(*l)->Close();
}
void OverAPath(std::optional<size_t> drop_above, PathBody body) {
  ASSERT_TRUE(testing::TestPki().ok);
  task::RunSyncVoid([&] { return RunOverAPath(drop_above, std::move(body)); });
}

// The largest size that gets through, to within the search's step, on
// both ends.
TEST(QuicPathMtu, SearchFindsTheLargestSizeThePathCarries) {
  OverAPath(kPathLimit, [](PathBox&, Stream& s, ConnectionImpl& client, ConnectionImpl& server) -> Task<void> {
    EXPECT_TRUE(co_await EchoUntilSearched(s, client, server));
    for (auto* end : {&client, &server}) {
      EXPECT_FALSE(end->MtuSearching());
      EXPECT_LE(end->CurrentPacketSize(), kPathLimit);
      EXPECT_GT(end->CurrentPacketSize(), kPathLimit - kStep);
    }
  });
}

// The path shrinks under a connection that found the full size: the data
// still arrives intact, both ends fall back and find the new size.
TEST(QuicPathMtu, BlackHoleFallsBackAndSearchesAgain) {
  OverAPath(std::nullopt, [](PathBox& box, Stream& s, ConnectionImpl& client, ConnectionImpl& server) -> Task<void> {
    EXPECT_TRUE(co_await EchoUntilSearched(s, client, server));
    size_t full = client.CurrentPacketSize();
    EXPECT_GT(full, kNewLimit);
    box.drop_above = kNewLimit;
    EXPECT_TRUE(co_await EchoUntilSearched(s, client, server));
    for (auto* end : {&client, &server}) {
      EXPECT_GT(end->MtuFallbacks(), 0u);
      EXPECT_FALSE(end->MtuSearching());
      EXPECT_LE(end->CurrentPacketSize(), kNewLimit);
      EXPECT_GT(end->CurrentPacketSize(), kNewLimit - kStep);
    }
  });
}

}  // namespace
}  // namespace nimbra::quic::path_test
