// The HTTP proxy adapter: one CONNECT request per connection.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

inline const ErrorKind ErrHTTPNeedAuth{"HTTP need auth"};
inline const ErrorKind ErrHTTPMethodNotAllowed{"CONNECT method not allowed by proxy"};

// The User-Agent of CONNECT requests.
inline constexpr std::string_view kConnectUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::map<std::string, std::string> Headers;
  static void Describe(structure::Fields<HttpOption>& f);
};

class Http final : public Base {
 public:
  // tls: the client configuration towards the proxy, none for plain TCP.
  Http(const BaseSettings& s, HttpOption o, tls::ConfigPtr tls = nullptr);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  // Turns an open connection to the server into the tunnel to m's destination.
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  constant::ProxyInfo ProxyInfo() const override;

  // The request head for a target (exposed for its line rules).
  std::string RequestHead(const std::string& target) const;

 private:
  tls::ConfigPtr tls_;
  HttpOption option_;
  std::optional<tls::HelloIdentity> fp_;
};

Result<std::shared_ptr<Http>> NewHttp(HttpOption o);

// "host:port", an IPv6 host in brackets.
std::string ServerAddr(const std::string& server, int port);

}  // namespace nimbra::outbound
