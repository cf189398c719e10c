/*
 * Checks the destination parsing and the record builders with targets given as raw SOCKS5 bytes or
 * as text. Each table row holds one input with the host, IP and port it must produce, where host
 * and IP exclude each other. No network is used: an in-memory pipe stands in for the client
 * connection.
 */
#include "adapter/inbound/metadata.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"

namespace nimbra::inbound {
namespace {

// Lays the bytes out by hand, so that names with trailing dots or of full length arrive unchanged.
// The 4 extra bytes are type, length and the two of the port: "example.com." takes 12 + 4 = 16.
// The length is a single byte, so names must not exceed 255.
socks5::Addr Domain(std::string_view name, uint16_t port) {
  auto a = socks5::Addr::Uninitialized(4 + name.size());
  auto b = a.MutableBytes();
  b[0] = std::byte{socks5::kAtypDomainName};
  b[1] = static_cast<std::byte>(name.size());
  std::memcpy(b.data() + 2, name.data(), name.size());
  b[2 + name.size()] = static_cast<std::byte>(port >> 8);
  b[3 + name.size()] = static_cast<std::byte>(port & 0xff);
  return a;
}

TEST(InboundMetadata, DestinationFromSocksTarget) {
  struct Case {
    socks5::Addr target;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  // 255 is the longest name the length byte can express, and it would go wrong if that byte were
  // read as signed. Port 0x1234 has two different bytes, so swapping them would show.
  Case cases[] = {
      {Domain("example.com.", 443), "example.com", "", 443},
      {Domain("example.com..", 80), "example.com", "", 80},
      {Domain("...", 53), "", "", 53},
      {Domain(std::string(255, 'a'), 0x1234), std::string(255, 'a'), "", 0x1234},
      {Domain(std::string(253, 'b'), 7), std::string(253, 'b'), "", 7},
      {socks5::ParseAddr("[::ffff:10.0.0.1]:53"), "", "10.0.0.1", 53},
      {socks5::ParseAddr("[::1]:8443"), "", "::1", 8443},
      {socks5::ParseAddr("1.2.3.4:5"), "", "1.2.3.4", 5},
  };
  for (auto& c : cases) {
    constant::Metadata m;
    SetDestination(m, c.target);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(constant::IPString(m.DstIP), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
  // An unknown address type leaves the destination empty.
  std::byte raw[] = {std::byte{2}, std::byte{1}, std::byte{2}, std::byte{3}};
  constant::Metadata m;
  SetDestination(m, socks5::AddrView(raw));
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.DstPort, 0);
}

TEST(InboundMetadata, HTTPSAuthorityAndAdditionOrder) {
  asio::io_context ctx;
  auto [a, b] = net::deadline::Pipe(ctx.get_executor());
  struct Case {
    std::string authority;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  // Port 99999 does not fit into 16 bits: the address is kept and the port reads as 0.
  Case cases[] = {
      {"example.com", "example.com", "", 80},
      {"example.com.:443", "example.com", "", 443},
      {"[::1]:8443", "", "::1", 8443},
      {"127.0.0.1:99999", "", "127.0.0.1", 0},
  };
  for (auto& c : cases) {
    auto [conn, m] = NewHTTPS(c.authority, a, {});
    EXPECT_EQ(m->Host, c.host) << c.authority;
    EXPECT_EQ(constant::IPString(m->DstIP), c.ip) << c.authority;
    EXPECT_EQ(m->DstPort, c.port) << c.authority;
    EXPECT_EQ(m->Type, constant::Type::HTTPS);
  }
  auto src = net::Addr::Tcp(net::AddrPort(net::IP(asio::ip::make_address("10.1.2.3")), 4000));
  Additions adds = {WithInName("one"), WithSrcAddr(src), WithInName("two"), Placeholder()};
  auto [conn, m] = NewSocket(socks5::ParseAddr("1.1.1.1:80"), a, constant::Type::SOCKS5, adds);
  EXPECT_EQ(m->InName, "two");
  EXPECT_EQ(constant::IPString(m->SrcIP), "10.1.2.3");
  EXPECT_EQ(m->SrcPort, 4000);
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace nimbra::inbound
