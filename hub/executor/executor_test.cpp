/*
 * Runs small profiles through parse and apply and checks what the process-wide engine then
 * reports. Apply parses the text, drives the ApplyConfig coroutine to its end and hands back the
 * steps left out. The tunnel outlives each test, so a test applies the settings it is about to
 * check.
 */
#include "hub/executor/executor.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "tunnel/tunnel.h"

namespace nimbra::hub::executor {
namespace {

// A failed parse returns {"parse"}, so a caller expecting an empty list fails too.
std::vector<std::string> Apply(std::string_view profile) {
  auto cfg = ParseWithBytes(profile);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  if (!cfg) return {"parse"};
  // cfg is captured by reference, which holds because RunSync returns only with the finished
  // result.
  return task::RunSync<std::vector<std::string>>([&]() { return ApplyConfig(*cfg); });
}

TEST(HubExecutor, AppliesGeneralSwitchesToTheTunnel) {
  EXPECT_TRUE(Apply("mode: global\nfind-process-mode: off\n").empty());
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(tunnel::Default().GetFindProcessMode().Value(), process::FindProcessMode::Off);
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
  auto g = GetGeneral();
  EXPECT_EQ(g.mode, config::TunnelMode::Global);
  EXPECT_TRUE(Apply("mode: direct\n").empty());
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Direct);
}

TEST(HubExecutor, StepsWithoutTheirComponentAreReportedNotApplied) {
  auto missing = Apply("ntp:\n  enable: true\n  server: time.example\n  port: 123\n  interval: 30\n");
  EXPECT_EQ(missing, std::vector<std::string>{"ntp"});
}

TEST(HubExecutor, GeneralViewNormalisesGeodataNames) {
  Apply("geodata-loader: memc\ngeosite-matcher: hybrid\n");
  EXPECT_EQ(GetGeneral().geodata_loader, "memconservative");
  EXPECT_EQ(GetGeneral().geosite_matcher, "mph");
  Apply("geosite-matcher: other\n");
  EXPECT_EQ(GetGeneral().geosite_matcher, "succinct");
}

TEST(HubExecutor, TemporaryUpdateIsUndoneAfterTheParse) {
  BindTemporaryUpdateGeneral();
  Apply("mode: rule\n");
  auto cfg = ParseWithBytes("mode: global\nproxies: [1]\n");  // fails after the general section
  EXPECT_FALSE(cfg.has_value());
  // The last applied mode was rule, so reading Global here would mean the failed parse had left
  // its temporary update behind.
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Rule);
}

TEST(HubExecutor, ReadingAProfileFile) {
  auto missing = ParseWithPath("/nonexistent/profile.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
  // mkstemp writes the final name over the X characters, so this must be a writable array.
  char path[] = "/tmp/executor_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto empty = ParseWithPath(path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), std::string("configuration file ") + path + " is empty");
  unlink(path);
}

}  // namespace
}  // namespace nimbra::hub::executor
