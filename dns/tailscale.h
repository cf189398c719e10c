// The tailnet client hands queries to the DNS client that the tailnet
// outbound of the same name registered process-wide; that client is the
// node's own (NewTailnetNodeClient), answering through the node.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dns/client.h"

namespace nimbra::tailscale {
class TailnetNode;
}

namespace nimbra::dns {

inline const ErrorKind ErrNoTailscaleDNS{"does not provide Tailscale DNS"};

// Registers (or replaces) the client under `name`. The returned function
// removes it, unless a later registration replaced it.
std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client);

// name: the tailnet outbound's name.
ClientPtr NewTailscaleClient(std::string name);

// The DNS of a running node: MagicDNS answers from its map (node names,
// reverse names of the tailnet, NXDOMAIN under its domains); other names
// go to the resolvers the map names, each tried in turn until one
// answers: addresses over TCP, URLs as DNS over HTTPS (or HTTP, for an
// exit node's peer API), dialled through the node wherever the tailnet
// routes them. The node starts on the first query.
ClientPtr NewTailnetNodeClient(std::string name, std::weak_ptr<tailscale::TailnetNode> node);

}  // namespace nimbra::dns
