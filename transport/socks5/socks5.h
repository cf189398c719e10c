// The SOCKS5 protocol (RFC 1928, RFC 1929): the server and client handshakes, and the UDP datagram header. No state is
// kept; every operation works on the stream or bytes it is given, and a
// handshake never closes its stream (its caller does).
#pragma once

#include <optional>
#include <string>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/socks5/addr.h"
#include "common/socks5/read.h"
#include "component/auth/auth.h"

namespace nimbra::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodUserPass = 2;
inline constexpr uint8_t kMethodNoAcceptable = 0xff;
inline constexpr uint8_t kUserPassVersion = 1;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

inline const ErrorKind ErrAuthFailed{"auth failed"};
inline const ErrorKind ErrNoAcceptableMethods{"no acceptable methods"};
inline const ErrorKind ErrVersion{"SOCKS version error"};
inline const ErrorKind ErrNeedAuth{"SOCKS need auth"};
inline const ErrorKind ErrRejectedUserPass{"rejected username/password"};
inline const ErrorKind ErrCredentialsTooLong{"username or password longer than 255 bytes"};
inline const ErrorKind ErrInsufficientLength{"insufficient length of packet"};
inline const ErrorKind ErrReservedNotZero{"reserved fields should be zero"};
inline const ErrorKind ErrFragmented{"discarding fragmented payload"};
inline const ErrorKind ErrBadUDPHeader{"failed to read UDP header"};
inline const ErrorKind ErrInvalidAddress{"address is invalid"};
inline const ErrorKind ErrNoHeadroom{"not enough room in front of the payload"};

// --- handshakes ---------------------------------------------------------

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  std::string user;  // empty when no user name was sent
  std::optional<Error> error;
  bool Ok() const { return !error.has_value(); }
};

// The server side after the inbound has seen the version byte (still unread).
// Method selection: with an authenticator the client must offer user name
// and password; without one no authentication is used when the client
// offers it, and a client offering only user name and password is served by
// the always-valid authenticator; a client that offers nothing usable gets
// "no acceptable methods" (0xFF). CONNECT and UDP ASSOCIATE are answered with
// success and the connection's local address before any dial; other
// commands get no reply and ErrCommandNotSupported. Failures after the user
// name was read still return it.
// The address the success reply names (BND.ADDR, BND.PORT), chosen once the
// request is read and the client authenticated; without one, the reply names
// the connection's local address.
class ReplyAddress {
 public:
  virtual ~ReplyAddress() = default;
  // An error answers the request with a general failure.
  virtual Result<Addr> For(const ServerHandshakeResult& request, net::Conn& conn) = 0;
};

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* auth,
                                            ReplyAddress* reply_address = nullptr);

struct User {
  std::string username;
  std::string password;
};

// The client side: offers one method (user name and password when `user` is
// given, else none), sends the request and returns the server's bound
// address. A reply code other than success fails with MakeError(code).
Task<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView target, uint8_t command, const User* user);

// --- UDP header ---------------------------------------------------------

// RSV(2) FRAG(1) and the longest address.
inline constexpr size_t kMaxUDPHeaderLen = 3 + kMaxAddrLen;
inline size_t UDPHeaderLen(AddrView target) { return 3 + target.Size(); }

struct UDPPacketView {
  AddrView target;            // views into the datagram: it must outlive them
  net::ConstBytes payload;
};
Result<UDPPacketView> DecodeUDPPacket(net::ConstBytes packet);
// A new buffer holding the header and a copy of the payload.
Result<pool::Buffer> EncodeUDPPacket(AddrView target, net::ConstBytes payload);

// In place on a pooled datagram: strips the header from the content and
// returns the target (copied; addresses up to Addr::kInlineSize never allocate).
Result<Addr> DecodeUDPPacketInPlace(pool::Buffer& packet);
// Prepends the header in front of the content, which must have at least
// UDPHeaderLen(target) bytes before it (reserve kMaxUDPHeaderLen before
// reading the payload), else ErrNoHeadroom and the buffer is unchanged.
Result<> EncodeUDPPacketInPlace(pool::Buffer& packet, AddrView target);

}  // namespace nimbra::socks5
