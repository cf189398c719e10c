// Handshake messages: the ClientHello as an editable record (so a built
// hello can be shaped before it is sent), and readers of what a peer sends.
// Readers treat input as hostile: every length is bounded by its enclosure.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "component/tlsengine/wire.h"

namespace nimbra::tlsengine {

namespace msg {
inline constexpr uint8_t kHelloRequest = 0, kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4,
                         kEndOfEarlyData = 5, kEncryptedExtensions = 8, kCertificate = 11,
                         kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                         kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20,
                         kCertificateStatus = 22, kKeyUpdate = 24, kCompressedCertificate = 25, kMessageHash = 254;
}  // namespace msg

namespace ext {
inline constexpr uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10, kEcPointFormats = 11,
                          kSignatureAlgorithms = 13, kAlpn = 16, kSct = 18, kPadding = 21,
                          kExtendedMasterSecret = 23, kCompressCertificate = 27, kRecordSizeLimit = 28,
                          kQuicTransportParameters = 57,
                          kDelegatedCredentials = 34, kSessionTicket = 35, kPreSharedKey = 41, kEarlyData = 42,
                          kSupportedVersions = 43, kCookie = 44, kPskKeyExchangeModes = 45,
                          kCertificateAuthorities = 47, kSignatureAlgorithmsCert = 50, kKeyShare = 51,
                          kApplicationSettingsOld = 17513, kApplicationSettings = 17613, kChannelId = 30032,
                          kEncryptedClientHello = 0xfe0d, kEchOuterExtensions = 0xfd00,
                          kRenegotiationInfo = 0xff01;
}  // namespace ext

// The largest handshake message accepted from a peer.
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;

struct Extension {
  uint16_t type = 0;
  Bytes body;
};

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes key;
};

struct ClientHello {
  uint16_t legacy_version = 0x0303;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods{0};
  std::vector<Extension> extensions;
  // Pads the hello the way BoringSSL does: a padding extension is kept only
  // while the unpadded hello would be between 256 and 511 bytes long.
  bool boring_padding = false;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // The whole handshake message, header included (padding filled in).
  Bytes Marshal() const;
  static Result<ClientHello> Parse(ByteView message);
};

// Typed views of extension bodies (both directions use them).
std::vector<uint16_t> ParseU16List(ByteView body, int prefix = 2);
Bytes U16ListBody(const std::vector<uint16_t>& v, int prefix = 2);
Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteView body);
Bytes ClientKeySharesBody(const std::vector<KeyShareEntry>& v);
std::vector<std::string> ParseAlpn(ByteView body);
Bytes AlpnBody(const std::vector<std::string>& protocols);
Bytes ServerNameBody(std::string_view name);
// A pre_shared_key body offering one identity, its binder zero-filled.
Bytes PskBody(ByteView identity, uint32_t obfuscated_age, size_t binder_len);
// Bytes of the binders list at the tail of a hello whose last extension is
// a pre_shared_key with one binder of binder_len bytes.
inline size_t PskBindersLen(size_t binder_len) { return 2 + 1 + binder_len; }
std::string ParseServerName(ByteView body);

struct ServerHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  std::vector<Extension> extensions;
  bool hello_retry = false;  // the random is the HelloRetryRequest value

  // Extensions read out.
  uint16_t selected_version = 0;  // supported_versions, 0 when absent
  std::optional<KeyShareEntry> key_share;
  uint16_t hrr_group = 0;  // key_share of a HelloRetryRequest
  Bytes cookie;
  bool ems = false;                  // extended master secret
  std::optional<Bytes> reneg_info;   // renegotiation_info body
  std::string alpn;

  const Extension* Find(uint16_t type) const;
  static Result<ServerHello> Parse(ByteView body);
  Bytes Marshal() const;
};

extern const std::array<uint8_t, 32> kHelloRetryRandom;

// TLS 1.3 Certificate (with per-entry extensions) or TLS 1.2 Certificate.
struct CertificateMsg {
  Bytes context;
  std::vector<Bytes> chain;  // DER, leaf first
  static Result<CertificateMsg> Parse(ByteView body, bool tls13);
  Bytes Marshal(bool tls13) const;
};

struct CertificateRequestMsg {
  Bytes context;                      // TLS 1.3
  std::vector<uint16_t> sig_schemes;
  static Result<CertificateRequestMsg> Parse(ByteView body, bool tls13);
};

// Splits a handshake message into its type and body.
struct HandshakeHeader {
  uint8_t type;
  ByteView body;
};
Bytes HandshakeMessage(uint8_t type, ByteView body);

// Parses a list of extensions (2-byte length prefix) with no duplicates.
Result<std::vector<Extension>> ParseExtensions(Reader& r);
void MarshalExtensions(Writer& w, const std::vector<Extension>& exts);

}  // namespace nimbra::tlsengine
