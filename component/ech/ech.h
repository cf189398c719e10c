// Where a connection's ECH configuration list comes from, and the step that
// puts it on a client configuration just before the connection is opened;
// the server's ECH keys ("ECH KEYS" PEM blocks) for our TLS 1.3 server.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/task/context.h"
#include "component/tls/config.h"
#include "component/tls/server.h"

namespace nimbra::ech {

// Absent (null) means no ECH.
struct Config {
  std::function<Task<Result<std::vector<uint8_t>>>(task::Context, std::string server_name)>
      GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Fetches the list for cfg.ServerName and sets it on cfg; versions set
// below TLS 1.3 are raised to it. A null c leaves cfg untouched.
Task<Result<>> ClientHandle(const ConfigPtr& c, task::Context ctx, tls::Config& cfg);

struct EchKey {
  std::vector<uint8_t> Config;      // the ECHConfig as published
  std::vector<uint8_t> PrivateKey;  // its HPKE private key
  bool SendAsRetry = false;
};
using EchKeys = std::vector<EchKey>;

// The body of an "ECH KEYS" block.
Result<EchKeys> UnmarshalECHKeys(std::span<const uint8_t> body);
// A key text: exactly one "ECH KEYS" PEM block.
Result<EchKeys> ReadECHKeyText(std::string_view text);

// The keys as our TLS server opens hellos with them. The retry
// configurations are those of the keys marked to be sent as retry, or, when
// none is marked, every key's: a server that rejects ECH tells the client
// what to use next time.
tlsengine::EchServerKeysPtr ServerKeys(const EchKeys& keys);

// Installs the `ech-key` setting (a key text, else a file inside the safe
// paths, watched and reloaded 100 ms after it stops changing) on a server
// configuration; an empty setting does nothing. The server then shakes
// hands with our own TLS 1.3 engine.
Result<> LoadECHKey(std::string_view setting, tls::ServerConfig& cfg);

}  // namespace nimbra::ech
