// Gecko's fragments and their reassembly: shapes, bounds and the refusals
// of malformed frames; and the packet connection over loopback sockets.
#include "transport/hysteria2/gecko.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria2/salamander.h"

namespace nimbra::hysteria2 {
namespace {

using Clock = GeckoReassembler::Clock;

// The multiplier 7 is odd, so the byte pattern repeats only after 256 bytes, and a chunk put back
// in the wrong place shows up in a comparison. The first byte is then set to 0xc3, whose top bit
// marks a QUIC long header. n must be at least 1.
std::vector<uint8_t> LongPacket(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7);
  p[0] = 0xc3;
  return p;
}

// Checks the frame layout for each allowed count: a 0x80 marker, the message ID, a byte with the
// chunk's index in the high four bits and the count in the low four, then two bytes of padding
// length.
TEST(Gecko, FragmentsReassembleInAnyOrder) {
  auto packet = LongPacket(1250);
  for (size_t count = 2; count <= 8; count++) {
    SCOPED_TRACE(count);
    auto frags = GeckoFragments(packet, 9, count, 512, 1200);
    ASSERT_EQ(frags.size(), count);
    for (auto& f : frags) {
      EXPECT_EQ(f[0], 0x80);
      EXPECT_EQ(f[1], 9);
      EXPECT_EQ(f[2] & 0x0f, count);
      size_t datagram = f.size() + kSalamanderSalt;
      // The padding length is big-endian. Taking it off the datagram size leaves salt, header and
      // chunk, the smallest size this fragment could have had, which is the lower bound whenever
      // it exceeds 512.
      size_t natural = datagram - ((size_t{f[3]} << 8 | f[4]));
      if (natural < 1200) {
        EXPECT_GE(datagram, std::max<size_t>(512, natural));
        EXPECT_LE(datagram, 1200u);
      } else {
        EXPECT_EQ(datagram, natural);  // no padding beyond the largest size
      }
    }
    GeckoReassembler r;
    // Reversed, the highest index arrives first, so the reassembler has to place chunks by index
    // and not by arrival.
    std::reverse(frags.begin(), frags.end());
    std::optional<std::vector<uint8_t>> whole;
    for (size_t i = 0; i < frags.size(); i++) {
      whole = r.Feed(frags[i], "peer", Clock::now());
      // Only the last fragment fed may yield the packet; an earlier value would mean that missing
      // chunks went unnoticed.
      EXPECT_EQ(whole.has_value(), i + 1 == frags.size());
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, packet);
    EXPECT_EQ(r.Incomplete(), 0u);
  }
}

TEST(Gecko, MalformedDuplicateAndMismatchedFramesAreDropped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"short", {0x80, 1, 0x02}},
      {"one chunk in all", {0x80, 1, 0x01, 0, 0, 'x'}},
      {"nine chunks", {0x80, 1, 0x09, 0, 0, 'x'}},
      {"index beyond total", {0x80, 1, 0x22, 0, 0, 'x'}},
      {"padding beyond the frame", {0x80, 1, 0x02, 0, 9, 'x'}},
      {"no chunk bytes", {0x80, 1, 0x02, 0, 0}},
  };
  // A new reassembler for each case keeps a frame from being refused merely because of what an
  // earlier one left behind. In "index beyond total", 0x22 means index 2 of 2, where only 0 and 1
  // exist.
  for (auto& c : cases) {
    GeckoReassembler r;
    EXPECT_FALSE(r.Feed(c.frame, "peer", Clock::now())) << c.name;
  }
  // All these frames share message ID 4. The first opens a packet of three chunks, and the refused
  // ones after it must leave that packet intact.
  GeckoReassembler r;
  std::vector<uint8_t> first = {0x80, 4, 0x03, 0, 0, 'a'};
  EXPECT_FALSE(r.Feed(first, "peer", Clock::now()));
  // If the repeat were counted, the count would reach three at the second chunk and the packet
  // would come out without its "c".
  EXPECT_FALSE(r.Feed(first, "peer", Clock::now()));  // a duplicate
  // 0x14 is index 1 of 4, which contradicts the total of 3 already recorded for this ID. Its 'b'
  // must not fill the slot either.
  std::vector<uint8_t> other_total = {0x80, 4, 0x14, 0, 0, 'b'};
  EXPECT_FALSE(r.Feed(other_total, "peer", Clock::now()));
  // One byte of padding, 0xee, precedes the chunk; it must be skipped and not show up in "abc".
  std::vector<uint8_t> second = {0x80, 4, 0x13, 0, 1, 0xee, 'b'};
  EXPECT_FALSE(r.Feed(second, "peer", Clock::now()));
  std::vector<uint8_t> third = {0x80, 4, 0x23, 0, 0, 'c'};
  auto whole = r.Feed(third, "peer", Clock::now());
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "abc");
}

