#include "component/tls/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>
#include <vector>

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

// The client contexts, shared by every connection whose configuration asks
// for the same context settings: making one per connection cost as much
// memory and CPU as the rest of the connection. Per-connection settings
// (name, ALPN, client certificate) go on the SSL object.
class ContextCache {
 public:
  struct Key {
    uint16_t min_version = 0, max_version = 0;
    bool insecure = false;
    x509_store_st* roots = nullptr;  // the context keeps a reference of its own
    auto operator<=>(const Key&) const = default;
  };

  // A reference of the caller's own, or null with the library's error queued.
  static SSL_CTX* Get(const Key& k) {
    static ContextCache* c = new ContextCache();  // never destroyed: connections may outlive statics
    return c->Find(k);
  }

 private:
  // Configurations are made per proxy, so few keys exist; past this many the
  // oldest is let go (connections on it keep their reference).
  static constexpr size_t kMax = 32;

  SSL_CTX* Find(const Key& k) {
    std::lock_guard lock(mu_);
    for (auto& [key, ctx] : made_) {
      if (key == k) {
        SSL_CTX_up_ref(ctx);
        return ctx;
      }
    }
    SSL_CTX* ctx = Make(k);
    if (!ctx) return nullptr;
    if (made_.size() >= kMax) {
      SSL_CTX_free(made_.front().second);
      made_.erase(made_.begin());
    }
    made_.emplace_back(k, ctx);
    SSL_CTX_up_ref(ctx);
    return ctx;
  }

  static SSL_CTX* Make(const Key& k) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    if (k.min_version) SSL_CTX_set_min_proto_version(ctx, k.min_version);
    if (k.max_version) SSL_CTX_set_max_proto_version(ctx, k.max_version);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!k.insecure) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (k.roots) SSL_CTX_set1_cert_store(ctx, k.roots);
      else SSL_CTX_set_default_verify_paths(ctx);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
  }

  std::mutex mu_;
  std::vector<std::pair<Key, SSL_CTX*>> made_;
};

class ClientConn final : public BioConn {
 public:
  ClientConn(net::ConnPtr conn, ConfigPtr cfg) : BioConn(std::move(conn)), cfg_(std::move(cfg)) {}

  Result<> Setup() {
    if (!cfg_->InsecureSkipVerify && cfg_->ServerName.empty())
      return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
    ContextCache::Key key{cfg_->MinVersion, cfg_->MaxVersion, cfg_->InsecureSkipVerify,
                          cfg_->InsecureSkipVerify ? nullptr : cfg_->RootCAs.get()};
    SSL_CTX* ctx = ContextCache::Get(key);
    if (!ctx) return Fail(Error::New(SslError("tls")));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(ctx, &SSL_CTX_free);
    NIMBRA_TRY_VOID(Attach(ctx));
    SSL* ssl = Ssl();
    if (cfg_->GetClientCertificate) SSL_set_cert_cb(ssl, CertCallback, cfg_.get());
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
