/*
 * Decodes base64 EC keys into shared OpenSSL handles and builds from them the TLS client
 * configuration for a connection that trusts one pinned public key. The two parse functions share
 * one base64 step and differ in the DER form they accept. PrepareTlsConfig has GenerateCert sign a
 * certificate with the client key, then installs callbacks that offer that certificate and compare
 * the server's keys with the pinned one. The callbacks own what they use through shared pointers,
 * so they can outlive the call.
 */
#include "transport/masque/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace nimbra::masque {

namespace {

Result<std::vector<uint8_t>> Base64(std::string_view s) {
  // Room for the decoded bytes plus one spare group: 8 characters get 9 bytes and decode to at
  // most 6.
  std::vector<uint8_t> out(s.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* c = EVP_ENCODE_CTX_new();
  if (!c) return Fail(Error::New("out of memory"));
  EVP_DecodeInit(c);
  int n = 0, m = 0;
  int ok = EVP_DecodeUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeUpdate returns 0 rather than 1 once it has seen the end of the data, so only a
  // negative value is an error. The final call rejects an incomplete last group.
  if (ok >= 0) ok = EVP_DecodeFinal(c, out.data() + n, &m);
  EVP_ENCODE_CTX_free(c);
  if (ok < 0 || s.empty()) return Fail(Error::New("illegal base64 data"));
  out.resize(static_cast<size_t>(n + m));
  return out;
}

PKey Own(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

}  // namespace

Result<PKey> ParseEcPrivateKey(std::string_view b64) {
  auto der = Base64(b64);
  if (!der) return Fail(der.error().WithText("failed to decode private key: " + der.error().Message()));
  const unsigned char* p = der->data();
  // SEC 1 for the EC type.
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size()));
  if (!k) return Fail(Error::New("failed to parse private key: x509: failed to parse EC private key"));
  return Own(k);
}

Result<PKey> ParseEcPublicKey(std::string_view b64) {
  auto der = Base64(b64);
  if (!der) return Fail(der.error().WithText("failed to decode public key: " + der.error().Message()));
  const unsigned char* p = der->data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!k) return Fail(Error::New("failed to parse public key: x509: failed to parse public key"));
  // Ownership is taken before the type check, so the failing return below frees the key.
  PKey key = Own(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return Fail(Error::New("failed to assert public key as ECDSA"));
  return key;
}

Result<tls::KeyPair> GenerateCert(const PKey& key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x || !key) return Fail(Error::New("x509: no key"));
  bool ok = X509_set_version(x.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) && X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600) &&
            X509_set_pubkey(x.get(), key.get()) == 1 && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail(Error::New("x509: signing the certificate failed"));
  // The first call only measures. The second writes through p and advances it, which is why p is a
  // separate pointer and not the buffer's own.
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return Fail(Error::New("x509: encoding the certificate failed"));
  tls::Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  tls::KeyPair kp;
  kp.chain.push_back(std::move(der));
  kp.key = key;
  return kp;
}

Result<tls::ConfigPtr> PrepareTlsConfig(const PKey& key, const PKey& peer, std::string server_name, bool skip_verify) {
  auto cert = GenerateCert(key);
  if (!cert) return Fail(cert.error().WithText("failed to generate cert: " + cert.error().Message()));
  auto cfg = std::make_shared<tls::Config>();
  // Made once and captured, so repeated callback calls return the same certificate and its 24
  // hours run from here.
  auto kp = std::make_shared<const tls::KeyPair>(std::move(*cert));
  cfg->GetClientCertificate = [kp] { return kp; };
  cfg->ServerName = std::move(server_name);
  cfg->NextProtos = {"h3"};
  // The pinned key replaces chain and name checks.
  cfg->InsecureSkipVerify = true;
  if (!skip_verify) {
    cfg->VerifyConnection = [peer](const tls::ConnectionState& st) -> Result<> {
      std::vector<Error> errs;
      for (const auto& der : st.PeerCertificates) {
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        EVP_PKEY* k = x ? X509_get0_pubkey(x.get()) : nullptr;
        if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
          errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
        } else if (EVP_PKEY_eq(k, peer.get()) != 1) {
          errs.push_back(
              Error::New("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
        }
      }
      // Without this an empty list would skip the loop, leave errs empty and pass.
      if (st.PeerCertificates.empty()) errs.push_back(Error::New("x509: the server presented no certificate"));
      if (errs.empty()) return Ok();
      return Fail(errs.size() == 1 ? errs[0] : Error::Join(errs));
    };
  }
  return cfg;
}

}  // namespace nimbra::masque
