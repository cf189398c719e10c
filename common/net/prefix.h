// IP prefixes and addresses in the text forms that profiles and records
// write ("198.18.0.1/16", "2001:db8::1"), decodable by common/structure.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::net {

// An IP prefix in CIDR text. The address keeps its host bits
// ("198.18.0.1/16" stays so); Masked() clears them.
struct Prefix {
  net::IP addr;
  int bits = -1;  // -1: the zero (invalid) prefix

  static constexpr std::string_view kTypeName = "Prefix";
  static Result<Prefix> FromText(std::string_view s);
  std::string ToText() const;
  bool IsValid() const { return bits >= 0; }
  bool Is4() const { return addr.is_v4(); }
  Prefix Masked() const;
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.bits == b.bits && a.addr == b.addr; }
};

// An IP address in text.
struct IPAddress {
  net::IP addr;
  static constexpr std::string_view kTypeName = "Addr";
  static Result<IPAddress> FromText(std::string_view s);
  std::string ToText() const { return addr.to_string(); }
  friend bool operator==(const IPAddress& a, const IPAddress& b) { return a.addr == b.addr; }
};

}  // namespace nimbra::net
