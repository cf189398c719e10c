// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) and its
// messages: initiation, response and cookie reply, for both roles, plus the
// transport message framing. Pure functions over caller-held state: nothing
// here sends, keeps peers or runs timers (that is the device's job).
//
// Primitives: BLAKE2s-256 and keyed BLAKE2s-128 from OpenSSL, X25519 and
// XChaCha20-Poly1305 from libsodium; ChaCha20-Poly1305 from libsodium for
// short messages and from OpenSSL (a context per thread) for full packets,
// so sealing from any thread needs no lock. HMAC-BLAKE2s is built on the
// hash (RFC 2104).
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr uint32_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookieReply = 3, kTypeTransport = 4;
inline constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16, kTagSize = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;

inline const ErrorKind ErrBadKey{"invalid key"};
inline const ErrorKind ErrHandshake{"handshake message rejected"};
inline const ErrorKind ErrDH{"X25519 gave the zero point"};

// Hash(a || b || ...) with BLAKE2s-256.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (the MAC of mac1, mac2 and cookies).
Mac KeyedMac(Bytes key, Bytes data);
// HMAC-BLAKE2s.
Key Hmac(Bytes key, std::initializer_list<Bytes> data);
// The HKDF of the protocol: n outputs (1 to 3) from chaining key and input.
void Kdf(const Key& ck, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

Key PublicKey(const Key& priv);
Key NewPrivateKey();
Result<Key> DH(const Key& priv, const Key& pub);

// Decodes a 32-byte key from standard base64 or 64 hex digits.
Result<Key> KeyFromBase64(std::string_view b64);
Result<Key> KeyFromHex(std::string_view hex);
std::string KeyToHex(const Key& k);
std::string KeyToBase64(const Key& k);

// AEAD of the protocol: ChaCha20-Poly1305 with the counter as the last 8
// bytes of the nonce (little-endian). out holds in.size() + 16 bytes (seal)
// or in.size() - 16 (open) and may alias in; after a failed open its
// contents are undefined.
void Seal(const Key& key, uint64_t counter, Bytes in, uint8_t* out, Bytes ad = {});
bool Open(const Key& key, uint64_t counter, Bytes in, uint8_t* out, Bytes ad = {});

// The TAI64N label of now (seconds since 1970 as TAI64, nanoseconds).
std::array<uint8_t, 12> Tai64nNow();

// The per-static-key constants: Hash(label || public key).
struct StaticKeys {
  Key priv{}, pub{};
  Key mac1_key{};    // for messages addressed to us
  Key cookie_key{};  // decrypts cookie replies addressed to us
  static StaticKeys From(const Key& priv);
};
struct PeerKeys {
  Key pub{};
  Key psk{};
  Key mac1_key{};    // for messages addressed to the peer
  Key cookie_key{};  // opens the cookie replies the peer sends
  Key precomputed{};  // DH(our static, peer static)
  static Result<PeerKeys> From(const StaticKeys& self, const Key& peer_pub, const Key& psk);
};

// The chaining key and hash of one handshake in progress.
struct HandshakeState {
  Key ck{}, h{};
  Key eph_priv{}, eph_pub{};   // our ephemeral
  Key remote_eph{};            // theirs
  uint32_t local_index = 0, remote_index = 0;
};

// The two directions' keys that a finished handshake yields.
struct SessionKeys {
  Key send{}, recv{};
};

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)), Put32(p + 4, uint32_t(v >> 32)); }

// Initiator: writes the 148-byte initiation (type field included, mac1 set,
// mac2 from the cookie when one is given) and fills hs. `type` is the
// message type field (AmneziaWG may change it; the MACs cover it).
Result<> CreateInitiation(const StaticKeys& self, const PeerKeys& peer, uint32_t local_index, HandshakeState& hs,
                          std::span<uint8_t, kInitiationSize> out, const Mac* cookie,
                          uint32_t type = kTypeInitiation);
// Responder: checks mac1 and opens an initiation; returns the initiator's
// static key and timestamp, and fills hs (remote index, remote ephemeral).
struct InitiationInfo {
  Key peer_pub{};
  std::array<uint8_t, 12> timestamp{};
};
Result<InitiationInfo> ConsumeInitiation(const StaticKeys& self, Bytes msg, HandshakeState& hs,
                                         const std::function<const PeerKeys*(const Key&)>& find_peer);
// Responder: the 92-byte response to a consumed initiation; derives keys.
Result<SessionKeys> CreateResponse(const PeerKeys& peer, uint32_t local_index, HandshakeState& hs,
                                   std::span<uint8_t, kResponseSize> out, const Mac* cookie,
                                   uint32_t type = kTypeResponse);
// Initiator: checks and opens the response to hs; derives keys.
Result<SessionKeys> ConsumeResponse(const StaticKeys& self, const PeerKeys& peer, Bytes msg, HandshakeState& hs);

// The mac1 of a finished message (its last 32 bytes are mac1 and mac2).
Mac Mac1Of(Bytes msg);
bool CheckMac1(const Key& mac1_key, Bytes msg);
// Opens a cookie reply from the peer: the cookie, given the mac1 we sent.
Result<Mac> ConsumeCookieReply(const PeerKeys& peer, Bytes msg, const Mac& last_mac1);

}  // namespace nimbra::wireguard
