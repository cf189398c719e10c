/*
 * Checks the HTTP/3 frame layer from both sides: the append functions build bytes in memory, and
 * the parsers must give back the same values or the right error code. Varints writes the payloads
 * that the encoders are not used for, such as repeated settings. The reader cases run whole frames
 * through FrameReader, which keeps its place between calls, so one stream is cut into several
 * chunk sizes and must yield the same events each time.
 */
#include "transport/http3/frames.h"

#include <gtest/gtest.h>

namespace nimbra::http3 {
namespace {

// The frame must start with a whole header; everything after it counts as payload, so the buffer
// should hold one frame only.
Bytes Payload(const Bytes& frame) {
  auto h = ParseFrameHeader(frame);
  EXPECT_TRUE(h.has_value());
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(h->header_len), frame.end());
}

// Varints({0x06, 1}) is two bytes, a SETTINGS payload with one identifier and its value; an odd
// count leaves an identifier without a value.
Bytes Varints(std::initializer_list<uint64_t> vs) {
  Bytes out;
  for (uint64_t v : vs) AppendVarint(out, v);
  return out;
}

TEST(Http3Frames, HeaderNeedsAllItsBytes) {
  Bytes f;
  AppendFrameHeader(f, kFrameHeaders, 300);
  // The length 300 is over 63, the most a one-byte varint holds, so it takes two bytes after the
  // one-byte type.
  ASSERT_EQ(f.size(), 3u);
  for (size_t n = 0; n < f.size(); ++n) EXPECT_FALSE(ParseFrameHeader(ByteView(f).first(n)).has_value()) << n;
  auto h = ParseFrameHeader(f);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, kFrameHeaders);
  EXPECT_EQ(h->length, 300u);
  EXPECT_EQ(h->header_len, 3u);
}

TEST(Http3Frames, SettingsRoundTripWithCustomEntries) {
  Settings s;
  s.max_field_section_size = 65536;
  s.enable_connect_protocol = true;
  s.h3_datagram = true;
  s.other = {{0x276, 1}, {0xabcd, 1ull << 40}};
  Bytes f;
  AppendSettingsFrame(f, s, 7);
  EXPECT_EQ(ParseFrameHeader(f)->type, kFrameSettings);
  auto got = ParseSettings(Payload(f));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->max_field_section_size, 65536u);
  EXPECT_TRUE(got->enable_connect_protocol);
  EXPECT_TRUE(got->h3_datagram);
  EXPECT_EQ(got->other, s.other);  // the grease entry is dropped
  EXPECT_EQ(got->Get(0x276), 1u);
  EXPECT_EQ(got->Get(kSettingH3Datagram), 1u);
  EXPECT_EQ(got->Get(0x999), std::nullopt);
  // quic-go 0.29 announces datagrams under the draft identifier.
  auto draft = ParseSettings(Varints({kSettingH3DatagramDraft, 1}));
  ASSERT_TRUE(draft.has_value());
  EXPECT_TRUE(draft->h3_datagram);
  // Either identifier is enough: the 0 under the final one does not cancel the 1 under the draft
  // one.
  auto both = ParseSettings(Varints({kSettingH3Datagram, 0, kSettingH3DatagramDraft, 1}));
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->h3_datagram);
  // Defaults are left out.
  Bytes empty;
  AppendSettingsFrame(empty, Settings{});
  auto d = ParseSettings(Payload(empty));
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->max_field_section_size.has_value());
  EXPECT_TRUE(d->other.empty());
}

TEST(Http3Frames, SettingsErrors) {
  struct Case {
    Bytes payload;
    uint64_t code;
  };
  // Repeats are refused for known and unknown identifiers alike, 0x02 and 0x05 are HTTP/2
  // settings, and 0x33 and 0x08 are booleans that take 0 or 1. The last payload stops before its
  // value, so it is a frame error, not a settings error.
  for (const Case& c : {Case{Varints({0x06, 1, 0x06, 2}), kSettingsError},
                        Case{Varints({0x276, 1, 0x276, 1}), kSettingsError},
                        Case{Varints({0x02, 0}), kSettingsError}, Case{Varints({0x05, 0}), kSettingsError},
                        Case{Varints({0x33, 2}), kSettingsError}, Case{Varints({0x08, 2}), kSettingsError},
                        Case{Varints({0x06}), kFrameError}}) {
    auto r = ParseSettings(c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ErrorCode(r.error()), c.code) << r.error().Message();
    EXPECT_EQ(ErrorCode(r.error().Wrap("control stream")), c.code);
  }
}

TEST(Http3Frames, SingleVarintFrames) {
  EXPECT_EQ(*ParseSingleVarintFrame(Varints({400})), 400u);
  Bytes extra = Varints({4, 0});
  auto r = ParseSingleVarintFrame(extra);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorCode(r.error()), kFrameError);
  EXPECT_FALSE(ParseSingleVarintFrame({}).has_value());
}

