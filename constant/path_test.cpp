#include "constant/path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbra::constant {
namespace {

namespace fs = std::filesystem;

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbra-path-XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/sub");
    fs::create_directories(root_ + "/outside");
    fs::create_directories(root_ + "/share");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Touch(const std::string& p) { std::ofstream(p) << "x"; }

  std::string root_, home_;
};

TEST_F(PathTest, InsideOutsideAndDotDot) {
  Path p(home_, false, {root_ + "/share"});
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"config.yaml", true},
      {"sub/../file", true},
      {"./sub/new/deeper", true},
      {"", true},  // the home directory itself
      {home_, true},
      {home_ + "/", true},
      {"../x", false},
      {"../home2/x", false},  // a sibling that shares the prefix
      {home_ + "2", false},
      {root_ + "/outside/f", false},
      {"/etc/passwd", false},
      {root_ + "/share/a/b", true},
      {root_ + "/share", true},
      {root_ + "/shared", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
  EXPECT_EQ(p.Resolve("sub/../file"), home_ + "/file");
  EXPECT_EQ(p.Resolve("/abs/../x"), "/abs/../x");
}

TEST_F(PathTest, SymbolicLinksAreFollowed) {
  Path p(home_, false, {});
  fs::create_directory_symlink(root_ + "/outside", home_ + "/out");
  fs::create_symlink(root_ + "/outside/new-file", home_ + "/dangling");  // target does not exist yet
  fs::create_directory_symlink("sub", home_ + "/rel-in");
  fs::create_symlink("loop2", home_ + "/loop1");
  fs::create_symlink("loop1", home_ + "/loop2");
  EXPECT_FALSE(p.IsSafePath("out/f"));
  EXPECT_FALSE(p.IsSafePath("out"));
  EXPECT_FALSE(p.IsSafePath("dangling"));
  EXPECT_TRUE(p.IsSafePath("rel-in/f"));
  EXPECT_FALSE(p.IsSafePath("loop1"));
  // In an absolute path ".." after a link climbs from the link's target, as
  // the kernel does: lexically home/out/../sub is home/sub, really root/sub.
  EXPECT_FALSE(p.IsSafePath(home_ + "/out/../sub"));
  EXPECT_TRUE(p.IsSafePath(home_ + "/out/../home/x"));
  // A relative path is cleaned by Resolve, and the cleaned path is the one opened.
  EXPECT_EQ(p.Resolve("out/../sub"), home_ + "/sub");
  EXPECT_TRUE(p.IsSafePath("out/../sub"));

  // A home reached through a link still holds its own files.
  fs::create_directory_symlink(home_, root_ + "/home-link");
  Path linked(root_ + "/home-link", false, {});
  EXPECT_TRUE(linked.IsSafePath("sub/f"));
  EXPECT_TRUE(linked.IsSafePath(home_ + "/sub/f"));
  EXPECT_FALSE(linked.IsSafePath(root_ + "/outside"));
}

