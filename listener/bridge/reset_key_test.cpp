#include "listener/bridge/reset_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nimbra::bridge {
namespace {

std::string NewHome() {
  char tmpl[] = "/tmp/reset-key-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// What a restarted process finds in the home directory decides its key: a
// key kept there is used as it is, and anything else leaves a new key
// there, owner-only, for the next start.
TEST(QuicResetKey, KeptInTheHomeDirectory) {
  struct Case {
    const char* name;
    std::string before;  // the file's content before the first use; "-" none
    bool kept;           // the key is the file's old content
  };
  const std::string old_key(32, '\x5a');
  const Case cases[] = {
      {"no file", "-", false},
      {"a key", old_key, true},
      {"too short", std::string(31, 'k'), false},
      {"too long", std::string(33, 'k'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = NewHome();
    auto path = home + "/" + kQuicResetKeyFile;
    if (c.before != "-") std::ofstream(path, std::ios::binary) << c.before;
    auto key = QuicResetKeyIn(home);
    ASSERT_EQ(key.size(), 32u);
    std::string as_text(key.begin(), key.end());
    EXPECT_EQ(as_text == old_key, c.kept);
    EXPECT_EQ(Slurp(path), as_text);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (!c.kept) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(QuicResetKeyIn(home), key);
    std::filesystem::remove_all(home);
  }
}

// A home the process cannot write to still gives every server one key.
TEST(QuicResetKey, AHomeWithoutRoomGivesAKeyOfTheProcess) {
  auto home = NewHome() + "/missing";
  auto key = QuicResetKeyIn(home);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(QuicResetKeyIn(home), key);
  EXPECT_NE(QuicResetKeyIn(NewHome()), key);
}

}  // namespace
}  // namespace nimbra::bridge
