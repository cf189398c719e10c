/*
 * Checks the GEOIP, GEOSITE and ASN rules against small data files, plus the case helpers that
 * rules compare text with. The fixture writes the files to a temporary home and then drops loaded
 * data, so that each test reads its own set. Geodata mode and the loaded data are global, which is
 * why they are put back after each test.
 */
#include "rules/common/ip.h"

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing/mmdb_writer.h"
#include "rules/common/basic.h"

namespace nimbra::rules::common {
namespace {

using mmdb::testing::Value;
using mmdb::testing::Writer;
namespace router = geodata::router;

// The parse result is dereferenced unchecked, so pass valid literals only.
net::IP IP(const char* s) { return *net::ParseIP(s); }

Metadata Dst(const char* ip) {
  Metadata m;
  m.DstIP = IP(ip);
  return m;
}

// Appending byte by byte keeps an embedded zero, as in {1, 2, 3, 0}, which a C string would end
// at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

// Data files made by the test in a private home directory.
class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    Writer country("GeoLite2-Country");
    country.Insert("1.2.3.0/24", Value::MakeMap({{"country", Value::MakeMap({{"iso_code", "CN"}})}}));
    country.Insert("8.8.8.0/24", Value::MakeMap({{"country", Value::MakeMap({{"iso_code", "US"}})}}));
    home_.Write("Country.mmdb", country.Build());

    Writer asn("GeoLite2-ASN");
    asn.Insert("1.1.1.0/24", Value::MakeMap({{"autonomous_system_number", uint32_t(13335)},
                                             {"autonomous_system_organization", "Cloudflare"}}));
    home_.Write("ASN.mmdb", asn.Build());

    router::GeoIPList ips;
    ips.entry.push_back({"CN", {{Bytes({1, 2, 3, 0}), 24}}, false});
    home_.Write("GeoIP.dat", router::Encode(ips));

    router::GeoSiteList sites;
    router::GeoSite cn{"CN", {}};
    // One domain entry and one keyword entry make up the record count of 2 that the GeoSite test
    // expects.
    cn.domain.push_back({router::Domain::kDomain, "example.cn", {}});
    cn.domain.push_back({router::Domain::kPlain, "keyword", {}});
    sites.entry.push_back(cn);
    home_.Write("GeoSite.dat", router::Encode(sites));
    // Comes last, so that whatever is loaded afterwards finds the files in place.
    Reset();
  }
  void TearDown() override {
    // Without this, GeoIPGeodataMode would leave the mode on for the tests after it.
    geodata::SetGeodataMode(false);
    Reset();
  }
  // Covers the init state, both matcher caches and both databases; skipping one could let a test
  // see data from an earlier home.
  static void Reset() {
    geodata::detail::ResetInitStateForTest();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  geodata::env::testing::TempHome home_;
};

TEST_F(GeoRules, GeoIPFromCountryDatabase) {
  auto cn = NewGEOIP("CN", "DIRECT", false, false);
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ((*cn)->Payload(), "cn");
  // Records are counted in geodata mode only, so database mode reports 0.
  EXPECT_EQ((*cn)->GetRecodeSize(), 0);
  EXPECT_EQ((*cn)->GetIPMatcher().error().Message(), "not geodata mode");
  auto us = *NewGEOIP("us", "P", false, false);

  Metadata m = Dst("1.2.3.4");
  // The empty helper has no ResolveIP callback, so RuleAddress just reads the address that is set.
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // The stored list answers every later rule without another lookup.
  auto list = m.DstGeoIP;
  EXPECT_FALSE(us->Match(m, {}).matched);
  // Compares the pointers, not the contents, which shows that the list was not replaced.
  EXPECT_EQ(m.DstGeoIP, list);

  Metadata unknown = Dst("9.9.9.9");
  EXPECT_FALSE((*cn)->Match(unknown, {}).matched);
  ASSERT_TRUE(unknown.DstGeoIP);
  EXPECT_TRUE(unknown.DstGeoIP->empty());
  unknown.DstIP = IP("1.2.3.4");  // the empty list stands for the lookup already made
  EXPECT_FALSE((*cn)->Match(unknown, {}).matched);

  EXPECT_TRUE((*cn)->MatchIp(IP("1.2.3.9")));
  EXPECT_FALSE((*cn)->MatchIp(IP("8.8.8.8")));
  auto filter = (*cn)->DnsFallbackFilter();
  EXPECT_TRUE(filter->MatchIp(IP("8.8.8.8")));
  EXPECT_FALSE(filter->MatchIp(IP("1.2.3.4")));
  // False although the address is outside cn, because the filter turns LAN addresses down first.
  EXPECT_FALSE(filter->MatchIp(IP("192.168.1.1")));

  // The source side reads and fills the source list.
  auto src = *NewGEOIP("cn", "DIRECT", true, true);
  Metadata s;
  s.SrcIP = IP("1.2.3.5");
  EXPECT_TRUE(src->Match(s, {}).matched);
  EXPECT_TRUE(s.SrcGeoIP && !s.DstGeoIP);
}

TEST_F(GeoRules, GeoIPGeodataMode) {
  // Must precede NewGEOIP, which reads the mode to decide whether to load the matcher.
  geodata::SetGeodataMode(true);
  auto cn = NewGEOIP("cn", "DIRECT", false, false);
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  // The CN entry in GeoIP.dat holds a single prefix.
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);
  Metadata m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  ASSERT_TRUE(m.DstGeoIP);
  // In this mode the list was filled by the hit itself, not by a database lookup.
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  Metadata other = Dst("8.8.8.8");
  EXPECT_FALSE((*cn)->Match(other, {}).matched);
  EXPECT_FALSE((*cn)->DnsFallbackFilter()->MatchIp(IP("1.2.3.4")));
  EXPECT_TRUE((*cn)->DnsFallbackFilter()->MatchIp(IP("8.8.8.8")));

