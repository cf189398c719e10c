/*
 * Runs the certificate code against real TLS handshakes on loopback and against files in the home
 * directory. MakeCert issues roots and leaves, Server presents them to one client, and Handshake
 * completes a configuration through GetTLSConfig and returns either the greeting or the error
 * text, which the tests compare. The pool tests change process-wide state, so they reset it before
 * they start and measure sizes from there. The watcher tests wait for events of another thread and
 * bound each wait.
 */
#include "component/ca/ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/watcher.h"
#include "component/tls/client.h"
#include "constant/path.h"

namespace nimbra::ca {
namespace {

using namespace std::chrono_literals;

// Test certificates: a CA and leaves it signs, with a DNS name and validity.
struct Cert {
  std::shared_ptr<X509> x;
  std::shared_ptr<EVP_PKEY> key;
  std::string Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x.get());
    char* d;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, n);
    BIO_free(b);
    return s;
  }
  tls::Der Der() const {
    tls::Der out(i2d_X509(x.get(), nullptr));
    unsigned char* p = out.data();
    i2d_X509(x.get(), &p);
    return out;
  }
};

// Without an issuer the certificate is self-signed and marked as a CA; with one it is a leaf
// signed by that issuer's key. Days are relative to now, so -30 to -1 gives a certificate that
// expired yesterday.
Cert MakeCert(const char* cn, const Cert* issuer, const char* dns, long from_days, long to_days) {
  Cert c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  c.x.reset(X509_new(), X509_free);
  X509* x = c.x.get();
  X509_set_version(x, 2);
  // Each certificate gets a fresh serial, so two from one issuer never share the same issuer and
  // serial number.
  static long serial = 10;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Chain building matches this name with the issuer's subject, so it must be copied from the
  // issuing certificate exactly.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : X509_get_subject_name(x));
  X509_set_pubkey(x, c.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->x.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (!issuer) add(NID_basic_constraints, "critical,CA:TRUE");
  if (dns) add(NID_subject_alt_name, (std::string("DNS:") + dns).c_str());
  // Signed last, after the extensions, because the signature covers them.
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

// A one-shot TLS server on loopback (its own thread, blocking OpenSSL).
class Server {
 public:
  Server(const Cert& leaf, const Cert* chain_ca) {
    // The blocking server writes to clients that may have hung up.
    std::signal(SIGPIPE, SIG_IGN);
    io_ = std::make_unique<asio::io_context>();
    // Port 0 lets the kernel pick a free port, which is read back below, so tests do not collide
    // on a fixed number.
    acc_ = std::make_unique<asio::ip::tcp::acceptor>(*io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.x.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
    // The add1 form takes its own reference, so the caller keeps ownership of the CA certificate.
    // Without a CA the client receives the leaf alone and must already know the root.
    if (chain_ca) SSL_CTX_add1_chain_cert(ctx_, chain_ca->x.get());
    // Serves a single connection, so each handshake in the tests needs a Server of its own.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto s = acc_->accept(ec);
      if (ec) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, s.native_handle());
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "hello", 5);
      char buf[16];
      (void)SSL_read(ssl, buf, sizeof buf);  // until the client goes away
      SSL_free(ssl);
    });
  }
  ~Server() {
    boost::system::error_code ec;
    acc_->close(ec);
    // The thread uses ctx_, so it has to be joined before the context is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acc_;
  SSL_CTX* ctx_;
  uint16_t port_;
  std::thread thread_;
};

// Dials the server and runs the client handshake; the text read or the error.
std::string Handshake(uint16_t port, const Option& opt) {
  // Configuration and dial errors carry a prefix while TLS errors come back bare, so a test can
  // compare a verification message exactly and tell at which stage a run failed.
  return task::RunSync<std::string>([port, opt]() -> Task<std::string> {
    auto cfg = GetTLSConfig(opt);
    if (!cfg) co_return "config: " + cfg.error().Message();
    auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
    if (!raw) co_return "dial: " + raw.error().Message();
    auto c = co_await tls::Client(task::Context::Background(), *raw, *cfg);
    if (!c) co_return c.error().Message();
    auto text = co_await net::testing::ReadText(**c, 5);
    (void)(*c)->Close();
    co_return text;
  });
}

