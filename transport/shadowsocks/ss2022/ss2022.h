// The 2022 edition of Shadowsocks (SIP022): a base64 pre-shared key (or,
// for multi-user servers, "iPSK:uPSK": the server's identity key in front
// of the user's, each named by an identity header that the AES methods add
// after the salt of a stream and after the packet header of a datagram), session subkeys by BLAKE3 key derivation over key and
// salt, a fixed request header (type, time stamp, length) and a variable one
// (target, padding, first payload) as two sealed blocks, a response header
// that echoes the request salt, then chunks of up to 0xFFFF bytes on the
// shared chunk stream. Time stamps more than 30 s off are refused; the
// server's salt filter is the caller's (replay.h). UDP: a per-packet header
// of session and packet id (AES block cipher under the key) in front of a
// body sealed with the session's subkey; the ChaCha methods seal the whole
// packet with XChaCha20-Poly1305 under the key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/chunk.h"
#include "common/net/wrapper.h"
#include "common/socks5/addr.h"

namespace nimbra::ss2022 {

using aead::Bytes;
using aead::MutBytes;

inline const ErrorKind ErrBadKey{"bad key"};
inline const ErrorKind ErrBadHeaderType{"bad header type"};
inline const ErrorKind ErrBadTimestamp{"bad timestamp"};
inline const ErrorKind ErrBadRequestSalt{"bad request salt"};
inline const ErrorKind ErrSaltReplayed{"salt not unique"};
inline const ErrorKind ErrPacketReplayed{"packet id replayed"};
inline const ErrorKind ErrBadPadding{"bad padding length"};
inline const ErrorKind ErrMultiUser{"multi-user keys (identity headers) need an AES method"};
inline const ErrorKind ErrNoUser{"invalid request: unknown user"};

inline constexpr int64_t kTimestampTolerance = 30;
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
inline constexpr size_t kIdentitySize = 16;

// Unix seconds of the engine's (corrected) clock.
using Clock = std::function<int64_t()>;

struct Method {
  std::string name;
  size_t key_size = 0;
  Result<aead::AeadPtr> (*make)(Bytes key) = nullptr;
  bool chacha_udp = false;  // whole-packet XChaCha20-Poly1305 instead of the AES header
};
// The 2022 method of that exact name, or nullptr.
const Method* FindMethod(std::string_view name);

struct Key {
  const Method* method = nullptr;
  std::vector<std::byte> psk;  // the session key (a multi-user client's: the user's)
  // A multi-user client: the keys in front of psk, server's first; each is
  // followed on the wire by an identity header naming the next key.
  std::vector<std::vector<std::byte>> identities;
  Clock now;
};
using KeyPtr = std::shared_ptr<const Key>;

// The key from the password text (standard base64 of key_size bytes; keys
// joined by ':' for a multi-user server).
Result<KeyPtr> NewKey(const Method& m, std::string_view password, Clock now);

// The 16 bytes by which an identity header names a key.
std::array<std::byte, kIdentitySize> KeyIdentity(Bytes psk);

// A multi-user server's table: each user's key by its identity.
struct User {
  std::string name;
  KeyPtr key;
};
class Users {
 public:
  // `server` is the server's own (identity) key; each user password is
  // one base64 key of the method's size.
  static Result<std::shared_ptr<const Users>> New(const Key& server,
                                                  const std::vector<std::pair<std::string, std::string>>& users);
  const User* Find(const std::array<std::byte, kIdentitySize>& id) const;

 private:
  std::map<std::array<std::byte, kIdentitySize>, User> by_id_;
};
using UsersPtr = std::shared_ptr<const Users>;

// A session's AEAD: BLAKE3-derived subkey of psk || salt.
Result<aead::AeadPtr> SessionAead(const Key& k, Bytes salt);

// The client stream. early: the request leaves with the first write (or an
// empty one carrying padding when Handshake is called first).
class ClientConn final : public net::WrapperConn {
 public:
  ClientConn(net::ConnPtr c, KeyPtr key, socks5::Addr dest) : WrapperConn(std::move(c)), key_(std::move(key)), dest_(std::move(dest)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return !w_.Keyed(); }
  // Sends the request now, padded, without payload.
  Task<Result<>> Handshake();

 private:
  Result<> SealRequest(Bytes payload);

  KeyPtr key_;
  socks5::Addr dest_;
  aead::ChunkReader r_;
  aead::ChunkWriter w_;
  std::vector<std::byte> salt_;
  std::vector<std::byte> first_;  // the response's first payload, not yet read
  size_t first_off_ = 0;
};

// The server stream after a request was read and accepted.
class ServerConn final : public net::WrapperConn {
 public:
  // With `users`, `key` is the server's identity key and every request
  // names its user in an identity header; the user's key serves the rest.
  ServerConn(net::ConnPtr c, KeyPtr key, UsersPtr users = nullptr)
      : WrapperConn(std::move(c)), key_(std::move(key)), users_(std::move(users)) {}
  // Reads salt and headers; `fresh` answers whether a salt is new (the
  // replay filter). The target comes back; the first payload is held.
  Task<Result<socks5::Addr>> ReadRequest(const std::function<bool(Bytes)>& fresh);
  // The user the request named (empty for a single-key server).
  const std::string& User() const { return user_; }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  KeyPtr key_;
  UsersPtr users_;
  std::string user_;
  aead::ChunkReader r_;
  aead::ChunkWriter w_;
  std::vector<std::byte> request_salt_;
  std::vector<std::byte> first_;
  size_t first_off_ = 0;
};

// --- UDP ----------------------------------------------------------------------

// A sliding window of the last 64 packet ids of one session.
class PacketWindow {
 public:
  bool Check(uint64_t id);  // true once for each id inside the window

 private:
  uint64_t last_ = 0;
  uint64_t bits_ = 0;
  bool any_ = false;
};

struct PacketHeader {
  uint64_t session = 0;
  uint64_t packet = 0;
  uint8_t type = 0;
  int64_t timestamp = 0;
  uint64_t client_session = 0;  // server packets only
  socks5::Addr addr;
  Bytes payload;  // inside the decoded buffer
  const User* user = nullptr;  // a multi-user server's: whose packet it is
};

// Seals one packet into dst; type 0 (client) or 1 (server, with the client
// session). Returns the datagram.
Result<Bytes> PackPacket(const Key& k, MutBytes dst, uint64_t session, uint64_t packet, bool server,
                         uint64_t client_session, const socks5::Addr& addr, Bytes payload);
// Opens a datagram in place; checks type and time stamp. With `users`
// (a server's, k its identity key) the packet's identity header picks the
// user whose key opens the body.
Result<PacketHeader> UnpackPacket(const Key& k, MutBytes pkt, bool from_server, const Users* users = nullptr);

}  // namespace nimbra::ss2022
