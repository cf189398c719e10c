// The owner-process lookup: the executable (and user id) of the local
// program that opened a connection, for process rules and the connection list.
//
// Linux layer: the socket is found with NETLINK_SOCK_DIAG (its inode and
// uid), the owning process by scanning /proc/*/fd for that inode, and the
// path from /proc/<pid>/exe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "constant/metadata.h"

namespace nimbra::process {

inline const ErrorKind ErrInvalidNetwork{"invalid network"};
inline const ErrorKind ErrPlatformNotSupport{"not support on this platform"};
inline const ErrorKind ErrNotFound{"process not found"};
inline const ErrorKind ErrInvalidMode{"invalid find process mode"};

class FindProcessMode {
 public:
  static constexpr int32_t Strict = 0;
  static constexpr int32_t Always = 1;
  static constexpr int32_t Off = 2;

  FindProcessMode() = default;
  explicit FindProcessMode(int32_t v) : v_(v) {}
  int32_t Value() const { return v_; }
  // Any letter case; else "invalid find process mode" and the mode stays.
  Result<> Set(std::string_view text);
  Result<> UnmarshalText(std::string_view text) { return Set(text); }
  std::string String() const;  // 1 "always", 2 "off", every other value "strict"
  std::string MarshalText() const { return String(); }
  friend bool operator==(FindProcessMode a, FindProcessMode b) { return a.v_ == b.v_; }

 private:
  int32_t v_ = Strict;
};

struct Owner {
  uint32_t uid = 0;
  std::string path;
};

// network is "tcp" (established sockets only) or "udp" (a socket bound to
// the unspecified address matches any address). Reads /proc: call it off the
// I/O threads, or use FindProcessNameAsync.
Result<Owner> FindProcessName(std::string_view network, const std::optional<net::IP>& src, uint16_t port);
// Runs the lookup on a blocking worker and resumes on the caller's executor.
Task<Result<Owner>> FindProcessNameAsync(std::string network, std::optional<net::IP> src, uint16_t port);

// No package-name resolver on this platform: always "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& m);

}  // namespace nimbra::process
