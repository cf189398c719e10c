// The REST controller: up to four endpoints (TCP, TLS, a Unix-domain socket
// and the named-pipe endpoint, which is a Unix-domain socket here), one
// router per endpoint, re-created as a whole by every apply.
//
// Without a secret only loopback addresses and the socket endpoints are
// served: a TCP or TLS address on any other interface is refused with an
// error in the log, and the rest of the apply goes on.
#pragma once

#include <string>
#include <vector>

namespace nimbra::route {

struct Cors {
  // Origins allowed to call cross-origin ("*" every one; an entry with one
  // "*" inside matches any text there). Empty: no cross-origin request.
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors cors;
};

// Closes every running endpoint and opens those whose address is set.
void ReCreateServer(const Config& cfg);
// Closes every endpoint (process end).
void CloseAll();

// The folder served under /ui by routers built from now on.
void SetUIPath(std::string path);
std::string UIPath();

// The address the TCP endpoint listens on ("" when none runs).
std::string TcpAddress();

// The engine's version text, fixed at build time.
const char* Version();

}  // namespace nimbra::route