// Makes a new configuration on each call, because GetTLSConfig writes into the one it is given.
tls::ConfigPtr Named(const char* name) {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = name;
  return c;
}

TEST(Pinning, LeafPinAcceptsAnyLeafAndRootPinVerifiesTheChain) {
  Cert root = MakeCert("Test Root", nullptr, nullptr, -10, 3650);
  Cert expired = MakeCert("old", &root, "other.test", -30, -1);
  {
    Server s(expired, &root);
    // The leaf is expired and issued for another name, yet its pin matches at index 0, where
    // neither is checked.
    Option o{Named("example.test"), CalculateFingerprint(expired.Der()), false, "", ""};
    EXPECT_EQ(Handshake(s.port(), o), "hello");
  }
  Cert leaf = MakeCert("leaf", &root, "example.test", -1, 30);
  {
    Server s(leaf, &root);
    // The root sits at index 1 of the chain, so this pin goes through full verification, with the
    // name and dates of the leaf included.
    Option o{Named("example.test"), CalculateFingerprint(root.Der()), false, "", ""};
    EXPECT_EQ(Handshake(s.port(), o), "hello");
  }
  {
    Server s(leaf, &root);
    Option o{Named("wrong.test"), CalculateFingerprint(root.Der()), false, "", ""};
    EXPECT_NE(Handshake(s.port(), o).find("x509:"), std::string::npos);
  }
  {
    Server s(expired, &root);
    // The name fits here, so the dates alone cause the failure.
    Option o{Named("other.test"), CalculateFingerprint(root.Der()), false, "", ""};
    EXPECT_NE(Handshake(s.port(), o).find("expired"), std::string::npos);
  }
  {
    Server s(leaf, &root);
    // 64 digits decode to 32 bytes and pass the length check, so the failure comes from comparing
    // the chain, not from parsing the pin.
    Option o{Named("example.test"), std::string(64, 'a'), false, "", ""};
    EXPECT_EQ(Handshake(s.port(), o), "certificate fingerprints do not match");
  }
}

TEST(Pinning, PinTexts) {
  Cert root = MakeCert("Test Root", nullptr, nullptr, -1, 30);
  auto fp = CalculateFingerprint(root.Der());
  EXPECT_EQ(fp.size(), 64u);
  std::string upper;
  // Builds the colon form: 64 digits plus 31 colons make 95 characters, then upper case and outer
  // spaces are added to cover all the accepted spellings at once.
  for (size_t i = 0; i < fp.size(); i += 2) upper += (i ? ":" : "") + fp.substr(i, 2);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto v = NewFingerprintVerifier(" " + upper + " ", nullptr);
  ASSERT_TRUE(v.has_value());
  // The pinned certificate is itself the first in the chain, so the missing name and clock do not
  // matter.
  EXPECT_TRUE((*v)({root.Der()}, "").has_value());
  // 62 digits are valid hex but give only 31 bytes, so the length check answers rather than the
  // decoder.
  EXPECT_EQ(NewFingerprintVerifier(fp.substr(0, 62), nullptr).error().Message(),
            "fingerprint string length error,need sha256 fingerprint");
  EXPECT_TRUE(NewFingerprintVerifier("chrome", nullptr).error().Message().starts_with("`fingerprint` is used"));
  EXPECT_TRUE(NewFingerprintVerifier("zz", nullptr).error().Message().starts_with("fingerprint string decode error: "));
}

