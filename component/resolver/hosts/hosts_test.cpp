/*
 * Drives LookupStaticHost against a private hosts file instead of the machine's own. The fixture
 * points the lookup at a path in the temporary directory, and the tests write texts there and
 * check which addresses and canonical names come back. Path and cache are process-wide, so a new
 * path or text is followed by ExpireCache, and TearDown puts the saved path back.
 */
#include "component/resolver/hosts/hosts.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbra::resolver::hosts {
namespace {

class SystemHostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("nimbra-hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
    saved_ = Path();
    SetPath(path_);
    ExpireCache();
  }
  void TearDown() override {
    SetPath(saved_);
    ExpireCache();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::trunc) << text;
    // Without this, a lookup within 5 seconds of the last check could answer from the cached map
    // and miss the new text.
    ExpireCache();
  }
  std::filesystem::path dir_;
  std::string path_, saved_;
};

TEST_F(SystemHostsFile, ParsesNamesCommentsAndBadLines) {
  Write("# comment only\n"
        "10.0.0.5 Printer.Local printer # the office printer\n"
        "10.0.0.6\n"                 // a single field
        "notanip host.test\n"        // first field is no address
        "::ffff:10.0.0.7\tdual.test\r\n"
        "10.0.0.8 printer\n"         // a second address for a known name
        "10.0.0.9 last.test");       // the last line needs no line feed
  auto [addrs, canonical] = LookupStaticHost("PRINTER.local");
  EXPECT_EQ(addrs, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(canonical, "printer.local.");
  auto [short_addrs, short_canonical] = LookupStaticHost("printer");
  EXPECT_EQ(short_addrs, (std::vector<std::string>{"10.0.0.5", "10.0.0.8"}));
  EXPECT_EQ(short_canonical, "printer.local.");
  EXPECT_TRUE(LookupStaticHost("host.test").first.empty());
  EXPECT_EQ(LookupStaticHost("dual.test.").first, std::vector<std::string>{"::ffff:10.0.0.7"});
  EXPECT_EQ(LookupStaticHost("last.test").first, std::vector<std::string>{"10.0.0.9"});
}

TEST_F(SystemHostsFile, ChangesAreSeenAndADeletedFileEmptiesTheCache) {
  Write("10.0.0.1 a.test\n");
  EXPECT_EQ(LookupStaticHost("a.test").first, std::vector<std::string>{"10.0.0.1"});
  // Two quick writes may carry the same modification time; the size, 16 bytes before and 23 now,
  // still tells them apart.
  Write("10.0.0.2 a.test b.test\n");  // another size, so the file is read again
  EXPECT_EQ(LookupStaticHost("a.test").first, std::vector<std::string>{"10.0.0.2"});
  std::filesystem::remove(path_);
  ExpireCache();
  EXPECT_TRUE(LookupStaticHost("a.test").first.empty());
}

TEST_F(SystemHostsFile, AnOverlongLineEndsTheReading) {
  // Reading stops at the 70000-character name: the entry before it is kept, the valid line after
  // it is not reached.
  Write("10.0.0.1 before.test\n10.0.0.2 " + std::string(70000, 'x') + "\n10.0.0.3 after.test\n");
  EXPECT_FALSE(LookupStaticHost("before.test").first.empty());
  EXPECT_TRUE(LookupStaticHost("after.test").first.empty());
}

}  // namespace
}  // namespace nimbra::resolver::hosts
