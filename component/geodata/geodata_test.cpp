/*
 * Checks matcher loading by code against small data files in a temporary home directory. The
 * fixture writes both files and empties the process-wide caches around each test, so no matcher
 * built from another test's files is seen. Results are judged by asking the matchers about names
 * and addresses, by error texts, and by captured log lines, whose count shows how often a matcher
 * was really built.
 */
#include "component/geodata/geodata.h"

#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/geodata/loader.h"
#include "component/geodata/router/geodata_pb.h"

namespace nimbra::geodata {
namespace {

using env::Level;
using env::testing::TempHome;
using router::Attribute;
using router::Domain;

net::IP Ip(const char* s) { return boost::asio::ip::make_address(s); }

Attribute Attr(const char* k) { return {k, Attribute::Kind::kBool, true, 0}; }

class GeodataMatchers : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    // Settings outlive a test as well: SiteCodesNegationAndSharing ends with the site matcher at
    // "mph".
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    router::GeoSiteList l;
    // Gives counts of 3 for "cn", 2 for "cn@ads" (the key "ADS" counts too), 1 for "cn@ads@cdn"
    // and 0 for an unknown attribute.
    l.entry.push_back({"CN",
                       {{Domain::kDomain, "example.cn", {Attr("ads")}},
                        {Domain::kFull, "full.cn", {Attr("ADS"), Attr("cdn")}},
                        {Domain::kPlain, "Ab", {}}}});
    home_.Write("GeoSite.dat", router::Encode(l));
    router::GeoIPList ips;
    // The explicit length keeps the zero bytes; read as a C string the address would end after its
    // first byte.
    ips.entry.push_back({"cn", {{std::string("\x01\x00\x00\x00", 4), 8}}, false});
    // Five bytes fit neither IPv4 (4) nor IPv6 (16).
    ips.entry.push_back({"bad", {{std::string(5, '\x01'), 8}}, false});
    // A prefix of 33 is one more than an IPv4 address has bits.
    ips.entry.push_back({"wide", {{std::string("\x01\x02\x03\x04", 4), 33}}, false});
    home_.Write("GeoIP.dat", router::Encode(ips));
  }
  void TearDown() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  TempHome home_;
};

TEST_F(GeodataMatchers, SiteCodesNegationAndSharing) {
  auto m = LoadGeoSiteMatcher("CN");
  ASSERT_TRUE(m) << m.error().Message();
  auto neg = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(neg);
  EXPECT_EQ((*m)->Count(), 3);
  EXPECT_EQ((*neg)->Count(), 3);
  for (const char* name : {"example.cn", "a.example.cn", "full.cn", "x.full.cn", "xAby", "xaby", "other.com"}) {
    EXPECT_NE((*m)->ApplyDomain(name), (*neg)->ApplyDomain(name)) << name;
  }
  EXPECT_TRUE((*m)->ApplyDomain("A.Example.CN"));
  EXPECT_FALSE((*m)->ApplyDomain("xaby"));  // succinct keywords are case-sensitive
  ASSERT_TRUE(LoadGeoSiteMatcher("cN@"));    // shares the plain list's matcher
  // "CN", "!cn" and "cN@" all reduce to the key "cn", so one build serves the three calls.
  EXPECT_EQ(home_.Count(Level::kInfo, "Load GeoSite rule: cn"), 1);

  SetSiteMatcher("hybrid");
  // Without this the cached succinct matcher would be returned and "xaby" would still not match.
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(mph);
  EXPECT_TRUE((*mph)->ApplyDomain("xaby"));
}

