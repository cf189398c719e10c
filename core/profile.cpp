/*
 * Turns a profile on disk into its text, decrypting it with AES-256-GCM when it begins with the
 * magic bytes. ReadProfile collects the whole file, DecodeIfNeeded either passes the bytes through
 * or checks the key and the length, and Open does the cipher work. No state is kept between calls,
 * and failures come back as errors in the Result.
 */
#include "core/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

namespace nimbra::core {

namespace {

// The explicit length is needed: the literal begins with a NUL, so a view made from the pointer
// alone would be empty.
constexpr std::string_view kMagic{"\0QZE1", 5};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeader = kMagic.size() + kNonceSize;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Needs at least kHeader (17) bytes, which DecodeIfNeeded checks first; substr would throw on
// less.
Result<std::string> Open(std::string_view body, const std::array<uint8_t, 32>& key) {
  auto nonce = reinterpret_cast<const unsigned char*>(body.data() + kMagic.size());
  std::string_view sealed = body.substr(kHeader);
  if (sealed.size() < kTagSize) return Fail(ErrMessageAuthentication);
  // A 40-byte body leaves 23 sealed bytes: 7 of ciphertext, then the 16-byte tag.
  size_t n = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::New("cipher: out of memory"));
  std::string plain(n, '\0');
  int len = 0;
  auto in = reinterpret_cast<const unsigned char*>(sealed.data());
  auto out = reinterpret_cast<unsigned char*>(plain.data());
  // The order matters: choose the cipher, set the nonce length, and then load the key and nonce.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(in + n)) == 1;
  int tail = 0;
  // The plaintext is released only after the tag checked out.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) return Fail(ErrMessageAuthentication);
  return plain;
}

}  // namespace

bool IsEncoded(std::string_view bytes) { return bytes.starts_with(kMagic); }

// A missing key is reported before a short body, so an encoded file of any length first asks for
// the key.
Result<std::string> DecodeIfNeeded(std::string bytes, const ProfileKey& key) {
  if (!IsEncoded(bytes)) return bytes;
  if (!key) return Fail(ErrLocalKeyNotInitialized);
  if (bytes.size() < kHeader) return Fail(ErrBodyTooShort);
  return Open(bytes, *key);
}

Result<std::string> ReadProfile(const std::string& path, const ProfileKey& key, bool no_follow) {
  struct stat st {};
  // Other stat failures fall through to open, which reports its own errno.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(Error::FromErrno(ENOENT, "stat " + path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeIfNeeded(std::move(data), key);
}

}  // namespace nimbra::core
