// ShadowTLS, versions 1 to 3: a stream hidden behind a real TLS handshake
// with a web site that the server relays. Version 1 relays a TLS 1.2
// handshake and then carries the raw stream; version 2 marks the client's
// first application-data record with an HMAC of everything the server sent;
// version 3 tags the ClientHello's session id, authenticates the server
// through the application data it relays, and frames every record with a
// running HMAC. The client side takes the TLS handshake as a function (the
// caller's TLS stack); the server side takes a dialer for the handshake
// servers. Neither side closes a connection it did not open, except that a
// relayed fallback ends with both ends closed.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::shadowtls {

inline const ErrorKind ErrUnknownVersion{"unknown protocol version"};
inline const ErrorKind ErrHijacked{"traffic hijacked or TLS1.3 is not supported"};
inline const ErrorKind ErrVerify{"application data verification failed"};
inline const ErrorKind ErrRecord{"shadowtls: bad TLS record"};
inline const ErrorKind ErrMissingUsers{"missing users"};
inline const ErrorKind ErrMissingHandshake{"missing default handshake information"};
// A connection that was not ours went to the handshake server and is over.
inline const ErrorKind ErrFallback{"shadowtls: relayed to the handshake server"};

inline constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
inline constexpr size_t kHeaderLen = 5;
// TLS allows 2^14 + 2048 bytes of ciphertext in one record; nothing longer
// is read from a peer.
inline constexpr size_t kMaxRecordBody = 16384 + 2048;
// Payload carried by one data record.
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kSessionIdOffset = 1 + 3 + 2 + 32 + 1;  // in the ClientHello message
inline constexpr size_t kSessionIdLen = 32;
inline constexpr size_t kHmacLen = 4;

// HMAC-SHA1 over a stream of messages: Sum and Verify read the running value
// without ending it. The states are plain SHA-1 contexts, copied by value,
// so a tag per record costs no allocation.
class Hmac {
 public:
  explicit Hmac(std::span<const uint8_t> key);
  void Update(std::span<const uint8_t> data);
  std::array<uint8_t, 20> Sum() const;
  // True when `tag` is the first tag.size() bytes of the value after data;
  // only then is data taken into the running value.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag);

 private:
  static std::array<uint8_t, 20> Finish(const SHA_CTX& inner, const SHA_CTX& outer);
  SHA_CTX inner_{};
  SHA_CTX outer_{};  // after the outer key block
};

// Reads whole TLS records (header and body, the body bounded by
// kMaxRecordBody) from a connection.
class RecordReader {
 public:
  RecordReader();
  // The next record, header included; valid until the next call.
  Task<Result<std::span<uint8_t>>> Next(net::Conn& c);
  // Bytes read past the last record returned.
  std::span<uint8_t> Rest() { return {buf_.data() + start_, end_ - start_}; }
  void Preload(std::span<const uint8_t> b);

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The session id of a version 3 ClientHello message (header included): 28
// random bytes, then the first 4 bytes of the HMAC of the message with those
// 4 bytes zero. The message must already carry a 32-byte session id.
Result<> SignSessionId(std::span<uint8_t> client_hello, std::string_view password);
// True when the hello's session id carries the tag of password.
bool CheckSessionId(std::span<const uint8_t> client_hello, std::string_view password);

// ---- client ------------------------------------------------------------

// Rewrites the marshalled ClientHello message in place before it is sent.
using SessionIdSigner = std::function<Result<>(std::span<uint8_t> client_hello)>;
// Runs the caller's TLS client handshake over conn; with a signer it is
// applied to the hello. The TLS connection is not used afterwards.
using HandshakeFunc = std::function<Task<Result<>>(task::Context, net::ConnPtr, SessionIdSigner)>;

struct ClientConfig {
  int Version = 0;
  std::string Password;
  HandshakeFunc Handshake;
};

Result<> CheckVersion(int version);
// The handshake through the server and the exchange of the version; the
// result is the data stream over conn.
Task<Result<net::ConnPtr>> Client(task::Context ctx, net::ConnPtr conn, ClientConfig cfg);

// ---- server ------------------------------------------------------------

using HandshakeDialer = std::function<Task<Result<net::ConnPtr>>(task::Context, std::string address)>;

struct HandshakeServer {
  std::string Address;  // host:port
  HandshakeDialer Dial;
};

enum class WildcardSNI { kOff, kAuthed, kAll };

struct User {
  std::string Name;
  std::string Password;
};

struct ServiceConfig {
  int Version = 0;
  std::string Password;  // versions 1 and 2
  std::vector<User> Users;  // version 3
  HandshakeServer Handshake;
  std::map<std::string, HandshakeServer> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
};

struct Accepted {
  net::ConnPtr conn;
  std::string user;  // version 3: the user whose password tagged the hello
};

class Service {
 public:
  static Result<std::shared_ptr<Service>> New(ServiceConfig cfg);
  // Runs the server side on a client connection: the handshake with the
  // handshake server, then the data stream. A client that is not ours is
  // relayed to the handshake server until either end closes (ErrFallback).
  Task<Result<Accepted>> Accept(task::Context ctx, net::ConnPtr client);

 private:
  explicit Service(ServiceConfig cfg) : cfg_(std::move(cfg)) {}
  const HandshakeServer* Pick(const std::string& sni, bool authed, HandshakeServer& wildcard) const;
  ServiceConfig cfg_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace nimbra::shadowtls