// Two spellings are one file exactly when their normal forms agree: what a
// provider resolves against the home directory and then opens.
TEST_F(PathTest, NormalizeNamesTheFileOpened) {
  Path p(home_, false, {});
  Touch(home_ + "/config.yaml");
  fs::create_symlink(home_ + "/config.yaml", home_ + "/profile-link");     // a link to the profile
  fs::create_symlink("config.yaml", home_ + "/sub/rel-link");             // relative to its own folder
  fs::create_directory_symlink(root_ + "/outside", home_ + "/out");
  fs::create_symlink(home_ + "/sub/not-yet", home_ + "/dangling");         // creating through it writes there
  struct Case {
    std::string path, normal;
  } cases[] = {
      {"./a", home_ + "/a"},
      {"a", home_ + "/a"},
      {"x/../a", home_ + "/a"},
      {"sub//./../a", home_ + "/a"},
      {home_ + "/a", home_ + "/a"},
      {home_ + "/sub/../a", home_ + "/a"},
      {"profile-link", home_ + "/config.yaml"},
      {"./sub/rel-link", home_ + "/sub/config.yaml"},  // the link's own folder, where no file is yet
      {"dangling", home_ + "/sub/not-yet"},
      // Relative: cleaned before it is opened, so ".." never climbs out of a link.
      {"out/../a", home_ + "/a"},
      // Absolute: opened as written, so ".." climbs from the link's target.
      {home_ + "/out/../a", root_ + "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Normalize(c.path), c.normal) << c.path;
  fs::create_symlink("loop2", home_ + "/loop1");
  fs::create_symlink("loop1", home_ + "/loop2");
  EXPECT_EQ(p.Normalize("loop1"), "");
}

TEST_F(PathTest, RefusalText) {
  Path p("/h", false, {"/s1", "/s2"});
  auto e = p.ErrNotSafePath("../x");
  EXPECT_TRUE(e.Is(ErrNotSafePath));
  EXPECT_EQ(e.Message(), "path is not subpath of home directory or SAFE_PATHS: ../x \n allowed paths: [/h /s1 /s2]");
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/h", "/s1", "/s2"}));
}

TEST_F(PathTest, SkipCheckAndEnvironment) {
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{"yes", false}, {"t", true}, {"1", true}, {"True", true}, {"TRUE", true},
               {"tRue", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseBoolEnv(c.value), c.off) << c.value;
  EXPECT_EQ(SplitPathList(" /a : :/b c: "), (std::vector<std::string>{"/a", "/b c"}));
  EXPECT_TRUE(SplitPathList("").empty());

  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", root_.c_str(), 1);
  setenv("SKIP_SAFE_PATH_CHECK", "t", 1);
  setenv("SAFE_PATHS", (root_ + "/share:" + root_ + "/outside").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  auto p = Path::FromEnvironment();
  EXPECT_EQ(p->HomeDir(), root_ + "/xdg/kestrum");  // the default folder does not exist
  EXPECT_TRUE(p->IsSafePath("/etc/passwd"));
  EXPECT_EQ(p->SafePaths().size(), 3u);
  EXPECT_EQ(p->Config(), "config.yaml");

  fs::create_directories(root_ + "/.config/kestrum");
  setenv("SKIP_SAFE_PATH_CHECK", "yes", 1);
  p = Path::FromEnvironment();
  EXPECT_EQ(p->HomeDir(), root_ + "/.config/kestrum");
  EXPECT_FALSE(p->IsSafePath("/etc/passwd"));
  EXPECT_TRUE(p->IsSafePath(root_ + "/outside/x"));

  fs::remove_all(root_ + "/.config");
  setenv("XDG_CONFIG_HOME", "", 1);
  p = Path::FromEnvironment();
  EXPECT_EQ(p->HomeDir(), "kestrum");
  unsetenv("XDG_CONFIG_HOME");
  p = Path::FromEnvironment();
  EXPECT_EQ(p->HomeDir(), root_ + "/.config/kestrum");

  unsetenv("SKIP_SAFE_PATH_CHECK");
  unsetenv("SAFE_PATHS");
  setenv("HOME", old_home.c_str(), 1);
}

TEST_F(PathTest, SetHomeDirMakesAbsolute) {
  Path p("/old", false, {});
  auto cwd = fs::current_path();
  fs::current_path(root_);
  p.SetHomeDir("home/./sub/..");
  fs::current_path(cwd);
  EXPECT_EQ(p.HomeDir(), home_);
  EXPECT_EQ(p.Cache(), home_ + "/cache.db");
  EXPECT_EQ(p.GetAssetLocation("a//b"), home_ + "/a/b");
  EXPECT_EQ(p.GetPathByHash("rules", "https://example.org/r.yaml"),
            home_ + "/rules/" + "fb7e59d41d3dc747471d88a2b77f6b5d");
}

TEST_F(PathTest, DataFileLookups) {
  Path p(home_, false, {});
  EXPECT_EQ(p.MMDB(), home_ + "/geoip.vantordb");
  EXPECT_EQ(p.ASN(), home_ + "/ASN.mmdb");
  Touch(home_ + "/geoip.db");
  Touch(home_ + "/country.MMDB");
  fs::create_directory(home_ + "/Country.mmdb");  // directories never count
  EXPECT_EQ(p.MMDB(), home_ + "/country.MMDB");
  EXPECT_EQ(p.GeoIPName(), "country.MMDB");
  Touch(home_ + "/asn.MMDB");
  EXPECT_EQ(p.ASN(), home_ + "/asn.MMDB");
  fs::remove(home_ + "/asn.MMDB");
  EXPECT_EQ(p.ASN(), home_ + "/asn.MMDB");  // the remembered spelling
  Touch(home_ + "/geosite.DAT");
  EXPECT_EQ(p.GeoSite(), home_ + "/geosite.DAT");
  EXPECT_EQ(p.GeoIP(), home_ + "/GeoIP.dat");
  Touch(home_ + "/bundlemrs.7Z");
  EXPECT_EQ(p.BundleMRS(), home_ + "/bundlemrs.7Z");

  Path missing(root_ + "/nope", false, {});
  EXPECT_EQ(missing.MMDB(), "");
}

TEST(CleanPath, GoRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},        {"a/b/../c", "a/c"}, {"/../x", "/x"},  {"../../x", "../../x"},
               {"a//b/./", "a/b"}, {"/", "/"},        {"a/..", "."},    {"./a/../../b", "../b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath({"", "kestrum"}), "kestrum");
  EXPECT_EQ(JoinPath({"/h", "", "x"}), "/h/x");
}

}  // namespace
}  // namespace nimbra::constant
