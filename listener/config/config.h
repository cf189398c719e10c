// Plain records that servers are configured from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::config {

// One fixed-target tunnel: listen on Address, send everything to Target,
// through Proxy (empty: the rules decide).
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};

// The text form "network[/network],address,target[,proxy]"; networks are
// "tcp" and "udp" only, address and target must be host and port.
Result<Tunnel> ParseTunnel(std::string_view text);

}  // namespace nimbra::config
