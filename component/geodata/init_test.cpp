#include "component/geodata/init.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/geodata_pb.h"
#include "component/http/testing/server.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing/mmdb_writer.h"

namespace nimbra::geodata::init_test {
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

// A real HTTP origin on loopback serving fixed bodies by path; unknown paths
// answer 404. Every request is counted.
class FakeServer {
 public:
  FakeServer()
      : srv_([this](const http::testing::Request& r) {
          ++calls;
          std::lock_guard lk(mu_);
          auto it = bodies_.find(r.target);
          if (it == bodies_.end()) return http::testing::Reply(404, "Not Found", "");
          return it->second;
        }) {
    SetGeoXUrl({srv_.Url("/geoip.dat"), srv_.Url("/geoip.vantordb"), srv_.Url("/asn.mmdb"), srv_.Url("/geosite.dat")});
  }
  std::string Url(const std::string& name) const { return srv_.Url("/" + name); }
  void Serve(const std::string& name, std::string body) { ServeRaw(name, http::testing::Reply(200, "OK", body)); }
  // The exact bytes sent back ("" hangs up before answering).
  void ServeRaw(const std::string& name, std::string wire) {
    std::lock_guard lk(mu_);
    bodies_["/" + name] = std::move(wire);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  http::testing::Server srv_;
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
  EXPECT_TRUE(r.error().Message().starts_with("can't download GeoSite.dat from " + server_.Url("geosite.dat") +
                                              ": downloaded file is invalid: "))
      << r.error().Message();
  EXPECT_FALSE(home_.Exists("GeoSite.dat"));
  EXPECT_FALSE(home_.Exists("GeoSite.dat.download"));

  // An invalid file in place is replaced only by a verified download.
  home_.Write("GeoSite.dat", "garbage\xff\xff");
  r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      home_.Logged(Level::kWarning, "GeoSite.dat invalid, remove and download from " + server_.Url("geosite.dat") + ": "));
  server_.Serve("geosite.dat", Sites("cn"));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("example.cn"));
}

// A file that reads as a data file but holds no "CN" list (an empty one, as a
// download that got no answer used to leave, reads that way too) is removed
// and fetched again; a fetch that gets no answer leaves no file behind.
TEST_F(DataInit, EmptyOrCnlessDatIsDownloadedAgain) {
  struct Case {
    const char* name;
    std::string on_disk;
  } cases[] = {{"empty", ""}, {"without CN", Sites("private")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetInitStateForTest();
    ClearGeoSiteCache();
    home_.Write("GeoSite.dat", c.on_disk);
    server_.ServeRaw("geosite.dat", "");
    auto r = InitGeoSite();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("can't download GeoSite.dat from " + server_.Url("geosite.dat") + ": "))
        << r.error().Message();
    EXPECT_TRUE(
      home_.Logged(Level::kWarning, "GeoSite.dat invalid, remove and download from " + server_.Url("geosite.dat") + ": "));
    EXPECT_FALSE(home_.Exists("GeoSite.dat"));
    EXPECT_FALSE(home_.Exists("GeoSite.dat.download"));

    home_.Write("GeoSite.dat", c.on_disk);
    server_.Serve("geosite.dat", Sites("cn"));
    ASSERT_TRUE(InitGeoSite());
    EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("example.cn"));
  }

  SetGeodataMode(true);
  home_.Write("GeoIP.dat", "");
  server_.Serve("geoip.dat", Ips("cn"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE((*LoadGeoIPMatcher("cn"))->Match(Ip("1.2.3.4")));
}

// Downloads that are no data file never take a data file's place: an empty
// 200, an answer cut off inside its head, an error status.
TEST_F(DataInit, DownloadWithoutUsableAnswerFails) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  } cases[] = {
      {"hang-up", "", ": server closed the connection before a complete response header"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Len",
       ": server closed the connection before a complete response header"},
      {"empty body", http::testing::Reply(200, "OK", ""), ": empty response body"},
      {"error status", http::testing::Reply(503, "Service Unavailable", Sites("cn")), ": 503 Service Unavailable"},
  };
  // Each names the file, where it was fetched from and why it failed.
  const std::string what = "can't download GeoSite.dat from " + server_.Url("geosite.dat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ServeRaw("geosite.dat", c.wire);
    auto r = InitGeoSite();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(what + c.error)) << r.error().Message();
    EXPECT_FALSE(home_.Exists("GeoSite.dat"));
    EXPECT_FALSE(home_.Exists("GeoSite.dat.download"));
  }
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
  EXPECT_TRUE(bad.error().Message().starts_with("can't download MMDB from " + server_.Url("geoip.vantordb") + ": "))
      << bad.error().Message();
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
  EXPECT_EQ(r.error().Message(), "can't download ASN.mmdb from " + server_.Url("asn.mmdb") + ": 404 Not Found");
  EXPECT_TRUE(ASNInUse());

  mmdb::testing::Writer w("GeoLite2-ASN");
  w.Insert("8.8.8.0/24", mmdb::testing::Value::MakeMap({{"autonomous_system_number", mmdb::testing::Value(15169u)},
                                                         {"autonomous_system_organization", "G"}}));
  server_.Serve("asn.mmdb", w.Build());
  ASSERT_TRUE(InitASN());
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Can't find ASN.mmdb, start download from " + server_.Url("asn.mmdb")));
  EXPECT_TRUE(home_.Logged(Level::kInfo, "Download ASN.mmdb finish: " + std::to_string(w.Build().size()) + " bytes in "));
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(Ip("8.8.8.8")).first, "15169");
}

TEST_F(DataInit, NoLocation) {
  SetGeoXUrl({});
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download GeoSite.dat: no download location");
}

}  // namespace
}  // namespace nimbra::geodata::init_test
