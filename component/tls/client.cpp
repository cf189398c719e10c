#include "component/tls/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "common/pool/pool.h"

namespace nimbra::tls {

namespace {

constexpr size_t kChunk = 16 * 1024;

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool IsIPLiteral(const std::string& s) { return net::ParseIP(s).has_value(); }

int CertCallback(SSL* ssl, void* arg) {
  auto* cfg = static_cast<Config*>(arg);
  if (!cfg->GetClientCertificate) return 1;
  auto kp = cfg->GetClientCertificate();
  if (!kp || kp->chain.empty() || !kp->key) return 1;  // answer without a certificate
  for (size_t i = 0; i < kp->chain.size(); i++) {
    const unsigned char* p = kp->chain[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(kp->chain[i].size()));
    if (!x) return 0;
    int ok = i == 0 ? SSL_use_certificate(ssl, x) : SSL_add1_chain_cert(ssl, x);
    X509_free(x);
    if (ok != 1) return 0;
  }
  return SSL_use_PrivateKey(ssl, kp->key.get()) == 1 ? 1 : 0;
}

class OpenSslConn final : public Conn {
 public:
  OpenSslConn(net::ConnPtr conn, ConfigPtr cfg)
      : conn_(std::move(conn)), cfg_(std::move(cfg)), flush_done_(conn_->GetExecutor()) {}
  ~OpenSslConn() override {
    if (ssl_) SSL_free(ssl_);  // frees the inner BIO
    if (net_bio_) BIO_free(net_bio_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Result<> Setup() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Fail(Error::New(SslError("tls")));
    if (cfg_->MinVersion) SSL_CTX_set_min_proto_version(ctx_, cfg_->MinVersion);
    if (cfg_->MaxVersion) SSL_CTX_set_max_proto_version(ctx_, cfg_->MaxVersion);
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!cfg_->InsecureSkipVerify) {
      if (cfg_->ServerName.empty())
        return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (cfg_->RootCAs) SSL_CTX_set1_cert_store(ctx_, cfg_->RootCAs.get());
      else SSL_CTX_set_default_verify_paths(ctx_);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    if (cfg_->GetClientCertificate) SSL_CTX_set_cert_cb(ctx_, CertCallback, cfg_.get());
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Fail(Error::New(SslError("tls")));
    BIO* inner = nullptr;
    if (!BIO_new_bio_pair(&inner, 64 * 1024, &net_bio_, 64 * 1024)) return Fail(Error::New(SslError("tls")));
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
    const auto& name = cfg_->ServerName;
    if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (!cfg_->InsecureSkipVerify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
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
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    return Ok();
  }

  Task<Result<>> Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      auto f = co_await Flush();
      if (!f) co_return Fail(f.error().Wrap("tls handshake"));
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        auto in = co_await Fill();
        if (!in) co_return Fail(in.error().Wrap("tls handshake"));
        continue;
      }
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        ERR_clear_error();
        co_return Fail(Error::Format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(vr)));
      }
      co_return Fail(Error::New(SslError("tls handshake")));
    }
    state_.ServerName = cfg_->ServerName;
    state_.Version = static_cast<uint16_t>(SSL_version(ssl_));
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn) state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(chain); i++) {
        X509* x = sk_X509_value(chain, i);
        int n = i2d_X509(x, nullptr);
        Der der(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        state_.PeerCertificates.push_back(std::move(der));
      }
    }
    if (cfg_->VerifyConnection) NIMBRA_CO_TRY_VOID(cfg_->VerifyConnection(state_));
    co_return Ok();
  }

  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    for (;;) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) co_return n;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF);
      if (e != SSL_ERROR_WANT_READ) {
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          co_return Fail(ErrEOF);
        }
        co_return Fail(Error::New(SslError("tls read")));
      }
      // Whatever the read produced (alerts, key updates) goes out first.
      auto f = co_await Flush(false);
      if (!f) co_return Fail(f.error());
      auto in = co_await Fill();
      if (!in) co_return Fail(in.error());
    }
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
      if (r == 1) {
        done += n;
      } else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_WRITE) {
        co_return Fail(Error::New(SslError("tls write")));
      }
      auto f = co_await Flush();
      if (!f) co_return Fail(f.error());
    }
    co_return done;
  }

  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  const ConnectionState& State() const override { return state_; }

 private:
  // Sends the pending ciphertext. Only one task writes to the connection at
  // a time; a reader that finds a flush running leaves its bytes to it.
  Task<Result<>> Flush(bool wait = true) {
    // A reader never waits here: the running flush loops until nothing is
    // pending, so its bytes go out, and waiting could deadlock against a
    // peer that is itself blocked writing.
    if (flushing_ && !wait) co_return Ok();
    while (flushing_) {
      flush_done_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await flush_done_.async_wait(use_nothrow);
      (void)ec;
    }
    flushing_ = true;
    pool::Buffer b(kChunk);
    while (BIO_ctrl_pending(net_bio_) > 0) {
      int n = BIO_read(net_bio_, b.Data(), static_cast<int>(b.Cap()));
      if (n <= 0) break;
      auto w = co_await conn_->Write(net::ConstBytes(b.Data(), static_cast<size_t>(n)));
      if (!w) {
        flushing_ = false;
        flush_done_.cancel();
        co_return Fail(w.error());
      }
    }
    flushing_ = false;
    flush_done_.cancel();
    co_return Ok();
  }

  // Reads one chunk of ciphertext from the connection into the TLS engine.
  Task<Result<>> Fill() {
    size_t room = BIO_ctrl_get_write_guarantee(net_bio_);
    pool::Buffer b(kChunk);
    size_t want = std::min(room, b.Cap());
    if (want == 0) co_return Ok();
    auto r = co_await conn_->Read(net::MutableBytes(b.Data(), want));
    if (!r) co_return Fail(r.error());
    BIO_write(net_bio_, b.Data(), static_cast<int>(*r));
    co_return Ok();
  }

  net::ConnPtr conn_;
  ConfigPtr cfg_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* net_bio_ = nullptr;
  bool flushing_ = false;
  asio::steady_timer flush_done_;  // wakes writers waiting for a running flush
  ConnectionState state_;
};

}  // namespace

Task<Result<ConnPtr>> Client(task::Context ctx, net::ConnPtr conn, ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<Config>();
  auto c = std::make_shared<OpenSslConn>(conn, cfg);
  auto setup = c->Setup();
  if (!setup) {
    (void)conn->Close();
    co_return Fail(setup.error());
  }
  if (auto e = ctx.Err()) {
    (void)conn->Close();
    co_return Fail(*e);
  }
  // Ending the context closes the connection under the handshake.
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
  auto hs = co_await c->Handshake();
  reg.Stop();
  if (!hs) {
    (void)conn->Close();
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("tls handshake"));
    co_return Fail(hs.error());
  }
  co_return ConnPtr(c);
}

}  // namespace nimbra::tls
