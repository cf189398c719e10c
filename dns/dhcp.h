// Nameservers learned from the DHCP server of one interface: a DISCOVER goes
// out of the interface and the OFFER's DNS-server option names the servers,
// which are then asked in parallel as plain UDP clients bound to the
// interface. Learned again after an hour, or sooner when the interface's
// IPv4 address changes.
#pragma once

#include <string>

#include "dns/client.h"

namespace nimbra::dns {

// `dial` reaches the learned servers; it should bind to the interface (the
// tunnel's DNS dialer with the interface name as proxy name does). None: a
// direct dial bound to `ifaceName`.
ClientPtr NewDHCPClient(std::string ifaceName, DialFunc dial = nullptr);

}  // namespace nimbra::dns
