// One DHCPv4 DISCOVER/OFFER exchange on an interface, to learn the DNS
// servers its DHCP server offers. No lease is taken (no REQUEST is sent).
#pragma once

#include <string>
#include <vector>

#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::dhcp {

inline const ErrorKind ErrNotResponding{"DHCP not responding"};
inline const ErrorKind ErrDNSOptionNotFound{"DNS option not found"};

// A UDP socket on 0.0.0.0:68 bound to the interface (SO_BINDTODEVICE), with
// broadcast and address reuse on. Needs root (or CAP_NET_BIND_SERVICE and
// CAP_NET_RAW); without them the error says so.
Task<Result<net::PacketConnPtr>> ListenDHCPClient(task::Context ctx, std::string ifaceName);

// Sends a DISCOVER out of the interface and returns the DNS servers of the
// first OFFER that answers it; ctx bounds the wait ("DHCP not responding").
Task<Result<std::vector<net::IP>>> ResolveDNSFromDHCP(task::Context ctx, std::string ifaceName);

}  // namespace nimbra::dhcp
