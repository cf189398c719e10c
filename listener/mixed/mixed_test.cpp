/*
 * Sends curl and raw-socket clients through one mixed listener and checks, from the metadata the
 * tunnel recorded, which protocol took each connection. The records are compared by index, so the
 * order of the requests matters.
 */
#include "listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"
#include "listener/inbound/access.h"
#include "listener/socks/socks.h"
#include "listener/socks/testing.h"

namespace nimbra::mixed::mixed_test {
namespace {

using namespace socks::testing;
using socks5::testing::Hex;

TEST(MixedPort, DispatchesByFirstByte) {
  // The allowed list outlives a single test, so it is opened here for loopback clients whatever
  // was set before.
  inbound::SetAllowedIPs({*cidr::ParsePrefix("0.0.0.0/0"), *cidr::ParsePrefix("::/0")});
  DirectTunnel tunnel;
  socks::testing::Origin origin;
  auto l = New("127.0.0.1:0", tunnel);
  ASSERT_TRUE(l.has_value());
  auto port = std::to_string(PortOf((*l)->Address()));
  auto url = " http://127.0.0.1:" + std::to_string(origin.Port()) + "/m";

  EXPECT_EQ(Curl("-x socks5h://127.0.0.1:" + port + url).code, 0);
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + url).code, 0);
  // With -p curl sends a CONNECT even for an http URL, which is recorded as HTTPS and not HTTP.
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + " -p" + url).code, 0);

  int fd = Connect(PortOf((*l)->Address()));
  // The port in network byte order: 8080 (0x1f90) becomes the bytes 1f 90.
  std::string port_be{static_cast<char>(origin.Port() >> 8), static_cast<char>(origin.Port() & 0xff)};
  Send(fd, Hex("04 01") + port_be + Hex("7f 00 00 01 00"));
  auto reply = Recv(fd, 8);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[1], 0x5a);
  ::close(fd);

  // A TLS record on the plain port goes to the HTTP handler, which closes it.
  fd = Connect(PortOf((*l)->Address()));
  // The length is given because the literal contains a zero byte: 5 header bytes, 5 of "hello" and
  // 4 of line ends make 14.
  Send(fd, std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14));
  EXPECT_TRUE(Closed(fd));
  ::close(fd);

  auto seen = tunnel.SeenAtLeast(4);
  // Five connections were served but four are recorded, as the TLS record never reaches the
  // tunnel.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Type, constant::Type::SOCKS5);
  EXPECT_EQ(seen[1].Type, constant::Type::HTTP);
  EXPECT_EQ(seen[2].Type, constant::Type::HTTPS);
  EXPECT_EQ(seen[3].Type, constant::Type::SOCKS4);
  for (auto& m : seen) EXPECT_EQ(m.InName, "DEFAULT-MIXED");
  (void)(*l)->Close();
}

}  // namespace
}  // namespace nimbra::mixed::mixed_test
