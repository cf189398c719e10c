#include "listener/config/config.h"

#include <gtest/gtest.h>

namespace nimbra::config {
namespace {

TEST(TunnelText, Fields) {
  auto t = ParseTunnel("tcp/udp, 127.0.0.1:6553 ,10.0.0.1:53,PROXY-NAME");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t->Address, "127.0.0.1:6553");
  EXPECT_EQ(t->Target, "10.0.0.1:53");
  EXPECT_EQ(t->Proxy, "PROXY-NAME");
  auto u = ParseTunnel("tcp,127.0.0.1:1,[::1]:");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Proxy, "");
}

TEST(TunnelText, Errors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp/icmp,a:1,b:2", "invalid tunnel network icmp"},
      {"tcp,127.0.0.1,b:2", "invalid tunnel target or address 127.0.0.1"},
      {"udp,a:1,target", "invalid tunnel target or address target"},
  };
  for (const auto& c : cases) {
    auto t = ParseTunnel(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace nimbra::config
