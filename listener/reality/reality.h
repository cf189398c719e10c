// The REALITY server wrapper of the local ports and protocol servers: every
// accepted connection first shows its ClientHello. One that carries a token
// sealed to this server's key, a known short id and server name, and a time
// close enough to ours gets our own TLS 1.3 handshake with a temporary
// certificate bound to the shared key; every other client is relayed byte
// for byte to the real destination ("dest") through the tunnel, as Inner.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "component/tls/server.h"
#include "constant/tunnel.h"

namespace nimbra::reality {

// A rate limit of the fallback relay, in one direction.
struct LimitFallback {
  uint64_t AfterBytes = 0;        // relayed before the limit starts
  uint64_t BytesPerSec = 0;       // 0: no limit
  uint64_t BurstBytesPerSec = 0;
};

// The "reality-config" of an inbound.
struct Config {
  std::string Dest;        // "host:port" of the real site
  std::string PrivateKey;  // X25519, unpadded URL-safe base64
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds; 0: not checked
  std::string Proxy;              // the proxy or group fallbacks go through
  LimitFallback LimitFallbackUpload;
  LimitFallback LimitFallbackDownload;
};

// The same from an inbound's or a server record's own copy of the keys.
template <class R>
Config FromRecord(const R& r) {
  auto limit = [](const auto& l) { return LimitFallback{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec}; };
  return Config{r.Dest,  r.PrivateKey, r.ShortID, r.ServerNames, r.MaxTimeDifference, r.Proxy,
                limit(r.LimitFallbackUpload), limit(r.LimitFallbackDownload)};
}

class Builder;
using BuilderPtr = std::shared_ptr<const Builder>;

// The REALITY server settings of one listener, read-only once built and
// shared by every connection's handshake.
class Builder : public std::enable_shared_from_this<Builder> {
 public:
  // Fallback connections go to `tunnel` (may be null until the engine is up).
  static Result<BuilderPtr> Build(const Config& cfg, constant::Tunnel* tunnel);

  // The REALITY handshake of one accepted connection, bounded by ctx: the
  // TLS connection of an authenticated client, or an error once any other
  // client was relayed to the destination (the connection is closed). An
  // authenticated client is offered `next_protos` (ALPN) as by any server.
  Task<Result<tls::ConnPtr>> Handshake(task::Context ctx, net::ConnPtr conn,
                                       std::vector<std::string> next_protos = {}) const;
  // The handshake as the TLS server of a listener: each accepted
  // connection runs it on its own task and only an authenticated client
  // reaches the listener's handler.
  tls::ServerPtr NewListener() const;

 private:
  Builder() = default;
  std::optional<std::vector<uint8_t>> Authenticate(tlsengine::ByteView hello) const;
  Task<void> Relay(net::ConnPtr client, tlsengine::Bytes first) const;

  std::function<Result<net::ConnPtr>(std::string_view address)> dial_;
  std::string dest_;
  std::set<std::string> server_names_;
  std::array<uint8_t, 32> private_key_{};
  std::chrono::nanoseconds max_time_diff_{0};
  std::set<std::array<uint8_t, 8>> short_ids_;
  LimitFallback upload_, download_;
  // The temporary certificate: a self-signed Ed25519 certificate whose
  // signature each connection replaces with the key's MAC.
  std::shared_ptr<evp_pkey_st> cert_key_;
  std::vector<uint8_t> cert_der_;
  std::vector<uint8_t> cert_public_;
};

}  // namespace nimbra::reality
