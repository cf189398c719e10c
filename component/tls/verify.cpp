/*
 * Certificate chains are checked here with OpenSSL's X509 verifier, for servers and for clients.
 * The three public functions choose roots, name and clock and hand them to Verify, which parses
 * the DER chain, sets up one verification and turns its result into an error text. chain[0] is the
 * certificate being judged, and the rest serve as possible intermediates.
 */
#include "component/tls/verify.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "common/net/addr.h"

namespace nimbra::tls {

namespace {

// Loads the platform's default roots once, on first use; call_once makes that safe when several
// threads verify at the same time. Later calls share the store.
std::shared_ptr<X509_STORE> SystemRoots() {
  static std::once_flag once;
  static std::shared_ptr<X509_STORE> store;
  std::call_once(once, [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    store.reset(s, X509_STORE_free);
  });
  return store;
}

}  // namespace

namespace {

// name empty: a client's chain (no name to match).
Result<> Verify(const std::shared_ptr<X509_STORE>& roots, const std::string& name,
                const std::function<std::chrono::system_clock::time_point()>& time, const std::vector<Der>& chain) {
  if (chain.empty()) return Failf("tls: server presented no certificate");
  std::vector<X509*> certs;
  auto free_all = [&] {
    for (X509* x : certs) X509_free(x);
  };
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes after the
    // certificate, which are refused too.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      free_all();
      return Failf("tls: failed to parse certificate from server");
    }
    certs.push_back(x);
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the pointers without taking references. That is why sk_X509_free below frees
  // just the stack, and free_all then releases each certificate once.
  for (size_t i = 1; i < certs.size(); i++) sk_X509_push(untrusted, certs[i]);
  auto store = roots ? roots : SystemRoots();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), certs[0], untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, name.empty() ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  if (!name.empty() && net::ParseIP(name).has_value()) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else if (!name.empty()) {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(time()));
  int ok = X509_verify_cert(ctx);
  // The error code lives in ctx, so it is read before ctx is freed.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  free_all();
  if (ok != 1) return Failf("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(err));
  return Ok();
}

}  // namespace

Result<> VerifyChain(const Config& cfg, const std::vector<Der>& chain) {
  return Verify(cfg.RootCAs, cfg.ServerName, cfg.Time, chain);
}

Result<> VerifyChain(const Config& cfg, const std::vector<Der>& chain, const std::string& name) {
  return Verify(cfg.RootCAs, name, cfg.Time, chain);
}

Result<> VerifyClientChain(const std::shared_ptr<x509_store_st>& roots,
                           const std::function<std::chrono::system_clock::time_point()>& time,
                           const std::vector<Der>& chain) {
  // Verify would fall back to the system roots here, and then any publicly issued client
  // certificate could pass.
  if (!roots) return Failf("tls: no roots for client certificates");
  auto r = Verify(roots, "", time, chain);
  if (!r) return Failf("tls: failed to verify client certificate: {}", r.error().Message());
  return Ok();
}

}  // namespace nimbra::tls
