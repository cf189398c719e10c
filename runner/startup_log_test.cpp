/*
 * Checks the start-up helpers and CollectArguments by the strings and folders they produce, with
 * no display needed. The path and missing-file cases work in a fresh mkdtemp folder and remove it
 * at their end, so they leave the real log alone. The language case rewrites the locale variables
 * of the whole test process and does not restore them, so a later case must set what it depends
 * on. The expected dialog texts are spelled out and must change together with InitErrorText.
 */
#include "runner/startup_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "runner/arguments.h"

namespace nimbra::runner {
namespace {

namespace fs = std::filesystem;

TEST(StartupLog, SanitizeAndBaseName) {
  struct {
    std::string in, out;
  } sanitize[] = {
      {"a:b*", "a_b_"},          {"x\"/<>?\\|y", "x_______y"}, {"name. ", "name"},
      {"name .", "name "},       {"name\t\r\n", "name"},       {"...", ""},
      {std::string(300, 'n'), std::string(255, 'n')},
  };
  for (const auto& c : sanitize) EXPECT_EQ(SanitizePathComponent(c.in), c.out) << c.in;
  // 255 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 300; i++) wide += "\xc3\xa9";
  // Each character takes two bytes, so the cut at 255 characters leaves 510 of the 600 bytes.
  EXPECT_EQ(SanitizePathComponent(wide).size(), 510u);

  // A leading dot, a backslash path and a path ending in a slash are the edge cases; the last has
  // no name at all.
  struct {
    std::string in, out;
  } base[] = {
      {"/opt/app/my.app.exe", "my.app"}, {"/opt/.exe", ".exe"}, {"C:\\x\\Tavrel.exe", "Tavrel"},
      {"Tavrel", "Tavrel"},              {"/opt/app/", ""},
  };
  for (const auto& c : base) EXPECT_EQ(ExecutableBaseName(c.in), c.out) << c.in;
}

TEST(StartupLog, PathFolderAndLimit) {
  char tmpl[] = "/tmp/runner_log_XXXXXX";
  // mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
  std::string dir = ::mkdtemp(tmpl);
  EXPECT_EQ(ComputeStartupLogPath("", {"c", "p"}), "");
  EXPECT_EQ(ComputeStartupLogPath(dir, {"c", ""}), "");
  EXPECT_EQ(ComputeStartupLogPath(dir + "/missing", {"c", "p"}), dir + "/missing/c/p/logs/startup.log")
      << "the application-data folder is made when absent";
  EXPECT_EQ(ComputeStartupLogPath(dir, {"", "p"}), dir + "/p/logs/startup.log");
  std::string path = ComputeStartupLogPath(dir, {"c", "p"});
  EXPECT_EQ(path, dir + "/c/p/logs/startup.log");
  EXPECT_TRUE(fs::is_directory(dir + "/c/p/logs"));

  // The file at the limit must grow and the one just past it must start anew. The inner braces
  // close the stream first, so the file has its full size when it is checked. The larger size
  // comes last because the read below expects a fresh file.
  for (uint64_t size : {kStartupLogLimit, kStartupLogLimit + 1}) {
    { std::ofstream(path, std::ios::trunc) << std::string(size, 'x'); }
    AppendStartupLine(path, "next");
    if (size == kStartupLogLimit) EXPECT_GT(fs::file_size(path), size);
    else EXPECT_LT(fs::file_size(path), 100u);
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] next)"))) << line;
  fs::remove_all(dir);
}

// $XDG_DATA_HOME may name a folder nothing has made yet: it is made, with
// the folders above it.
TEST(StartupLog, AppDataFolderIsCreated) {
  char tmpl[] = "/tmp/nimbra_startup_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string share = dir + "/not/yet/share";
  EXPECT_EQ(ComputeStartupLogPath(share, {"c", "p"}), share + "/c/p/logs/startup.log");
  EXPECT_TRUE(fs::is_directory(share + "/c/p/logs"));
  // A file where a folder must be: no path, no crash.
  std::ofstream(dir + "/file") << "x";
  // Making "file" passes as already present; the failure comes from making "share" beneath it.
  EXPECT_EQ(ComputeStartupLogPath(dir + "/file/share", {"c", "p"}), "");
  fs::remove_all(dir);
}

TEST(StartupLog, DialogNamesTheMissingFile) {
  EXPECT_EQ(InitErrorText(false, "/l/startup.log", "/opt/t/data/icudtl.dat"),
            "The app failed to initialize and could not create its window.\n\nA file it needs is missing:\n"
            "/opt/t/data/icudtl.dat\nReinstall the app, then try again.\n\nLog file:\n/l/startup.log");
  // An empty log path leaves out the log-file lines.
  EXPECT_EQ(InitErrorText(true, "", "/opt/t/data/icudtl.dat"),
            "程序初始化失败，无法创建显示窗口。\n\n缺少程序文件：\n/opt/t/data/icudtl.dat\n请重新安装后再试。");
  char tmpl[] = "/tmp/nimbra_startup_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/icudtl.dat") << "x";
  EXPECT_EQ(MissingFile(dir + "/icudtl.dat"), "");
  EXPECT_EQ(MissingFile(dir + "/absent.dat"), dir + "/absent.dat");
  EXPECT_EQ(MissingFile(dir), dir);  // a folder is no data file
  fs::remove_all(dir);
}

TEST(StartupLog, DialogTextsAndLanguage) {
  EXPECT_EQ(InitErrorText(false, ""),
            "The app failed to initialize and could not create its window.\n\nPossible causes: graphics driver "
            "problems, files blocked by security software, or an incomplete installation.\nUpdate the graphics "
            "driver or reinstall, then try again.");
  EXPECT_TRUE(InitErrorText(false, "/l/startup.log").ends_with("try again.\n\nLog file:\n/l/startup.log"));
  EXPECT_EQ(InitErrorText(true, ""),
            "程序初始化失败，无法创建显示窗口。\n\n可能原因：显卡驱动异常、程序文件被安全软件拦截，或安装不完整。\n"
            "请更新显卡驱动或重新安装后再试。");
  EXPECT_TRUE(InitErrorText(true, "/l/startup.log").ends_with("再试。\n\n日志位置：\n/l/startup.log"));
  // An empty LANGUAGE hands the choice on to LANG, a set one wins over it, and with both empty the
  // answer is false.
  struct {
    const char *language, *lang;
    bool chinese;
  } langs[] = {{"", "zh_CN.UTF-8", true}, {"", "en_US.UTF-8", false}, {"zh_TW:en", "en_US", true},
               {"en", "zh_CN", false},   {"", "", false}};
  // LC_ALL and LC_MESSAGES are cleared so that the machine's own locale cannot decide.
  for (const auto& c : langs) {
    ::setenv("LANGUAGE", c.language, 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(UiLanguageIsChinese(), c.chinese) << c.language << " " << c.lang;
  }
}

TEST(StartupLog, OsVersionAndArguments) {
  EXPECT_TRUE(std::regex_match(DescribeOsVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << DescribeOsVersion();
  char a0[] = "/x/Tavrel", a1[] = "ok", a2[] = "bad\xff", a3[] = "";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  // The program's name is dropped. The byte 0xFF cannot occur in UTF-8, and that argument comes
  // back empty rather than missing, so the later ones keep their places.
  EXPECT_EQ(CollectArguments(4, argv), (std::vector<std::string>{"ok", "", ""}));
  EXPECT_TRUE(CollectArguments(1, argv).empty());
}

}  // namespace
}  // namespace nimbra::runner
