// The masque adapter against the CONNECT-IP test server of transport/masque
// on loopback: TCP and UDP through the user-space stack and the tunnel over
// both carriers, a new session after the server ends one, Close, and the
// construction checks.
#include "adapter/outbound/masque.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/masque/testing_server.h"

namespace nimbra::outbound::masque_test {
namespace {

using masque::testing::Server;

MasqueOption Option(uint16_t port, bool h2) {
  MasqueOption o;
  o.Name = h2 ? "masque-h2" : "masque";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.PrivateKey = masque::testing::NewClientKey();
  o.PublicKey = masque::testing::CertKey(quic::testing::TestPki().Crt("ec"));
  o.SNI = "example.test";
  o.URI = "https://masque.test/";
  o.Ip = "192.0.2.2";
  o.UDP = true;
  if (getenv("MASQUE_MTU")) o.MTU = atoi(getenv("MASQUE_MTU"));
  if (h2) o.Network = "h2";
  return o;
}

constant::Metadata To(const char* ip, uint16_t port, constant::NetWork net = constant::NetWork::TCP) {
  constant::Metadata m;
  m.NetWork = net;
  m.DstIP = asio::ip::make_address(ip);
  m.DstPort = port;
  return m;
}

// A TCP echo through the adapter: what came back.
Task<std::string> TcpEcho(std::shared_ptr<Masque> a, std::string payload, const char* ip = "192.0.2.1") {
  auto ctx = task::Context::Background();
  auto m = To(ip, 80);
  auto c = co_await a->DialContext(ctx, m);
  if (!c) co_return "dial: " + c.error().Message();
  auto w = co_await (*c)->Write(net::AsBytes(payload));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<std::byte> buf(65536);
  while (got.size() < payload.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return got;
}

Task<std::string> UdpEcho(std::shared_ptr<Masque> a, std::string payload) {
  auto ctx = task::Context::Background();
  auto m = To("192.0.2.1", 53, constant::NetWork::UDP);
  auto pc = co_await a->ListenPacketContext(ctx, m);
  if (!pc) co_return "listen: " + pc.error().Message();
  auto w = co_await (*pc)->WriteTo(net::AsBytes(payload), net::AddrPort(*m.DstIP, m.DstPort));
  if (!w) co_return "write: " + w.error().Message();
  auto r = co_await (*pc)->WaitReadFrom();
  if (!r) co_return "read: " + r.error().Message();
  std::string got(reinterpret_cast<const char*>(r->buffer.Content().data()), r->buffer.Len());
  (void)(*pc)->Close();
  co_return r->from.String() + " " + got;
}

// Runs an echo on a worker: connections of the tunnel's stack live on the
// executor that opened them, and RunSync's would end with them unfinished.
std::string OnWorker(std::function<Task<std::string>()> make) {
  std::promise<std::string> done;
  auto got = done.get_future();
  task::Spawn(task::Workers().Next(),
              [](std::function<Task<std::string>()> make, std::promise<std::string> done) -> Task<void> {
                auto t = make();
                done.set_value(co_await std::move(t));
              }(std::move(make), std::move(done)),
              "masque test");
  return got.get();
}

class MasqueAdapter : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quic::testing::TestPki().ok);
    if (getenv("MASQUE_DEBUG")) log::SetLevel(log::LogLevel::DEBUG);
  }
};