TEST(CertPool, AddResetAndTrust) {
  ResetCertificate();
  // The starting size depends on the bundle and its switch, so later sizes are measured from it
  // instead of being fixed numbers.
  size_t base = GetCertPool()->Size();
  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("neither pem nor der").error().Message(), "add certificate failed");
  Cert a = MakeCert("a", nullptr, nullptr, -1, 30), b = MakeCert("b", nullptr, nullptr, -1, 30),
       c = MakeCert("c", nullptr, nullptr, -1, 30);
  // One text with three PEM blocks adds three certificates.
  ASSERT_TRUE(AddCertificate(a.Pem() + b.Pem() + c.Pem()).has_value());
  EXPECT_EQ(GetCertPool()->Size(), base + 3);
  auto der = c.Der();
  // The same certificate again, now as DER: it is counted a second time, which takes the total
  // from base + 3 to base + 4.
  ASSERT_TRUE(AddCertificate(std::string(der.begin(), der.end())).has_value());
  EXPECT_EQ(GetCertPool()->Size(), base + 4);

  // A custom root is trusted by completed configurations, and no longer after a reset.
  Cert root = MakeCert("Custom Root", nullptr, nullptr, -1, 30);
  Cert leaf = MakeCert("leaf", &root, "localhost", -1, 30);
  ASSERT_TRUE(AddCertificate(root.Pem()).has_value());
  {
    // The server does not send the root, so the client can only succeed by finding it in the
    // process-wide pool.
    Server s(leaf, nullptr);
    EXPECT_EQ(Handshake(s.port(), Option{Named("localhost"), "", false, "", ""}), "hello");
  }
  {
    // Zero trust with the delivered (empty) bundle trusts nothing at all:
    // neither the process pool nor the system roots.
    Server s(leaf, nullptr);
    auto text = Handshake(s.port(), Option{Named("localhost"), "", true, "", ""});
    EXPECT_NE(text.find("failed to verify certificate"), std::string::npos) << text;
    auto cfg = GetTLSConfig(Option{Named("localhost"), "", true, "", ""});
    ASSERT_TRUE(cfg.has_value());
    ASSERT_NE((*cfg)->RootCAs, nullptr);
    // The store must exist and be empty: the configuration carries an explicit set of no roots,
    // not a missing one.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects((*cfg)->RootCAs.get())), 0);
  }
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), base);
  {
    // The same server setup that succeeded before must now fail, as the configuration is completed
    // after the reset.
    Server s(leaf, nullptr);
    EXPECT_NE(Handshake(s.port(), Option{Named("localhost"), "", false, "", ""}).find("failed to verify"),
              std::string::npos);
  }
}

TEST(CertPool, PendingCertificatesServeTheProfileBeingRead) {
  ResetCertificate();
  size_t base = GetCertPool()->Size();
  Cert root = MakeCert("Pending Root", nullptr, nullptr, -1, 30);
  Cert leaf = MakeCert("leaf", &root, "localhost", -1, 30);
  // Gives the running pool one extra certificate, base + 1, so that it differs from the pending
  // pool of base + 2.
  ASSERT_TRUE(AddCertificate(MakeCert("old", nullptr, nullptr, -1, 30).Pem()).has_value());
  {
    PendingCertificates pending({root.Pem(), "not a certificate", MakeCert("another", nullptr, nullptr, -1, 30).Pem()});
    // The running profile's added root is gone, the new ones are there, and
    // the text that is no certificate is left out.
    EXPECT_EQ(GetCertPool()->Size(), base + 2);
    Server s(leaf, nullptr);
    EXPECT_EQ(Handshake(s.port(), Option{Named("localhost"), "", false, "", ""}), "hello");
    // Other threads (the running profile's connections) see its pool still.
    size_t elsewhere = 0;
    // The join comes before the check, so the plain variable needs no lock.
    std::thread([&] { elsewhere = GetCertPool()->Size(); }).join();
    EXPECT_EQ(elsewhere, base + 1);
  }
  // Leaving the scope brings the running pool back on this thread; the pending certificates were
  // not installed in it.
  EXPECT_EQ(GetCertPool()->Size(), base + 1);
  {
    Server s(leaf, nullptr);
    EXPECT_NE(Handshake(s.port(), Option{Named("localhost"), "", false, "", ""}).find("failed to verify"),
              std::string::npos);
  }
  ResetCertificate();
}

