/*
 * Checks the SOCKS5 UDP header in both directions. A table feeds fixed packets to the decoder and
 * compares the error text, or the target and payload. The second test encodes a datagram, decodes
 * it again, and then repeats this inside one pool::Buffer, where the header is stripped and a new
 * one is put in front of the payload.
 */
#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"

namespace nimbra::socks5 {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Socks5UDP, DecodeTable) {
  struct Case {
    std::string packet;
    std::string err;  // empty = success
    std::string target, payload;
  };
  // Each packet is two reserved bytes, a fragment byte, address type, address, port and payload.
  // The fourth row announces a name of 9 bytes with only 4 bytes left, so decoding must fail
  // instead of reading past the end.
  const Case cases[] = {
      {Hex("00000001"), "insufficient length of packet", "", ""},
      {Hex("0001 00 01 7f000001 0035"), "reserved fields should be zero", "", ""},
      {Hex("0000 01 01 7f000001 0035"), "discarding fragmented payload", "", ""},
      {Hex("0000 00 03 09 6161 0035"), "failed to read UDP header", "", ""},
      {Hex("0000 00 07 7f000001 0035"), "failed to read UDP header", "", ""},
      {Hex("0000 00 01 7f000001 0035 abcdef"), "", "127.0.0.1:53", Hex("abcdef")},
      {Hex("0000 00 01 7f000001 0035"), "", "127.0.0.1:53", ""},
      {Hex("0000 00 03 01 61 0050 00"), "", "a:80", Hex("00")},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(net::AsBytes(c.packet));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << ToHex(c.packet);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->target.String(), c.target);
    EXPECT_EQ(ToHex(r->payload), ToHex(c.payload));
    // Views into the datagram, not copies.
    EXPECT_EQ(reinterpret_cast<const char*>(r->target.Bytes().data()), c.packet.data() + 3);
  }
}

TEST(Socks5UDP, EncodeRoundTripAndInPlace) {
  // A default AddrView holds no address, and the encoder must refuse it.
  EXPECT_EQ(EncodeUDPPacket(AddrView(), {}).error().Message(), "address is invalid");
  const std::string payload = "hello";
  for (const char* t : {"1.2.3.4:53", "[2001:db8::1]:443", "example.org:8080"}) {
    Addr target = ParseAddr(t);
    auto enc = EncodeUDPPacket(target, net::AsBytes(payload));
    ASSERT_TRUE(enc.has_value());
    auto dec = DecodeUDPPacket(enc->Content());
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->target.String(), t);
    EXPECT_EQ(net::AsText(dec->payload), payload);

    // In place: strip the header, then put a header back into the room it left.
    pool::Buffer pkt(4096);
    pkt.Reset();
    pkt.Write(enc->Content());
    auto got = DecodeUDPPacketInPlace(pkt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), t);
    EXPECT_EQ(net::AsText(pkt.Content()), payload);
    ASSERT_TRUE(EncodeUDPPacketInPlace(pkt, *got).has_value());
    EXPECT_EQ(ToHex(pkt.Content()), ToHex(enc->Content()));
  }
  // The same target view that sits in the stripped header's place.
  pool::Buffer pkt(4096);
  pkt.Reset();
  const std::string raw = Hex("0000 00 03 01 61 0050") + "xy";
  pkt.Write(net::AsBytes(raw));
  auto view = DecodeUDPPacket(pkt.Content());
  AddrView target = view->target;
  // The header is 8 bytes here: 3 fixed ones, then type, length, "a" and two port bytes. After the
  // advance, target still points at bytes 3 to 7, the same bytes the encoder writes over.
  pkt.Advance(UDPHeaderLen(target));
  ASSERT_TRUE(EncodeUDPPacketInPlace(pkt, target).has_value());
  EXPECT_EQ(ToHex(pkt.Content()), ToHex(raw));
  // No room in front: refused, unchanged.
  pool::Buffer tight(64);
  tight.Reset();
  // An IPv4 header would need 3 + 1 + 4 + 2 = 10 bytes before this payload.
  tight.Write(net::AsBytes(payload));
  EXPECT_TRUE(EncodeUDPPacketInPlace(tight, ParseAddr("1.2.3.4:1")).error().Is(ErrNoHeadroom));
  EXPECT_EQ(net::AsText(tight.Content()), payload);
}

}  // namespace
}  // namespace nimbra::socks5
