#include "component/dhcp/dhcpv4.h"

#include <gtest/gtest.h>

namespace nimbra::dhcp {
namespace {

TEST(DHCPv4, DiscoverLayout) {
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto d = NewDiscover(mac, 0xA1B2C3D4);
  ASSERT_TRUE(d);
  ASSERT_GE(d->size(), 300u);
  EXPECT_EQ((*d)[0], kOpRequest);
  EXPECT_EQ((*d)[1], 1);  // Ethernet
  EXPECT_EQ((*d)[2], 6);
  auto p = Parse(*d);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Xid, 0xA1B2C3D4u);
  EXPECT_TRUE(p->Broadcast);
  EXPECT_EQ(p->ClientHWAddr, std::vector<uint8_t>(mac, mac + 6));
  EXPECT_EQ(p->MessageType(), kMsgDiscover);
  ASSERT_TRUE(p->Option(55));
  EXPECT_EQ(*p->Option(55), (std::vector<uint8_t>{1, 3, 15, 6}));

  const uint8_t longMac[17] = {};
  EXPECT_FALSE(NewDiscover(longMac, 1));
}

std::vector<uint8_t> WithOptions(std::vector<uint8_t> opts) {
  const uint8_t mac[6] = {};
  auto p = *NewDiscover(mac, 7);
  p.resize(240);
  p.insert(p.end(), opts.begin(), opts.end());
  return p;
}

TEST(DHCPv4, ParsesOptionsDefensively) {
  // Repeated option 6 concatenates; a partial trailing entry is ignored.
  auto p = Parse(WithOptions({53, 1, 2, 6, 4, 10, 0, 0, 1, 0, 6, 6, 10, 0, 0, 2, 9, 9, 255}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MessageType(), kMsgOffer);
  auto dns = p->DNSServers();
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].to_string(), "10.0.0.1");
  EXPECT_EQ(dns[1].to_string(), "10.0.0.2");

  // No end option: the options end with the packet.
  EXPECT_TRUE(Parse(WithOptions({53, 1, 2})));

  const std::vector<std::vector<uint8_t>> bad = {
      WithOptions({6, 8, 1, 2, 3}),  // longer than the packet
      WithOptions({6}),              // code without length
  };
  for (const auto& b : bad) EXPECT_FALSE(Parse(b));
  EXPECT_FALSE(Parse(std::vector<uint8_t>(200, 0)));
  auto noCookie = WithOptions({255});
  noCookie[236] = 0;
  EXPECT_FALSE(Parse(noCookie));
  // A message type of the wrong length counts as none.
  EXPECT_FALSE(Parse(WithOptions({53, 2, 2, 2}))->MessageType());
}

}  // namespace
}  // namespace nimbra::dhcp
