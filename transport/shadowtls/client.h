// The ShadowTLS client of the Shadowsocks plug-in: the camouflage handshake
// runs on our own TLS engine, which can sign the session id and imitate a
// browser's ClientHello.
#pragma once

#include <string>
#include <vector>

#include "component/tls/config.h"
#include "transport/shadowtls/shadowtls.h"

namespace nimbra::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;  // empty or "none": the engine's own hello
  bool SkipCertVerify = false;
  int Version = 0;
  std::vector<std::string> ALPN;
};

// The handshake's TLS settings from a completed standard configuration
// (server name, pin, client certificate): the ALPN list, TLS 1.2 at least,
// and at most for version 1. Fails on an unknown version, before any dial.
Result<tls::ConfigPtr> HandshakeConfig(const ShadowTLSOption& o, const tls::Config& base);

// Runs ShadowTLS over a dialled connection; the result is the data stream.
// The connection is not closed on failure (the caller owns it).
Task<Result<net::ConnPtr>> NewShadowTLS(task::Context ctx, net::ConnPtr conn, const ShadowTLSOption& o,
                                        tls::ConfigPtr cfg);

}  // namespace nimbra::shadowtls
