/*
 * Exercises fragmentation and reassembly against each other. CutUdp builds a UDP datagram and cuts
 * it with Fragment; Feed parses a piece and passes it to a Reassembler; ExpectSameDatagram
 * compares the result with the original. Most tests run for both address families, and those on
 * expiry and eviction pass in made-up clock values, so nothing sleeps. Two tests go through
 * NetStack instead, to check that sending and receiving use the same machinery.
 */
#include "component/tun/ipfrag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "component/tun/ip.h"
#include "component/tun/ustack.h"

namespace nimbra::tun::ip {
namespace {

using Clock = Reassembler::Clock;
using Bytes = std::vector<uint8_t>;

struct Family {
  const char* name;
  const char* from;
  const char* to;
};
// Tests tell the families apart by from[2], which is a dot only in the IPv4 address; keep that
// true when changing these.
const Family kFamilies[] = {{"IPv4", "10.9.0.1", "10.9.0.2"}, {"IPv6", "fd09::1", "fd09::2"}};

// A UDP datagram of n payload bytes (a pattern that tells its bytes apart)
// and the pieces Fragment cuts it into at the given MTU.
struct Cut {
  Bytes whole;
  std::vector<Bytes> pieces;
};
Cut CutUdp(const Family& fam, size_t n, uint32_t mtu, uint32_t id, uint16_t sport = 4000) {
  Bytes payload(n);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern so that a piece put
  // at the wrong offset shows. Adding id makes datagrams differ from one another.
  for (size_t i = 0; i < n; i++) payload[i] = static_cast<uint8_t>(i * 7 + i / 251 + id);
  // Room for the larger case, a 40-byte IPv6 header and 8 bytes of UDP header, behind the headroom
  // Fragment requires.
  Bytes buf(n + 48 + kFragmentHeadroom);
  size_t len = BuildUDP(std::span(buf).subspan(kFragmentHeadroom), net::AddrPort(*net::ParseIP(fam.from), sport),
                        net::AddrPort(*net::ParseIP(fam.to), 53), payload);
  Cut c;
  // Copied before the cut, because Fragment overwrites the packet as it goes.
  c.whole.assign(buf.begin() + kFragmentHeadroom, buf.begin() + kFragmentHeadroom + len);
  // Each piece is copied inside the callback; its bytes do not survive the next one.
  EXPECT_TRUE(Fragment(buf, len, mtu, id, [&](std::span<const uint8_t> p) { c.pieces.emplace_back(p.begin(), p.end()); }));
  return c;
}

// What a receiver needs of a datagram: its addresses, protocol and the
// transport part byte for byte.
void ExpectSameDatagram(const Bytes& want, pool::Buffer got) {
  // The fixed headers are not compared as a whole, since fields such as the IPv4 id and checksum
  // may rightly differ from the original.
  ASSERT_FALSE(got.Empty());
  auto g = std::span(reinterpret_cast<uint8_t*>(got.Content().data()), got.Len());
  Bytes w = want;
  Packet pw, pg;
  ASSERT_TRUE(Parse(w, pw));
  ASSERT_TRUE(Parse(g, pg)) << "the reassembled datagram does not parse";
  EXPECT_EQ(pg.Src(), pw.Src());
  EXPECT_EQ(pg.Dst(), pw.Dst());
  EXPECT_EQ(pg.proto, pw.proto);
  ASSERT_EQ(pg.l4_len, pw.l4_len);
  EXPECT_TRUE(std::equal(pg.L4(), pg.L4() + pg.l4_len, pw.L4()));
  if (pg.version == 4) {
    // Summed with its own checksum included, a correct header folds to 0xffff.
    EXPECT_EQ(Fold(Sum(g.data(), 20)), 0xffff) << "IPv4 header checksum";
  }
}

// Only for pieces that parse as fragments; a whole packet would fail the expectation here.
pool::Buffer Feed(Reassembler& r, const Bytes& piece, Clock::time_point now) {
  FragmentInfo f;
  EXPECT_TRUE(ParseFragment(piece, f));
  return r.Add(piece, f, now);
}

TEST(IPFragment, PiecesKeepWithinTheMtuOnEightByteBoundaries) {
  for (const auto& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    for (uint32_t mtu : {576u, 1280u, 1380u}) {
      auto c = CutUdp(fam, 8192, mtu, 77);
      ASSERT_GT(c.pieces.size(), 1u);
      size_t next = 0;
      for (size_t i = 0; i < c.pieces.size(); i++) {
        const Bytes& p = c.pieces[i];
        EXPECT_LE(p.size(), mtu);
        FragmentInfo f;
        ASSERT_TRUE(ParseFragment(p, f));
        // Each piece starts where the one before ended, so there is neither a gap nor an overlap.
        EXPECT_EQ(f.offset, next);
        EXPECT_EQ(f.offset % 8, 0u);
        EXPECT_EQ(f.more, i + 1 < c.pieces.size());
        EXPECT_EQ(f.id, 77u);
        EXPECT_EQ(f.proto, kUDP);
        if (f.version == 4) {
          // Don't-fragment is 0x4000 in the 16-bit field, hence 0x40 in its first byte.
          EXPECT_EQ(p[6] & 0x40, 0) << "don't-fragment on a piece";
          EXPECT_EQ(Fold(Sum(p.data(), 20)), 0xffff);
        }
        next += f.data_len;
      }
      // The pieces together carry all that follows the fixed header: 8192 bytes of payload and 8
      // of UDP header.
      EXPECT_EQ(next, c.whole.size() - (fam.from[2] == '.' ? 20 : 40));
    }
  }
}

TEST(IPFragment, ADatagramWithinTheMtuLeavesWhole) {
  for (const auto& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    auto c = CutUdp(fam, 1000, 1380, 5);
    ASSERT_EQ(c.pieces.size(), 1u);
    FragmentInfo f;
    // An uncut packet must not look like a fragment, or a receiver would wait for more pieces.
    EXPECT_FALSE(ParseFragment(c.pieces[0], f));
    Packet p;
    EXPECT_TRUE(Parse(c.pieces[0], p));
  }
}

// The stack's own UDP leaves in pieces that fit the smaller of its MTU and
// the path MTU its device reports for the destination, and the pieces make
// the datagram again; a datagram that fits leaves whole.
TEST(IPFragment, StackCutsUdpToThePathMtu) {
  struct Case {
    const char* name;
    size_t payload;
    uint32_t path;  // what the device reports; 0: nothing
    uint32_t limit;
    bool cut;
  };
  // For IPv4 the edge is 1187 + 20 + 8 = 1215 bytes, exactly the path MTU, and one byte more must
  // be cut. For IPv6 the payload drops to 1167, and 1167 + 40 + 8 is 1215 again. The limit is the
  // smaller of 1280 and the reported path.
  const Case cases[] = {
      {"no report: the MTU", 1400, 0, 1280, true},
      {"fits the path whole", 1187, 1215, 1215, false},
      {"one byte past the path", 1188, 1215, 1215, true},
      {"a path above the MTU is the MTU", 1400, 9000, 1280, true},
      {"sixteen thousand bytes", 16000, 1215, 1215, true},
  };
  for (const auto& fam : kFamilies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fam.name) + ": " + c.name);
      // An IPv6 header is 20 bytes longer: a payload at the IPv4 edge is
      // shifted by as much, so the same edge is tested.
      const size_t payload = c.payload - (fam.from[2] == '.' ? 0 : 20);
      std::vector<Bytes> out;
      NetStack::Options o;
      o.mtu = 1280;
      o.addresses = {*net::ParseIP(fam.from)};
      o.output = [&out](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
      const net::IP to = *net::ParseIP(fam.to);
      // Answers for the destination alone, so a stack asking about another address would get no
      // report and miss the limit.
      o.path_mtu = [to, path = c.path](const net::IP& dst) { return dst == to ? path : 0u; };
      auto stack = NetStack::New(std::move(o));
      Bytes data(payload);
      for (size_t i = 0; i < payload; i++) data[i] = static_cast<uint8_t>(i * 13 + i / 253);
      ASSERT_TRUE(stack->SendUDP(net::AddrPort(*net::ParseIP(fam.from), 4000), net::AddrPort(to, 53), data));
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.size() > 1, c.cut);
      Reassembler r;
      pool::Buffer whole;
      for (const Bytes& p : out) {
        EXPECT_LE(p.size(), c.limit);
        FragmentInfo f;
        // Not a fragment: the datagram left uncut and is itself the result.
        if (!ParseFragment(p, f)) {
          whole = pool::Buffer(p.size());
          whole.Write(std::as_bytes(std::span(p)));
          continue;
        }
        auto done = r.Add(p, f, Clock::now());
        if (!done.Empty()) whole = std::move(done);
      }
      ASSERT_FALSE(whole.Empty());
      Packet pk;
      auto g = std::span(reinterpret_cast<uint8_t*>(whole.Content().data()), whole.Len());
      ASSERT_TRUE(Parse(g, pk));
      // The transport length includes the 8-byte UDP header.
      ASSERT_EQ(pk.l4_len, payload + 8);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), pk.L4() + 8));
      stack->Close();
    }
  }
}

