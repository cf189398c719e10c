#include "component/geodata/init.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/geodata_pb.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing/mmdb_writer.h"

namespace nimbra::geodata {
namespace {

using env::Level;
using env::testing::TempHome;
using router::Domain;

net::IP Ip(const char* s) { return boost::asio::ip::make_address(s); }

std::string Sites(const char* code) {
  router::GeoSiteList l;
  l.entry.push_back({code, {{Domain::kDomain, "example.cn", {}}}});
  return router::Encode(l);
}

std::string Ips(const char* code) {
  router::GeoIPList l;
  l.entry.push_back({code, {{std::string("\x01\x00\x00\x00", 4), 8}}, false});
  return router::Encode(l);
}

std::string CountryDb(const char* iso) {
  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.2.3.0/24", mmdb::testing::Value::MakeMap(
                             {{"country", mmdb::testing::Value::MakeMap({{"iso_code", iso}})}}));
  return w.Build();
}

// Serves fixed bodies by URL and counts the calls.
class FakeServer {
 public:
  FakeServer() {
    SetDownloader([this](const std::string& url, std::chrono::seconds timeout) -> Result<std::string> {
      EXPECT_EQ(timeout.count(), 90);
      ++calls;
      std::lock_guard lk(mu_);
      auto it = bodies_.find(url);
      if (it == bodies_.end()) return Failf("404 Not Found");
      return it->second;
    });
    SetGeoXUrl({"http://127.0.0.1/geoip.dat", "http://127.0.0.1/geoip.vantordb", "http://127.0.0.1/asn.mmdb",
                "http://127.0.0.1/geosite.dat"});
  }
  ~FakeServer() { SetDownloader(nullptr); }
  void Serve(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    bodies_["http://127.0.0.1/" + name] = std::move(body);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

class DataInit : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetInitStateForTest();
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetGeodataMode(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  void TearDown() override {
    SetGeodataMode(false);
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  TempHome home_;
  FakeServer server_;
};

TEST_F(DataInit, MissingGeoSiteIsDownloadedOnce) {
  server_.Serve("geosite.dat", Sites("CN"));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE(GeoSiteInUse());
  EXPECT_TRUE(home_.Exists("GeoSite.dat"));
  EXPECT_FALSE(home_.Exists("GeoSite.dat.download"));
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Download GeoSite.dat finish"));
  // Concurrent calls after that neither download nor verify again.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { EXPECT_TRUE(InitGeoSite()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(server_.calls.load(), 1);
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("a.example.cn"));
}

// A download location that answers with an error page: the page never takes
// the place of a data file.
TEST_F(DataInit, InvalidDownloadIsRejected) {
  server_.Serve("geosite.dat", "<html>rate limited</html>");
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("can't download GeoSite.dat: downloaded file is invalid: "))
      << r.error().Message();
  EXPECT_FALSE(home_.Exists("GeoSite.dat"));
  EXPECT_FALSE(home_.Exists("GeoSite.dat.download"));

  // An invalid file in place is replaced only by a verified download.
  home_.Write("GeoSite.dat", "garbage\xff\xff");
  r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(home_.Logged(Level::kWarning, "GeoSite.dat invalid, remove and download: "));
  server_.Serve("geosite.dat", Sites("cn"));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("example.cn"));
}

TEST_F(DataInit, WellFormedFileWithoutCnIsKept) {
  std::string own = Sites("private");
  home_.Write("GeoSite.dat", own);
  server_.Serve("geosite.dat", Sites("cn"));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(server_.calls.load(), 0);
  EXPECT_TRUE((*LoadGeoSiteMatcher("private"))->ApplyDomain("example.cn"));

  SetGeodataMode(true);
  home_.Write("GeoIP.dat", Ips("private"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(server_.calls.load(), 0);
  EXPECT_TRUE((*LoadGeoIPMatcher("private"))->Match(Ip("1.2.3.4")));
}

TEST_F(DataInit, GeoIPDatInGeodataMode) {
  SetGeodataMode(true);
  server_.Serve("geoip.dat", Ips("CN"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(GeoIPInUse());
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Can't find GeoIP.dat, start download"));
  EXPECT_TRUE((*LoadGeoIPMatcher("cn"))->Match(Ip("1.9.9.9")));
  EXPECT_FALSE(home_.Exists("geoip.vantordb"));  // the country database is not touched
}

// A country-code query before any rule, with no database on disk: nothing is
// known and the failure is logged; once the init has fetched the database
// the shared reader picks it up.
TEST_F(DataInit, CountryDatabaseFetchedAndPickedUp) {
  EXPECT_TRUE(mmdb::IPInstance()->LookupCode(Ip("1.2.3.4")).empty());
  EXPECT_TRUE(home_.Logged(Level::kError, "Can't load MMDB: "));

  server_.Serve("geoip.vantordb", "not a database");
  auto bad = InitGeoIP();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("can't download MMDB: ")) << bad.error().Message();
  EXPECT_FALSE(home_.Exists("geoip.vantordb"));

  server_.Serve("geoip.vantordb", CountryDb("CN"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Can't find MMDB, start download"));
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"cn"});

  // A corrupt database in place is replaced by a verified copy.
  detail::ResetInitStateForTest();
  home_.Write("geoip.vantordb", "corrupt");
  server_.Serve("geoip.vantordb", CountryDb("JP"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(home_.Logged(Level::kWarning, "MMDB invalid, remove and download"));
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"jp"});
}

TEST_F(DataInit, AsnDatabase) {
  auto r = InitASN();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download ASN.mmdb: 404 Not Found");
  EXPECT_TRUE(ASNInUse());

  mmdb::testing::Writer w("GeoLite2-ASN");
  w.Insert("8.8.8.0/24", mmdb::testing::Value::MakeMap({{"autonomous_system_number", mmdb::testing::Value(15169u)},
                                                         {"autonomous_system_organization", "G"}}));
  server_.Serve("asn.mmdb", w.Build());
  ASSERT_TRUE(InitASN());
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Download ASN.mmdb finish"));
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(Ip("8.8.8.8")).first, "15169");
}

TEST_F(DataInit, NoDownloaderOrLocation) {
  SetDownloader(nullptr);
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download GeoSite.dat: no downloader installed");
  SetGeoXUrl({});
  r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download GeoSite.dat: no download location");
}

}  // namespace
}  // namespace nimbra::geodata
