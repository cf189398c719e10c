/*
 * Checks the lookups against the host's real loopback interface and the address choice against
 * interfaces filled in by hand. The first test reads the live system table, so it needs an
 * interface "lo" that is up and whose network covers 127.3.4.5. The second uses no system state.
 */
#include "component/iface/iface.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include "common/asio/asio.h"

namespace nimbra::iface {
namespace {

net::IP IP(const char* s) { return asio::ip::make_address(s); }
Prefix P(const char* ip, int bits) { return Prefix{IP(ip), bits}; }

TEST(Iface, LoopbackIsFoundByNameAddressAndNetwork) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ((*lo)->Index, static_cast<int>(::if_nametoindex("lo")));
  EXPECT_TRUE((*lo)->Flags & FlagLoopback);
  EXPECT_GT((*lo)->MTU, 0);
  auto by_addr = ResolveInterfaceByAddr(IP("127.0.0.1"));
  ASSERT_TRUE(by_addr.has_value());
  EXPECT_EQ((*by_addr)->Name, "lo");
  // Inside lo's network but not its own address.
  auto by_net = ResolveInterfaceByAddr(IP("127.3.4.5"));
  ASSERT_TRUE(by_net.has_value());
  EXPECT_EQ((*by_net)->Name, "lo");
  EXPECT_TRUE(*IsLocalIp(IP("127.0.0.1")));
  EXPECT_TRUE(*IsLocalIp(IP("::ffff:127.0.0.1")));
  EXPECT_FALSE(*IsLocalIp(IP("127.3.4.5")));
  auto missing = ResolveInterface("nimbra-none0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "interface not found");
  // A documentation address, yet a host's own networks might cover it, so only the kind of a
  // failure is checked.
  auto none = ResolveInterfaceByAddr(IP("2001:db8::77"));
  if (!none) {
    EXPECT_TRUE(none.error().Is(ErrIfaceNotFound));
  }
  // Empties the cache so that the next call has to build a new snapshot.
  FlushCache();
  EXPECT_TRUE(Interfaces().has_value());
}

TEST(Iface, PickAddr) {
  Interface ifc;
  // Link-local entries come first in each family, so a pick that failed to skip them would show.
  ifc.Addresses = {P("fe80::1", 64), P("169.254.0.9", 16), P("192.168.1.5", 24), P("10.0.0.5", 8),
                   P("2001:db8::5", 64)};
  EXPECT_EQ(ifc.PickIPv4Addr(std::nullopt)->addr, IP("192.168.1.5"));
  EXPECT_EQ(ifc.PickIPv4Addr(IP("10.1.2.3"))->addr, IP("10.0.0.5"));
  EXPECT_EQ(ifc.PickIPv4Addr(IP("169.254.3.3"))->addr, IP("169.254.0.9"));
  EXPECT_EQ(ifc.PickIPv6Addr(std::nullopt)->addr, IP("2001:db8::5"));

  Interface only_ll;
  only_ll.Addresses = {P("fe80::1", 64), P("192.168.1.5", 24)};
  auto none = only_ll.PickIPv6Addr(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "addr not found");
  EXPECT_EQ(only_ll.PickIPv6Addr(IP("fe80::99"))->addr, IP("fe80::1"));
  EXPECT_TRUE(PrefixContains(P("192.168.1.5", 24), IP("::ffff:192.168.1.7")));
  EXPECT_FALSE(PrefixContains(P("192.168.1.5", 24), IP("192.168.2.7")));
}

}  // namespace
}  // namespace nimbra::iface
