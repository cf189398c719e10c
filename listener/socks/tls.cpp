#include "listener/socks/tls.h"

#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "ntp/clock.h"

namespace nimbra::socks {

Result<tls::ServerPtr> ServerTLS(const AuthServer& config, constant::Tunnel* tunnel) {
  const bool has_cert = !config.Certificate.empty() && !config.PrivateKey.empty();
  // Half a pair would leave the port in the clear, credentials included.
  if (!has_cert && (!config.Certificate.empty() || !config.PrivateKey.empty()))
    return Fail(Error::New("certificate and private-key must be given together"));

  ca::KeyPairLoader loader;
  tls::ServerConfig cfg;
  if (has_cert) {
    NIMBRA_TRY(loader, ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey));
    // ECH keys go with a served certificate only; they put the port on our
    // own TLS server.
    NIMBRA_TRY_VOID(ech::LoadECHKey(config.EchKey, cfg));
  }

  auto mode = tls::ParseClientAuthType(config.ClientAuthType);
  if (!config.ClientAuthCert.empty() && mode == tls::ClientAuth::None) mode = tls::ClientAuth::RequireAndVerify;

  if (!config.Reality.PrivateKey.empty()) {
    if (has_cert) return Fail(Error::New("certificate is unavailable in reality"));
    if (mode != tls::ClientAuth::None) return Fail(Error::New("client-auth is unavailable in reality"));
    NIMBRA_TRY(auto b, reality::Builder::Build(config.Reality, tunnel));
    return b->NewListener();
  }
  if (!has_cert) {
    // Client certificates cannot be asked for without TLS; serving in the
    // clear would drop the check the profile asked for.
    if (mode != tls::ClientAuth::None)
      return Fail(Error::New("client-auth-type and client-auth-cert need certificate and private-key"));
    return tls::ServerPtr();
  }
  ca::CertPoolPtr roots;
  if (tls::Verifies(mode)) {
    NIMBRA_TRY(roots, ca::LoadCertificates(config.ClientAuthCert));
  }

  cfg.GetCertificate = std::move(loader);
  cfg.ClientAuthMode = mode;
  if (roots) cfg.ClientCAs = roots->Store();
  cfg.Time = [] { return ntp::Now(); };
  NIMBRA_TRY(auto server, tls::Server::New(std::move(cfg)));
  return tls::ServerPtr(std::move(server));
}

}  // namespace nimbra::socks
