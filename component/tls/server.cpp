/*
 * Turns an accepted stream into a TLS server connection by one of three routes: a handshaker from
 * the configuration, the in-process engine, or OpenSSL. Server::New checks the configuration and,
 * for the OpenSSL route alone, builds one SSL_CTX shared by later connections; Server::Handshake
 * then picks the route by the same tests in the same order. The context's callbacks keep raw
 * pointers into the Server, so it must outlive the connections made from it, which ServerConn
 * ensures by holding a reference.
 */
#include "component/tls/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "component/tls/bio_conn.h"
#include "component/tls/engine_conn.h"
#include "component/tls/verify.h"

namespace nimbra::tls {

namespace {

// Runs during each handshake, so a certificate that GetCertificate starts returning later is used
// without rebuilding the context.
int ServerCertCallback(SSL* ssl, void* arg) {
  auto* cfg = static_cast<const ServerConfig*>(arg);
  KeyPairPtr kp = cfg->GetCertificate ? cfg->GetCertificate() : nullptr;
  if (!kp || kp->chain.empty() || !kp->key) return 0;  // no certificate: the handshake fails
  return UseKeyPair(ssl, *kp);
}

// The modes that take any certificate accept whatever chain was sent.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  // The server's list goes first, so its order decides: with h2, http/1.1 here and http/1.1, h2
  // from the client, h2 is chosen. With no common protocol the handshake goes on without ALPN.
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Task<Result<>> ServerHandshake(std::shared_ptr<BioConn> c) {
  auto hs = co_await c->RunHandshake();
  SSL* ssl = c->Ssl();
  if (!hs) {
    // The result is also X509_V_OK when the client sent no certificate, so failures unrelated to
    // its chain keep their own error below.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
      co_return Fail(Error::Format("tls: failed to verify client certificate: x509: {}",
                                   X509_verify_cert_error_string(vr)));
    co_return Fail(hs.error());
  }
  c->RecordPeer();
  co_return Ok();
}

class ServerConn final : public BioConn {
 public:
  ServerConn(net::ConnPtr conn, std::shared_ptr<const Server> server)
      : BioConn(std::move(conn)), server_(std::move(server)) {}
  // Null means the client sent no server name; the state is then left as it was.
  void SetServerName(const char* name) {
    if (name) state_.ServerName = name;
  }

