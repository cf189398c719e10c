/*
 * Checks decryption against data made by the real age tools, and checks separately that unarmored
 * payloads pass through unchanged. The fixture creates two key files in a temporary directory,
 * tests encrypt to one of them through the shell, and the result goes to DecryptBytes with
 * matching, wrong or missing identities. Tests built on the fixture are skipped when the tools are
 * not installed; the pass-through test runs regardless.
 */
#include "component/age/age.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbra::age {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Fixtures come from the age command-line tool.
class AgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v age >/dev/null && command -v age-keygen >/dev/null && echo yes").find("yes") == std::string::npos)
      GTEST_SKIP() << "age CLI not installed";
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("nimbra-age-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    key1_ = Key("k1");
    key2_ = Key("k2");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ was never set.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Key(const std::string& name) {
    auto path = (dir_ / name).string();
    Shell("age-keygen -o " + path + " 2>/dev/null");
    std::ifstream in(path);
    // The whole key file is returned, including the comment lines age-keygen writes, so
    // ParseIdentities has to skip those as well.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Encrypt(const std::string& plain, const std::string& key_name) {
    auto in = (dir_ / "plain").string();
    std::ofstream(in, std::ios::binary) << plain;
    // `-a` asks for armor, and the recipient is the public key that `age-keygen -y` derives from
    // the key file.
    return Shell("age -a -r $(age-keygen -y " + (dir_ / key_name).string() + ") " + in);
  }
  std::filesystem::path dir_;
  std::string key1_, key2_;
};

TEST_F(AgeFixture, DecryptsWithTheMatchingIdentity) {
  std::string plain = "proxies:\n  - name: a\n";
  std::string armored = Encrypt(plain, "k1");
  ASSERT_TRUE(armored.starts_with(kArmorHeader));
  // The wrong key comes first, so the search has to go on to the second identity after a failed
  // unwrap.
  auto out = DecryptBytes(armored, {key2_, key1_});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, plain);

  auto wrong = DecryptBytes(armored, {key2_});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrIncorrectIdentity));
  auto none = DecryptBytes(armored, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoIdentities));
}

TEST_F(AgeFixture, MultiChunkPayloadAndTampering) {
  // 204807 bytes make three full chunks of 65536 and a last one of 8199, so the counter and the
  // last-chunk mark both matter.
  std::string plain(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31);
  std::string armored = Encrypt(plain, "k2");
  auto out = DecryptBytes(armored, {key2_});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, plain);
  // Change one base64 character deep in the payload: authentication fails,
  // and nothing of the plaintext is handed back.
  std::string damaged = armored;
  size_t at = damaged.size() / 2;
  // Picks a replacement that always differs from the old character. Should the position hold a
  // line break, the joined line exceeds 64 characters and is refused too.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  auto bad = DecryptBytes(damaged, {key2_});
  ASSERT_FALSE(bad);
  // Cut off the tail (the END line stays): truncation is detected.
  auto end = armored.find("-----END");
  std::string cut = armored.substr(0, end - 200);
  cut.resize(cut.size() - cut.size() % 65);
  EXPECT_FALSE(DecryptBytes(cut + "\n-----END AGE ENCRYPTED FILE-----\n", {key2_}));
}

TEST_F(AgeFixture, IdentityTextWithSeveralKeys) {
  auto ids = ParseIdentities(key1_ + "\n\n" + key2_);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 2u);
  // Only four characters follow the separator, fewer than the checksum needs.
  EXPECT_FALSE(ParseIdentities("AGE-SECRET-KEY-1QQQQ"));
  EXPECT_FALSE(ParseIdentities("# only a comment\n"));
}

TEST(DecryptBytes, PlainPayloadsPassThrough) {
  // The last case is a mere beginning of the armor header, which must not count as armored.
  for (std::string s : {"payload:\n  - a.com\n", "", "-----BEGIN PGP MESSAGE-----\nxyz\n", "-----BEGIN AGE"}) {
    auto out = DecryptBytes(s, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, s);
  }
}

}  // namespace
}  // namespace nimbra::age
