// The standard client TLS configuration that the certificate component
// completes and the TLS client consumes. Certificates travel as DER so that
// a client of another TLS library can take the same record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"

struct x509_store_st;
struct evp_pkey_st;

namespace nimbra::tls {

using Der = std::vector<uint8_t>;

struct RealityConfig;  // component/tls/reality.h

struct KeyPair {
  std::vector<Der> chain;  // leaf first
  std::shared_ptr<evp_pkey_st> key;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

struct ConnectionState {
  std::vector<Der> PeerCertificates;  // as presented, leaf first
  std::string ServerName;
  std::string NegotiatedProtocol;
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  uint16_t KeyShareGroup = 0;  // the key-exchange group (our own engine only)
  bool HandshakeComplete = false;
  bool ECHAccepted = false;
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
};
using ConfigPtr = std::shared_ptr<Config>;

}  // namespace nimbra::tls
