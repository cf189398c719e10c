// DNS over HTTPS (RFC 8484): each query as a GET whose "dns" parameter holds
// the message in unpadded base64url (a POST of the message when that URL
// would be too long for servers to take), over HTTP/1.1 or HTTP/2 inside TLS
// as the server chooses by ALPN ("http" URLs: plain HTTP/1.1), or over
// HTTP/3 when "h3" is offered: alone, or raced against a TLS handshake, the
// faster of the two deciding for the client's lifetime. One HTTP client per
// server keeps its connections for later queries (HTTP/2 and HTTP/3: one
// session, streams multiplexed) and is replaced after a failure.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dns/client.h"
#include "dns/doq.h"

namespace nimbra::dns {

inline const ErrorKind ErrDoHNoTCP{"HTTP1/1 and HTTP2 are not supported by this upstream"};

struct DoHOptions {
  // Accept any server certificate.
  bool SkipCertVerify = false;
  // Application protocols offered by ALPN, in order.
  std::vector<std::string> HttpVersions{"http/1.1", "h2"};
  // HTTP/2: a PING after this long without a frame received (0: none).
  std::chrono::seconds H2PingAfter{30};
};

// The nameserver parameters ("skip-cert-verify", "h3") and the prefer-HTTP/3
// flag: the flag adds "h3" to the offered protocols (raced), the parameter
// "h3" exactly "true" leaves "h3" alone.
DoHOptions DoHOptionsFromParams(const std::map<std::string, std::string>& params, bool preferH3);

// url: "https://host:port/path" (or "http://"), as the configuration loader
// writes it; `dial` opens the TCP connections and `packet_dial` the UDP
// sockets of HTTP/3 (none: direct ones, the host being an IP address).
ClientPtr NewDoHClient(std::string url, DialFunc dial, DoHOptions opts = {}, PacketDialFunc packet_dial = nullptr);

// The request target of a GET for a packed message: the URL's path with the
// query "dns=<unpadded base64url>" (any query of the URL dropped).
std::string DoHGetTarget(std::string_view path, std::span<const uint8_t> packed);

}  // namespace nimbra::dns
