/*
 * Checks the data-file lookup, path resolution and log hook against a temporary home directory.
 * Home directory, hook and remembered names are process-wide, so a test that changes them by hand
 * has to put them back.
 */
#include "component/geodata/env/env.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "component/geodata/env/testing_home.h"

namespace nimbra::geodata::env {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;


TEST(GeodataEnv, DataFileLookupIgnoresCaseAndTakesNameOrder) {
  TempHome h;
  EXPECT_EQ(MMDBPath(), (h.Dir() / "geoip.vantordb").string());
  EXPECT_EQ(GeoSitePath(), (h.Dir() / "GeoSite.dat").string());
  h.Write("geoip.db", "x");
  EXPECT_EQ(MMDBPath(), (h.Dir() / "geoip.db").string());
  h.Write("Country.mmdb", "x");
  // All candidates are present or absent by name order alone: "Country.mmdb" sorts before
  // "geoip.db" and wins although it was written later.
  EXPECT_EQ(MMDBPath(), (h.Dir() / "Country.mmdb").string());
  h.Write("geosite.DAT", "x");
  EXPECT_EQ(GeoSitePath(), (h.Dir() / "geosite.DAT").string());
  EXPECT_EQ(GeoSiteFileName(), "geosite.DAT");
  // The directory is skipped, and the result is the default name, which happens to be spelled the
  // same.
  fs::create_directory(h.Dir() / "GeoIP.dat");  // not a plain file
  EXPECT_EQ(GeoIPPath(), (h.Dir() / "GeoIP.dat").string());
  EXPECT_EQ(Resolve("/abs/x"), "/abs/x");
  EXPECT_EQ(Resolve("rel"), (h.Dir() / "rel").string());
}

TEST(GeodataEnv, UnlistableHomeGivesEmptyPath) {
  SetHomeDir("/nonexistent/geodata/home");
  EXPECT_EQ(GeoIPPath(), "");
  // Clears the bad directory so that it does not reach later tests.
  SetHomeDir("");
}

TEST(GeodataEnv, LogHookReceivesLines) {
  TempHome h;
  Infoln("Load GeoSite rule: {}", "cn");
  EXPECT_EQ(h.Count(Level::kInfo, "Load GeoSite rule: cn"), 1);
  EXPECT_EQ(h.Count(Level::kWarning, ""), 0);
}

}  // namespace
}  // namespace nimbra::geodata::env
