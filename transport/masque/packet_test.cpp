/*
 * Exercises the packet code with hand-built capsules and packets, mostly in tables of cases that
 * one loop runs. The builders fill zeroed buffers with the fields a test needs and set the
 * checksums last. SumAll adds up finished headers and messages on its own, apart from the summing
 * code under test. The tests of path messages go full circle: PacketTooBig writes what
 * ParsePacketTooBig then reads.
 */
#include "transport/masque/packet.h"

#include <gtest/gtest.h>

#include "transport/quic/wire.h"

namespace nimbra::masque {
namespace {

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t raw[4] = {a, b, c, d};
  return AddressOf(ByteView(raw, 4), false);
}
Address V6(uint8_t first, uint8_t last) {
  // Bytes not listed are zero, so V6(0x20, 2) is 200d:b800::2. Addresses that differ only in
  // `last` share a /64.
  uint8_t raw[16] = {first, 0x0d, 0xb8};
  raw[15] = last;
  return AddressOf(ByteView(raw, 16), true);
}

// An IPv4 UDP packet of `len` bytes (header checksum right).
Bytes Ipv4(Address src, Address dst, uint8_t ttl, size_t len = 28, uint8_t proto = 17) {
  Bytes p(len);
  // Version 4 with a header of five 32-bit words, so the payload starts at byte 20.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = ttl;
  p[9] = proto;
  std::copy_n(src.b.begin(), 4, p.begin() + 12);
  std::copy_n(dst.b.begin(), 4, p.begin() + 16);
  // Taken after all other header fields are set, since a later change would make it wrong.
  uint16_t c = Ipv4HeaderChecksum(p);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return p;
}
Bytes Ipv6(Address src, Address dst, uint8_t hops, size_t len = 48, uint8_t next = 17) {
  Bytes p(len);
  p[0] = 0x60;
  // The IPv6 length field leaves out the 40-byte header, so `len` must be at least 40.
  p[4] = static_cast<uint8_t>((len - 40) >> 8);
  p[5] = static_cast<uint8_t>(len - 40);
  p[6] = next;
  p[7] = hops;
  std::copy_n(src.b.begin(), 16, p.begin() + 8);
  std::copy_n(dst.b.begin(), 16, p.begin() + 24);
  return p;
}

// The one's-complement sum over a whole header or message, checksum
// included: a valid one sums to 0xffff.
uint16_t SumAll(ByteView b) {
  // Not complemented at the end, unlike the stored checksum: data and its complement together give
  // all ones.
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t(b.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(MasquePacket, OutgoingHopLimits) {
  auto p = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 64);
  ASSERT_TRUE(PrepareOutgoing(p));
  EXPECT_EQ(p[8], 63);
  // The TTL changed in place, so this holds only if the checksum was renewed with it.
  EXPECT_EQ(SumAll(ByteView(p).first(20)), 0xffff);

  struct Case {
    Bytes packet;
    std::string error;  // empty: passes
    // The default of -1 skips the check. The value is compared with byte 7, the IPv6 hop limit, so
    // it suits IPv6 cases only.
    int hop_after = -1;
  } cases[] = {
      {Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 1), "connect-ip: datagram TTL too small: 1"},
      {Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 0), "connect-ip: datagram TTL too small: 0"},
      {Bytes(19, 0x45), "connect-ip: IPv4 packet too short"},
      {Ipv6(V6(0x20, 2), V6(0x20, 1), 2), "", 1},
      {Ipv6(V6(0x20, 2), V6(0x20, 1), 1), "connect-ip: datagram Hop Limit too small: 1"},
      {Bytes(39, 0x60), "connect-ip: IPv6 packet too short"},
      {Bytes(40, 0x50), "connect-ip: unknown IP versions: 5"},
      {Bytes{}, ""},
  };
  // Taken by reference, because PrepareOutgoing edits the packet and the loop reads it afterwards.
  for (auto& c : cases) {
    auto r = PrepareOutgoing(c.packet);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      if (c.hop_after >= 0) {
        EXPECT_EQ(c.packet[7], c.hop_after);
      }
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(MasquePacket, IncomingShapes) {
  struct Case {
    Bytes packet;
    std::string error;
  } cases[] = {
      {Bytes{}, "connect-ip: empty packet"},
      {Bytes(19, 0x45), "connect-ip: malformed datagram: too short"},
      {Bytes(39, 0x60), "connect-ip: malformed datagram: too short"},
      {Bytes(60, 0x10), "connect-ip: unknown IP versions: 1"},
      {Bytes(20, 0x45), ""},
      {Bytes(40, 0x60), ""},
  };
  for (auto& c : cases) {
    auto r = CheckIncoming(c.packet);
    // Success becomes an empty string, so one comparison covers passing and failing cases.
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.error);
  }
}

TEST(MasquePacket, AddressCapsulesRoundTripAndRefuseBadOnes) {
  // The IPv6 entry ends in 0 because a bit set past its /64 would be refused on parsing.
  std::vector<AssignedAddress> in = {{0, V4(192, 0, 2, 2), 32}, {7, V6(0x20, 0), 64}};
  Bytes b;
  AppendAddresses(b, in);
  auto out = ParseAddresses(b);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].request_id, 7u);
  EXPECT_EQ((*out)[1].addr, in[1].addr);
  EXPECT_EQ((*out)[1].prefix_len, 64);
  // ::9 differs from the assigned address only past bit 64, so the prefix covers it; the /32 below
  // matches nothing but itself.
  EXPECT_TRUE((*out)[1].Contains(V6(0x20, 9)));
  EXPECT_FALSE((*out)[0].Contains(V4(192, 0, 2, 3)));

  // Each begins with request id 0 as a one-byte varint, then the version. In turn they fail on
  // version 5, on 33 bits for a 32-bit address, on host bits past the /24, and on an address cut
  // after two bytes.
  Bytes bad_version = {0x00, 5, 1, 2, 3, 4, 32};
  Bytes long_prefix = {0x00, 4, 192, 0, 2, 2, 33};
  Bytes stray_bits = {0x00, 4, 192, 0, 2, 2, 24};  // .2 past a /24
  Bytes truncated = {0x00, 4, 192, 0};
  for (const Bytes& x : {bad_version, long_prefix, stray_bits, truncated}) {
    auto r = ParseAddresses(x);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMalformedCapsule)) << r.error().Message();
  }
  Bytes many;
  // The `<=` writes 1025 entries, one more than the parser keeps; each is valid, so only the count
  // can fail.
  for (size_t i = 0; i <= kMaxEntries; ++i) AppendAddresses(many, {{0, V4(192, 0, 2, 2), 32}});
  EXPECT_FALSE(ParseAddresses(many));
}

