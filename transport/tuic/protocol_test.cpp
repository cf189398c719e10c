/*
 * Tests the TUIC command codec for protocol versions 4 and 5, and the splitting and joining of UDP
 * packets in version 5. The codec tests append a command to a byte vector, check its size, parse
 * it back, and then try cut or malformed bytes. The fragment tests check piece sizes and limits,
 * and the defragger tests feed such pieces in various orders. Time is passed to the defragger as
 * an argument, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/tuic/types/protocol.h"
#include "transport/tuic/v5/frag.h"

namespace nimbra::tuic {
namespace {

std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

std::vector<std::byte> Data(size_t n, int fill = 'x') { return std::vector<std::byte>(n, std::byte(fill)); }

TEST(TuicCodec, CommandTypeTexts) {
  struct Case {
    uint8_t version, type;
    const char* text;
  } cases[] = {
      {5, 0, "Authenticate"}, {5, 1, "Connect"},  {5, 2, "Packet"},   {5, 3, "Dissociate"},
      {5, 4, "Heartbeat"},    {4, 255, "Response"}, {5, 255, "UnknowCommand: 0xff"}, {5, 7, "UnknowCommand: 0x7"},
  };
  // The version matters: type 255 is a Response in version 4 but unknown in version 5.
  for (const auto& c : cases) EXPECT_EQ(CommandTypeText(c.version, c.type), c.text);
}

TEST(TuicCodec, PacketRoundTripsInBothVersions) {
  struct Case {
    const char* name;
    uint8_t version;
    Address addr;
    // An IPv4 address takes 1 type byte, 4 address bytes and 2 port bytes, 7 in all; IPv6 takes 1
    // + 16 + 2 = 19. A name adds a length byte before its characters, and "none" is the type byte
    // alone.
    size_t wire_addr;  // bytes of the address on the wire
  } cases[] = {
      {"v5 ipv4", 5, socks5::ParseAddr("1.2.3.4:53"), 7},
      {"v5 ipv6", 5, socks5::ParseAddr("[::1]:53"), 19},
      {"v5 name", 5, socks5::ParseAddr("example.com:443"), 1 + 1 + 11 + 2},
      {"v5 none", 5, Address(), 1},
      {"v4 ipv4", 4, socks5::ParseAddr("1.2.3.4:53"), 7},
      {"v4 name", 4, socks5::ParseAddr("example.com:443"), 1 + 1 + 11 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    p.version = c.version;
    // The association id has two bytes in version 5 and four in version 4. Version 4 carries no
    // packet id or fragment fields, so the values set here are the ones parsing must give back: 0,
    // 1 and 0.
    p.assoc_id = c.version == 5 ? 0x1234 : 0x12345678;
    p.pkt_id = c.version == 5 ? 0xbeef : 0;
    p.frag_total = c.version == 5 ? 3 : 1;
    p.frag_id = c.version == 5 ? 2 : 0;
    p.addr = c.addr;
    p.data = Data(100);
    std::vector<std::byte> wire;
    AppendPacket(wire, p);
    // The version 5 header has version, type, two-byte association and packet ids, total, index
    // and a two-byte size: 10 bytes. Version 4 has 2 + 4 + 2 = 8. An IPv4 packet in version 5 is
    // thus 10 + 7 + 100 = 117 bytes.
    EXPECT_EQ(wire.size(), (c.version == 5 ? 10u : 8u) + c.wire_addr + 100);
    auto back = ParsePacket(wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->assoc_id, p.assoc_id);
    EXPECT_EQ(back->pkt_id, p.pkt_id);
    EXPECT_EQ(back->frag_total, p.frag_total);
    EXPECT_EQ(back->frag_id, p.frag_id);
    EXPECT_EQ(back->addr.String(), p.addr.String());
    EXPECT_EQ(back->data, p.data);
    // Every cut of the command is refused, never read past.
    for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(ParsePacket(std::span(wire).first(n))) << n;
  }
}

TEST(TuicCodec, HostileCommandsAreRefused) {
  struct Case {
    const char* name;
    // In the first entry the size field says 9 but one byte follows the address; in the name entry
    // the length says 200 and two characters follow. Lengths taken from the wire must be checked
    // against what is left before they are used.
    std::vector<std::byte> wire;
  } cases[] = {
      {"size beyond the data", Bytes({5, 2, 0, 1, 0, 1, 1, 0, 0, 9, 1, 1, 2, 3, 4, 0, 53, 'a'})},
      {"unknown address type", Bytes({5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 7, 0, 53})},
      {"version 3", Bytes({3, 2, 0, 1, 0, 1, 1, 0, 0, 0, 255})},
      {"a Connect given as Packet", Bytes({5, 1, 1, 1, 2, 3, 4, 0, 80})},
      {"name longer than the command", Bytes({5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0, 200, 'a', 'b'})},
      {"v4 none address has no meaning", Bytes({4, 2, 0, 0, 0, 1, 0, 0, 255})},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParsePacket(c.wire)) << c.name;
  // This Connect is well formed, so the error must name the wrong command type and not complain
  // about its length.
  auto wrong = ParsePacket(Bytes({5, 1, 1, 1, 2, 3, 4, 0, 80}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "error command type: Connect");
}

TEST(TuicCodec, AuthenticateAndDissociateSizes) {
  Authenticate a5;
  a5.version = 5;
  a5.uuid.bytes[0] = 7;
  a5.token[31] = std::byte{9};
  std::vector<std::byte> w5;
  AppendAuthenticate(w5, a5);
  // Two bytes of version and type, 16 of UUID and 32 of token make 50. Version 4 has no UUID,
  // which leaves 34.
  EXPECT_EQ(w5.size(), 50u);
  auto b5 = ParseAuthenticate(w5);
  ASSERT_TRUE(b5);
  EXPECT_EQ(b5->uuid, a5.uuid);
  EXPECT_EQ(b5->token, a5.token);
  Authenticate a4;
  a4.version = 4;
  a4.token = GenTKN("secret");
  std::vector<std::byte> w4;
  AppendAuthenticate(w4, a4);
  EXPECT_EQ(w4.size(), 34u);
  ASSERT_TRUE(ParseAuthenticate(w4));
  EXPECT_EQ(ParseAuthenticate(w4)->token, GenTKN("secret"));
  EXPECT_NE(GenTKN("secret"), GenTKN("Secret"));
  // One byte too many is refused as well: the command must fill the buffer exactly.
  w4.push_back(std::byte{0});
  EXPECT_FALSE(ParseAuthenticate(w4));

  std::vector<std::byte> d5, d4;
  AppendDissociate(d5, 5, 0xabcd);
  AppendDissociate(d4, 4, 0xdeadbeef);
  // The association id sets the size: 2 + 2 bytes in version 5, 2 + 4 in version 4.
  EXPECT_EQ(d5.size(), 4u);
  EXPECT_EQ(d4.size(), 6u);
  EXPECT_EQ(ParseDissociate(d5).value(), 0xabcdu);
  EXPECT_EQ(ParseDissociate(d4).value(), 0xdeadbeefu);
}

TEST(TuicCodec, ConnectReadsExactlyItsAddressFromAStream) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    for (auto addr : {socks5::ParseAddr("example.com:443"), socks5::ParseAddr("10.0.0.1:80"),
                      socks5::ParseAddr("[2001:db8::1]:8443")}) {
      std::vector<std::byte> w;
      AppendConnect(w, 5, addr);
      // If ReadConnect read ahead, it would swallow this byte and the stream's user data would
      // lose its start. Reading it back below shows that the reader stopped right after the
      // address.
      w.push_back(std::byte{'!'});  // the stream's data follow
      (void)co_await a->Write(w);
      auto got = co_await ReadConnect(*b, 5);
      NIMBRA_CO_ASSERT(got);
      EXPECT_EQ(got->String(), addr.String());
      EXPECT_EQ(co_await net::testing::ReadText(*b, 1), "!");
    }
    // A version-4 command handed to a version-5 reader.
    std::vector<std::byte> w;
    // Kept for last, since a refused command may leave unread bytes that would upset a later case
    // on the same connection.
    AppendConnect(w, 4, socks5::ParseAddr("10.0.0.1:80"));
    (void)co_await a->Write(w);
    EXPECT_FALSE(co_await ReadConnect(*b, 5));
  });
}

TEST(TuicFragment, SplitsAndRefuses) {
  Packet p;
  p.assoc_id = 1;
  p.pkt_id = 2;
  p.addr = socks5::ParseAddr("1.2.3.4:53");
  p.data = Data(2500);
  // 2,500 bytes at 1,170 each give two full pieces and a rest of 160.
  auto pieces = v5::Fragment(p, 1170);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].data.size(), 1170u);
  EXPECT_EQ((*pieces)[1].data.size(), 1170u);
  EXPECT_EQ((*pieces)[2].data.size(), 160u);
  // Only the first piece carries the address, so the receiver cannot know the target until that
  // piece arrives.
  EXPECT_FALSE((*pieces)[0].addr.Empty());
  EXPECT_TRUE((*pieces)[1].addr.Empty());
  EXPECT_TRUE((*pieces)[2].addr.Empty());
  for (const auto& f : *pieces) EXPECT_EQ(f.frag_total, 3);

  // 255 pieces are the most a count byte holds; a piece size below 1 is no size.
  p.data = Data(255 * 10);
  EXPECT_TRUE(v5::Fragment(p, 10));
  // 2,551 bytes at 10 each need 256 pieces, one more than the count byte can hold.
  p.data = Data(255 * 10 + 1);
  auto over = v5::Fragment(p, 10);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrTooManyFragments));
  // No number of pieces can be worked out from a size of zero or less, so it gets an error of its
  // own.
  for (int64_t bad : {0, -1, -1170}) EXPECT_TRUE(v5::Fragment(p, bad).error().Is(ErrFragmentSize)) << bad;
  p.data = Data(kMaxUdpPayload + 1);
  EXPECT_FALSE(v5::Fragment(p, 1170));
}

// Fills the data with a pattern that depends on position and id, so swapped or mixed pieces show
// up in a comparison. Pieces 1,000 bytes apart differ, as 7,000 leaves 88 when divided by 256.
// Size and piece must be ones Fragment accepts, because the result is unwrapped unchecked.
std::vector<Packet> Pieces(uint16_t id, size_t size, int64_t piece) {
  Packet p;
  p.pkt_id = id;
  p.addr = socks5::ParseAddr("9.9.9.9:53");
  p.data.resize(size);
  for (size_t i = 0; i < size; ++i) p.data[i] = std::byte(i * 7 + id);
  return v5::Fragment(p, piece).value();
}

TEST(TuicDefragger, Reassembles) {
  using C = v5::Defragger::Clock;
  const auto t0 = C::time_point{} + std::chrono::hours(1);
  auto whole = Pieces(1, 2500, 1000);
  auto expect = whole[0].data;
  expect.insert(expect.end(), whole[1].data.begin(), whole[1].data.end());
  expect.insert(expect.end(), whole[2].data.begin(), whole[2].data.end());

  struct Case {
    const char* name;
    std::vector<int> order;  // piece indexes fed; -1: a piece index past the total
    bool completes;
  } cases[] = {
      {"in order", {0, 1, 2}, true},
      {"2, 0, 1", {2, 0, 1}, true},
      {"a repeated piece does not complete", {0, 0, 1}, false},
      {"an index past the total is dropped", {0, 1, -1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v5::Defragger d;
    std::optional<Packet> out;
    for (int i : c.order) {
      // Works on a copy, so `whole` stays intact for the next case. For -1 the last piece gets
      // index 3, while a total of 3 allows only 0 to 2.
      Packet f = whole[i < 0 ? 2 : i];
      if (i < 0) f.frag_id = 3;
      // Overwritten on each feed, so the check below sees what the last piece returned.
      out = d.Feed(std::move(f), t0);
    }
    EXPECT_EQ(out.has_value(), c.completes);
    if (out) {
      EXPECT_EQ(out->data, expect);
      EXPECT_EQ(out->addr.String(), "9.9.9.9:53");
      EXPECT_EQ(out->frag_total, 1);
      // A completed set must be released at once, or its bytes would go on counting against the
      // limits.
      EXPECT_EQ(d.OpenSets(), 0u);
      EXPECT_EQ(d.BufferedBytes(), 0u);
    }
  }
  // Not split at all: through unchanged.
  v5::Defragger d;
  Packet single;
  // A total below 2 means the packet was not split, so the index of 9 must not get it dropped.
  single.frag_total = 0;
  single.frag_id = 9;
  EXPECT_TRUE(d.Feed(single, t0));
}

TEST(TuicDefragger, BoundedBySetsBytesAndAge) {
  using C = v5::Defragger::Clock;
  const auto t0 = C::time_point{} + std::chrono::hours(1);
  {
    // Another total under the same id starts over.
    v5::Defragger d;
    auto three = Pieces(5, 2500, 1000);
    auto two = Pieces(5, 1500, 1000);
    EXPECT_FALSE(d.Feed(three[0], t0));
    EXPECT_FALSE(d.Feed(two[0], t0));
    // The sets differ in total, 3 against 2, so the earlier pieces are discarded each time. Only
    // piece 1 of 3 is held now, and one set is open.
    EXPECT_FALSE(d.Feed(three[1], t0));  // restarts again, as a total of 3
    EXPECT_EQ(d.OpenSets(), 1u);
  }
  {
    // Sets beyond the limit push the oldest out.
    v5::Defragger d(v5::Defragger::Limits{.max_sets = 2});
    // Feeds only the first of two pieces for ids 0 to 4. With room for two sets, 3 and 4 stay.
    for (uint16_t id = 0; id < 5; ++id) EXPECT_FALSE(d.Feed(Pieces(id, 2000, 1000)[0], t0 + std::chrono::seconds(id)));
    EXPECT_EQ(d.OpenSets(), 2u);
    EXPECT_TRUE(d.Feed(Pieces(4, 2000, 1000)[1], t0 + std::chrono::seconds(5)));
    // Piece 0 of this set is gone, so its second piece cannot complete anything.
    EXPECT_FALSE(d.Feed(Pieces(0, 2000, 1000)[1], t0 + std::chrono::seconds(5)));  // pushed out
  }
  {
    // Held bytes are capped over all sets.
    v5::Defragger d(v5::Defragger::Limits{.max_bytes = 3000});
    // Three pieces of 1,000 bytes reach the cap of 3,000 exactly and may stay; the fourth would
    // make 4,000.
    EXPECT_FALSE(d.Feed(Pieces(1, 4000, 1000)[0], t0));
    EXPECT_FALSE(d.Feed(Pieces(1, 4000, 1000)[1], t0));
    EXPECT_FALSE(d.Feed(Pieces(2, 4000, 1000)[0], t0));
    EXPECT_LE(d.BufferedBytes(), 3000u);
    EXPECT_FALSE(d.Feed(Pieces(2, 4000, 1000)[1], t0));  // would pass the cap: the set is dropped
    EXPECT_LE(d.BufferedBytes(), 3000u);
  }
  {
    // A set whose pieces stop coming expires.
    v5::Defragger d;
    EXPECT_FALSE(d.Feed(Pieces(1, 2000, 1000)[0], t0));
    // Feeding another id is enough to clear out the first set, now 11 seconds old. Only id 2
    // remains open, and the late second piece of id 1 finds nothing to join.
    EXPECT_FALSE(d.Feed(Pieces(2, 2000, 1000)[0], t0 + std::chrono::seconds(11)));
    EXPECT_EQ(d.OpenSets(), 1u);
    EXPECT_FALSE(d.Feed(Pieces(1, 2000, 1000)[1], t0 + std::chrono::seconds(11)));
  }
}

}  // namespace
}  // namespace nimbra::tuic
