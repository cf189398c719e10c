/*
 * Pins the observable results of the value helpers: bandwidth texts, UUIDs, HashType, MapHash and
 * ToStringSlice. Each test feeds literal inputs and compares exact values, error kinds or error
 * messages, so a changed wording fails here as well as a changed result. The tests share no state
 * and can run in any order.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/utils/bandwidth.h"
#include "common/utils/hash.h"
#include "common/utils/slice.h"
#include "common/utils/uuid.h"

namespace nimbra::utils {
namespace {

TEST(Bandwidth, Texts) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  // Wanted values are bytes per second: a small b counts bits, so 100 Mbps is 100,000,000 / 8 =
  // 12,500,000, and a bare number is read as Mbps. 1 bps is less than one byte and rounds down to
  // 0.
  const Case ok[] = {
      {"", 0},
      {"100", 12500000},
      {"100 Mbps", 12500000},
      {"100Mbps", 12500000},
      {"1 Gbps", 125000000},
      {"1 GBps", 1000000000},
      {"10 MBps", 10000000},
      {"1 bps", 0},
      {"+5", 625000},
      {"2 TBps", 2000000000000ULL},
  };
  for (const auto& c : ok) {
    auto r = StringToBps(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Malformed texts are errors, not a silent 0 (which reads as "no limit").
  const std::string_view bad[] = {"5 kbps", " 5 Mbps", "5 Mbps ", "-5", "fast", "5 Mb", "5 mbps",
                                  "18446744073709551616 Bps", "20000000 TBps"};
  // The last two inputs overflow 64 bits: the first number is 2^64 itself, and 20,000,000 * 10^12
  // is 2 * 10^19, above about 1.8 * 10^19.
  for (auto in : bad) {
    auto r = StringToBps(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Is(ErrInvalidBandwidth)) << in;
  }
}

TEST(UUID, VersionsAndMapping) {
  auto a = NewUUIDV4(), b = NewUUIDV4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  // The top two bits of byte 8 must read binary 10, whatever the random bits below them.
  EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
  EXPECT_EQ(a.String().size(), 36u);

  // RFC 4122 appendix-style check: v5 of "python.org" in the DNS namespace.
  auto dns = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");

  const std::string canon = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  // Upper case, braces, the URN prefix and missing hyphens must all lead to the same bytes, not to
  // a hash of the text.
  for (std::string form : {std::string("886313E1-3B8A-5372-9B90-0C9AEE199E5D"), "{" + canon + "}",
                           "urn:uuid:" + canon, std::string("886313e13b8a53729b900c9aee199e5d"),
                           std::string("{886313e13b8a53729b900c9aee199e5d}")})
    EXPECT_EQ(UUIDMap(form).String(), canon) << form;
  auto alice = UUIDMap("alice");
  EXPECT_EQ(alice, UUIDMap("alice"));
  EXPECT_EQ(alice, NewUUIDV5(UUID{}, "alice"));
  EXPECT_EQ(alice.bytes[6] >> 4, 5);
  // The underscore stands where the fourth hyphen belongs; the next case shows that the URN prefix
  // is case-sensitive.
  EXPECT_FALSE(ParseUUID("886313e1-3b8a-5372-9b90_0c9aee199e5d"));
  EXPECT_FALSE(ParseUUID("URN:UUID:" + canon));
}

TEST(HashType, TextBinaryAndValidity) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  auto h = HashType::Of(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());

  HashType t;
  EXPECT_TRUE(t.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(t.Equal(h));
  // These three cases fix which error wins. "abc" is also odd in length but reports the hash
  // length, 33 digits report the odd length, and 32 characters get as far as the bad digit.
  EXPECT_EQ(t.UnmarshalText("abc").error().Message(), "invalid hash length");
  EXPECT_EQ(t.UnmarshalText(std::string(33, '0')).error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(t.UnmarshalText(std::string(31, '0') + 'g').error().Message(), "encoding/hex: invalid byte: U+0067 'g'");

  auto bin = h.MarshalBinary();
  HashType u;
  EXPECT_TRUE(u.UnmarshalBinary(bin));
  EXPECT_EQ(u, h);
  std::vector<uint8_t> short_bin(15);
  EXPECT_TRUE(u.UnmarshalBinary(short_bin).error().Is(ErrInvalidHashLength));
}

TEST(MapHash, StableWithinTheProcess) {
  EXPECT_EQ(MapHash("127.0.0.1:5353"), MapHash("127.0.0.1:5353"));
  EXPECT_NE(MapHash("127.0.0.1:5353"), MapHash("127.0.0.1:5354"));
  // The explicit length keeps the null byte as content; from the bare literal the view would be
  // empty and equal to the other side.
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
}

TEST(ToStringSlice, Values) {
  auto v = ToStringSlice(boost::json::parse(R"(["a", 1, 2.5, true])"));
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "1", "2.5", "true"}));
  // A lone string becomes a one-element list, while a lone number is rejected although numbers
  // inside an array are converted.
  EXPECT_EQ(*ToStringSlice(boost::json::value("x")), std::vector<std::string>{"x"});
  for (auto bad : {"null", "3", R"({"a":1})"})
    EXPECT_EQ(ToStringSlice(boost::json::parse(bad)).error().Message(), "value format error, must be string or array");
}

}  // namespace
}  // namespace nimbra::utils
