#include "listener/mieru/mieru.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "listener/socks/testing.h"

namespace nimbra::mieruserver {
namespace {

using namespace std::chrono_literals;
using net::testing::ReadText;

mieru::Request Req(uint8_t cmd, std::string_view hostport) { return {cmd, socks5::ParseAddr(hostport)}; }

Result<bridge::ListenerHandlerPtr> Handler(constant::Tunnel& t) {
  bridge::ListenerConfig lc;
  lc.Tunnel = &t;
  lc.Type = constant::Type::MIERU;
  lc.Additions = {inbound::WithInName("mieru-in")};
  return bridge::ListenerHandler::New(std::move(lc));
}

// A CONNECT: the success reply first, then the tunnel sees an IPv4
// destination for a mapped one, inbound type Mieru, the listener's name
// and the mieru user.
TEST(MieruHandle, ConnectReachesTheTunnelAsIPv4WithTheUser) {
  socks::testing::Origin origin;
  socks::testing::DirectTunnel tunnel;
  auto h = Handler(tunnel);
  ASSERT_TRUE(h);
  task::RunSyncVoid([&]() -> Task<void> {
    auto [client, server] = co_await net::testing::TcpPair();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex,
                Handle(server, "alice", Req(mieru::kCmdConnect, "[::ffff:127.0.0.1]:" + std::to_string(origin.Port())),
                       tunnel, {inbound::WithInName("mieru-in")}, *h),
                "handle");
    EXPECT_EQ(co_await ReadText(*client, 10), std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    (void)co_await client->Write(net::AsBytes("GET / HTTP/1.1\r\nHost: o\r\n\r\n"));
    EXPECT_EQ(co_await ReadText(*client, 15), "HTTP/1.1 200 OK");
    (void)client->Close();
  });
  auto seen = tunnel.SeenAtLeast(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].DstIP);
  EXPECT_TRUE(seen[0].DstIP->is_v4());
  EXPECT_EQ(seen[0].DstIP->to_string(), "127.0.0.1");
  EXPECT_EQ(seen[0].Type, constant::Type::MIERU);
  EXPECT_EQ(seen[0].InUser, "alice");
  EXPECT_EQ(seen[0].InName, "mieru-in");
}

std::string Frame(std::string dgram) {
  std::string f(3, '\0');
  f[1] = char(dgram.size() >> 8);
  f[2] = char(dgram.size() & 0xff);
  return f + dgram + "\xff";
}

// A UDP ASSOCIATE served on one end of a pair; the other end, its reply
// read. `done` is set once Handle returns.
Task<net::ConnPtr> Associate(constant::Tunnel& tunnel, bridge::ListenerHandlerPtr h, task::Event done) {
  auto [client, server] = co_await net::testing::TcpPair();
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(
      ex,
      [](net::ConnPtr s, constant::Tunnel& t, bridge::ListenerHandlerPtr h, task::Event done) -> Task<void> {
        co_await Handle(std::move(s), "bob", Req(mieru::kCmdUDPAssociate, "0.0.0.0:0"), t, {}, std::move(h));
        done.Set();
      }(server, tunnel, std::move(h), done),
      "handle");
  EXPECT_EQ((co_await ReadText(*client, 10)).size(), 10u);
  co_return client;
}

// A UDP ASSOCIATE: a stray first byte is skipped and the next frame still
// carries its datagram (the tunnel answers it), and a datagram with a
// non-zero reserved field ends the association: the stream is closed.
TEST(MieruHandle, AssociationSkipsBadFramesAndEndsOnBadDatagrams) {
  socks::testing::DirectTunnel tunnel;
  auto h = Handler(tunnel);
  ASSERT_TRUE(h);
  task::RunSyncVoid([&]() -> Task<void> {
    task::Event done;
    auto client = co_await Associate(tunnel, *h, done);
    const std::string to = std::string("\0\0\0\x01\x7f\0\0\x01\x00\x09", 10);
    (void)co_await client->Write(net::AsBytes("\x42" + Frame(to + "ping")));
    const std::string back = co_await ReadText(*client, 3 + 10 + 4 + 1);
    EXPECT_EQ(back, Frame(to + "ping"));
    (void)co_await client->Write(net::AsBytes(Frame(std::string("\x01\0\0\x01\x7f\0\0\x01\x00\x09", 10) + "x")));
    std::byte one[1];
    (void)client->SetReadDeadline(net::Clock::now() + 10s);
    auto r = co_await client->Read(one);
    EXPECT_FALSE(r);
    EXPECT_TRUE(co_await net::testing::WaitFor(done));
    (void)client->Close();
  });
  auto seen = tunnel.SeenAtLeast(1);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::MIERU);
  EXPECT_EQ(seen[0].DstPort, 9);
}

// Datagrams of every size a frame can carry come back whole: the server
// reads each frame by its own length, never into a buffer that cuts it.
TEST(MieruHandle, AssociationCarriesDatagramsWhole) {
  socks::testing::DirectTunnel tunnel;
  auto h = Handler(tunnel);
  ASSERT_TRUE(h);
  task::RunSyncVoid([&]() -> Task<void> {
    task::Event done;
    auto client = co_await Associate(tunnel, *h, done);
    const std::string to = std::string("\0\0\0\x01\x7f\0\0\x01\x00\x09", 10);
    // 65,525 fills the frame's 16-bit length with the 10-byte address.
    for (size_t n : {size_t{1}, size_t{16374}, size_t{16375}, size_t{20000}, size_t{60000}, size_t{65525}}) {
      std::string payload(n, '\0');
      for (size_t k = 0; k < n; k++) payload[k] = char((k * 131 + n) & 0xff);
      (void)co_await client->Write(net::AsBytes(Frame(to + payload)));
      (void)client->SetReadDeadline(net::Clock::now() + 30s);
      const std::string back = co_await ReadText(*client, 3 + 10 + n + 1);
      EXPECT_TRUE(back == Frame(to + payload)) << n << " bytes came back as " << back.size();
    }
    (void)client->Close();
    EXPECT_TRUE(co_await net::testing::WaitFor(done));
  });
}

// The client closing its association ends the loop without an error.
TEST(MieruHandle, AssociationEndsWhenTheClientCloses) {
  socks::testing::DirectTunnel tunnel;
  auto h = Handler(tunnel);
  ASSERT_TRUE(h);
  task::RunSyncVoid([&]() -> Task<void> {
    task::Event done;
    auto client = co_await Associate(tunnel, *h, done);
    (void)client->Close();
    EXPECT_TRUE(co_await net::testing::WaitFor(done));
  });
}

}  // namespace
}  // namespace nimbra::mieruserver