TEST(KeyPairs, RandomPairsAndLoaders) {
  // "other" covers the fallback to RSA 2048.
  for (const char* type : {"rsa", "ed25519", "p256", "p384", "other"}) {
    auto p = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(p.has_value()) << type;
    auto kp = ParseKeyPair(p->CertPEM, p->KeyPEM);
    ASSERT_TRUE(kp.has_value()) << type << ": " << kp.error().Message();
    // The fingerprint was taken from the certificate before it became PEM, so equality shows that
    // writing and parsing keep the DER bytes unchanged.
    EXPECT_EQ(CalculateFingerprint((*kp)->chain[0]), p->Fingerprint);
  }
  auto loader = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(loader.has_value());
  auto pair = (*loader)();
  // d2i_X509 moves the pointer it is given, so a separate one is used.
  const unsigned char* d = pair->chain[0].data();
  X509* x = d2i_X509(nullptr, &d, static_cast<long>(pair->chain[0].size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  // 365 days back plus 365 days ahead.
  EXPECT_EQ(days, 730);
  X509_free(x);

  // The texts are no PEM, so they are tried as paths and refused for lying outside the home
  // directory. The message must carry both reasons.
  auto outside = NewTLSKeyPairLoader("/nonexistent-dir/cert.pem", "/nonexistent-dir/key.pem");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().Message().starts_with("parse certificate failed, maybe format error:"));
  EXPECT_NE(outside.error().Message().find("path is not subpath of home directory"), std::string::npos);
}

// The last owner may let the watcher go from inside its own callback (a
// reload that finds its loader discarded): that must not join its own thread.
TEST(KeyPairs, WatcherDroppedInsideItsCallback) {
  // The process id keeps test processes running side by side out of each other's files.
  auto dir = constant::Paths().HomeDir() + "/ca-watch-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto holder = std::make_shared<std::unique_ptr<Watcher>>();
  std::promise<void> dropped;
  // The holder is set here and read on the watcher's thread, which learns of
  // the write below only through the kernel: the lock orders the two.
  auto mu = std::make_shared<std::mutex>();
  {
    std::lock_guard lock(*mu);
    *holder = Watcher::Start({dir + "/c.pem"}, 10ms, [holder, mu, &dropped] {
      std::lock_guard lock(*mu);
      // A further event may call in again after the drop; returning here avoids a second
      // set_value, which would throw.
      if (!*holder) return;
      holder->reset();
      dropped.set_value();
    });
    ASSERT_TRUE(*holder);
  }
  std::ofstream(dir + "/c.pem") << "x";
  // The 30 seconds are only an upper bound; the wait ends as soon as the callback has dropped the
  // watcher.
  EXPECT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
  std::filesystem::remove_all(dir);
}

TEST(KeyPairs, WatchedFilesReload) {
  auto dir = constant::Paths().HomeDir() + "/ca-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto write = [&](const RandomKeyPair& p) {
    // The files are written one after the other, so a reload may fall in between. A new
    // certificate with the old key does not match and is discarded, and the loader keeps the
    // earlier pair until both are in place.
    std::ofstream(dir + "/c.pem") << p.CertPEM;
    std::ofstream(dir + "/k.pem") << p.KeyPEM;
  };
  auto first = *NewRandomTLSKeyPair("p256");
  write(first);
  auto loader = NewTLSKeyPairLoader(dir + "/c.pem", dir + "/k.pem");
  ASSERT_TRUE(loader.has_value()) << loader.error().Message();
  EXPECT_EQ(CalculateFingerprint((*loader)()->chain[0]), first.Fingerprint);
  auto second = *NewRandomTLSKeyPair("p256");
  write(second);
  bool reloaded = false;
  // Polls for up to 100 * 20 ms = 2 s, well above the 100 ms the watcher waits after the last
  // change, and stops at the first sign of the new pair.
  for (int i = 0; i < 100 && !reloaded; i++) {
    std::this_thread::sleep_for(20ms);
    reloaded = CalculateFingerprint((*loader)()->chain[0]) == second.Fingerprint;
  }
  EXPECT_TRUE(reloaded);
  // A broken file keeps the previous pair.
  std::ofstream(dir + "/c.pem") << "garbage";
  // Three times the watcher's delay, so the reload of the broken file has had time to run before
  // the pair is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CalculateFingerprint((*loader)()->chain[0]), second.Fingerprint);
  std::filesystem::remove_all(dir);

  // Inline PEM needs no file, so this works although the directory has just been removed.
  auto pool = LoadCertificates(second.CertPEM);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->Size(), 1u);
}

}  // namespace
}  // namespace nimbra::ca