// Reassembly: the pieces of one datagram in some order; whether (and at
// which piece) the whole comes out.
TEST(IPFragment, Reassembly) {
  struct Case {
    const char* name;
    // Indices into the pieces (-1: a piece overlapping the second).
    std::vector<int> order;
    bool whole;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5}, true},
      {"reversed", {5, 4, 3, 2, 1, 0}, true},
      {"shuffled", {3, 0, 5, 1, 4, 2}, true},
      {"duplicated", {0, 1, 1, 2, 3, 3, 4, 5}, true},
      {"overlapping", {0, -1, 1, 2, 3, 4, 5}, false},
      {"a piece missing", {0, 1, 2, 4, 5}, false},
  };
  for (const auto& fam : kFamilies) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(fam.name) + ": " + tc.name);
      auto c = CutUdp(fam, 7000, 1280, 9);
      // 7000 + 8 bytes make six pieces in both families: 1256 bytes each for IPv4, 1232 for IPv6,
      // with a shorter last one. The orders above depend on this count.
      ASSERT_EQ(c.pieces.size(), 6u);
      // The second piece with its first 8 bytes moved into the first one's tail.
      Bytes overlap = c.pieces[1];
      {
        FragmentInfo f;
        ASSERT_TRUE(ParseFragment(overlap, f));
        if (f.version == 4) {
          // One unit less in the offset field is 8 bytes: 157 becomes 156, so the piece starts at
          // 1248 instead of 1256. The low byte is 0x9d, so there is no borrow from the flags.
          overlap[7] = static_cast<uint8_t>(overlap[7] - 1);
          overlap[10] = overlap[11] = 0;
          // The offset is covered by the header checksum, so it is computed anew over a zeroed
          // field.
          const uint16_t s = static_cast<uint16_t>(~Fold(Sum(overlap.data(), 20)));
          overlap[10] = static_cast<uint8_t>(s >> 8);
          overlap[11] = static_cast<uint8_t>(s);
        } else {
          // Here the field holds bytes, so 8 is subtracted: 1233 (offset 1232, more set) becomes
          // 1225, offset 1224 with more still set.
          const uint16_t om = static_cast<uint16_t>((overlap[42] << 8 | overlap[43]) - 8);
          overlap[42] = static_cast<uint8_t>(om >> 8);
          overlap[43] = static_cast<uint8_t>(om);
        }
      }
      Reassembler r;
      // One fixed time for all pieces keeps the timeout out of this test.
      const auto now = Clock::time_point() + std::chrono::hours(1);
      pool::Buffer got;
      for (size_t i = 0; i < tc.order.size(); i++) {
        auto out = Feed(r, tc.order[i] < 0 ? overlap : c.pieces[tc.order[i]], now);
        if (out.Empty()) continue;
        // Only the final piece of an order may complete the datagram, which also shows that a
        // duplicate is not counted twice.
        EXPECT_EQ(i + 1, tc.order.size()) << "whole before its last piece";
        got = std::move(out);
      }
      if (tc.whole) {
        ExpectSameDatagram(c.whole, std::move(got));
        EXPECT_EQ(r.Pending(), 0u);
        EXPECT_EQ(r.HeldBytes(), 0u);
      } else {
        EXPECT_TRUE(got.Empty());
        // Both failures leave one entry: the incomplete datagram still waits, and the overlapped
        // one stays as a dead key.
        EXPECT_EQ(r.Pending(), 1u);
      }
    }
  }
}

