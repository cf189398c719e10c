// Test certificates made by the openssl tool: a root and leaves of each key
// type for "example.test" and 127.0.0.1, and openssl s_server on them.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/peers/peers.h"
#include "component/tls/config.h"

namespace nimbra::tls::testing {

using peers::FreePort;
using peers::Peer;
using peers::Run;
using peers::WriteFile;

// Paths of a generated root and its leaves. They can be relied on only when ok is true, since
// generation stops at the first command that fails.
struct Pki {
  std::string root_crt, root_key;
  // leaf certificate and key paths by key type: "ec", "rsa", "ed25519"
  std::string Crt(const std::string& type) const { return dir + "/" + type + ".crt"; }
  std::string Key(const std::string& type) const { return dir + "/" + type + ".key"; }
  std::string dir;
  bool ok = false;
};

// The lambda runs once, on the first call, and later callers share its result. Any early return
// leaves ok false, so a test can check ok before it uses the files.
inline const Pki& TestPki() {
  static Pki p = [] {
    Pki p;
    p.dir = "/tmp/nimbra_tls_pki_" + std::to_string(getpid());
    Run({"/bin/mkdir", "-p", p.dir});
    p.root_crt = p.dir + "/root.crt";
    p.root_key = p.dir + "/root.key";
    if (!Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-subj", "/CN=Test Root", "-days", "3", "-keyout", p.root_key, "-out", p.root_crt}))
      return p;
    auto ext = WriteFile("leaf.ext", "subjectAltName=DNS:example.test,IP:127.0.0.1\n");
    for (std::string t : {"ec", "rsa", "ed25519"}) {
      std::vector<std::string> gen = {"/usr/bin/openssl", "genpkey", "-out", p.Key(t)};
      if (t == "ec") gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
      if (t == "rsa") gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
      if (t == "ed25519") gen.insert(gen.end(), {"-algorithm", "ED25519"});
      std::string csr = p.dir + "/" + t + ".csr";
      // Each leaf takes three steps that depend on one another: its key, a signing request made
      // with that key, and the certificate the root issues for the request. Leaves last 2 days and
      // the root 3, so no leaf outlives its issuer.
      if (!Run(gen) ||
          !Run({"/usr/bin/openssl", "req", "-new", "-key", p.Key(t), "-subj", "/CN=example.test", "-out", csr}) ||
          !Run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", p.root_crt, "-CAkey", p.root_key,
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", p.Crt(t)}))
        return p;
    }
    p.ok = true;
    return p;
  }();
  return p;
}

// Builds a new store on each call. TestPki() must have succeeded, as the root file is opened here.
inline std::shared_ptr<x509_store_st> RootStore() {
  X509_STORE* s = X509_STORE_new();
  FILE* f = fopen(TestPki().root_crt.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  X509_STORE_add_cert(s, x);
  // The store took its own reference to the certificate, so this one is released here.
  X509_free(x);
  return std::shared_ptr<x509_store_st>(s, X509_STORE_free);
}

// openssl s_server answering HTTP GETs with its status page.
inline bool StartSServer(Peer& peer, uint16_t port, const std::string& type, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", std::to_string(port),
                                   "-cert", TestPki().Crt(type), "-key", TestPki().Key(type), "-www"};
  // The caller's options come last, after the fixed ones.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return peer.Start(argv, port);
}

}  // namespace nimbra::tls::testing