  // No entry has this code, so loading the matcher fails while the rule is being built.
  auto missing = NewGEOIP("zz", "DIRECT", false, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("[GeoIP] ")) << missing.error().Message();
}

TEST_F(GeoRules, GeoIPNeedsItsDataFile) {
  std::filesystem::remove(home_.Path("Country.mmdb"));
  // A database that is already open could still answer after its file is gone, hence the second
  // reset.
  Reset();
  auto r = NewGEOIP("cn", "DIRECT", false, false);
  EXPECT_FALSE(r.has_value());
  // lan needs no file at all.
  EXPECT_TRUE(NewGEOIP("lan", "DIRECT", false, false).has_value());
}

TEST_F(GeoRules, GeoSite) {
  auto site = NewGEOSITE("cn", "DIRECT");
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  EXPECT_EQ((*site)->RuleType(), constant::RuleType::GEOSITE);
  EXPECT_EQ((*site)->GetRecodeSize(), 2);
  struct Case {
    std::string host, sniff;
    bool matched;
  } cases[] = {
      {"example.cn", "", true},
      {"a.EXAMPLE.cn", "", true},
      {"my-keyword.com", "", true},
      {"MY-KEYWORD.com", "", true},  // a keyword entry cannot be dodged with capitals
      {"", "www.example.cn", true},
      {"other.com", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // The row with an empty host and a sniffed name shows that the sniffed name is tested as well.
    m.SniffHost = c.sniff;
    EXPECT_EQ((*site)->Match(m, {}).matched, c.matched) << c.host << "/" << c.sniff;
  }
  auto bad = NewGEOSITE("nowhere", "DIRECT");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("load GeoSite data error, ")) << bad.error().Message();
}

TEST_F(GeoRules, IPASN) {
  auto rule = NewIPASN("13335", "DIRECT", false, false);
  ASSERT_TRUE(rule.has_value()) << rule.error().Message();
  auto prefixed = *NewIPASN("AS13335", "DIRECT", false, false);
  Metadata m = Dst("1.1.1.1");
  EXPECT_TRUE((*rule)->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare");
  // The prefixed payload is accepted at construction but compares as text with "13335" and misses.
  EXPECT_FALSE(prefixed->Match(m, {}).matched);
  // With no address and no callback to resolve one, RuleAddress returns null.
  Metadata none;
  EXPECT_FALSE((*rule)->Match(none, {}).matched);
  EXPECT_EQ((*rule)->RuleType(), constant::RuleType::IPASN);
  EXPECT_EQ((*NewIPASN("1", "D", true, true))->RuleType(), constant::RuleType::SrcIPASN);
}

TEST(RuleText, CaseHelpers) {
  EXPECT_EQ(ToLower("ÄÖÜ.Example.COM"), "äöü.example.com");
  // The invalid byte must pass through unchanged. The literals are split because B and b are hex
  // digits and would be read as part of the escape.
  EXPECT_EQ(ToLower("a\xff" "B"), "a\xff" "b");
  EXPECT_TRUE(EqualFold("Chrome.EXE", "chrome.exe"));
  EXPECT_TRUE(EqualFold("ÄPFEL", "äpfel"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  std::string buf;
  std::string_view plain = "already.lower";
  // Equal data pointers show that the view still refers to the input and buf was not used.
  EXPECT_EQ(Fold(plain, buf).data(), plain.data());  // no copy on the usual path
  EXPECT_EQ(Fold("MiXeD", buf), "mixed");
}

}  // namespace
}  // namespace nimbra::rules::common
