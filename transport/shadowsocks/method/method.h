// A Shadowsocks method by its exact name, as the ss adapter and the
// Shadowsocks server use it: "none", the AEAD methods, the 2022 methods and
// the stream methods. It speaks the request (the target in SOCKS5 form in
// front of the stream or of each datagram) on top of the cipher packages,
// client side and server side; nothing here closes what it did not open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/socks5/addr.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/method/replay.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace nimbra::ssmethod {

inline const ErrorKind ErrUnknownMethod{"unknown method"};
inline const ErrorKind ErrBadAddress{"bad target address"};

using Clock = ss2022::Clock;

// One accepted stream: the decrypted connection and its target.
struct Accepted {
  net::ConnPtr conn;
  socks5::Addr target;
  std::string user{};  // a multi-user server's: the user the request named
};

// One datagram a server opened: target and payload (inside the caller's
// buffer), and what a reply to it needs.
struct ServerPacket {
  socks5::Addr target;
  net::MutableBytes payload;
  uint64_t session = 0;  // 2022: the client's session
  const ss2022::User* user = nullptr;  // 2022 with users: whose flow (replies use that key)
};

class Method {
 public:
  virtual ~Method() = default;
  const std::string& Name() const { return name_; }

  // The client stream towards dest. early: the request leaves with the first
  // write (NeedHandshake is true until then); otherwise it is written now.
  virtual Task<Result<net::ConnPtr>> Client(net::ConnPtr c, const socks5::Addr& dest, bool early) const = 0;
  // Client datagrams over a socket to the server: WriteTo's address is the
  // target written into each packet, ReadFrom's the source read from it;
  // datagrams from anyone but the server are dropped.
  virtual net::PacketConnPtr PacketClient(net::PacketConnPtr pc, net::AddrPort server) const = 0;

  // Server: reads and checks one stream's request. Fails on anything not
  // authentic; the caller then drains and closes without a word.
  virtual Task<Result<Accepted>> Accept(net::ConnPtr c) const = 0;
  // Server: opens one datagram in place.
  virtual Result<ServerPacket> OpenPacket(net::MutableBytes pkt) const = 0;
  // Server: seals a reply from `from` to the client of `p` into dst.
  virtual Result<net::ConstBytes> SealReply(net::MutableBytes dst, const ServerPacket& p, const socks5::Addr& from,
                                            net::ConstBytes payload) const = 0;

 protected:
  explicit Method(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
using MethodPtr = std::shared_ptr<const Method>;

// The method of that exact name ("unknown method: <name>" otherwise).
Result<MethodPtr> New(std::string_view name, std::string_view password, Clock now);

// A 2022 server's method with users: `password` is the server's identity
// key, each user's password that user's key; requests name their user in
// identity headers. The AES 2022 methods only.
struct UserKey {
  std::string name;
  std::string password;
};
Result<MethodPtr> NewWithUsers(std::string_view name, std::string_view password, const std::vector<UserKey>& users,
                               Clock now);

// The legacy server's method: the legacy picker's tables (any letter case,
// the legacy aliases, "dummy"); "cipher not supported" otherwise.
Result<MethodPtr> NewLegacy(std::string_view name, std::string_view password);

// Whether a name is one of the method table's (the server picks the legacy
// path for anything else).
enum class Group { kNone, kAead, k2022, kStream, kOther };
Group GroupOf(std::string_view name);

// Reads and discards what a failed client still sends until it closes or
// the stream fails (a deadline set by the caller ends it), so that a prober
// learns nothing from when the connection ends.
Task<void> Drain(net::Conn& c);

}  // namespace nimbra::ssmethod
