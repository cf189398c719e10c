// TLS client settings for a MASQUE server: a throw-away self-signed client
// certificate made from the configured ECDSA key, and, instead of chain and
// name verification, a check that every certificate the server presents
// carries the pinned ECDSA public key.
#pragma once

#include <memory>
#include <string>

#include "component/tls/config.h"

namespace nimbra::masque {

using PKey = std::shared_ptr<evp_pkey_st>;

// Standard base64 of a SEC 1 DER EC private key / a PKIX DER public key
// (which must be ECDSA).
Result<PKey> ParseEcPrivateKey(std::string_view b64);
Result<PKey> ParseEcPublicKey(std::string_view b64);

// One DER certificate: serial 0, empty subject and issuer, valid for 24
// hours from now, for the key's public half, signed by the key.
Result<tls::KeyPair> GenerateCert(const PKey& key);

// ALPN "h3"; with skip_verify the server is not checked at all.
Result<tls::ConfigPtr> PrepareTlsConfig(const PKey& key, const PKey& peer, std::string server_name, bool skip_verify);

}  // namespace nimbra::masque
