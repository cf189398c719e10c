/*
 * Checks user names and passwords against a fixed list held in memory, or accepts everyone.
 * NewAuthenticator builds the list-backed kind, which stores SHA-256 digests in place of the
 * passwords, and AlwaysValid returns the accepting kind. Neither changes after construction.
 */
#include "component/auth/auth.h"

#include <openssl/crypto.h>
#include <array>
#include <openssl/sha.h>

namespace nimbra::auth {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Hash(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      // If a name is repeated, the last password wins, while Users() lists the name each time.
      storage_[u.User] = Hash(u.Pass);
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    // The password is compared by digest in constant time, so neither its
    // content nor its length leaks through timing.
    Digest got = Hash(pass);
    // Tested after hashing, so an unknown user costs a hash as well.
    if (it == storage_.end()) return false;
    return CRYPTO_memcmp(got.data(), it->second.data(), got.size()) == 0;
  }

 private:
  std::unordered_map<std::string, Digest> storage_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  // No users gives a null pointer, so callers must check before calling Verify.
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  // Created on the first call and shared by all callers.
  static const AuthenticatorPtr a = std::make_shared<alwaysValid>();
  return a;
}

}  // namespace nimbra::auth
