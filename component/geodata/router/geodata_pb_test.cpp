/*
 * Checks the GeoSite and GeoIP protobuf codec by sending in-memory lists through Encode and back
 * through the Decode functions, then by feeding decoders bytes that Encode did not produce.
 * SampleSites supplies the list for both the round trip and the truncation test. A decoded result
 * is asserted before it is dereferenced, so a failed decode ends the test with a message.
 */
#include "component/geodata/router/geodata_pb.h"

#include <gtest/gtest.h>

namespace nimbra::geodata::router {
namespace {

GeoSiteList SampleSites() {
  GeoSiteList l;
  GeoSite cn{"CN", {}};
  cn.domain.push_back({Domain::kDomain, "example.cn", {{"ads", Attribute::Kind::kBool, true, 0}}});
  // The negative integer shows that the sign survives the round trip.
  cn.domain.push_back({Domain::kFull, "full.cn", {{"n", Attribute::Kind::kInt, false, -5}}});
  cn.domain.push_back({Domain::kRegex, "^re\\d$", {}});
  l.entry.push_back(cn);
  l.entry.push_back({"google", {{Domain::kPlain, "goog", {}}}});
  return l;
}

TEST(GeodataPb, RoundTrip) {
  auto bytes = Encode(SampleSites());
  auto back = DecodeGeoSiteList(bytes);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->entry.size(), 2u);
  const auto& cn = back->entry[0];
  EXPECT_EQ(cn.country_code, "CN");
  ASSERT_EQ(cn.domain.size(), 3u);
  EXPECT_EQ(cn.domain[0].type, Domain::kDomain);
  EXPECT_EQ(cn.domain[0].attribute[0].key, "ads");
  EXPECT_TRUE(cn.domain[0].attribute[0].bool_value);
  EXPECT_EQ(cn.domain[1].attribute[0].int_value, -5);
  EXPECT_EQ(cn.domain[2].value, "^re\\d$");
  EXPECT_EQ(back->entry[1].domain[0].type, Domain::kPlain);

  GeoIPList ips;
  ips.entry.push_back({"cn", {{std::string("\x0a\x00\x00\x00", 4), 8}, {std::string(16, '\x20'), 12}}, true});
  auto ipback = DecodeGeoIPList(Encode(ips));
  ASSERT_TRUE(ipback);
  ASSERT_EQ(ipback->entry[0].cidr.size(), 2u);
  EXPECT_EQ(ipback->entry[0].cidr[0].ip, std::string("\x0a\x00\x00\x00", 4));
  EXPECT_EQ(ipback->entry[0].cidr[1].prefix, 12u);
  EXPECT_TRUE(ipback->entry[0].reverse_match);
}

TEST(GeodataPb, UnknownFieldsSkipped) {
  std::string site = Encode(GeoSite{"cn", {{Domain::kFull, "a.cn", {}}}});
  // field 9 varint, field 10 fixed64, field 11 fixed32 in front
  std::string extra = std::string("\x48\x05", 2) + "\x51" + std::string(8, 'x') + "\x5d" + std::string(4, 'y');
  // The decoder has to skip 2, 9 and 5 bytes exactly; one byte off and it would read the country
  // code from the wrong place.
  auto m = DecodeGeoSite(extra + site);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->country_code, "cn");
}

// Every cut of a valid file and a set of hostile bytes: an error or a value,
// never a crash or an allocation the data cannot back.
TEST(GeodataPb, TruncatedAndHostileInput) {
  auto bytes = Encode(SampleSites());
  int failures = 0;
  // Starts at 1 because zero bytes are a valid, empty protobuf message.
  for (size_t n = 1; n < bytes.size(); ++n) {
    // A cut that falls exactly between the two entries is a complete, shorter list, so success is
    // allowed here and only failures are checked for their kind.
    auto r = DecodeGeoSiteList(std::string_view(bytes).substr(0, n));
    if (!r) {
      ++failures;
      EXPECT_TRUE(r.error().Is(ErrInvalidProto));
    }
  }
  EXPECT_GT(failures, 0);
  const std::string hostile[] = {
      std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10),        // length 2^63-ish
      std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // varint too long
      std::string("\x00\x01", 2),                                          // field number 0
      std::string("\x0b\x0c", 2),                                          // group
      std::string("\x0a\x03\x0a\x01\xff", 5),                              // invalid UTF-8 code
  };
  for (const auto& h : hostile) {
    auto r = DecodeGeoSiteList(h);
    ASSERT_FALSE(r) << h.size();
    EXPECT_TRUE(r.error().Is(ErrInvalidProto));
  }
}

}  // namespace
}  // namespace nimbra::geodata::router