TEST(MasquePacket, RouteAdvertisementOrderRules) {
  Bytes all;
  AppendRoutes(all, AllRoutes());
  auto r = ParseRoutes(all);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The highest address is inside, which shows that the end of a range is inclusive; protocol 0
  // lets TCP (6) through.
  EXPECT_TRUE((*r)[0].Contains(V4(255, 255, 255, 255), 6));
  EXPECT_TRUE((*r)[1].Contains(V6(0xff, 0xff), 17));
  EXPECT_FALSE((*r)[0].Contains(V6(0, 0), 17));

  IpRange a{V4(192, 0, 2, 0), V4(192, 0, 2, 255), 0};
  IpRange b{V4(198, 51, 100, 0), V4(198, 51, 100, 255), 0};
  // Starts at .128, inside `a` but after its start, so the order is right and only the overlap
  // rule can refuse it.
  IpRange overlap{V4(192, 0, 2, 128), V4(192, 0, 3, 0), 0};
  // Same addresses as `a` with protocol 17: allowed after protocol 0, refused before it, and no
  // overlap since the protocols differ.
  IpRange other_proto{V4(192, 0, 2, 0), V4(192, 0, 2, 255), 17};
  IpRange backwards{V4(192, 0, 2, 9), V4(192, 0, 2, 1), 0};
  struct Case {
    std::vector<IpRange> list;
    bool ok;
  } cases[] = {
      {{a, b}, true},          {{b, a}, false},       {{a, overlap}, false},
      {{a, other_proto}, true}, {{other_proto, a}, false}, {{backwards}, false},
  };
  for (const auto& c : cases) {
    Bytes x;
    AppendRoutes(x, c.list);
    // AppendRoutes writes bad lists as they are, so the refusal comes from the parser.
    EXPECT_EQ(ParseRoutes(x).has_value(), c.ok);
  }
  IpRange udp_only{V4(192, 0, 2, 0), V4(192, 0, 2, 255), 17};
  EXPECT_TRUE(udp_only.Contains(V4(192, 0, 2, 7), 17));
  EXPECT_FALSE(udp_only.Contains(V4(192, 0, 2, 7), 6));
}

