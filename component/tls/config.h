// The standard client TLS configuration that the certificate component
// completes and the TLS client consumes. Certificates travel as DER so that
// a client of another TLS library can take the same record.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/errors/error.h"

struct x509_store_st;
struct evp_pkey_st;

namespace nimbra::tlsengine {
struct ClientSession;  // component/tlsengine/client_handshake.h
}  // namespace nimbra::tlsengine

namespace nimbra::tls {

using Der = std::vector<uint8_t>;

struct RealityConfig;  // component/tls/reality.h

struct KeyPair {
  std::vector<Der> chain;  // leaf first
  std::shared_ptr<evp_pkey_st> key;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// TLS 1.3 resumption tickets of one configuration's connections, by server
// name. Each ticket is taken once (a server may refuse a reused one and a
// reuse links two connections); a few per name, a bounded number of names.
class SessionCache {
 public:
  using Entry = std::shared_ptr<const tlsengine::ClientSession>;
  static constexpr size_t kPerName = 4;
  static constexpr size_t kNames = 256;
  void Put(const std::string& name, Entry e) {
    std::lock_guard l(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) {
      if (m_.size() >= kNames) m_.erase(m_.begin());
      it = m_.emplace(name, std::deque<Entry>{}).first;
    }
    it->second.push_back(std::move(e));
    if (it->second.size() > kPerName) it->second.pop_front();
  }
  // The newest ticket for the name, removed from the cache; null when none.
  Entry Take(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return nullptr;
    Entry e = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) m_.erase(it);
    return e;
  }
  size_t Size() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& [name, q] : m_) n += q.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Entry>> m_;
};

struct ConnectionState {
  std::vector<Der> PeerCertificates;  // as presented, leaf first
  std::string ServerName;
  std::string NegotiatedProtocol;
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  uint16_t KeyShareGroup = 0;  // the key-exchange group (our own engine only)
  bool HandshakeComplete = false;
  bool DidResume = false;  // a session ticket resumed an earlier session
  bool ECHAccepted = false;
  // Keying material bound to this connection (RFC 8446 section 7.5);
  // absent when the connection offers none (TLS 1.2, another library).
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context, size_t length)>
      ExportKeyingMaterial;
};

struct Config {
  std::string ServerName;
  // Skips the standard chain and name verification (VerifyConnection still runs).
  bool InsecureSkipVerify = false;
  // Trusted roots; none means the operating system's roots.
  std::shared_ptr<x509_store_st> RootCAs;
  // The clock certificate validity is judged by; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> Time;
  // Runs after the handshake; an error fails it.
  std::function<Result<>(const ConnectionState&)> VerifyConnection;
  // Answers a server's certificate request.
  std::function<KeyPairPtr()> GetClientCertificate;
  std::vector<std::string> NextProtos;
  // Our engine: signature schemes the server may sign with beyond those the
  // hello offers (REALITY's temporary Ed25519 certificate).
  std::vector<uint16_t> AcceptSignatureSchemes;
  // REALITY instead of plain TLS; needs a browser fingerprint.
  std::shared_ptr<const RealityConfig> Reality;
  uint16_t MinVersion = 0;  // 0x0303 TLS 1.2, 0x0304 TLS 1.3; 0 for the library's choice
  uint16_t MaxVersion = 0;
  // An ECHConfigList (set per connection by the ECH step): the hello is
  // encrypted for it, which only our own engine can do.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  // Tickets for the presets that offer a pre_shared_key; copies of the
  // configuration share it. Null: no tickets are kept.
  std::shared_ptr<SessionCache> ClientSessionCache = std::make_shared<SessionCache>();
};
using ConfigPtr = std::shared_ptr<Config>;

}  // namespace nimbra::tls
