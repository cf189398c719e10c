// User checks of the local inbound servers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbra::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string User;
  std::string Pass;
};

// None for an empty list; a repeated user keeps its last password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);
// Accepts everyone; one shared value.
AuthenticatorPtr AlwaysValid();

// A replaceable authenticator (process-wide or one listener's).
class AuthStore {
 public:
  AuthenticatorPtr Authenticator() const {
    std::lock_guard lock(mu_);
    return a_;
  }
  void SetAuthenticator(AuthenticatorPtr a) {
    std::lock_guard lock(mu_);
    a_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  AuthenticatorPtr a_;
};

}  // namespace nimbra::auth
