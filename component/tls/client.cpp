#include "component/tls/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "component/tls/bio_conn.h"

namespace nimbra::tls {

namespace {

bool IsIPLiteral(const std::string& s) { return net::ParseIP(s).has_value(); }

int CertCallback(SSL* ssl, void* arg) {
  auto* cfg = static_cast<Config*>(arg);
  if (!cfg->GetClientCertificate) return 1;
  auto kp = cfg->GetClientCertificate();
  if (!kp || kp->chain.empty() || !kp->key) return 1;  // answer without a certificate
  return UseKeyPair(ssl, *kp);
}

class ClientConn final : public BioConn {
 public:
  ClientConn(net::ConnPtr conn, ConfigPtr cfg) : BioConn(std::move(conn)), cfg_(std::move(cfg)) {}

  Result<> Setup() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Fail(Error::New(SslError("tls")));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(ctx, &SSL_CTX_free);
    if (cfg_->MinVersion) SSL_CTX_set_min_proto_version(ctx, cfg_->MinVersion);
    if (cfg_->MaxVersion) SSL_CTX_set_max_proto_version(ctx, cfg_->MaxVersion);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!cfg_->InsecureSkipVerify) {
      if (cfg_->ServerName.empty())
        return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (cfg_->RootCAs) SSL_CTX_set1_cert_store(ctx, cfg_->RootCAs.get());
      else SSL_CTX_set_default_verify_paths(ctx);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (cfg_->GetClientCertificate) SSL_CTX_set_cert_cb(ctx, CertCallback, cfg_.get());
    NIMBRA_TRY_VOID(Attach(ctx));
    SSL* ssl = Ssl();
    SSL_set_connect_state(ssl);
    const auto& name = cfg_->ServerName;
    if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!cfg_->InsecureSkipVerify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (IsIPLiteral(name)) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      else X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      if (cfg_->Time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(cfg_->Time()));
    }
    if (!cfg_->NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg_->NextProtos) {
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    return Ok();
  }

  Task<Result<>> Handshake() {
    auto hs = co_await RunHandshake();
    if (!hs) {
      long vr = SSL_get_verify_result(Ssl());
      if (vr != X509_V_OK)
        co_return Fail(Error::Format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(vr)));
      co_return Fail(hs.error());
    }
    state_.ServerName = cfg_->ServerName;
    RecordPeer();
    if (cfg_->VerifyConnection) NIMBRA_CO_TRY_VOID(cfg_->VerifyConnection(state_));
    co_return Ok();
  }

 private:
  ConfigPtr cfg_;
};

}  // namespace

Task<Result<ConnPtr>> Client(task::Context ctx, net::ConnPtr conn, ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<Config>();
  auto c = std::make_shared<ClientConn>(conn, cfg);
  auto setup = c->Setup();
  if (!setup) {
    (void)conn->Close();
    co_return Fail(setup.error());
  }
  auto hs = c->Handshake();
  co_return co_await Finish(std::move(ctx), std::move(conn), std::move(c), std::move(hs));
}

}  // namespace nimbra::tls
