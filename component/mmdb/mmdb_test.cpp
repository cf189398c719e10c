/*
 * Exercises the country and ASN readers on small databases built in memory by Writer and saved in
 * a temporary home folder. The first two tests open readers directly and cover each record layout,
 * including entries that lack the wanted value. The last one goes through the process-wide
 * instances: a failed first open, damaged files, then recovery after a reload. Its steps depend on
 * their order, because the instances keep their state between calls.
 */
#include "component/mmdb/mmdb.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/mmdb/testing/mmdb_writer.h"

namespace nimbra::mmdb {
namespace {

namespace fs = std::filesystem;
using testing::Value;
using testing::Writer;

net::IP Ip(const char* s) { return boost::asio::ip::make_address(s); }

using TempDir = geodata::env::testing::TempHome;

// Nests the code as country.iso_code, the path that LookupCode follows for kMaxMind.
Value Country(const char* iso) { return Value::MakeMap({{"country", Value::MakeMap({{"iso_code", iso}})}}); }

TEST(Mmdb, CountryKinds) {
  TempDir t;
  Writer mm("GeoLite2-Country");
  mm.Insert("1.2.3.0/24", Country("CN"));
  mm.Insert("2001:db8::/32", Country("US"));
  mm.Insert("5.5.5.0/24", Value::MakeMap({{"country", Value::MakeMap({})}}));
  auto r = IPReader::Open(t.Write("Country.mmdb", mm.Build()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Kind(), IPKind::kMaxMind);
  EXPECT_EQ((*r)->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"cn"});
  EXPECT_EQ((*r)->LookupCode(Ip("2001:db8::5")), std::vector<std::string>{"us"});
  EXPECT_TRUE((*r)->LookupCode(Ip("5.5.5.5")).empty());
  EXPECT_TRUE((*r)->LookupCode(Ip("9.9.9.9")).empty());

  Writer sing("sing-geoip");
  // The record is a bare text, and its upper case has to survive, unlike in the MaxMind layout
  // above.
  sing.Insert("1.2.3.0/24", "CN");
  auto s = IPReader::Open(t.Write("sing.mmdb", sing.Build()));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Kind(), IPKind::kSing);
  EXPECT_EQ((*s)->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"CN"});

  Writer v("Vantor-geoip0");
  v.Insert("1.2.3.0/24", Value::MakeArray({"cn", "private"}));
  v.Insert("1.2.4.0/24", "hk");
  // Items 1 and 2 are a map and a number, so the reader has to go on past them to reach "b" at
  // index 3.
  v.Insert("1.2.5.0/24", Value::MakeArray({"a", Value::MakeMap({{"x", "y"}}), Value(7u), "b"}));
  auto k = IPReader::Open(t.Write("v.mmdb", v.Build()));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)->Kind(), IPKind::kVantor);
  EXPECT_EQ((*k)->LookupCode(Ip("1.2.3.9")), (std::vector<std::string>{"cn", "private"}));
  EXPECT_EQ((*k)->LookupCode(Ip("1.2.4.9")), std::vector<std::string>{"hk"});
  EXPECT_EQ((*k)->LookupCode(Ip("1.2.5.9")), (std::vector<std::string>{"a", "b"}));  // non-texts skipped

  (*r)->Close();
  EXPECT_TRUE((*r)->LookupCode(Ip("1.2.3.4")).empty());
}

