/*
 * Builds and runs the camouflage TLS handshake of a ShadowTLS client and plugs it into the
 * protocol driver as a callback. HandshakeConfig derives the TLS settings first. NewShadowTLS then
 * captures them in a closure with the version and the fingerprint name, and Client calls that
 * closure with the stream to handshake on and, for version 3, a signer.
 */
#include "transport/shadowtls/client.h"

#include "component/tls/uclient.h"
#include "component/tlsengine/crypto.h"

namespace nimbra::shadowtls {
namespace {

Task<Result<>> Handshake(task::Context ctx, net::ConnPtr conn, SessionIdSigner sign, tls::ConfigPtr cfg, int version,
                         std::string fingerprint) {
  std::optional<tls::HelloIdentity> id;
  // Version 1 never imitates a browser: its handshake stays at TLS 1.2.
  if (version != 1) {
    auto [found, ok] = tls::GetFingerprint(fingerprint);
    if (ok) id = std::move(found);
  }
  auto u = tls::UClient(conn, cfg, id.value_or(tls::HelloIdentity{}));
  Result<> built = Ok();
  if (id && cfg->NextProtos.size() == 1 && cfg->NextProtos[0] == "http/1.1") {
    built = tls::BuildWebsocketHandshakeState(*u);
  } else {
    built = u->BuildHandshakeState();
  }
  if (built && id && version == 2) built = tls::BuildRemovedX25519MLKEM768HandshakeState(*u);
  if (built && sign) {
    // The signer works on the serialized hello, so the hello is built again with a zeroed id of
    // full length to give the signature its place. Nothing may rebuild it after signing.
    u->Hello().session_id.assign(kSessionIdLen, 0);
    built = u->BuildHandshakeState();
    if (built) built = sign(u->RawHello());
    // The handshake checks the server's echo against the record's id.
    if (built) {
      auto& raw = u->RawHello();
      u->Hello().session_id.assign(raw.begin() + kSessionIdOffset, raw.begin() + kSessionIdOffset + kSessionIdLen);
    }
  }
  if (!built) co_return Fail(built.error());
  auto hs = co_await u->Handshake(std::move(ctx));
  if (!hs) co_return Fail(hs.error());
  co_return Ok();
}

}  // namespace

Result<tls::ConfigPtr> HandshakeConfig(const ShadowTLSOption& o, const tls::Config& base) {
  NIMBRA_TRY_VOID(CheckVersion(o.Version));
  auto cfg = std::make_shared<tls::Config>(base);
  cfg->ServerName = o.Host;
  cfg->InsecureSkipVerify = base.InsecureSkipVerify || o.SkipCertVerify;
  cfg->NextProtos = o.ALPN;
  cfg->MinVersion = tlsengine::kVersion12;
  // The version 1 server waits for a handshake record after ChangeCipherSpec. TLS 1.3 hides its
  // Finished inside application-data records, so that sign would not come.
  if (o.Version == 1) cfg->MaxVersion = tlsengine::kVersion12;
  return cfg;
}

Task<Result<net::ConnPtr>> NewShadowTLS(task::Context ctx, net::ConnPtr conn, const ShadowTLSOption& o,
                                        tls::ConfigPtr cfg) {
  ClientConfig c;
  c.Version = o.Version;
  c.Password = o.Password;
  c.Handshake = [cfg, v = o.Version, fp = o.ClientFingerprint](task::Context hctx, net::ConnPtr hconn,
                                                              SessionIdSigner sign) {
    return Handshake(std::move(hctx), std::move(hconn), std::move(sign), cfg, v, fp);
  };
  co_return co_await Client(std::move(ctx), std::move(conn), std::move(c));
}

}  // namespace nimbra::shadowtls