TEST(Http3Frames, Grease) {
  EXPECT_TRUE(IsGrease(0x21));
  // Grease values have the form 0x1f * N + 0x21: N = 1 gives 0x40, while 0x22 is one past N = 0.
  EXPECT_TRUE(IsGrease(0x40));
  EXPECT_TRUE(IsGrease(0x3ffffffffffffffe));
  EXPECT_FALSE(IsGrease(0x22));
  EXPECT_TRUE(IsGrease(GreaseValue(12345)));
  // Reserved capsule types use another step, 0x29 * N + 0x17, so 0x40 is reserved here too, with N
  // = 1.
  EXPECT_TRUE(IsReservedCapsule(0x17));
  EXPECT_TRUE(IsReservedCapsule(0x40));
  EXPECT_FALSE(IsReservedCapsule(0x00));
}

TEST(Http3Frames, Capsules) {
  Bytes stream;
  Bytes v1 = {1, 2, 3};
  AppendCapsule(stream, kCapsuleDatagram, v1);
  AppendCapsule(stream, 0x17, {});
  // The first capsule is five bytes (type, length, three of value), so each shorter prefix is a
  // success without a capsule, not an error.
  for (size_t n = 0; n < 5; ++n) {
    auto partial = ParseCapsule(ByteView(stream).first(n), 100);
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->has_value()) << n;
  }
  auto c = ParseCapsule(stream, 100);
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->type, kCapsuleDatagram);
  EXPECT_EQ(Bytes((*c)->value.begin(), (*c)->value.end()), v1);
  auto next = ParseCapsule(ByteView(stream).subspan((*c)->total_len), 100);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->type, 0x17u);
  // A length over the bound is refused before its bytes are awaited.
  Bytes huge = Varints({0, 1ull << 40});
  auto h = ParseCapsule(huge, 65536);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(ErrorCode(h.error()), kDatagramError);
}

TEST(Http3Frames, DatagramsCarryTheQuarterStreamId) {
  Bytes d;
  AppendDatagramHeader(d, 8);
  d.push_back(0xaa);
  auto p = ParseDatagram(d);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->stream_id, 8u);
  EXPECT_EQ(p->payload.size(), 1u);
  // The ID on the wire is multiplied by four: 1 << 60 would give 1 << 62, one past the largest
  // varint, while one less still fits.
  Bytes too_big = Varints({1ull << 60});
  auto e = ParseDatagram(too_big);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(ErrorCode(e.error()), kDatagramError);
  EXPECT_FALSE(ParseDatagram({}).has_value());
  EXPECT_TRUE(ParseDatagram(Varints({(1ull << 60) - 1})).has_value());
}

TEST(Http3Frames, ReaderSplitsAStreamFedByteByByte) {
  Bytes stream;
  AppendSettingsFrame(stream, Settings{});
  AppendFrameHeader(stream, GreaseValue(3), 5);  // skipped unread
  stream.insert(stream.end(), 5, 0xee);
  AppendFrameHeader(stream, kFrameHeaders, 2);
  stream.push_back(0);
  stream.push_back(0);
  AppendFrameHeader(stream, kFrameData, 3);
  stream.insert(stream.end(), {'a', 'b', 'c'});
  AppendFrameHeader(stream, kFrameData, 0);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    FrameReader r(1024);
    std::vector<uint64_t> frames;
    std::string data;
    int data_ends = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      ByteView in = ByteView(stream).subspan(at, std::min(chunk, stream.size() - at));
      // Next takes bytes off the front of the view, and one chunk can hold several frames, so it
      // is called until it asks for more.
      for (;;) {
        auto e = r.Next(in);
        ASSERT_TRUE(e.has_value()) << e.error().Message();
        if (e->kind == FrameReader::Event::kNeedMore) break;
        if (e->kind == FrameReader::Event::kFrame) frames.push_back(e->type);
        if (e->kind == FrameReader::Event::kData) {
          data.append(e->payload.begin(), e->payload.end());
          // The empty DATA frame still gives an event with frame_end set, so two ends are counted
          // for one run of bytes.
          data_ends += e->frame_end;
        }
      }
      EXPECT_TRUE(in.empty());
    }
    EXPECT_EQ(frames, (std::vector<uint64_t>{kFrameSettings, kFrameHeaders})) << chunk;
    EXPECT_EQ(data, "abc") << chunk;
    EXPECT_EQ(data_ends, 2) << chunk;
    EXPECT_TRUE(r.AtBoundary());
  }
}

TEST(Http3Frames, ReaderRefusesReservedAndOversizedFrames) {
  struct Case {
    uint64_t type, length;
    uint64_t code;
  };
  // 1025 is one byte over the reader's limit. The oversized frames are refused from their headers
  // alone, as no payload is supplied.
  for (Case c : {Case{0x02, 0, kFrameUnexpected}, Case{0x09, 0, kFrameUnexpected},
                 Case{kFrameHeaders, 1025, kExcessiveLoad}, Case{kFrameSettings, 1ull << 40, kExcessiveLoad}}) {
    Bytes b;
    AppendFrameHeader(b, c.type, c.length);
    FrameReader r(1024);
    ByteView in(b);
    auto e = r.Next(in);
    ASSERT_FALSE(e.has_value()) << c.type;
    EXPECT_EQ(ErrorCode(e.error()), c.code);
  }
  // Large DATA and unknown frames are fine: nothing is buffered for them.
  Bytes b;
  AppendFrameHeader(b, kFrameData, 1ull << 40);
  FrameReader r(1024);
  ByteView in(b);
  auto e = r.Next(in);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(r.AtBoundary());
}

}  // namespace
}  // namespace nimbra::http3
