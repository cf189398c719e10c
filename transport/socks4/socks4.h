// The server side of SOCKS4 and its 4a extension (a host name after the user
// id when the destination is 0.0.0.x). Only CONNECT is served. The handshake
// never closes its stream; its caller does.
#pragma once

#include <optional>
#include <string>

#include "common/net/conn.h"
#include "component/auth/auth.h"

namespace nimbra::socks4 {

inline constexpr uint8_t kVersion = 4;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 91;
inline constexpr uint8_t kRequestIdentdFailed = 92;
inline constexpr uint8_t kRequestIdentdMismatched = 93;
// Longest user id or host name accepted.
inline constexpr size_t kMaxFieldLen = 256;

inline const ErrorKind ErrVersionMismatched{"version code mismatched"};
inline const ErrorKind ErrCommandNotSupported{"command not supported"};
inline const ErrorKind ErrDataTooLong{"readUntilNull: data too long"};
inline const ErrorKind ErrRequestIdentdMismatched{
    "request rejected because the client program and identd report different user-ids"};

struct ServerHandshakeResult {
  std::string addr;  // destination "host:port"
  uint8_t command = 0;
  std::string user;
  std::optional<Error> error;
  bool Ok() const { return !error.has_value(); }
};

// Reads the request (its first byte still unread), checks the user id with
// `auth` (a user id passes when Verify accepts it with an empty password;
// no authenticator accepts all) and writes the 8-byte reply: granted before
// any dial, or rejected with code 93. Other commands get no reply.
Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* auth);

// The bytes before the next zero byte (consumed), at most kMaxFieldLen.
// Reads one byte at a time so that nothing past the field is taken.
Task<Result<std::string>> ReadUntilNull(net::Conn& r);

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker.
bool IsReservedIP(const net::IP& ip);

}  // namespace nimbra::socks4
