/*
 * Tests the loaders against small files written into a temporary home. The files come from the
 * project's own encoder, or are built byte by byte where the layout must be unusual or broken.
 * Most cases run the standard and memory-conservative loaders on the same input, so differences in
 * results or error texts show up side by side.
 */
#include "component/geodata/loader.h"

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/geodata/geodata.h"

namespace nimbra::geodata {
namespace {

using env::Level;
using env::testing::TempHome;
using router::Domain;

// The codes differ in case on purpose, "google" and "Cn", so that lookups have to fold them. "Cn"
// comes second, which makes the scan skip an entry before it matches.
std::string SiteFile() {
  router::GeoSiteList l;
  l.entry.push_back({"google", {{Domain::kDomain, "google.com", {}}}});
  l.entry.push_back({"Cn", {{Domain::kDomain, "example.cn", {}}, {Domain::kFull, "full.cn", {}}}});
  return router::Encode(l);
}

std::string IpFile() {
  router::GeoIPList l;
  l.entry.push_back({"us", {{std::string("\x08\x00\x00\x00", 4), 8}}, false});
  l.entry.push_back({"CN", {{std::string("\x01\x00\x00\x00", 4), 8}, {std::string("\x02\x00\x00\x00", 4), 8}}, false});
  return router::Encode(l);
}

TEST(GeodataLoader, Registry) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("other");
  EXPECT_EQ(LoaderName(), "other");
  SetLoader("memconservative");
  // The short form is accepted by SetLoader but is not a registered name, so a direct lookup
  // fails.
  auto bad = GetGeoDataLoader("memc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unable to locate GeoData loader memc");
  EXPECT_TRUE(GetGeoDataLoader("standard"));
  EXPECT_TRUE(GetGeoDataLoader("memconservative"));
}

TEST(GeodataLoader, BothLoadersFindCodesIgnoringCase) {
  TempHome h;
  h.Write("GeoSite.dat", SiteFile());
  h.Write("GeoIP.dat", IpFile());
  for (const char* name : {"standard", "memconservative"}) {
    auto l = GetGeoDataLoader(name);
    ASSERT_TRUE(l);
    auto sites = (*l)->LoadSiteByPath("GeoSite.dat", "cN");
    ASSERT_TRUE(sites) << name << ": " << sites.error().Message();
    EXPECT_EQ(sites->size(), 2u);
    EXPECT_EQ((*sites)[1].value, "full.cn");
    auto ips = (*l)->LoadIPByPath("GeoIP.dat", "cn");
    ASSERT_TRUE(ips) << name;
    EXPECT_EQ(ips->size(), 2u);
    auto via = (*l)->LoadGeoSite("GOOGLE");  // the remembered file name
    ASSERT_TRUE(via) << name << ": " << via.error().Message();
    EXPECT_EQ((*via)[0].value, "google.com");
  }
}

TEST(GeodataLoader, ErrorTexts) {
  TempHome h;
  h.Write("GeoSite.dat", SiteFile());
  auto std_loader = std::move(*GetGeoDataLoader("standard"));
  auto memc = std::move(*GetGeoDataLoader("memconservative"));

  auto a = std_loader->LoadSiteByPath("GeoSite.dat", "xx");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "list xx not found");
  EXPECT_TRUE(a.error().Is(ErrCodeNotFound));
  // The same miss carries more text here, since Load wraps the error, yet its kind must survive
  // the wrapping.
  auto b = memc->LoadSiteByPath("GeoSite.dat", "xx");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat");
  EXPECT_TRUE(b.error().Is(ErrCodeNotFound));

  auto c = std_loader->LoadSiteByPath("missing.dat", "cn");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to open file: missing.dat, base error: No such file or directory");

  // The bytes do hold a matching entry, so the refusal comes from the loader and not from the
  // data. The standard loader finds two prefixes in the same bytes.
  auto d = memc->LoadIPByBytes(IpFile(), "cn");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "memConservative do not support LoadIPByBytes");
  auto e = std_loader->LoadIPByBytes(IpFile(), "cn");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 2u);
}

TEST(GeodataLoader, MemConservativeFallsBackWhenLayoutDiffers) {
  TempHome h;
  // An entry whose domains come before its code: the scan cannot read it.
  router::GeoSite site{"", {{Domain::kFull, "a.cn", {}}}};
  // With an empty code the encoder writes only the domain, 10 bytes starting with 0x12. The code
  // field adds 4, so the body is 14 bytes and its length fits the single varint byte written
  // below. The scan expects 0x0A where it meets 0x12, reports a format error, and the full decoder
  // then accepts the fields in either order.
  std::string body = router::Encode(site) + std::string("\x0a\x02", 2) + "cn";
  std::string file = std::string("\x0a") + char(body.size()) + body;
  h.Write("GeoSite.dat", file);
  auto memc = std::move(*GetGeoDataLoader("memconservative"));
  auto r = memc->LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].value, "a.cn");
  EXPECT_TRUE(h.Logged(Level::kWarning,
                       "failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));
}

// Truncated files and hostile lengths: an error, never a crash or an
// allocation the file cannot back (the scan checks what is left first).
TEST(GeodataLoader, TruncatedAndHostileFiles) {
  TempHome h;
  std::string good = SiteFile();
  auto std_loader = std::move(*GetGeoDataLoader("standard"));
  auto memc = std::move(*GetGeoDataLoader("memconservative"));
  // Cuts the file at every length from empty to one byte short. Results are ignored because some
  // prefixes still hold a complete entry or end where the scan reports a plain miss; the calls
  // only have to return.
  for (size_t n = 0; n < good.size(); ++n) {
    h.Write("GeoSite.dat", good.substr(0, n));
    (void)std_loader->LoadSiteByPath("GeoSite.dat", "cn");
    (void)memc->LoadSiteByPath("GeoSite.dat", "cn");
  }
  // The literals are split before "cn" because c is a hex digit and would otherwise be taken into
  // the preceding escape.
  const std::string hostile[] = {
      // entry length near 2^40, code length 2: past the end of the file
      std::string("\x0a\x80\x80\x80\x80\x80\x20\x0a\x02" "cnxxxx", 15),
      // code length larger than its entry
      std::string("\x0a\x03\x0a\x7f" "cn", 6),
      // code length 2^35
      std::string("\x0a\x08\x0a\x80\x80\x80\x80\x80\x01", 9),
      // a varint that never ends
      std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12),
  };
  for (const auto& bytes : hostile) {
    h.Write("GeoSite.dat", bytes);
    // For these inputs the scan fails on format and falls back, so the full decoder has to reject
    // the bytes as well.
    auto r = memc->LoadSiteByPath("GeoSite.dat", "cn");
    EXPECT_FALSE(r) << bytes.size();
    EXPECT_FALSE(std_loader->LoadSiteByPath("GeoSite.dat", "cn"));
  }
}

}  // namespace
}  // namespace nimbra::geodata
