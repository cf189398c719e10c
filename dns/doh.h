// DNS over HTTPS (RFC 8484): each query as a GET whose "dns" parameter holds
// the message in unpadded base64url (a POST of the message when that URL
// would be too long for servers to take), over HTTP/1.1 or HTTP/2 inside TLS
// as the server chooses by ALPN ("http" URLs: plain HTTP/1.1). One HTTP
// client per server keeps its connections for later queries (HTTP/2: its
// sessions, streams multiplexed) and is replaced after a failure.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dns/client.h"

namespace nimbra::dns {

inline const ErrorKind ErrDoHH3{"HTTP/3 (h3) for DNS over HTTPS is not available in this build"};

struct DoHOptions {
  // Accept any server certificate.
  bool SkipCertVerify = false;
  // Application protocols offered by ALPN, in order.
  std::vector<std::string> HttpVersions{"http/1.1", "h2"};
  // HTTP/2: a PING after this long without a frame received (0: none).
  std::chrono::seconds H2PingAfter{30};
};

// The nameserver parameters ("skip-cert-verify", "h3") and the prefer-HTTP/3
// flag. "h3" exactly "true" asks for HTTP/3 alone, which this build cannot
// speak: ErrDoHH3, so that the profile is refused when it loads. With only
// the prefer flag HTTP/3 would merely be raced; HTTP/2 is used.
Result<DoHOptions> DoHOptionsFromParams(const std::map<std::string, std::string>& params, bool preferH3);

// url: "https://host:port/path" (or "http://"), as the configuration loader
// writes it; `dial` opens the TCP connections (none: a direct dial).
ClientPtr NewDoHClient(std::string url, DialFunc dial, DoHOptions opts = {});

// The request target of a GET for a packed message: the URL's path with the
// query "dns=<unpadded base64url>" (any query of the URL dropped).
std::string DoHGetTarget(std::string_view path, std::span<const uint8_t> packed);

}  // namespace nimbra::dns
