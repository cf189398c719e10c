#include "listener/inner/inner.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "listener/socks/testing.h"

namespace nimbra::inner::inner_test {
namespace {

using namespace socks::testing;

TEST(InnerHandoff, RelaysToDestinationAsInner) {
  Origin origin;  // answers with the request head it received
  DirectTunnel tunnel;
  auto conn = HandleTcp(&tunnel, "127.0.0.1:" + std::to_string(origin.Port()), "PROXY");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::string got;
  task::RunSyncVoid([&]() -> Task<void> {
    std::string req = "GET /inner HTTP/1.1\r\nHost: a\r\n\r\n";
    auto w = co_await (*conn)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size()));
    EXPECT_TRUE(w.has_value());
    std::array<std::byte, 4096> buf;
    while (got.find("GET /inner") == std::string::npos) {
      auto r = co_await (*conn)->Read(buf);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (void)(*conn)->Close();
  });
  EXPECT_NE(got.find("GET /inner HTTP/1.1"), std::string::npos);
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::INNER);
  EXPECT_EQ(seen[0].NetWork, constant::NetWork::TCP);
  EXPECT_EQ(seen[0].Process, "kestrum");
  EXPECT_EQ(seen[0].SpecialProxy, "PROXY");
  EXPECT_EQ(seen[0].DstPort, origin.Port());
}

TEST(InnerHandoff, Destinations) {
  DirectTunnel tunnel;  // closes anything that is not an IP or localhost
  auto by_name = HandleTcp(&tunnel, "example.org:443");
  ASSERT_TRUE(by_name.has_value());
  auto odd_port = HandleTcp(&tunnel, "10.0.0.1:https");
  ASSERT_TRUE(odd_port.has_value());
  // Wait (bounded) until the tunnel has seen both.
  for (int i = 0; i < 500 && tunnel.Seen().size() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto seen = tunnel.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    if (m.Host == "example.org") {
      EXPECT_FALSE(m.DstIP.has_value());
      EXPECT_EQ(m.DstPort, 443);
      EXPECT_EQ(m.SpecialProxy, "");
    } else {
      ASSERT_TRUE(m.DstIP.has_value());
      EXPECT_EQ(m.DstIP->to_string(), "10.0.0.1");
      EXPECT_EQ(m.DstPort, 0);
    }
  }
  (void)(*by_name)->Close();
  (void)(*odd_port)->Close();

  auto bad = HandleTcp(&tunnel, "no-port-here");
  EXPECT_FALSE(bad.has_value());
  auto none = HandleTcp(nullptr, "127.0.0.1:1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "tunnel uninitialized");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tunnel.Seen().size(), 2u);  // nothing started for the failures
}

}  // namespace
}  // namespace nimbra::inner::inner_test