TEST(IPFragment, AnIncompleteDatagramExpires) {
  for (const auto& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    auto c = CutUdp(fam, 3000, 1280, 11);
    auto other = CutUdp(fam, 3000, 1280, 12);
    ASSERT_EQ(c.pieces.size(), 3u);
    Reassembler r;
    auto t = Clock::time_point() + std::chrono::hours(1);
    EXPECT_TRUE(Feed(r, c.pieces[0], t).Empty());
    EXPECT_TRUE(Feed(r, c.pieces[1], t).Empty());
    // Exactly the default timeout; an entry of that age already counts as expired.
    t += std::chrono::seconds(30);
    // Any later piece sweeps out what has waited its time.
    EXPECT_TRUE(Feed(r, other.pieces[0], t).Empty());
    EXPECT_EQ(r.Pending(), 1u);
    // The missing piece alone completes nothing now.
    EXPECT_TRUE(Feed(r, c.pieces[2], t).Empty());
    // The late piece matched no entry and opened one of its own beside the other datagram.
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_TRUE(Feed(r, other.pieces[1], t).Empty());
    ExpectSameDatagram(other.whole, Feed(r, other.pieces[2], t));
  }
}

TEST(IPFragment, TooManyPendingEvictsTheOldest) {
  for (const auto& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    // Four slots for five datagrams, so the fifth must evict the first.
    Reassembler r(Reassembler::Limits{.max_pending = 4});
    std::vector<Cut> cuts;
    auto t = Clock::time_point() + std::chrono::hours(1);
    for (uint32_t id = 0; id < 5; id++) {
      cuts.push_back(CutUdp(fam, 2000, 1280, 100 + id));
      EXPECT_TRUE(Feed(r, cuts.back().pieces[0], t).Empty());
      // Distinct ages make it certain which entry is the oldest.
      t += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(r.Pending(), 4u);
    EXPECT_TRUE(Feed(r, cuts[0].pieces[1], t).Empty()) << "the oldest was kept";
    // Starts at 2: feeding the evicted datagram's second piece took a slot again, and that evicted
    // number 1.
    for (int i = 2; i < 5; i++) ExpectSameDatagram(cuts[i].whole, Feed(r, cuts[i].pieces[1], t));
  }
}

TEST(IPFragment, HeldBytesStayWithinTheCap) {
  // A last piece here ends at 20028 bytes with its header, for which Hold asks 32768. Two such
  // buffers fill the 64 KiB, so the third datagram has to push out the first.
  Reassembler r(Reassembler::Limits{.max_bytes = 64 << 10});
  auto t = Clock::time_point() + std::chrono::hours(1);
  // Last pieces first: each asks for the whole datagram's room.
  std::vector<Cut> cuts;
  for (uint32_t id = 0; id < 4; id++) {
    cuts.push_back(CutUdp(kFamilies[0], 20000, 1380, id));
    EXPECT_TRUE(Feed(r, cuts.back().pieces.back(), t).Empty());
    EXPECT_LE(r.HeldBytes(), 64u << 10);
    t += std::chrono::milliseconds(1);
  }
  pool::Buffer got;
  auto& last = cuts.back();
  // The last piece is already in, so the loop stops short of it, and the final Feed returns the
  // whole.
  for (size_t i = 0; i + 1 < last.pieces.size(); i++) got = Feed(r, last.pieces[i], t);
  ExpectSameDatagram(last.whole, std::move(got));
}

TEST(IPFragment, MalformedPiecesAreRefused) {
  auto c = CutUdp(kFamilies[0], 3000, 1280, 3);
  Bytes odd = c.pieces[0];
  odd.resize(odd.size() - 3);  // a first piece not a multiple of 8
  // The length field is adjusted to the shortened packet, so that the refusal comes from the
  // 8-byte rule and not from a length mismatch.
  odd[2] = static_cast<uint8_t>(odd.size() >> 8);
  odd[3] = static_cast<uint8_t>(odd.size());
  FragmentInfo f;
  EXPECT_FALSE(ParseFragment(odd, f));
  Reassembler r;
  // Beyond 64 KiB.
  Bytes far = c.pieces[1];
  // 0x3fff sets the more flag and the highest offset, 8191 * 8 = 65528. The piece parses, but its
  // end lies past the limit.
  far[6] = 0x3f;
  far[7] = 0xff;
  ASSERT_TRUE(ParseFragment(far, f));
  EXPECT_TRUE(r.Add(far, f, Clock::time_point()).Empty());
  // Add refused it before looking for a slot.
  EXPECT_EQ(r.Pending(), 0u);
}

// Through two stacks: what one sends beyond the MTU arrives whole at the
// other, and no packet on the way is larger than the MTU.
TEST(IPFragment, StacksFragmentAndReassembleUdp) {
  for (const auto& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    constexpr uint32_t kMtu = 1380;
    std::vector<Bytes> wire;
    std::vector<Bytes> got;
    NetStack::Options a;
    a.mtu = kMtu;
    a.addresses = {*net::ParseIP(fam.from)};
    a.output = [&](std::span<const uint8_t> p) { wire.emplace_back(p.begin(), p.end()); };
    NetStack::Options b;
    b.mtu = kMtu;
    b.addresses = {*net::ParseIP(fam.to)};
    // Skips the 8-byte UDP header, leaving the payload.
    b.other = [&](Packet& p) { got.emplace_back(p.L4() + 8, p.L4() + p.l4_len); };
    auto sa = NetStack::New(std::move(a));
    auto sb = NetStack::New(std::move(b));
    // 1392 bytes only just need cutting: with headers they make 1420 in IPv4 and 1440 in IPv6.
    for (size_t n : {1392u, 8192u}) {
      wire.clear();
      got.clear();
      Bytes payload(n);
      for (size_t i = 0; i < n; i++) payload[i] = static_cast<uint8_t>(i % 253);
      ASSERT_TRUE(sa->SendUDP(net::AddrPort(*net::ParseIP(fam.from), 5000), net::AddrPort(*net::ParseIP(fam.to), 53),
                              payload));
      ASSERT_GT(wire.size(), 1u);
      for (auto& p : wire) {
        EXPECT_LE(p.size(), kMtu);
        sb->Input(p);
      }
      // Exactly one delivery: no fragment reaches the handler on its own.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], payload);
    }
    sa->Close();
    sb->Close();
  }
}

}  // namespace
}  // namespace nimbra::tun::ip
