// MagicDNS: what the node answers from its map alone. Node names (full,
// and short while MagicDNS is on) give their addresses; reverse names of
// the tailnet's ranges (100.64.0.0/10 and fd7a:115c:a1e0::/48) give the
// name of the node holding the address; other names under a tailnet
// domain do not exist. Everything else goes to the map's resolvers.
//
// AAAA carries a node's IPv6 address only where an IPv4 answer would not
// do: the node asked about has no IPv4 address, we have none, or the map
// gives us the magicdns-aaaa capability. Otherwise IPv4-only programs
// would be handed an address they try first and cannot reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dnsmsg/msg.h"
#include "transport/tailscale/control.h"

namespace nimbra::tailscale {

inline constexpr uint32_t kMagicTtl = 5;

// Lower case, without the trailing dots.
std::string CanonicalName(std::string_view name);

// The node (self or a peer) a name stands for, if any.
const Node* FindNodeByName(const NetMap& m, std::string_view name);
// The node holding an address of the tailnet, if any.
const Node* FindNodeByAddress(const NetMap& m, const net::IP& ip);
// The address a reverse name ("11.0.64.100.in-addr.arpa.", or the
// nibble form under ip6.arpa) stands for.
std::optional<net::IP> ReverseNameAddress(std::string_view name);
// Whether the address lies in the tailnet's own ranges.
bool InTailnetRange(const net::IP& ip);
// Whether a name lies under one of the map's DNS domains or the MagicDNS
// suffix (self's name minus its first label).
bool UnderTailnetDomain(const NetMap& m, std::string_view name);

// The answer to the query's first question from the map, or none when it
// is to be forwarded.
std::optional<dns::msg::Msg> AnswerFromMap(const NetMap& m, const dns::msg::Msg& query);

// The resolvers names the map does not answer go to, in the order they
// are tried. Without an exit node: the map's resolvers, else its
// fallbacks. With one (`exit`, a peer of the map): the resolvers marked
// for use with an exit node, the exit node's DNS over HTTP on its peer
// API, then the fallbacks; never anything that would leave the tailnet
// unasked. Empty: the map names none.
std::vector<Resolver> UpstreamResolvers(const NetMap& m, const Node* exit);

}  // namespace nimbra::tailscale
