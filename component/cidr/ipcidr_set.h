// IpCidrSet: IP address ranges built from CIDR prefixes, merged into a sorted
// disjoint list per family and queried by binary search. Filled and merged by
// one task, then only read (concurrent lookups are safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::cidr {

inline const ErrorKind ErrVersionInvalid{"version is invalid"};
inline const ErrorKind ErrLengthInvalid{"length is invalid"};
inline const ErrorKind ErrBadPrefix{"invalid prefix"};

struct Prefix {
  net::IP addr;
  int bits = -1;
  // Within the family's width.
  bool IsValid() const;
  std::string String() const;
};

// "10.0.0.0/8", "2001:db8::/32"; a zone, a missing "/", a bad length or a
// malformed address is an error (ErrBadPrefix).
Result<Prefix> ParsePrefix(std::string_view s);

class IpCidrSet {
 public:
  using U128 = unsigned __int128;

  Result<> AddIpCidrForString(std::string_view prefix);
  // Appends the prefix's range (host bits ignored).
  Result<> AddIpCidr(const Prefix& prefix);
  // Replaces the ranges by their sorted union; call after the last addition.
  Result<> Merge();

  // IPv4-mapped IPv6 addresses count as IPv6.
  bool IsContain(const net::IP& ip) const;
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  bool MatchIp(const net::IP& ip) const { return !IsEmpty() && IsContain(ip); }
  size_t Size() const { return v4_.size() + v6_.size(); }

  // Appends the binary form that ReadIpCidrSet reads.
  void WriteBin(std::string& out) const;

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::string_view& in);
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// Absent or empty set: false.
inline bool MatchIp(const std::shared_ptr<IpCidrSet>& set, const net::IP& ip) {
  return set && set->MatchIp(ip);
}

// Reads the binary form from the front of `in` (advancing it). Ranges are
// taken as they stand. The declared count is checked against the bytes
// present (ErrEOF / ErrUnexpectedEOF) and a ceiling before allocating.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::string_view& in);

}  // namespace nimbra::cidr
