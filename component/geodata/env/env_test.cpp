#include "component/geodata/env/env.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbra::geodata::env {
namespace {

namespace fs = std::filesystem;

struct TempHome {
  fs::path dir;
  TempHome() {
    char tmpl[] = "/tmp/geodata_env_XXXXXX";
    dir = mkdtemp(tmpl);
    SetHomeDir(dir.string());
  }
  ~TempHome() {
    SetHomeDir("");
    fs::remove_all(dir);
  }
  void Touch(const char* name) { std::ofstream(dir / name) << "x"; }
};

TEST(GeodataEnv, DataFileLookupIgnoresCaseAndTakesNameOrder) {
  TempHome h;
  EXPECT_EQ(MMDBPath(), (h.dir / "geoip.vantordb").string());
  EXPECT_EQ(GeoSitePath(), (h.dir / "GeoSite.dat").string());
  h.Touch("geoip.db");
  EXPECT_EQ(MMDBPath(), (h.dir / "geoip.db").string());
  h.Touch("Country.mmdb");
  EXPECT_EQ(MMDBPath(), (h.dir / "Country.mmdb").string());
  h.Touch("geosite.DAT");
  EXPECT_EQ(GeoSitePath(), (h.dir / "geosite.DAT").string());
  EXPECT_EQ(GeoSiteFileName(), "geosite.DAT");
  fs::create_directory(h.dir / "GeoIP.dat");  // not a plain file
  EXPECT_EQ(GeoIPPath(), (h.dir / "GeoIP.dat").string());
  EXPECT_EQ(Resolve("/abs/x"), "/abs/x");
  EXPECT_EQ(Resolve("rel"), (h.dir / "rel").string());
}

TEST(GeodataEnv, UnlistableHomeGivesEmptyPath) {
  SetHomeDir("/nonexistent/geodata/home");
  EXPECT_EQ(GeoIPPath(), "");
  SetHomeDir("");
}

TEST(GeodataEnv, LogHookReceivesLines) {
  std::vector<std::pair<Level, std::string>> got;
  SetLogHook([&](Level l, std::string_view m) { got.emplace_back(l, std::string(m)); });
  Infoln("Load GeoSite rule: {}", "cn");
  SetLogHook(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Level::kInfo);
  EXPECT_EQ(got[0].second, "Load GeoSite rule: cn");
}

}  // namespace
}  // namespace nimbra::geodata::env
