#include "transport/quic/builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/frames.h"
#include "transport/quic/packet.h"

namespace nimbra::quic::detail {
namespace {

const uint8_t kDcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kScid[4] = {9, 9, 9, 9};

// Writes one packet of `frames` bytes of PING at the builder's free room, as
// the connection does: header, frames, room left for the tag.
bool WritePacket(DatagramBuilder& b, DirectionKeys& keys, PacketType t, uint64_t pn, size_t frames) {
  Writer hw(b.Free());
  size_t pn_len = 2;
  size_t pn_off = t == PacketType::kOneRtt
                      ? WriteShortHeader(hw, ByteView(kDcid, 8), pn, pn_len, false, false)
                      : WriteLongHeader(hw, t, kVersion1, ByteView(kDcid, 8), ByteView(kScid, 4), {}, pn, pn_len);
  if (!pn_off || hw.Len() + kTagLen > b.Room()) return false;
  size_t start = b.Used(), hdr_end = start + hw.Len();
  Writer w(MutableView(b.Data() + hdr_end, b.Room() - hw.Len() - kTagLen));
  for (size_t i = 0; i < frames; ++i) w.Varint(frame::kPing);
  if (!w.Ok()) return false;
  return b.Add({0, start, start + pn_off, pn_len, w.Len(), hdr_end + w.Len(), pn, t != PacketType::kOneRtt, &keys});
}

DirectionKeys Keys() { return *InitialKeys(kVersion1, ByteView(kDcid, 8), true); }

TEST(QuicDatagramBuilder, PaddingStaysInsideTheBudget) {
  struct Case {
    size_t budget;
    size_t pad_to;
    size_t added;  // 0: refused, the datagram as it was
  };
  // An Initial of 300-odd bytes padded to 1,200 only where the budget
  // (an unproven client's allowance, a small packet size) pays for it all.
  const Case cases[] = {
      {1500, 1200, 1200}, {1200, 1200, 1200}, {1199, 1200, 0}, {400, 1200, 0}, {1500, 100, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(1500, 0xee);
    DirectionKeys keys = Keys();
    DatagramBuilder b(out.data(), SendBudget{c.budget});
    ASSERT_TRUE(WritePacket(b, keys, PacketType::kInitial, 0, 300)) << c.budget;
    size_t before = b.Used();
    size_t added = b.PadTo(c.pad_to);
    EXPECT_EQ(added ? before + added : 0, c.added) << c.budget << " to " << c.pad_to;
    EXPECT_LE(b.Used(), c.budget);
    EXPECT_EQ(b.Seal(), b.Used());
    // Nothing past the budget was touched.
    for (size_t i = c.budget; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << c.budget << " at " << i;
  }
}

TEST(QuicDatagramBuilder, NoPacketPassesTheBudget) {
  std::vector<uint8_t> out(1500);
  DirectionKeys keys = Keys();
  DatagramBuilder b(out.data(), SendBudget{600});
  ASSERT_TRUE(WritePacket(b, keys, PacketType::kInitial, 0, 200));
  size_t used = b.Used();
  // The free room ends at the budget: a packet that would not fit cannot
  // even be written.
  EXPECT_EQ(b.Free().size(), 600 - used);
  EXPECT_FALSE(WritePacket(b, keys, PacketType::kHandshake, 0, 600));
  EXPECT_EQ(b.Used(), used);
  // Nor taken when laid out by hand past it, or away from where the last
  // one ended.
  EXPECT_FALSE(b.Add({1, used, used + 20, 2, 600, used + 600, 0, true, &keys}));
  EXPECT_FALSE(b.Add({1, used + 1, used + 21, 2, 10, used + 40, 0, true, &keys}));
  EXPECT_EQ(b.Count(), 1);
  ASSERT_TRUE(WritePacket(b, keys, PacketType::kHandshake, 0, 10));
  ASSERT_TRUE(WritePacket(b, keys, PacketType::kOneRtt, 0, 10));
  // One packet per space at most.
  EXPECT_FALSE(WritePacket(b, keys, PacketType::kOneRtt, 1, 1));
  EXPECT_EQ(b.Count(), 3);
  EXPECT_LE(b.Used(), 600u);
}

TEST(QuicDatagramBuilder, TheWindowAndThePacerHoldBackOnlyApplicationData) {
  struct Case {
    bool window, pacing;
    int space;
    bool probing;
    bool may;
  };
  const Case cases[] = {
      {true, true, 2, false, true},    {false, true, 2, false, false}, {true, false, 2, false, false},
      {false, false, 2, true, true},   {false, false, 0, false, true}, {false, false, 1, false, true},
      {true, false, 1, false, true},
  };
  for (const auto& c : cases) {
    uint8_t out[1];
    DatagramBuilder b(out, SendBudget{0, c.window, c.pacing});
    EXPECT_EQ(b.MayElicit(c.space, c.probing), c.may)
        << "window " << c.window << " pacing " << c.pacing << " space " << c.space << " probing " << c.probing;
  }
}

TEST(QuicDatagramBuilder, CoalescedPacketsOpenAtTheOtherEnd) {
  std::vector<uint8_t> out(1500);
  DirectionKeys keys = Keys();
  DatagramBuilder b(out.data(), SendBudget{1500});
  ASSERT_TRUE(WritePacket(b, keys, PacketType::kInitial, 7, 40));
  ASSERT_TRUE(WritePacket(b, keys, PacketType::kHandshake, 8, 20));
  size_t before = b.Used();
  ASSERT_EQ(b.PadTo(1200), 1200 - before);
  size_t len = b.Seal();
  ASSERT_EQ(len, 1200u);

  DirectionKeys peer = Keys();
  size_t off = 0;
  std::vector<std::pair<uint64_t, size_t>> opened;  // packet number, payload bytes
  while (off < len) {
    auto h = ParseHeader(ByteView(out.data() + off, len - off), 8);
    ASSERT_TRUE(h) << off;
    uint8_t* p = out.data() + off;
    size_t pn_len = UnprotectHeader(peer.header, p, h->packet_len, h->pn_offset);
    ASSERT_EQ(pn_len, 2u);
    uint64_t pn = DecodePacketNumber(0, uint64_t{p[h->pn_offset]} << 8 | p[h->pn_offset + 1], pn_len);
    size_t hdr = h->pn_offset + pn_len;
    ASSERT_TRUE(peer.packet.Open(pn, ByteView(p, hdr), p + hdr, h->packet_len - hdr)) << pn;
    opened.push_back({pn, h->packet_len - hdr - kTagLen});
    off += h->packet_len;
  }
  EXPECT_EQ(off, 1200u);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (std::pair<uint64_t, size_t>{7, 40}));
  // The padding went into the last packet's payload.
  EXPECT_EQ(opened[1].first, 8u);
  EXPECT_GT(opened[1].second, 20u);
}

}  // namespace
}  // namespace nimbra::quic::detail
