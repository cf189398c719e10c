// A UDP session as the engine's packet connection: a datagram's peer
// travels as "host:port" text, an address or (a client's destination) a
// name; what we send names an address.
#pragma once

#include "common/net/packet/packet.h"
#include "transport/hysteria2/hysteria2.h"

namespace nimbra::hysteria2 {

// A lent datagram copied into a caller's buffer (cut when it is longer).
net::ReadFromResult CopyOut(const net::LentPacket& p, net::MutableBytes buf);

// Closing the connection closes the session.
packet::EnhancePacketConnPtr NewSessionPacketConn(UdpSessionPtr s, net::Addr local);

}  // namespace nimbra::hysteria2