TEST(Gecko, IncompletePacketsAreBoundedPerSourceAndExpire) {
  GeckoReassembler r;
  auto t0 = Clock::now();
  // Index 0 of 2 with no partner, so each such frame leaves one incomplete packet behind. Times
  // are passed in, so expiry is tested without sleeping.
  auto frame = [](uint8_t id) { return std::vector<uint8_t>{0x80, id, 0x02, 0, 0, 'x'}; };
  for (uint8_t id = 0; id < kGeckoMaxIncompletePerSource; id++) EXPECT_FALSE(r.Feed(frame(id), "a", t0));
  EXPECT_EQ(r.Incomplete(), kGeckoMaxIncompletePerSource);
  EXPECT_FALSE(r.Feed(frame(100), "a", t0));  // refused: a ninth from one source
  EXPECT_EQ(r.Incomplete(), kGeckoMaxIncompletePerSource);
  EXPECT_FALSE(r.Feed(frame(100), "b", t0));  // another source has room
  EXPECT_EQ(r.Incomplete(), kGeckoMaxIncompletePerSource + 1);
  // Past their lifetime they are gone, and the source has room again.
  auto later = t0 + kGeckoLifetime + std::chrono::seconds(1);
  // Nine seconds after t0 all nine older entries, eight from "a" and one from "b", have outlived
  // the 8 seconds. Feeding this frame clears them, so only ID 101 is left.
  EXPECT_FALSE(r.Feed(frame(101), "a", later));
  EXPECT_EQ(r.Incomplete(), 1u);
  // 0x12 is index 1 of 2, the missing half of ID 101, which shows that the entry accepted after
  // the expiry is usable.
  std::vector<uint8_t> rest = {0x80, 101, 0x12, 0, 0, 'y'};
  EXPECT_TRUE(r.Feed(rest, "a", later));
}

TEST(Gecko, Sizes) {
  struct Case {
    int64_t min, max;
    bool ok;
    size_t want_min, want_max;
  } cases[] = {{0, 0, true, 512, 1200},   {1300, 0, false, 0, 0}, {0, 4096, false, 0, 0},
               {-1, 100, false, 0, 0},    {1, 2048, true, 1, 2048}, {700, 600, false, 0, 0}};
  // A zero is replaced before the range is checked: {1300, 0} becomes 1300 to 1200 and is refused.
  // {1, 2048} shows that both limits are inclusive.
  for (auto& c : cases) {
    auto r = GeckoSizes(c.min, c.max);
    ASSERT_EQ(r.has_value(), c.ok) << c.min << " " << c.max;
    if (r) {
      EXPECT_EQ(*r, std::pair(c.want_min, c.want_max));
    }
  }
  EXPECT_TRUE(!GeckoSizes(1300, 0) && GeckoSizes(1300, 0).error().Is(ErrGeckoPacketSize));
}

// Over loopback sockets: a long-header packet leaves as several datagrams
// none of which shows its first bytes, and arrives whole; a short-header
// packet passes.
TEST(Gecko, ConnectionsCarryPacketsWhole) {
  task::RunSyncVoid([]() -> Task<void> {
    auto a_sock = co_await net::testing::UdpLoopback();
    auto b_sock = co_await net::testing::UdpLoopback();
    auto spy = co_await net::testing::UdpLoopback();
    auto a = NewGecko(a_sock, "gecko-pass", 0, 0);
    auto b = NewGecko(b_sock, "gecko-pass", 0, 0);
    NIMBRA_CO_ASSERT(a && b);
    auto packet = LongPacket(1300);
    auto w = co_await (*a)->WriteTo(std::as_bytes(std::span(packet)), b_sock->LocalAddr().ip);
    NIMBRA_CO_ASSERT(w);
    std::vector<std::byte> buf(4096);
    // A single ReadFrom has to consume all the fragments and return only once the packet is whole.
    auto r = co_await (*b)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, packet.size());
    EXPECT_TRUE(std::memcmp(buf.data(), packet.data(), packet.size()) == 0);
    // 0x40 has the top bit clear, so this is a short-header packet and takes the path without
    // fragments.
    std::vector<uint8_t> short_packet = {0x40, 1, 2, 3};
    w = co_await (*a)->WriteTo(std::as_bytes(std::span(short_packet)), b_sock->LocalAddr().ip);
    NIMBRA_CO_ASSERT(w);
    r = co_await (*b)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, short_packet.size());
    // What goes on the wire: more than one datagram for the long packet.
    auto on_wire = NewGecko(a_sock, "gecko-pass", 0, 0);
    NIMBRA_CO_ASSERT(on_wire);
    w = co_await (*on_wire)->WriteTo(std::as_bytes(std::span(packet)), spy->LocalAddr().ip);
    NIMBRA_CO_ASSERT(w);
    // The spy reads the raw socket with no Gecko layer, so it gets one fragment and not the
    // packet. Sent whole, the datagram would measure 1300 bytes plus the salt.
    auto first = co_await spy->ReadFrom(buf);
    NIMBRA_CO_ASSERT(first);
    EXPECT_LT(first->n, packet.size() + kSalamanderSalt) << "the packet went out in one piece";
    (void)a_sock->Close();
    (void)b_sock->Close();
    (void)spy->Close();
  });
}

}  // namespace
}  // namespace nimbra::hysteria2
