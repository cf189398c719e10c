// Certificates shared by the engine's TLS clients and servers: the
// process-wide root pool (system roots, built-in bundle, the profile's
// custom certificates), completion of client configurations with SHA-256
// pinning and client certificates, key pairs from text or watched files, and
// random self-signed pairs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/config.h"

struct x509_st;

namespace nimbra::ca {

// An immutable set of trusted certificates, optionally on top of the system
// roots. Adding makes a new pool, so handshakes keep the one they were given.
class CertPool {
 public:
  CertPool() = default;
  CertPool(bool system, std::vector<std::shared_ptr<x509_st>> certs);
  bool HasSystemRoots() const { return system_; }
  size_t Size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<x509_st>>& Certs() const { return certs_; }
  // The verification store of these certificates. Every pool of the same
  // certificates gets the same store, built once: reading the system bundle
  // costs tens of milliseconds and most of a megabyte, and a profile builds
  // one configuration per proxy. The store is shared read-only; whatever
  // one connection needs (name, time, purpose) goes on its own
  // X509_STORE_CTX or SSL, never on the store.
  std::shared_ptr<x509_store_st> Store() const;

 private:
  bool system_ = false;
  std::vector<std::shared_ptr<x509_st>> certs_;
  mutable std::once_flag store_once_;
  mutable std::shared_ptr<x509_store_st> store_;  // set once, under store_once_
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

CertPoolPtr GetCertPool();
void ResetCertificate();
Result<> AddCertificate(std::string_view certificate);

// While a profile is read, the TLS clients it builds on this thread get the
// pool its apply step will install (fresh roots plus its custom
// certificates), not the running profile's: they keep the pool they were
// given, so without this a profile's own custom roots would reach them only
// on the next reload.
class PendingCertificates {
 public:
  explicit PendingCertificates(const std::vector<std::string>& custom);
  ~PendingCertificates();
  PendingCertificates(const PendingCertificates&) = delete;
  PendingCertificates& operator=(const PendingCertificates&) = delete;

 private:
  CertPoolPtr previous_;
};

struct Option {
  tls::ConfigPtr TLSConfig;
  std::string Fingerprint;
  bool ZeroTrust = false;
  std::string Certificate;
  std::string PrivateKey;
};
Result<tls::ConfigPtr> GetTLSConfig(const Option& opt);

using Clock = std::function<std::chrono::system_clock::time_point()>;
using FingerprintVerifier = std::function<Result<>(const std::vector<tls::Der>& chain, std::string_view serverName)>;
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock);
std::string CalculateFingerprint(const tls::Der& der);

using KeyPairLoader = std::function<tls::KeyPairPtr()>;
// Inline PEM first, then file paths inside the safe paths; file pairs are
// reloaded 100 ms after their files stop changing.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);
Result<CertPoolPtr> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  std::string Fingerprint;
};
// "rsa" (2048), "ed25519", "p256", "p384"; anything else RSA 2048.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

// Parses PEM certificates (all blocks) into a list.
std::vector<std::shared_ptr<x509_st>> ParsePEMCertificates(std::string_view pem);
Result<tls::KeyPairPtr> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace nimbra::ca
