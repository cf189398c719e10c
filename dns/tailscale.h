// The tailnet client hands queries to the DNS client that the tailnet
// outbound of the same name registered process-wide.
#pragma once

#include <functional>
#include <string>

#include "dns/client.h"

namespace nimbra::dns {

inline const ErrorKind ErrNoTailscaleDNS{"does not provide Tailscale DNS"};

// Registers (or replaces) the client under `name`. The returned function
// removes it, unless a later registration replaced it.
std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client);

// name: the tailnet outbound's name.
ClientPtr NewTailscaleClient(std::string name);

}  // namespace nimbra::dns
