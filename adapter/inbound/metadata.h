// Builders of the Metadata record that every inbound hands to the tunnel
// with each accepted connection or received datagram, and the additions:
// small shared operations that set fields of a record being built. An
// addition captures its argument when it is made and reads nothing else, so
// one list serves every connection of a listener from many tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/conn.h"
#include "common/socks5/addr.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace nimbra::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// SrcIP/SrcPort (InIP/InPort) from the address; an address that does not
// read leaves the record untouched; a host name sets only the port.
Addition WithSrcAddr(net::Addr addr);
Addition WithInAddr(net::Addr addr);
Addition WithDstAddr(net::Addr addr);
// Holds a slot that is overwritten later.
Addition Placeholder();

// The destination of a SOCKS5-form target; an unknown type leaves it empty.
void SetDestination(constant::Metadata& m, socks5::AddrView target);

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(socks5::AddrView target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions);
// `conn` is what the tunnel uses (an end of an in-memory pipe); the addresses
// come from `source`, the client's own connection.
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(socks5::AddrView target, const net::Conn& source,
                                                       net::ConnPtr conn, const Additions& additions);
// `authority` is the request URL's authority ("host", "host:port", "[v6]:port").
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view authority, net::ConnPtr conn,
                                                        const Additions& additions);
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(socks5::AddrView target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type, const Additions& additions);

}  // namespace nimbra::inbound