TEST_P(MasqueAdapter, TcpAndUdpThroughTheTunnelAndANewSessionAfterTheServerEndsOne) {
  bool h2 = GetParam();
  auto srv = Server::Start();
  auto made = NewMasque(Option(h2 ? srv->tcp_port : srv->udp_port, h2));
  ASSERT_TRUE(made) << made.error().Message();
  auto a = *made;
  std::string big(getenv("MASQUE_BIG") ? atoi(getenv("MASQUE_BIG")) : 300 * 1024, 'm');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  EXPECT_EQ(OnWorker([&] { return TcpEcho(a, "hello"); }), "hello");
  std::string back = OnWorker([&] { return TcpEcho(a, big); });
  EXPECT_TRUE(back == big) << back.size() << " bytes: " << back.substr(0, 200);
  EXPECT_EQ(OnWorker([&] { return UdpEcho(a, "datagram"); }), "192.0.2.1:53 datagram");
  EXPECT_EQ(a->Sessions(), 1);
  EXPECT_EQ(srv->Snapshot().tunnels, 1);

  // The server ends the tunnel; the next use brings up another session.
  // (Its end is seen first: a dial made before that would go into the old
  // session's stack and wait out the SYN retries.)
  srv->CloseTunnels();
  for (int i = 0; i < 2000 && a->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(OnWorker([&] { return TcpEcho(a, "again"); }), "again");
  EXPECT_EQ(a->Sessions(), 2);
  EXPECT_EQ(srv->Snapshot().tunnels, 2);

  // Closed: every later use fails with the adapter's cancellation.
  (void)a->Close();
  std::string after = OnWorker([&] { return TcpEcho(a, "x"); });
  EXPECT_EQ(after, "dial: " + Error(ErrCanceled).Message());
  srv->Stop();
}

// A router past the server reports that our packets to 192.0.2.1 must stay
// within 1000 bytes: later SYNs to it announce an MSS of 960, those to
// other far ends keep theirs.
TEST_P(MasqueAdapter, PacketTooBigFromThePathLowersLaterSyns) {
  bool h2 = GetParam();
  auto srv = Server::Start();
  auto made = NewMasque(Option(h2 ? srv->tcp_port : srv->udp_port, h2));
  ASSERT_TRUE(made) << made.error().Message();
  auto a = *made;
  EXPECT_EQ(OnWorker([&] { return TcpEcho(a, "before"); }), "before");
  masque::Bytes ours(60);
  ours[0] = 0x45;
  ours[3] = 60;
  ours[8] = 64;
  ours[9] = 6;
  const uint8_t from[] = {192, 0, 2, 2}, to[] = {192, 0, 2, 1};
  std::copy(std::begin(from), std::end(from), ours.begin() + 12);
  std::copy(std::begin(to), std::end(to), ours.begin() + 16);
  auto icmp = masque::PacketTooBig(ours, 1000);
  ASSERT_TRUE(icmp);
  srv->Inject(*icmp);
  // The echo's answer follows the message through the tunnel: once it is
  // back, the message has been read.
  EXPECT_EQ(OnWorker([&] { return UdpEcho(a, "after the message"); }), "192.0.2.1:53 after the message");
  EXPECT_EQ(OnWorker([&] { return TcpEcho(a, "after"); }), "after");
  EXPECT_EQ(OnWorker([&] { return TcpEcho(a, "elsewhere", "192.0.2.3"); }), "elsewhere");
  auto mss = srv->Snapshot().syn_mss;
  mss.erase(std::unique(mss.begin(), mss.end()), mss.end());  // a SYN sent again
  ASSERT_EQ(mss.size(), 3u);
  EXPECT_GT(mss[0], 960);
  EXPECT_EQ(mss[1], 960);
  EXPECT_EQ(mss[2], mss[0]);
  (void)a->Close();
  srv->Stop();
}

INSTANTIATE_TEST_SUITE_P(Carriers, MasqueAdapter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http3"; });

TEST(MasqueAdapterOptions, ConstructionChecks) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  struct Case {
    const char* name;
    std::function<void(MasqueOption&)> edit;
    std::string error;  // empty: built
  } cases[] = {
      {"rsa server key",
       [](MasqueOption& o) { o.PublicKey = masque::testing::CertKey(quic::testing::TestPki().Crt("rsa")); },
       "failed to assert public key as ECDSA"},
      {"bad private key", [](MasqueOption& o) { o.PrivateKey = "%%%"; }, "failed to decode private key: "},
      {"private key not EC", [](MasqueOption& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
      {"bad public key", [](MasqueOption& o) { o.PublicKey = "AAAA"; }, "failed to parse public key: "},
      {"no local address", [](MasqueOption& o) { o.Ip.clear(); }, "missing local address"},
      {"bad ipv6", [](MasqueOption& o) { o.Ipv6 = "fd00::zz"; }, "ipv6 address parse error: "},
      {"tiny mtu", [](MasqueOption& o) { o.MTU = 100; }, "create device: invalid mtu 100"},
      {"both families", [](MasqueOption& o) { o.Ipv6 = "2001:db8::2"; }, ""},
  };
  for (const auto& c : cases) {
    auto o = Option(443, false);
    c.edit(o);
    auto m = NewMasque(o);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
      if (m) (void)(*m)->Close();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().Message().starts_with(c.error)) << c.name << ": " << m.error().Message();
    }
  }
}

}  // namespace
}  // namespace nimbra::outbound::masque_test