TEST(Mmdb, AsnTypes) {
  TempDir t;
  Writer g("GeoLite2-ASN");
  g.Insert("8.8.8.0/24", Value::MakeMap({{"autonomous_system_number", Value(15169u)},
                                         {"autonomous_system_organization", "GOOGLE"}}));
  auto a = ASNReader::Open(t.Write("a.mmdb", g.Build()));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->LookupASN(Ip("8.8.8.8")), (std::pair<std::string, std::string>{"15169", "GOOGLE"}));
  // A miss in this layout still yields a number text, because the default of 0 is formatted.
  EXPECT_EQ((*a)->LookupASN(Ip("1.1.1.1")), (std::pair<std::string, std::string>{"0", ""}));

  Writer i("ipinfo generic_asn_free.mmdb");
  i.Insert("8.8.8.0/24", Value::MakeMap({{"asn", "AS15169"}, {"name", "Google LLC"}}));
  // A one-character value is too short to have its prefix cut, so the number must come back empty.
  i.Insert("9.9.9.0/24", Value::MakeMap({{"asn", "A"}, {"name", "short"}}));
  auto b = ASNReader::Open(t.Write("b.mmdb", i.Build()));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->LookupASN(Ip("8.8.8.8")), (std::pair<std::string, std::string>{"15169", "Google LLC"}));
  EXPECT_EQ((*b)->LookupASN(Ip("1.1.1.1")), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ((*b)->LookupASN(Ip("9.9.9.9")).first, "");

  Writer o("Other-ASN");
  o.Insert("8.8.8.0/24", "x");
  auto c = ASNReader::Open(t.Write("c.mmdb", o.Build()));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->LookupASN(Ip("8.8.8.8")), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(t.Logged(geodata::env::Level::kWarning, "Unsupported ASN type: Other-ASN"));
}

// A missing, truncated or hostile database is an error log and an empty
// reader; the process keeps running and lookups find nothing.
TEST(Mmdb, BadFilesNeverStopTheProcess) {
  TempDir t;
  // The instance is shared by the whole process, so this step relies on no earlier code having
  // opened it.
  auto inst = IPInstance();  // no file in the home folder at all
  ASSERT_NE(inst, nullptr);
  EXPECT_TRUE(inst->LookupCode(Ip("1.2.3.4")).empty());
  EXPECT_TRUE(t.Logged(geodata::env::Level::kInfo, "Load MMDB file: " + (t.Dir() / "geoip.vantordb").string()));
  EXPECT_TRUE(t.Logged(geodata::env::Level::kError, "Can't load MMDB: "));
  EXPECT_EQ(IPInstance(), inst);  // not retried until a reload

  Writer w("GeoLite2-Country");
  w.Insert("1.2.3.0/24", Country("JP"));
  std::string good = w.Build();
  // In turn: a cut inside the search tree, a bare 40-byte start, filler that repeats the metadata
  // marker's first byte without completing it, an empty file, and a cut inside the metadata map at
  // the end.
  const std::string bad[] = {good.substr(0, good.size() / 2), good.substr(0, 40), std::string(4096, '\xAB'),
                             "", good.substr(0, good.size() - 20)};
  for (const auto& b : bad) {
    auto path = t.Write("Country.mmdb", b);
    EXPECT_FALSE(Verify(path)) << b.size();
    EXPECT_FALSE(IPReader::Open(path));
  }
  // A tree whose records point past the data section.
  std::string broken = good;
  broken[0] = broken[1] = broken[2] = broken[3] = '\x7f';
  auto path = t.Write("Country.mmdb", broken);
  // Either outcome of Open is accepted; what counts is that the lookup returns without crashing.
  if (auto r = IPReader::Open(path)) (void)(*r)->LookupCode(Ip("1.2.3.4"));

  t.Write("Country.mmdb", good);
  EXPECT_TRUE(Verify(t.Path("Country.mmdb")));
  // Without this the empty reader from the start of the test would be returned again, although a
  // good file now exists.
  ReloadIP();
  auto fresh = IPInstance();
  // inst is still held here, so the new reader cannot have reused its address and the comparison
  // is meaningful.
  EXPECT_NE(fresh, inst);
  EXPECT_EQ(fresh->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"jp"});

  auto asn = ASNInstance();
  // An empty reader gives two empty texts, not the "0" of an address missing from an opened
  // GeoLite2-ASN file.
  EXPECT_EQ(asn->LookupASN(Ip("1.2.3.4")), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(t.Logged(geodata::env::Level::kError, "Can't load ASN: "));
  // Clears the failed open, so a later user in this process tries the file again.
  ReloadASN();
}

}  // namespace
}  // namespace nimbra::mmdb