 private:
  // The context's callbacks read the server's configuration.
  std::shared_ptr<const Server> server_;
};

}  // namespace

// Matching is exact and case-sensitive; other text, the empty string included, gives None.
ClientAuth ParseClientAuthType(std::string_view text) {
  if (text == "request") return ClientAuth::Request;
  if (text == "require-any") return ClientAuth::RequireAny;
  if (text == "verify-if-given") return ClientAuth::VerifyIfGiven;
  if (text == "require-and-verify") return ClientAuth::RequireAndVerify;
  return ClientAuth::None;
}

tlsengine::ServerOptions EngineServerOptions(const ServerConfig& cfg) {
  tlsengine::ServerOptions o;
  // The callbacks capture copies of what they need, so the options may outlive cfg.
  o.certificate = [get = cfg.GetCertificate](const tlsengine::ClientHello&) -> std::optional<tlsengine::CertifiedKey> {
    KeyPairPtr kp = get ? get() : nullptr;
    if (!kp || kp->chain.empty() || !kp->key) return std::nullopt;
    return tlsengine::CertifiedKey{kp->chain, kp->key};
  };
  o.alpn = cfg.NextProtos;
  o.inspect_hello = cfg.InspectHello;
  o.edit_server_hello = cfg.EditServerHello;
  if (cfg.EchKeys) o.ech_keys = cfg.EchKeys();
  const auto mode = cfg.ClientAuthMode;
  // For example, VerifyIfGiven requests a certificate without requiring one, while RequireAny does
  // both but installs no verifier.
  o.request_client_certificate = mode != ClientAuth::None;
  o.require_client_certificate = mode == ClientAuth::RequireAny || mode == ClientAuth::RequireAndVerify;
  if (Verifies(mode)) {
    o.verify_client_certificate = [roots = cfg.ClientCAs, time = cfg.Time](const std::vector<tlsengine::Bytes>& chain) {
      return VerifyClientChain(roots, time, chain);
    };
  }
  return o;
}

Task<Result<ConnPtr>> Server::EngineHandshake(task::Context ctx, net::ConnPtr conn, tlsengine::ServerOptions o) {
  auto c = std::make_shared<EngineConn>(std::move(conn), std::make_unique<tlsengine::ServerHandshake>(std::move(o)));
  auto hs = co_await c->Handshake(std::move(ctx));
  if (!hs) co_return Fail(hs.error());
  co_return ConnPtr(std::move(c));
}

Result<std::shared_ptr<Server>> Server::New(ServerConfig cfg) {
  // Tested before the certificate check, because a custom handshaker needs no GetCertificate here.
  if (cfg.Handshaker) return std::shared_ptr<Server>(new Server(std::move(cfg)));
  if (!cfg.GetCertificate) return Fail(Error::New("tls: server without a certificate"));
  if (Verifies(cfg.ClientAuthMode) && !cfg.ClientCAs)
    return Fail(Error::New("tls: client certificates are verified but no client roots are given"));
  // OpenSSL 3.0 has no ECH.
  if (cfg.Engine || cfg.EchKeys) return std::shared_ptr<Server>(new Server(std::move(cfg)));
  std::shared_ptr<Server> s(new Server(std::move(cfg)));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail(Error::New(SslError("tls")));
  // Stored at once so that the destructor frees the context on whatever path follows.
  s->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Must point at the Server's own copy: the cfg parameter has been moved from and ends with this
  // call.
  SSL_CTX_set_cert_cb(ctx, ServerCertCallback, &s->cfg_);

  const auto mode = s->cfg_.ClientAuthMode;
  // On a server SSL_VERIFY_PEER only asks for a certificate; the FAIL_IF_NO_PEER_CERT flag makes
  // its absence fatal. A null callback lets OpenSSL's chain result stand, so under VerifyIfGiven
  // no certificate passes but a bad one fails.
  switch (mode) {
    case ClientAuth::None: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::Request: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny); break;
    case ClientAuth::RequireAny:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::VerifyIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case ClientAuth::RequireAndVerify:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  if (Verifies(mode)) {
    X509_STORE* store = s->cfg_.ClientCAs.get();
    // The set1 form takes its own reference, so the configuration keeps its share of the store.
    SSL_CTX_set1_cert_store(ctx, store);
    // The certificate request names the trusted roots, so a client with
    // several certificates can pick the right one. Copied under the store's
    // lock: the store may be shared with listeners already verifying.
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(store);
    // The subject name is copied, which allows the certificates to be freed right after. A null
    // stack counts as -1 and skips the loop.
    for (int i = 0; i < sk_X509_num(certs); i++) SSL_CTX_add_client_CA(ctx, sk_X509_value(certs, i));
    sk_X509_pop_free(certs, X509_free);
  }
  for (const auto& p : s->cfg_.NextProtos) {
    // ALPN wire format puts a length byte before each name: h2 and http/1.1 become 3 + 9 = 12
    // bytes. Names must therefore be 1 to 255 bytes long.
    s->alpn_wire_ += static_cast<char>(p.size());
    s->alpn_wire_ += p;
  }
  if (!s->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &s->alpn_wire_);
  return s;
}

Server::~Server() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Task<Result<ConnPtr>> Server::Handshake(task::Context ctx, net::ConnPtr conn) const {
  if (cfg_.Handshaker) {
    auto r = co_await cfg_.Handshaker(std::move(ctx), std::move(conn), cfg_.NextProtos);
    co_return r;
  }
  if (cfg_.Engine || cfg_.EchKeys) {
    auto r = co_await EngineHandshake(std::move(ctx), std::move(conn), EngineServerOptions(cfg_));
    co_return r;
  }
  // conn is copied, not moved, since it is still needed to close the stream if Attach fails and
  // for Finish below.
  auto c = std::make_shared<ServerConn>(conn, shared_from_this());
  if (auto a = c->Attach(ctx_); !a) {
    (void)conn->Close();
    co_return Fail(a.error());
  }
  SSL* ssl = c->Ssl();
  SSL_set_accept_state(ssl);
  // Client certificate dates are judged by the configured clock, read once per connection; without
  // one OpenSSL uses the current time.
  if (cfg_.Time) X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), std::chrono::system_clock::to_time_t(cfg_.Time()));
  auto hs = ServerHandshake(c);
  auto r = co_await Finish(std::move(ctx), std::move(conn), c, std::move(hs));
  if (r) c->SetServerName(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  co_return r;
}

}  // namespace nimbra::tls
