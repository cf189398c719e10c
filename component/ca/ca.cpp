/*
 * Gathers trusted roots into immutable pools, turns them into OpenSSL stores and completes TLS
 * client configurations with them. GetTLSConfig takes a store from the bundle or from GetCertPool,
 * then adds a pin check and a client key pair when the options ask for them. The process-wide pool
 * sits behind one mutex and is replaced, not changed; a thread-local pool overrides it while
 * PendingCertificates is in scope. Stores are shared through a cache keyed by content. Key pairs
 * come from text, from watched files or from a fresh self-signed certificate.
 */
#include "component/ca/ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "component/ca/watcher.h"
#include "constant/path.h"
#include "ntp/clock.h"

namespace nimbra::ca {

namespace {

// The CA bundle compiled into the core; the delivered one is empty.
constexpr std::string_view kEmbedBundle = "";

bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v && constant::ParseBoolEnv(v);
}
bool DisableSystemCA() {
  // Read once per process: a later change of the environment has no effect, so each rebuilt pool
  // follows the same switch.
  static const bool v = EnvSwitch("DISABLE_SYSTEM_CA");
  return v;
}
bool DisableEmbedCA() {
  static const bool v = EnvSwitch("DISABLE_EMBED_CA");
  return v;
}

// The shared pointer takes over the caller's reference, so the raw pointer must not be freed
// again.
std::shared_ptr<X509> Own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

std::string OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's queue; the rest is dropped so that it
  // cannot be mistaken for the cause of a later failure. With an empty queue the text is `what`
  // alone.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

tls::Der ToDer(X509* x) {
  // The first call only measures. The second writes through a copy of the pointer, because
  // i2d_X509 moves it past the bytes written. A certificate that cannot be encoded gives an empty
  // result.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  tls::Der out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

std::shared_ptr<X509> FromDer(const tls::Der& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 leaves p just after the certificate it parsed, so leftover bytes mean the input is
  // not exactly one certificate, and it is refused.
  if (!x || p != der.data() + der.size()) {
    if (x) X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return Own(x);
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

// Two digits make one byte: "aF" gives 10 * 16 + 15 = 175. Empty input gives empty output without
// an error, so the caller has to check the length.
Result<tls::Der> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  tls::Der out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad);
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (s.size() % 2) {
    // A bad last character is reported before the odd length: "abz" names the 'z', while "abc" is
    // reported as odd.
    if (val(s.back()) < 0)
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(s.back()), s.back());
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct PoolState {
  std::mutex mu;
  CertPoolPtr pool;  // guarded by mu; absent until first needed
};
PoolState& ThePool() {
  static PoolState s;
  return s;
}

CertPoolPtr InitializeCertPool() {
  std::vector<std::shared_ptr<X509>> certs;
  if (!DisableEmbedCA()) certs = ParsePEMCertificates(kEmbedBundle);
  return std::make_shared<CertPool>(!DisableSystemCA(), std::move(certs));
}

// The bundle alone, for zero-trust configurations; none when it is empty.
CertPoolPtr EmbedPool() {
  // Parsed on the first call and kept for the life of the process, a null result included.
  static const CertPoolPtr p = []() -> CertPoolPtr {
    auto certs = ParsePEMCertificates(kEmbedBundle);
    if (certs.empty()) return nullptr;
    return std::make_shared<CertPool>(false, std::move(certs));
  }();
  return p;
}

// Sets `err` only when the file cannot be opened and does not clear it, so callers pass it in
// empty. An empty file gives empty text and no error.
std::string ReadFile(const std::string& path, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *err = fmt::format("open {}: {}", path, std::strerror(errno));
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Both files are read before either is parsed, and the result is a matching pair or an error, so a
// reload cannot combine a new certificate with an old key.
Result<tls::KeyPairPtr> LoadPairFiles(const std::string& certPath, const std::string& keyPath) {
  std::string err;
  auto cert = ReadFile(certPath, &err);
  if (!err.empty()) return Fail(Error::New(err));
  auto key = ReadFile(keyPath, &err);
  if (!err.empty()) return Fail(Error::New(err));
  return ParseKeyPair(cert, key);
}

}  // namespace

CertPool::CertPool(bool system, std::vector<std::shared_ptr<X509>> certs) : system_(system), certs_(std::move(certs)) {}

namespace {

// The stores in use, by what they hold: the system flag and the SHA-256 of
// each certificate, in order. An entry lives as long as some configuration
// or pool holds its store, so a reload with unchanged custom certificates
// finds the running profile's store and builds none.
struct StoreCache {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<X509_STORE>> made;  // guarded by mu
};
StoreCache& Stores() {
  static auto* c = new StoreCache();  // never destroyed: configurations may outlive statics
  return *c;
}

// One flag byte, then 32 digest bytes per certificate: two certificates give 65 bytes. Order and
// repeats count, so the same certificates in another order get a store of their own.
std::string StoreKey(bool system, const std::vector<std::shared_ptr<X509>>& certs) {
  std::string key(system ? "s" : "-");
  key.reserve(1 + certs.size() * SHA256_DIGEST_LENGTH);
  for (const auto& c : certs) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(c.get(), EVP_sha256(), md, &n) != 1) {
      ERR_clear_error();
      n = 0;
    }
    key.append(reinterpret_cast<const char*>(md), n);
  }
  return key;
}

// X509_STORE_add_cert takes its own reference, so the store does not depend on the list it was
// built from. The error queue is cleared so that nothing from here surfaces in a later OpenSSL
// call on this thread.
std::shared_ptr<X509_STORE> BuildStore(bool system, const std::vector<std::shared_ptr<X509>>& certs) {
  std::shared_ptr<X509_STORE> st(X509_STORE_new(), X509_STORE_free);
  if (system) X509_STORE_set_default_paths(st.get());
  for (const auto& c : certs) X509_STORE_add_cert(st.get(), c.get());
  ERR_clear_error();
  return st;
}

std::shared_ptr<X509_STORE> SharedStore(bool system, const std::vector<std::shared_ptr<X509>>& certs) {
  auto key = StoreKey(system, certs);
  auto& c = Stores();
  // Built under the lock: a second caller of the same roots waits for this
  // store instead of reading the bundle beside it.
  std::lock_guard lock(c.mu);
  if (auto it = c.made.find(key); it != c.made.end()) {
    // An entry whose last holder has gone fails to lock and counts as a miss.
    if (auto st = it->second.lock()) return st;
  }
  // Expired entries are swept only when a store is about to be built, which keeps the map from
  // growing with each set of roots ever used.
  std::erase_if(c.made, [](const auto& e) { return e.second.expired(); });
  auto st = BuildStore(system, certs);
  c.made[std::move(key)] = st;
  return st;
}

}  // namespace

std::shared_ptr<X509_STORE> CertPool::Store() const {
  // The first caller fills store_; callers arriving meanwhile wait for it, and later ones skip the
  // digests and the cache lock.
  std::call_once(store_once_, [this] { store_ = SharedStore(system_, certs_); });
  return store_;
}

// Reads blocks until none is left or one fails to parse. Reaching the end also leaves an error in
// OpenSSL's queue, hence the clearing. Text without PEM gives an empty list, which callers take as
// the sign to try DER or a path.
std::vector<std::shared_ptr<X509>> ParsePEMCertificates(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> out;
  if (pem.empty()) return out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(Own(x));
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

Result<tls::KeyPairPtr> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto certs = ParsePEMCertificates(certPEM);
  if (certs.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  auto owned = Own(key);
  // The leaf must come first in the text, since the key is checked against that certificate; the
  // others follow it into the chain in their given order.
  if (X509_check_private_key(certs[0].get(), key) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  auto kp = std::make_shared<tls::KeyPair>();
  for (const auto& c : certs) kp->chain.push_back(ToDer(c.get()));
  kp->key = owned;
  return tls::KeyPairPtr(kp);
}

namespace {

// Set only by PendingCertificates and read by GetCertPool. Being thread-local it needs no lock,
// and other threads keep seeing the process-wide pool.
thread_local CertPoolPtr t_pending;

// The pool with `certificate` added (PEM blocks, or one DER certificate).
Result<CertPoolPtr> WithCertificate(const CertPoolPtr& pool, std::string_view certificate) {
  if (certificate.empty()) return Fail(Error::New("certificate is empty"));
  auto added = ParsePEMCertificates(certificate);
  if (added.empty()) {
    tls::Der der(certificate.begin(), certificate.end());
    auto x = FromDer(der);
    if (!x) return Fail(Error::New("add certificate failed"));
    added.push_back(x);
  }
  // Works on a copy, because pools already handed out must not change. Repeats are kept: adding
  // one certificate twice raises Size() by two.
  auto certs = pool->Certs();
  certs.insert(certs.end(), added.begin(), added.end());
  return CertPoolPtr(std::make_shared<CertPool>(pool->HasSystemRoots(), std::move(certs)));
}

}  // namespace

CertPoolPtr GetCertPool() {
  if (t_pending) return t_pending;
  auto& s = ThePool();
  std::lock_guard lock(s.mu);
  if (!s.pool) s.pool = InitializeCertPool();
  return s.pool;
}

// Swaps in a fresh pool without the added certificates. Configurations completed earlier keep the
// store they were given.
void ResetCertificate() {
  auto& s = ThePool();
  std::lock_guard lock(s.mu);
  s.pool = InitializeCertPool();
}

Result<> AddCertificate(std::string_view certificate) {
  auto& s = ThePool();
  std::lock_guard lock(s.mu);
  if (!s.pool) s.pool = InitializeCertPool();
  // On failure this returns before the assignment, so the pool in use stays as it was.
  NIMBRA_TRY(s.pool, WithCertificate(s.pool, certificate));
  return Ok();
}

PendingCertificates::PendingCertificates(const std::vector<std::string>& custom) : previous_(t_pending) {
  // The apply step logs the certificates that fail; here they are left out.
  auto pool = InitializeCertPool();
  for (const auto& cert : custom) {
    if (auto next = WithCertificate(pool, cert)) pool = std::move(*next);
  }
  t_pending = std::move(pool);
}

// Putting back the earlier value lets scopes nest, provided they end in reverse order and on the
// thread that opened them.
PendingCertificates::~PendingCertificates() { t_pending = std::move(previous_); }

std::string CalculateFingerprint(const tls::Der& der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  return Hex(md, sizeof md);
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock) {
  // These names would fail as hex anyway; catching them first gives a message that points to the
  // right option.
  for (std::string_view name :
       {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"}) {
    if (fingerprint == name)
      return Fail(Error::New("`fingerprint` is used for TLS certificate pinning. If you need to specify the "
                             "browser fingerprint, use `client-fingerprint`"));
  }
  std::string pin;
  // Colons go first, then the outer whitespace: " AB:CD " becomes "ABCD". A space between digits
  // stays and fails as an invalid byte.
  for (char c : fingerprint)
    if (c != ':') pin += c;
  auto raw = HexDecode(Trim(pin));
  if (!raw) return Fail(raw.error().Wrap("fingerprint string decode error"));
  if (raw->size() != SHA256_DIGEST_LENGTH)
    return Fail(Error::New("fingerprint string length error,need sha256 fingerprint"));
  tls::Der want = *raw;
  // Certificates are hashed from the leaf upwards and the first match decides. The closure holds
  // its own copy of the digest, so it does not depend on the text it was made from.
  return FingerprintVerifier([want, clock](const std::vector<tls::Der>& chain, std::string_view serverName) -> Result<> {
    for (size_t i = 0; i < chain.size(); i++) {
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(chain[i].data(), chain[i].size(), md);
      if (std::memcmp(md, want.data(), sizeof md) != 0) continue;
      if (i == 0) return Ok();  // the pinned leaf itself: nothing else is checked
      auto leaf = FromDer(chain[0]);
      auto root = FromDer(chain[i]);
      if (!leaf || !root) return Fail(Error::New("x509: malformed certificate"));
      // The store holds the pinned certificate alone, so neither the system roots nor the
      // process-wide pool can vouch for this chain.
      std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
      X509_STORE_add_cert(store.get(), root.get());
      std::vector<std::shared_ptr<X509>> inter;
      STACK_OF(X509)* untrusted = sk_X509_new_null();
      // Only certificates up to the pinned one are offered for path building: with the pin at
      // index 2, those at 1 and 2 are used and later ones ignored.
      for (size_t j = 1; j <= i; j++) {
        if (auto x = FromDer(chain[j])) {
          // sk_X509_push takes no reference, and sk_X509_free releases only the stack; `inter`
          // keeps the certificates alive until verification is over.
          inter.push_back(x);
          sk_X509_push(untrusted, x.get());
        }
      }
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(ctx, store.get(), leaf.get(), untrusted);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      if (!serverName.empty()) {
        std::string host(serverName);
        // An IP address is tried first. The call returns 0 for text that is not one, and the name
        // is then matched as a DNS host. An empty server name skips the name check altogether.
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
          ERR_clear_error();
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
      }
      // Without a clock OpenSSL checks the validity dates against the system time.
      if (clock) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(clock()));
      int ok = X509_verify_cert(ctx);
      // The code has to be fetched while the context still exists.
      int code = X509_STORE_CTX_get_error(ctx);
      X509_STORE_CTX_free(ctx);
      sk_X509_free(untrusted);
      ERR_clear_error();
      if (ok == 1) return Ok();
      return Fail(Error::Format("x509: {}", X509_verify_cert_error_string(code)));
    }
    return Fail(Error::New("certificate fingerprints do not match"));
  });
}

Result<tls::ConfigPtr> GetTLSConfig(const Option& opt) {
  // A configuration passed in is completed in place and returned, so callers should not share one
  // between different options.
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<tls::Config>();
  // Set before the pin is handled, because the verifier below takes a copy of this clock.
  cfg->Time = ntp::Now;
  if (opt.ZeroTrust) {
    // Zero trust means the bundle and nothing else: with an empty bundle no
    // root is trusted (the configuration fails closed instead of falling
    // back to the system's roots).
    static const CertPoolPtr none = std::make_shared<CertPool>(false, std::vector<std::shared_ptr<X509>>{});
    auto embed = EmbedPool();
    cfg->RootCAs = (embed ? embed : none)->Store();
  } else {
    // On a thread with PendingCertificates in scope this is the pending pool, not the running one.
    cfg->RootCAs = GetCertPool()->Store();
  }
  if (!opt.Fingerprint.empty()) {
    NIMBRA_TRY(auto verify, NewFingerprintVerifier(opt.Fingerprint, cfg->Time));
    cfg->VerifyConnection = [verify](const tls::ConnectionState& st) {
      return verify(st.PeerCertificates, st.ServerName);
    };
    // The pin check takes the place of the ordinary chain check, which would refuse a pinned leaf
    // whose issuer is not a trusted root.
    cfg->InsecureSkipVerify = true;
  }
  // With both empty no client certificate is set; the loader would otherwise answer with a random
  // pair.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    NIMBRA_TRY(auto loader, NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey));
    cfg->GetClientCertificate = loader;
  }
  return cfg;
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
  std::string cert(certificate), key(privateKey);
  // The random pair is made once, here, so each call of the returned loader gives the same
  // certificate.
  if (cert.empty() && key.empty()) {
    NIMBRA_TRY(auto pair, NewRandomTLSKeyPair("rsa"));
    cert = pair.CertPEM;
    key = pair.KeyPEM;
  }
  auto inline_pair = ParseKeyPair(cert, key);
  if (inline_pair) {
    auto kp = *inline_pair;
    return KeyPairLoader([kp] { return kp; });
  }
  auto& paths = constant::Paths();
  std::string certPath = paths.Resolve(cert), keyPath = paths.Resolve(key);
  Result<tls::KeyPairPtr> loaded = Fail(Error::New(""));
  // Both paths must pass before either file is opened. The failure kept here is reported next to
  // the inline one, since the text could have been meant as either.
  if (!paths.IsSafePath(certPath)) loaded = Fail(paths.ErrNotSafePath(certPath));
  else if (!paths.IsSafePath(keyPath)) loaded = Fail(paths.ErrNotSafePath(keyPath));
  else loaded = LoadPairFiles(certPath, keyPath);
  if (!loaded)
    return Failf("parse certificate failed, maybe format error:{}, or path error: {}",
                 inline_pair.error().Message(), loaded.error().Message());

  struct State {
    std::shared_mutex mu;
    tls::KeyPairPtr current;  // guarded by mu
    std::unique_ptr<Watcher> watcher;
  };
  auto st = std::make_shared<State>();
  st->current = *loaded;
  // The watcher belongs to State, so a strong pointer in its callback would form a cycle and
  // neither would ever be released.
  std::weak_ptr<State> weak = st;
  st->watcher = Watcher::Start({certPath, keyPath}, std::chrono::milliseconds(100), [weak, certPath, keyPath] {
    auto s = weak.lock();
    if (!s) return;
    // A failed reload keeps serving the previous pair.
    auto r = LoadPairFiles(certPath, keyPath);
    if (!r) return;
    // Files are read and parsed before the lock is taken, so handshakes asking for the pair wait
    // only for the swap.
    std::unique_lock lock(s->mu);
    s->current = *r;
  });
  // The loader's copies own State and with it the watcher, so dropping the last copy ends the
  // watching. Callers get their own reference, and a later swap leaves a pair already in use
  // alone.
  return KeyPairLoader([st] {
    std::shared_lock lock(st->mu);
    return st->current;
  });
}

// Unlike the process-wide pool, the result leaves out the system roots. A file is read once and
// not watched.
Result<CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto certs = ParsePEMCertificates(certificate);
  if (!certs.empty()) return CertPoolPtr(std::make_shared<CertPool>(false, std::move(certs)));
  std::string inlineErr = fmt::format("invalid certificate: {}", certificate);
  auto& paths = constant::Paths();
  std::string path = paths.Resolve(certificate);
  std::string pathErr;
  if (paths.IsSafePath(path)) {
    auto data = ReadFile(path, &pathErr);
    if (pathErr.empty()) return CertPoolPtr(std::make_shared<CertPool>(false, ParsePEMCertificates(data)));
  } else {
    pathErr = paths.ErrNotSafePath(path).Message();
  }
  return Failf("parse certificate failed, maybe format error:{}, or path error: {}", inlineErr, pathErr);
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EVP_PKEY* raw = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Ed25519 does its own hashing, and X509_sign expects a null digest for it.
    md = nullptr;
  } else if (keyType == "p256") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (keyType == "p384") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    // The arguments are variadic and the RSA size is read as a size_t, so a plain int would have
    // the wrong width.
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  if (!raw) return Fail(Error::New(OpenSSLError("generate key")));
  auto key = Own(raw);
  auto x = Own(X509_new());
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Validity runs from 365 days ago to 365 days ahead, 730 in all, so a peer whose clock is
  // somewhat behind still accepts the start date.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -365L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  // Signing comes last because the signature covers the fields set above. The return value is the
  // signature's length, so zero or less is a failure.
  if (X509_sign(x.get(), key.get(), md) <= 0) return Fail(Error::New(OpenSSLError("sign certificate")));

  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data still belongs to the BIO, so it is copied out before the BIO is freed.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  RandomKeyPair out;
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  // No cipher is given, so the key is written as unencrypted PKCS#8, which ParseKeyPair can read
  // back without a password.
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  out.Fingerprint = CalculateFingerprint(ToDer(x.get()));
  return out;
}

}  // namespace nimbra::ca
