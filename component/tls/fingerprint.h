// Browser ClientHello identities and the presets behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "component/tls/config.h"
#include "component/tlsengine/client_handshake.h"
#include "component/tlsengine/crypto.h"
#include "component/tlsengine/messages.h"

namespace nimbra::tls {

// Probabilities of a generated ("Randomized") ClientHello.
struct Weights {
  double ext_alpn = 0.5;                     // offer ALPN at all
  double alpn_h2 = 0.7;                      // offer h2 before http/1.1 (else http/1.1 only)
  double ext_status_request = 0.7;
  double ext_sct = 0.5;
  double ext_session_ticket = 0.7;
  double ext_ems = 0.8;
  double ext_padding = 0.5;
  double ext_compress_certificate = 0.5;
  double ext_record_size_limit = 0.3;
  double grease = 0.6;
  double tls13_max = 0.7;                    // TLS 1.3 is the highest version offered
  double second_key_share = 0.3;             // a second classic share
  double p256_first_key_share = 0.3;         // P-256 before X25519 as the first share
  double shuffle_extensions = 0.5;
};

struct HelloIdentity {
  std::string client;
  std::string version;
  std::optional<uint64_t> seed;
  std::shared_ptr<const Weights> weights;
  bool Empty() const { return client.empty() && version.empty() && !seed && !weights; }
  bool operator==(const HelloIdentity& o) const {
    return client == o.client && version == o.version && seed == o.seed && weights == o.weights;
  }
};

// The identity a configuration name stands for; false when none is to be
// used ("", "none", or an unknown name, which is logged).
std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name);

// Every fixed preset (client, version) the engine can build.
std::vector<std::pair<std::string, std::string>> PresetIds();

// A built hello with the private halves of its key shares.
struct BuiltHello {
  tlsengine::ClientHello hello;
  std::vector<tlsengine::KeySharePtr> shares;
  // The session the hello's pre_shared_key offers (presets with a PSK and a
  // ticket in the configuration's cache), taken from the cache.
  std::shared_ptr<const tlsengine::ClientSession> resume;
  // The preset offers tickets when it has them: only then are they kept.
  bool keeps_tickets = false;
};
// Builds the hello of an identity for a configuration (server name, and
// ALPN for the engine's own default hello). Randoms, GREASE values and
// key shares are fresh for every call.
Result<BuiltHello> BuildHello(const HelloIdentity& id, const Config& cfg);
// Gives the engine's X25519MLKEM768 share its ML-KEM-768 half (once).
void InstallMlKem();

}  // namespace nimbra::tls
