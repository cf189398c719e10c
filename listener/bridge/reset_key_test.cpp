#include "listener/bridge/reset_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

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

const std::string kOldKey(32, '\x5a');

void Write(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// What a restarted process finds in the home directory decides its key: a
// key kept there is used (made owner-only if it was not), a regular file
// that is no key and a node without data of its own (a FIFO: opening it to
// read would block the listener's start) leave a new key there, owner-only,
// for the next start, and a folder or a link is left alone while the
// process uses a key of its own.
TEST(QuicResetKey, KeptInTheHomeDirectory) {
  enum After { kTheKey, kANewKey, kLeftAlone };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> before;
    After after;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}, kANewKey},
      {"a key", [](const std::string& p) { Write(p, kOldKey, 0600); }, kTheKey},
      {"a key others may read", [](const std::string& p) { Write(p, kOldKey, 0644); }, kTheKey},
      {"a key others may write", [](const std::string& p) { Write(p, kOldKey, 0666); }, kTheKey},
      {"too short", [](const std::string& p) { Write(p, std::string(31, 'k'), 0600); }, kANewKey},
      {"too long", [](const std::string& p) { Write(p, std::string(33, 'k'), 0600); }, kANewKey},
      {"empty", [](const std::string& p) { Write(p, "", 0600); }, kANewKey},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, kANewKey},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, kLeftAlone},
      {"a link to a key",
       [](const std::string& p) {
         Write(p + ".elsewhere", kOldKey, 0600);
         ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
       },
       kLeftAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = NewHome();
    auto path = home + "/" + kQuicResetKeyFile;
    c.before(path);
    struct stat before {};
    (void)::lstat(path.c_str(), &before);
    auto key = QuicResetKeyIn(home);
    ASSERT_EQ(key.size(), 32u);
    std::string as_text(key.begin(), key.end());
    EXPECT_EQ(as_text == kOldKey, c.after == kTheKey);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (c.after == kLeftAlone) {
      EXPECT_EQ(st.st_mode, before.st_mode);
      EXPECT_EQ(st.st_ino, before.st_ino);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(Slurp(path), as_text);
      // A key kept is kept in place, its mode changed, not its file.
      if (c.after == kTheKey) {
        EXPECT_EQ(st.st_ino, before.st_ino);
      }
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

// Each server of a home has a key of its own, the same at every start:
// servers of another kind on the same address, or of the same kind on
// another address or port, never share one, nor with the home's key.
TEST(QuicResetKey, EachServerHasAKeyOfItsOwn) {
  const std::vector<uint8_t> home(32, 0x11), other_home(32, 0x22);
  auto at = [](const char* ip, uint16_t port) {
    return net::Addr::Udp(net::AddrPort(boost::asio::ip::make_address(ip), port));
  };
  const std::vector<std::vector<uint8_t>> keys = {
      home,
      QuicServerResetKey(home, "Hysteria2", at("127.0.0.1", 4433)),
      QuicServerResetKey(home, "TUIC", at("127.0.0.1", 4433)),
      QuicServerResetKey(home, "Hysteria2", at("127.0.0.1", 4434)),
      QuicServerResetKey(home, "Hysteria2", at("127.0.0.2", 4433)),
      QuicServerResetKey(home, "Hysteria2", at("::1", 4433)),
      QuicServerResetKey(other_home, "Hysteria2", at("127.0.0.1", 4433)),
  };
  EXPECT_EQ(std::set(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(QuicServerResetKey(home, "Hysteria2", at("127.0.0.1", 4433)), keys[1]);
  for (const auto& k : keys) EXPECT_EQ(k.size(), 32u);
}

}  // namespace
}  // namespace nimbra::bridge
