/*
 * Implements an authenticator that says yes to any pair, as a stateless object built on first use
 * and handed out by reference.
 */
#include "transport/socks5/auth.h"

namespace nimbra::socks5 {

namespace {
class AlwaysValid final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};
}  // namespace

const Authenticator& AlwaysValidAuthenticator() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls get the
  // same object.
  static const AlwaysValid instance;
  return instance;
}

}  // namespace nimbra::socks5
