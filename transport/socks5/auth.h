// The authenticator that the SOCKS and HTTP inbounds ask about a user name
// and password pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::socks5 {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whether the pair is accepted. Implementations that compare stored
  // passwords do so in constant time.
  virtual bool Verify(std::string_view user, std::string_view password) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};

// Accepts every pair and lists no users; one process-wide instance.
const Authenticator& AlwaysValidAuthenticator();

}  // namespace nimbra::socks5
