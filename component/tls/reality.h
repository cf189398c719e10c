// REALITY: a TLS 1.3 disguise. The client sends a browser's hello for a
// real site and hides a sealed token (time, short id) in the session id; a
// server holding the matching X25519 key answers itself with a temporary
// certificate bound to the shared key, anything else is the real site's.
// The client side and the pieces both sides compute live here; the server
// wrapper is listener/reality.
#pragma once

#include <array>
#include <chrono>

#include "component/tls/engine_conn.h"

namespace nimbra::tls {

inline const ErrorKind ErrRealityAuthFailed{"REALITY authentication failed"};

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

// What a test may change of the client: the roots the genuine site is
// checked against (none: the system's) and the fallback's waits.
struct RealityClientHooks {
  std::shared_ptr<x509_store_st> roots;
  // The clock the token's time is read from; none: the NTP-corrected one.
  std::function<std::chrono::system_clock::time_point()> now;
  // The fallback's bound on waiting for the response head (also 256 KiB).
  std::chrono::milliseconds head_wait{15000};
  std::chrono::milliseconds hold_min{5000};
  std::chrono::milliseconds hold_spread{9000};  // a whole number of seconds, uniform, is added
};

// The client handshake over an established stream, bounded by ctx. A server
// that fails to prove the key gets a browser-like visit on a task of its
// own and the call fails with "REALITY authentication failed".
Task<Result<ConnPtr>> GetRealityConn(task::Context ctx, net::ConnPtr conn, std::string server_name,
                                     const RealityConfig& cfg, HelloIdentity id,
                                     const RealityClientHooks& hooks = {});

namespace reality {

// Offset of the session id in a ClientHello handshake message.
inline constexpr size_t kSessionIdOffset = 39;

// HKDF-SHA256 of the X25519 secret, salted with the hello random's first 20
// bytes, info "REALITY".
tlsengine::Bytes AuthKey(tlsengine::ByteView shared, tlsengine::ByteView hello_random);
// X25519 of a private key (raw 32 bytes or a key share's) and a public key.
Result<tlsengine::Bytes> X25519(evp_pkey_st* priv, tlsengine::ByteView peer_public);
Result<tlsengine::Bytes> X25519(tlsengine::ByteView priv, tlsengine::ByteView peer_public);
// The public key of a raw X25519 private key.
Result<std::array<uint8_t, 32>> X25519Public(tlsengine::ByteView priv);
// Opens a sealed session id: raw is the whole hello message (its session id
// is zeroed for the additional data); answers the 16 plaintext bytes.
Result<std::array<uint8_t, 16>> OpenSessionId(tlsengine::ByteView auth_key, tlsengine::ByteView raw);
// Unpadded URL-safe base64 (RFC 4648 section 5); padding is refused.
Result<tlsengine::Bytes> DecodeKey(std::string_view text);
// Hexadecimal into the first bytes of 8 (the rest zero); at most 16 digits.
Result<std::array<uint8_t, 8>> DecodeShortId(std::string_view text);
// HMAC-SHA512 of the certificate's Ed25519 public key under the auth key.
tlsengine::Bytes CertificateMac(tlsengine::ByteView auth_key, tlsengine::ByteView ed25519_public);

}  // namespace reality

}  // namespace nimbra::tls