TEST(MasquePacket, PolicyChecksAddressesAndRoutes) {
  Policy pol;
  pol.SetLocal({V4(192, 0, 2, 2)});
  auto from_peer = Ipv4(V4(198, 51, 100, 1), V4(192, 0, 2, 2), 64);
  // Its destination, .99, is not configured here, but falls in the prefix assigned further down.
  auto to_stranger = Ipv4(V4(198, 51, 100, 1), V4(192, 0, 2, 99), 64);
  auto to_peer = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 64);
  auto spoofed = Ipv4(V4(192, 0, 2, 77), V4(198, 51, 100, 1), 64);
  // Until routes are advertised, every destination is routed.
  EXPECT_TRUE(pol.AllowIncoming(from_peer));
  EXPECT_FALSE(pol.AllowIncoming(to_stranger));
  EXPECT_TRUE(pol.AllowOutgoing(to_peer));
  EXPECT_FALSE(pol.AllowOutgoing(spoofed));
  // An assigned prefix counts as ours.
  pol.Assign({{0, V4(192, 0, 2, 96), 27}});
  EXPECT_TRUE(pol.AllowIncoming(to_stranger));
  pol.SetRoutes({{V4(203, 0, 113, 0), V4(203, 0, 113, 255), 0}});
  EXPECT_FALSE(pol.AllowIncoming(from_peer));
  EXPECT_FALSE(pol.AllowOutgoing(to_peer));
  EXPECT_TRUE(pol.AllowOutgoing(Ipv4(V4(192, 0, 2, 2), V4(203, 0, 113, 9), 64)));
  // No routes at all: nothing is routed.
  pol.SetRoutes({});
  // The braces make an empty list, not an unset one, so the policy does not go back to routing
  // everything.
  EXPECT_FALSE(pol.AllowOutgoing(Ipv4(V4(192, 0, 2, 2), V4(203, 0, 113, 9), 64)));
}

// The TCP checksum over the pseudo-header and segment: 0xffff when right.
uint16_t TcpSum(const Bytes& p, bool v6) {
  size_t ih = v6 ? 40 : 20;
  Bytes pseudo;
  if (v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    // IPv6 puts a 32-bit length, three zero bytes and the protocol after the addresses; IPv4 below
    // uses a zero, the protocol and a 16-bit length. Only the low length byte is filled, so
    // segments must stay below 256 bytes.
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<uint8_t>(p.size() - ih), 0, 0, 0, 6});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, 0, static_cast<uint8_t>(p.size() - ih)});
  }
  pseudo.insert(pseudo.end(), p.begin() + static_cast<std::ptrdiff_t>(ih), p.end());
  return SumAll(pseudo);
}

// A TCP segment whose options are NOP, MSS `mss`, NOP, NOP, EOL; checksum
// right.
Bytes Segment(bool v6, uint16_t mss, uint8_t flags) {
  // The segment has 28 bytes, 20 of fixed TCP header and 8 of options, so the IPv4 packet is 48
  // long.
  Bytes p = v6 ? Ipv6(V6(0x20, 2), V6(0x20, 1), 64, 40 + 28, 6) : Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 64, 48, 6);
  size_t ih = v6 ? 40 : 20;
  uint8_t* t = p.data() + ih;
  t[0] = 0x9c, t[1] = 0x40, t[3] = 80;
  // The header length in 32-bit words, in the high nibble: 7 words are 28 bytes, options included.
  t[12] = 7 << 4;
  t[13] = flags;
  // The leading NOP pushes the MSS value to bytes 23 and 24 of the TCP header, across two 16-bit
  // checksum words. That makes ClampMss renew both.
  const uint8_t opts[8] = {1, 2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss), 1, 1, 0};
  std::copy_n(opts, 8, t + 20);
  // The checksum field is still zero here, so the complement of the sum is the value to store.
  uint16_t sum = static_cast<uint16_t>(~TcpSum(p, v6));
  t[16] = static_cast<uint8_t>(sum >> 8);
  t[17] = static_cast<uint8_t>(sum);
  return p;
}

TEST(MasquePacket, SynMssIsClampedToTheTunnelRoom) {
  // The expected values are the room less both fixed headers: 1215 - 40 = 1175 for IPv4 and 1215 -
  // 60 = 1155 for IPv6.
  struct Case {
    bool v6;
    uint16_t mss;
    uint8_t flags;
    size_t room;
    bool changed;
    uint16_t after;
  } cases[] = {
      {false, 1460, 0x02, 1215, true, 1175},  // SYN
      {false, 1460, 0x12, 1215, true, 1175},  // SYN-ACK
      {true, 1440, 0x02, 1215, true, 1155},
      {false, 1000, 0x02, 1215, false, 1000},  // already below
      {false, 1460, 0x10, 1215, false, 1460},  // not a SYN
  };
  for (const auto& c : cases) {
    Bytes p = Segment(c.v6, c.mss, c.flags);
    ASSERT_EQ(TcpSum(p, c.v6), 0xffff);
    EXPECT_EQ(ClampMss(p, c.room), c.changed);
    size_t ih = c.v6 ? 40 : 20;
    EXPECT_EQ(p[ih + 23] << 8 | p[ih + 24], c.after);
    // Must hold for unchanged packets too, which shows that a refused clamp left the bytes covered
    // by the checksum consistent.
    EXPECT_EQ(TcpSum(p, c.v6), 0xffff);
  }
  Bytes udp = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 64);
  EXPECT_FALSE(ClampMss(udp, 100));
  Bytes cut = Segment(false, 1460, 0x02);
  // Leaves 10 bytes of TCP header, too few to hold the flags, so the packet must be turned down by
  // its size.
  cut.resize(30);
  EXPECT_FALSE(ClampMss(cut, 1215));
}

