// DNS over TLS: length-prefixed exchanges over TLS connections to the
// server's port, keeping up to 8 idle connections for later queries (the one
// used last is taken first).
#pragma once

#include <string>

#include "dns/client.h"

namespace nimbra::dns {

struct DoTOptions {
  // Accept any server certificate.
  bool SkipCertVerify = false;
  // Use every connection for one query only.
  bool DisableReuse = false;
  // TLS server name; empty: the host of the address.
  std::string ServerName;
  // Hexadecimal SHA-256 pin of a certificate of the chain; empty: none.
  std::string Fingerprint;
};

// The nameserver parameters "skip-cert-verify" and "disable-reuse" count only
// when their text is exactly "true".
DoTOptions DoTOptionsFromParams(std::string_view skipCertVerify, std::string_view disableReuse);

// address "host:port"; `dial` opens the TCP connection (none: a direct dial).
// Discarding the client closes its idle connections.
ClientPtr NewDoTClient(std::string address, DialFunc dial, DoTOptions opts = {});

}  // namespace nimbra::dns
