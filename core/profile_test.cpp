/*
 * Checks the profile decoder against records sealed here with OpenSSL, so no fixture files are
 * needed. Key and Seal build repeatable inputs; the table test passes them straight to
 * DecodeIfNeeded, while the file test sends one through a temporary file and ReadProfile.
 */
#include "core/profile.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace nimbra::core {
namespace {

// Bytes count up from the seed: Key(1) holds 1 to 32 and Key(2) holds 2 to 33, so the two differ
// at every position.
std::array<uint8_t, 32> Key(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// The desktop program's format: 0x00 "QZE1", nonce, ciphertext, tag.
std::string Seal(std::string_view plain, const std::array<uint8_t, 32>& key) {
  // A fixed nonce, 0xa0 to 0xab, makes the same text and key give the same bytes on every run.
  unsigned char nonce[12];
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<unsigned char>(0xa0 + i);
  std::string out("\0QZE1", 5);
  out.append(reinterpret_cast<char*>(nonce), 12);
  std::string ct(plain.size(), '\0');
  unsigned char tag[16];
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // GCM adds no bytes here, but the tag can be read only after this call.
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return out + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

TEST(CoreProfile, EncryptedProfiles) {
  const std::string plain = "mode: global\nlog-level: debug\n";
  const auto key = Key(1);
  const std::string sealed = Seal(plain, key);
  std::string tampered = sealed;
  // The header fills indexes 0 to 16, so index 20 is the fourth ciphertext byte; one flipped bit
  // must fail the tag check.
  tampered[20] ^= 1;
  // The two truncated cases sit on either side of the 17-byte header: 16 bytes fail the length
  // check, while 17 pass it and then fail in Open for want of a tag.
  struct Case {
    const char* name;
    std::string bytes;
    ProfileKey key;
    std::string want;  // plaintext, or the error text after "!"
  } cases[] = {
      {"valid", sealed, key, plain},
      {"empty body", Seal("", key), key, ""},
      {"no key", sealed, std::nullopt, "!local key not initialized"},
      {"wrong key", sealed, Key(2), "!cipher: message authentication failed"},
      {"tampered", tampered, key, "!cipher: message authentication failed"},
      {"16 bytes", sealed.substr(0, 16), key, "!body too short"},
      {"17 bytes", sealed.substr(0, 17), key, "!cipher: message authentication failed"},
      {"plain", plain, std::nullopt, plain},
      {"short plain", std::string("\0QZ", 3), std::nullopt, std::string("\0QZ", 3)},
      {"other first byte", "\x01QZE1rest", std::nullopt, "\x01QZE1rest"},
  };
  for (auto& c : cases) {
    auto r = DecodeIfNeeded(c.bytes, c.key);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(CoreProfile, ReadsFilesAndReportsMissingOnes) {
  char path[] = "/tmp/core_profileXXXXXX";
  // mkstemp writes the chosen name into the array, so path must be writable.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string sealed = Seal("mode: rule\n", Key(7));
  ASSERT_EQ(write(fd, sealed.data(), sealed.size()), static_cast<ssize_t>(sealed.size()));
  close(fd);
  auto r = ReadProfile(path, Key(7));
  // Removed before the assertions, so a failed one leaves no file behind; the same path then
  // serves as the missing file below.
  unlink(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "mode: rule\n");
  auto missing = ReadProfile(path, Key(7));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace nimbra::core
