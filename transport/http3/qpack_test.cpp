/*
 * Checks the Huffman coder, prefixed integers, static table, field section codec and both
 * instruction stream parsers against fixed wire bytes and by round trip. Bytes are written as hex:
 * Hex turns them into input, and ToHex turns encoder output back into text for comparison. The
 * case tables mix valid input with input that must be refused. The tests share no state.
 */
#include "transport/http3/qpack.h"

#include <gtest/gtest.h>

namespace nimbra::http3 {
namespace {

// Reads two digits at a time in base 16, so "1fff" gives the bytes 1f and ff. A lone last digit is
// ignored and an empty string gives no bytes.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Huffman, RfcVectors) {
  struct Case {
    std::string input;
    std::string_view code;
  };
  for (const Case& c : {Case{Str(Hex("7777772e6578616d706c652e636f6d")), "f1e3c2e5f23a6ba0ab90f4ff"},
                        Case{"no-cache", "a8eb10649cbf"}, Case{"custom-key", "25a849e95ba97d7f"},
                        Case{"custom-value", "25a849e95bb8e8b4bf"}, Case{"302", "6402"}, Case{"307", "640eff"},
                        Case{"private", "aec3771a4b"}, Case{"gzip", "9bd9ab"},
                        Case{"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"}}) {
    Bytes enc;
    HuffmanEncode(c.input, enc);
    EXPECT_EQ(ToHex(enc), c.code) << c.input;
    EXPECT_EQ(HuffmanEncodedLen(c.input), enc.size());
    std::string dec;
    ASSERT_TRUE(HuffmanDecode(enc, dec, 1000)) << c.input;
    EXPECT_EQ(dec, c.input);
  }
}

TEST(Huffman, EveryOctetRoundTrips) {
  std::string all;
  // An int counter, since a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  Bytes enc;
  HuffmanEncode(all, enc);
  std::string dec;
  ASSERT_TRUE(HuffmanDecode(enc, dec, all.size()));
  EXPECT_EQ(dec, all);
  dec.clear();
  EXPECT_FALSE(HuffmanDecode(enc, dec, all.size() - 1));  // output bound
}

// Padding is the start of the all-ones EOS code and at most 7 bits long. That is why 1fff fails:
// its 11 ones are right in value but too many.
TEST(Huffman, InvalidPaddingAndEos) {
  struct Case {
    std::string_view hex;
    bool ok;
  };
  // 'a' is 00011 (5 bits).
  for (Case c : {Case{"1f", true},          // a + 111
                 Case{"18", false},         // a + 000: padding not ones
                 Case{"1fff", false},       // a + 11 bits of ones
                 Case{"ffffffff", false},   // EOS (30 ones) inside
                 Case{"", true}}) {
    std::string dec;
    EXPECT_EQ(HuffmanDecode(Hex(c.hex), dec, 100), c.ok) << c.hex;
  }
}

// 1337 with a 5-bit prefix: 31 fills the prefix (1f) and 1306 is left. Its low 7 bits, 26, go out
// with the continuation bit as 9a, then 1306 >> 7 = 10 as 0a. A value equal to the full prefix,
// such as 31, still needs a following 00.
TEST(Qpack, PrefixedIntegers) {
  struct Case {
    uint8_t flags;
    int prefix;
    uint64_t v;
    std::string_view hex;
  };
  for (Case c : {Case{0, 5, 10, "0a"}, Case{0, 5, 1337, "1f9a0a"}, Case{0, 8, 42, "2a"}, Case{0xe0, 5, 31, "ff00"},
                 Case{0, 6, (uint64_t{1} << 62) - 1, "3fc0ffffffffffffff3f"}}) {
    Bytes out;
    qpack::AppendInt(out, c.flags, c.prefix, c.v);
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    quic::Reader r(out);
    uint64_t v = 0;
    ASSERT_TRUE(qpack::ReadInt(r, c.prefix, &v));
    EXPECT_EQ(v, c.v);
    EXPECT_TRUE(r.Done());
  }
  // The first two end while more bytes are due. The last differs from the largest valid value
  // above only in its final byte, 40 for 3f, which takes it past 62 bits.
  for (std::string_view bad : {"1f", "1f80", "3fffffffffffffffffff7f", "3fc0ffffffffffffff40"}) {
    Bytes in = Hex(bad);
    quic::Reader r(in);
    uint64_t v = 0;
    EXPECT_FALSE(qpack::ReadInt(r, bad == "1f" || bad == "1f80" ? 5 : 6, &v)) << bad;
  }
}

TEST(Qpack, StaticTable) {
  ASSERT_EQ(qpack::kStaticTable.size(), 99u);
  EXPECT_EQ(qpack::kStaticTable[0].name, ":authority");
  EXPECT_EQ(qpack::kStaticTable[0].value, "");
  EXPECT_EQ(qpack::kStaticTable[17].value, "GET");
  EXPECT_EQ(qpack::kStaticTable[25].value, "200");
  EXPECT_EQ(qpack::kStaticTable[85].name, "content-security-policy");
  EXPECT_EQ(qpack::kStaticTable[98].value, "sameorigin");
}

// RFC 9204 Appendix B with this side's table capacity of 0: B.1 is valid,
// everything that needs the dynamic table is refused.
TEST(Qpack, RfcAppendixBWithCapacityZero) {
  // 0000 is the section prefix, 51 a literal with static name index 1, and 0b the length 11 of the
  // value.
  Bytes b1 = Hex("0000510b2f696e6465782e68746d6c");
  auto fields = qpack::DecodeFieldSection(b1, 4096);
  ASSERT_TRUE(fields.has_value()) << fields.error().Message();
  EXPECT_EQ(*fields, (Fields{{":path", "/index.html"}}));
  Bytes enc;
  qpack::EncodeFieldSection(*fields, enc, {.huffman = false});
  EXPECT_EQ(ToHex(enc), "0000510b2f696e6465782e68746d6c");

  auto b2 = qpack::DecodeFieldSection(Hex("03811011"), 4096);
  ASSERT_FALSE(b2.has_value());
  EXPECT_TRUE(b2.error().Is(ErrQpackDecompressionFailed));
  EXPECT_FALSE(qpack::DecodeFieldSection(Hex("050080c181"), 4096).has_value());

  // In order: a capacity of 31 + 61 + 128 = 220, an insert with a static name, an insert with a
  // literal name, a duplicate, and an insert with a dynamic name.
  for (std::string_view instr : {"3fbd01", "c00f7777772e6578616d706c652e636f6d",
                                 "4a637573746f6d2d6b65790c637573746f6d2d76616c7565", "02",
                                 "810d637573746f6d2d76616c756532"}) {
    qpack::EncoderStreamParser p;
    auto r = p.Feed(Hex(instr));
    ASSERT_FALSE(r.has_value()) << instr;
    EXPECT_TRUE(r.error().Is(ErrQpackEncoderStream));
  }
  qpack::EncoderStreamParser zero;
  EXPECT_TRUE(zero.Feed(Hex("20")).has_value());  // capacity 0 is fine

  struct Dec {
    std::string_view hex;
    bool ok;
  };
  for (Dec d : {Dec{"84", false}, Dec{"01", false}, Dec{"48", true}}) {
    qpack::DecoderStreamParser p;
    EXPECT_EQ(p.Feed(Hex(d.hex)).has_value(), d.ok) << d.hex;
  }
  // An instruction split across reads.
  qpack::DecoderStreamParser split;
  // 7f fills the 6-bit prefix with 63 and the next call adds 128, so stream 191 is cancelled. The
  // 48 then starts a new instruction.
  EXPECT_TRUE(split.Feed(Hex("7f")).has_value());
  EXPECT_TRUE(split.Feed(Hex("8001")).has_value());
  EXPECT_TRUE(split.Feed(Hex("48")).has_value());
}

TEST(Qpack, RoundTrip) {
  Fields f{{":method", "GET"},          // exact static match
           {":path", "/some/where"},    // static name
           {":authority", "example.org"},
           {"x-custom", "a value with spaces"},  // literal name
           {"content-type", "text/plain"},
           {"empty", ""}};
  for (bool huffman : {true, false}) {
    Bytes enc;
    qpack::EncodeFieldSection(f, enc, {.huffman = huffman});
    EXPECT_EQ(enc[0], 0);
    EXPECT_EQ(enc[2], 0xc0 | 17);
    auto dec = qpack::DecodeFieldSection(enc, 4096);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    EXPECT_EQ(*dec, f);
    EXPECT_EQ(qpack::FieldSectionSize(*dec), qpack::FieldSectionSize(f));
  }
}

TEST(Qpack, PeerSizesAreBoundedBeforeAllocation) {
  Fields f{{"x-big", std::string(1000, 'a')}};
  Bytes enc;
  qpack::EncodeFieldSection(f, enc);
  // The limit applies to the decoded size: 'a' takes 5 bits, so the value is only 625 bytes on the
  // wire, but the field counts as 1000 + 5 + 32 = 1037.
  auto small = qpack::DecodeFieldSection(enc, 500);
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().Is(ErrFieldSectionTooLarge));
  EXPECT_TRUE(qpack::DecodeFieldSection(enc, 1000 + 5 + 32).has_value());
  EXPECT_FALSE(qpack::DecodeFieldSection(enc, 1000 + 5 + 31).has_value());

  struct Case {
    std::string_view hex;
    const char* why;
  };
  // A null why marks input that must decode: a bare prefix is a valid section with no fields. ff24
  // is index 63 + 36 = 99, one past the last entry.
  for (Case c : {Case{"0000", nullptr},
                 Case{"00005f", "truncated name index"},
                 Case{"0000517fffffffff0f", "value length beyond the input"},
                 Case{"0000277fffffffffffffffff", "name length beyond the input"},
                 Case{"0000ff24", "static index 99"},
                 Case{"000080", "dynamic index"},
                 Case{"000010", "post-base index"},
                 Case{"000000", "post-base name reference"},
                 Case{"0000518f", "Huffman value length beyond the input"},
                 Case{"01", "truncated prefix"}}) {
    auto r = qpack::DecodeFieldSection(Hex(c.hex), 1 << 20);
    EXPECT_EQ(r.has_value(), c.why == nullptr) << c.hex << " " << (c.why ? c.why : "");
  }
}

}  // namespace
}  // namespace nimbra::http3