TEST_F(GeodataMatchers, SiteAttributesAndErrors) {
  auto ads = LoadGeoSiteMatcher("cn@ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)->Count(), 2);
  EXPECT_TRUE((*ads)->ApplyDomain("example.cn"));
  EXPECT_FALSE((*ads)->ApplyDomain("xAby"));
  // Spaces around a piece and letter case are dropped, leaving the names "ads" and "cdn"; only
  // full.cn has both.
  auto both = LoadGeoSiteMatcher("CN@ ads @CDN");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->Count(), 1);
  EXPECT_TRUE((*both)->ApplyDomain("full.cn"));
  auto not_ads = LoadGeoSiteMatcher("!cn@ads");
  ASSERT_TRUE(not_ads);
  // xAby is in "cn" but lacks the attribute: the negation covers the filtered list, not the whole
  // one.
  EXPECT_TRUE((*not_ads)->ApplyDomain("xAby"));
  EXPECT_FALSE((*not_ads)->ApplyDomain("example.cn"));

  auto none = LoadGeoSiteMatcher("cn@nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_FALSE((*none)->ApplyDomain("example.cn"));
  EXPECT_TRUE(home_.Logged(Level::kWarning, "attribute match no rule: geosite: cn@nothing"));

  // The warning needs a real build; it comes here because no earlier call in this test asked for
  // the plain "cn" matcher.
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@"));
  EXPECT_TRUE(home_.Logged(Level::kWarning, "empty attribute list: cn@"));

  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"", "country code could not be empty"},
      {"!", "country code could not be empty"},
      {"@cn", "empty listname in rule: @cn"},
      {" @X", "empty listname in rule:  @x"},
  };
  for (auto c : cases) {
    auto r = LoadGeoSiteMatcher(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto missing = LoadGeoSiteMatcher("nowhere");
  ASSERT_FALSE(missing);
  // ValidGeoSite in init.cpp depends on this error code to tell an absent list from a damaged
  // file.
  EXPECT_TRUE(missing.error().Is(ErrCodeNotFound));
}

TEST_F(GeodataMatchers, IpCodes) {
  auto m = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE((*m)->Match(Ip("1.2.3.4")));
  auto neg = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(neg);
  EXPECT_FALSE((*neg)->Match(Ip("1.2.3.4")));
  EXPECT_TRUE((*neg)->Match(Ip("9.9.9.9")));
  EXPECT_EQ(home_.Count(Level::kInfo, "Load GeoIP rule: cn"), 1);

  auto bad = LoadGeoIPMatcher("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("error when loading GeoIP: invalid IP: "));
  auto wide = LoadGeoIPMatcher("wide");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "error when loading GeoIP: not valid ipcidr range: 1.2.3.4/33");
  EXPECT_TRUE(home_.Logged(Level::kWarning, "Load GeoIP rule: wide"));
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");

  // After clearing, the file is read again.
  router::GeoIPList ips;
  ips.entry.push_back({"cn", {{std::string("\x09\x00\x00\x00", 4), 8}}, false});
  home_.Write("GeoIP.dat", router::Encode(ips));
  EXPECT_TRUE((*LoadGeoIPMatcher("cn"))->Match(Ip("1.2.3.4")));  // cached
  ClearGeoIPCache();
  auto fresh = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->Match(Ip("1.2.3.4")));
  EXPECT_TRUE((*fresh)->Match(Ip("9.1.1.1")));
}

// Many callers fail together on a missing file; once the file is there the
// next call loads it (a shared failure is not kept).
TEST_F(GeodataMatchers, SharedFailureIsRetried) {
  std::filesystem::remove(home_.Path("GeoSite.dat"));
  std::filesystem::remove(home_.Path("GeoIP.dat"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The negation adds 1 for a failed call: 8 threads with 2 calls each make 16.
      failures += !LoadGeoSiteMatcher("cn");
      failures += !LoadGeoIPMatcher("cn");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 16);
  SetUp();  // writes the files again
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));
  EXPECT_TRUE(LoadGeoIPMatcher("cn"));
}

TEST_F(GeodataMatchers, VerifyByFileName) {
  EXPECT_TRUE(Verify("GeoSite.dat"));
  EXPECT_TRUE(Verify("GeoIP.dat"));
  // Fails on the name alone, before a file is looked for.
  auto r = Verify("other.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not support name");
}

}  // namespace
}  // namespace nimbra::geodata