TEST(MasquePacket, PacketTooBigAnswers) {
  auto big = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 63, 1400);
  auto icmp = PacketTooBig(big, 1200);
  ASSERT_TRUE(icmp);
  // New IP header, ICMP header, then the quote: the 20-byte original header and 8 bytes of
  // payload, however long the packet was.
  ASSERT_EQ(icmp->size(), 20u + 8 + 28);
  EXPECT_EQ(SumAll(ByteView(*icmp).first(20)), 0xffff);
  EXPECT_EQ(SumAll(ByteView(*icmp).subspan(20)), 0xffff);
  EXPECT_EQ((*icmp)[20], 3);
  EXPECT_EQ((*icmp)[21], 4);
  EXPECT_EQ((*icmp)[26] << 8 | (*icmp)[27], 1200);
  auto e = EndpointsOf(*icmp);
  // The addresses are swapped: the answer comes from the packet's destination and goes to its
  // sender.
  EXPECT_EQ(e.src, V4(198, 51, 100, 1));
  EXPECT_EQ(e.dst, V4(192, 0, 2, 2));

  auto big6 = Ipv6(V6(0x20, 2), V6(0x20, 1), 63, 1400);
  auto icmp6 = PacketTooBig(big6, 1280);
  ASSERT_TRUE(icmp6);
  EXPECT_EQ((*icmp6)[40], 2);
  // Of the 1400 bytes 1232 are quoted, which with 48 bytes of headers fills the minimum IPv6 MTU
  // exactly.
  EXPECT_EQ(icmp6->size(), 1280u);
  // The checksum with its pseudo-header.
  Bytes pseudo(icmp6->begin() + 8, icmp6->begin() + 40);
  size_t len = icmp6->size() - 40;
  pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), icmp6->begin() + 40, icmp6->end());
  EXPECT_EQ(SumAll(pseudo), 0xffff);

  // An ICMP error gets no error back.
  auto err = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 63, 1400, 1);
  // The first byte after the IP header is the ICMP type. It was 0, an echo reply, which would have
  // been answered; 3 makes it an error.
  err[20] = 3;
  EXPECT_FALSE(PacketTooBig(err, 1200));
}

// The messages a path sends back about our packets, read for the far end
// and the MTU; a floor under the MTU and only messages about packets from
// the message's own destination.
TEST(MasquePacket, PacketTooBigIsReadForThePath) {
  auto ours4 = Ipv4(V4(192, 0, 2, 2), V4(198, 51, 100, 1), 63, 1400, 6);
  auto ours6 = Ipv6(V6(0x20, 2), V6(0x20, 1), 63, 1400, 6);
  auto theirs4 = *PacketTooBig(ours4, 1000);
  theirs4[20 + 8 + 15] = 9;  // the quoted source is another host
  // 56 bytes are just enough for both headers and a quoted IPv4 header, so the ICMP type refuses
  // this one, not the size.
  auto echo = Ipv4(V4(198, 51, 100, 1), V4(192, 0, 2, 2), 63, 56, 1);
  echo[20] = 0;
  struct Case {
    const char* name;
    std::optional<Bytes> message;
    std::optional<TooBig> want;
  };
  const Case cases[] = {
      {"IPv4", PacketTooBig(ours4, 1000), TooBig{V4(198, 51, 100, 1), 1000}},
      {"IPv4 below the floor", PacketTooBig(ours4, 68), TooBig{V4(198, 51, 100, 1), kMinMtu4}},
      {"IPv6", PacketTooBig(ours6, 1400), TooBig{V6(0x20, 1), 1400}},
      {"IPv6 below the floor", PacketTooBig(ours6, 1000), TooBig{V6(0x20, 1), kMinMtu6}},
      {"about another host's packet", theirs4, std::nullopt},
      {"an echo reply", echo, std::nullopt},
      {"a TCP segment", ours4, std::nullopt},
  };
  for (const auto& k : cases) {
    // Adds the case name to a failure, which the shared loop would otherwise not tell apart.
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.message);
    auto got = ParsePacketTooBig(*k.message);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    // Both sides are empty here, so there is nothing more to compare; going on would dereference
    // an empty optional.
    if (!got) continue;
    EXPECT_EQ(got->peer, k.want->peer);
    EXPECT_EQ(got->mtu, k.want->mtu);
  }
}

}  // namespace
}  // namespace nimbra::masque
