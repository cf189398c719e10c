// Start-up wiring of what the routing tunnel asks of its neighbours (hosts
// table, fake-IP and mapping side of DNS, name resolution, the owner-process
// lookup, direct sockets of the system dialer) and of the hooks the DNS
// section and the NTP service read.
#pragma once

#include "tunnel/services.h"

namespace nimbra::core {

// Every slot filled from the components of the engine.
tunnel::Services EngineServices();

// Installs EngineServices on the default tunnel and the start-up hooks.
void InitServices();

}  // namespace nimbra::core
