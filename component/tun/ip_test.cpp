/*
 * Builds packets with BuildUDP, parses, changes and verifies them, mostly once per address family.
 * ChecksumsHold relies on Sum and Fold itself, so SlowSum provides a separate plain reference for
 * those two. Tests that need TCP or ICMP patch the protocol of a UDP packet and then redo the IPv4
 * header checksum, since that covers the protocol byte.
 */
#include "component/tun/ip.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::tun::ip {
namespace {

net::IP IP(const char* s) { return *net::ParseIP(s); }

// Whether the IP header (v4) and the transport checksum verify.
bool ChecksumsHold(std::span<uint8_t> b) {
  const bool v4 = (b[0] >> 4) == 4;
  const size_t ih = v4 ? 20 : 40, alen = v4 ? 4 : 16;
  const uint8_t proto = b[v4 ? 9 : 6];
  // Data summed together with its own correct checksum folds to 0xffff, so the field need not be
  // cleared first.
  if (v4 && Fold(Sum(b.data(), 20)) != 0xffff) return false;
  const size_t l4 = b.size() - ih;
  uint32_t s = 0;
  if (proto != kICMP) {
    // Source and destination lie side by side in both header formats, so one call covers the two.
    s = Sum(b.data() + (v4 ? 12 : 8), 2 * alen);
    s += proto + static_cast<uint32_t>(l4);
  }
  return Fold(Sum(b.data() + ih, l4, s)) == 0xffff;
}

std::vector<uint8_t> Udp(const char* from, uint16_t fp, const char* to, uint16_t tp, std::string_view payload) {
  // 48 bytes are the IPv6 header plus the UDP header; the shorter IPv4 packet is trimmed by the
  // resize. A failed build returns length 0 and yields an empty vector.
  std::vector<uint8_t> out(payload.size() + 48);
  size_t n = BuildUDP(out, net::AddrPort(IP(from), fp), net::AddrPort(IP(to), tp),
                      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  out.resize(n);
  return out;
}

TEST(TunIP, BuildAndRewriteKeepChecksums) {
  for (auto [a, b, c, d] : {std::tuple{"10.0.0.1", "93.184.216.34", "198.18.0.2", "198.18.0.1"},
                            std::tuple{"fd00::1", "2001:db8::5", "fd00::2", "fd00::3"}}) {
    auto pkt = Udp(a, 40000, b, 53, "query bytes, odd length");
    ASSERT_FALSE(pkt.empty());
    EXPECT_TRUE(ChecksumsHold(pkt)) << a;
    Packet p;
    ASSERT_TRUE(Parse(pkt, p));
    EXPECT_EQ(p.Src(), IP(a));
    EXPECT_EQ(p.DstPort(), 53);
    Rewrite(p, IP(c), 12345, IP(d), 7);
    // Rewrite worked through pointers into pkt, so pkt itself shows the change.
    EXPECT_TRUE(ChecksumsHold(pkt)) << a;
    EXPECT_EQ(p.Src(), IP(c));
    EXPECT_EQ(p.SrcPort(), 12345);
    EXPECT_EQ(p.Dst(), IP(d));
    EXPECT_EQ(p.DstPort(), 7);
  }
}

// Adds byte by byte, even positions as high halves, and folds only at the end.
uint32_t SlowSum(const uint8_t* d, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i++) s += (i % 2 == 0) ? d[i] << 8 : d[i];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

TEST(TunIP, WideSumMatchesTheDefinition) {
  std::vector<uint8_t> d(9001);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 131 + 7);
  // 15 stays below the eight-byte loop and 16 just enters it. 17 leaves a lone byte after it, and
  // 1499 leaves three, a pair and a lone one.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1499u, 9001u}) EXPECT_EQ(Fold(Sum(d.data(), n)), SlowSum(d.data(), n)) << n;
  std::vector<uint8_t> ff(4096, 0xff);  // every carry at once
  EXPECT_EQ(Fold(Sum(ff.data(), ff.size())), SlowSum(ff.data(), ff.size()));
}

// A packet sent with kNeedsCsum carries only the pseudo-header sum; after a
// rewrite, completing it the way the kernel does must give a valid checksum.
TEST(TunIP, PartialChecksumSurvivesRewrite) {
  for (auto [a, b, c, d] : {std::tuple{"10.0.0.1", "93.184.216.34", "198.18.0.2", "198.18.0.1"},
                            std::tuple{"fd00::1", "2001:db8::5", "fd00::2", "fd00::3"}}) {
    for (uint8_t proto : {kTCP, kUDP}) {
      auto pkt = Udp(a, 40000, b, 443, std::string(3000, 'z').append("odd"));
      const bool v4 = IP(a).is_v4();
      const size_t ih = v4 ? 20 : 40, l4 = pkt.size() - ih;
      if (proto == kTCP) {
        pkt[v4 ? 9 : 6] = kTCP;
        // Only IPv4 has a header checksum to redo after the protocol change.
        if (v4) {
          pkt[10] = pkt[11] = 0;
          uint16_t h = static_cast<uint16_t>(~Fold(Sum(pkt.data(), 20)));
          pkt[10] = static_cast<uint8_t>(h >> 8), pkt[11] = static_cast<uint8_t>(h);
        }
        pkt[ih + 12] = 0x50;  // data offset 20
      }
      SetPartialChecksum(pkt, ih, l4, proto);
      Packet p;
      ASSERT_TRUE(Parse(pkt, p));
      Rewrite(p, IP(c), 12345, IP(d), 7, true);
      const size_t at = ih + ChecksumOffset(proto);
      // The field is not cleared first: the partial sum in it stands for the pseudo-header, which
      // this sum over the transport part would otherwise lack.
      uint16_t full = static_cast<uint16_t>(~Fold(Sum(pkt.data() + ih, l4)));
      pkt[at] = static_cast<uint8_t>(full >> 8), pkt[at + 1] = static_cast<uint8_t>(full);
      EXPECT_TRUE(ChecksumsHold(pkt)) << a << " proto " << int(proto);
      EXPECT_EQ(p.Dst(), IP(d));
    }
  }
}

TEST(TunIP, EchoReplySwapsAndVerifies) {
  for (auto [a, b] : {std::pair{"10.0.0.1", "10.0.0.9"}, std::pair{"fd00::1", "fd00::9"}}) {
    // The eight UDP header bytes become the ICMP header: type and code replace the source port,
    // the checksum replaces the destination port, and the old length and checksum pass as
    // identifier and sequence number.
    auto pkt = Udp(a, 0, b, 0, "pingdata");
    const bool v4 = IP(a).is_v4();
    const size_t ih = v4 ? 20 : 40;
    pkt[v4 ? 9 : 6] = v4 ? kICMP : kICMPv6;
    if (v4) {
      pkt[10] = pkt[11] = 0;
      uint16_t c = static_cast<uint16_t>(~Fold(Sum(pkt.data(), 20)));
      pkt[10] = static_cast<uint8_t>(c >> 8);
      pkt[11] = static_cast<uint8_t>(c);
    }
    pkt[ih] = v4 ? 8 : 128;
    pkt[ih + 1] = 0;
    SetTransportChecksum(pkt, ih, pkt.size() - ih, v4 ? kICMP : kICMPv6);
    ASSERT_TRUE(ChecksumsHold(pkt));
    Packet p;
    ASSERT_TRUE(Parse(pkt, p));
    ASSERT_TRUE(EchoReply(p));
    EXPECT_TRUE(ChecksumsHold(pkt));
    EXPECT_EQ(p.Src(), IP(b));
    EXPECT_EQ(pkt[ih], v4 ? 0 : 129);
  }
}

TEST(TunIP, MalformedPacketsAreRefused) {
  // The packet has 29 bytes: 20 of IPv4 header, 8 of UDP header and 1 of payload. So a total
  // length of 200 or a UDP length of 50 (its low byte is b[25]) reaches past the end, and 0x44
  // claims a header of 16 bytes.
  auto good = Udp("10.0.0.1", 1, "10.0.0.2", 2, "x");
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"short header", [](auto& b) { b.resize(19); }},
      {"total beyond data", [](auto& b) { b[3] = 200; }},
      {"ihl under 20", [](auto& b) { b[0] = 0x44; }},
      {"fragment", [](auto& b) { b[6] = 0x20; }},
      {"udp length beyond", [](auto& b) { b[25] = 50; }},
      {"udp length under 8", [](auto& b) { b[25] = 4; }},
      {"version 5", [](auto& b) { b[0] = 0x55; }},
      {"other transport", [](auto& b) { b[9] = 47; }},
  };
  for (auto& c : cases) {
    // Each case spoils a fresh copy. The header checksum is not redone, as Parse does not verify
    // it and the refusal must come from the spoiled field.
    auto b = good;
    c.spoil(b);
    Packet p;
    EXPECT_FALSE(Parse(b, p)) << c.what;
  }
  Packet p;
  // The untouched packet parses, which shows that the refusals above come from the spoiling.
  EXPECT_TRUE(Parse(good, p));
}

}  // namespace
}  // namespace nimbra::tun::ip
