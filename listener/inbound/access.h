// Which clients may use the local proxy ports: the LAN allowed and
// disallowed prefixes and the prefixes that skip authentication. Each list
// is replaced whole; readers always see either the old or the new list.
#pragma once

#include <memory>
#include <vector>

#include "common/net/addr.h"
#include "component/cidr/ipcidr_set.h"

namespace nimbra::inbound {

using PrefixList = std::vector<cidr::Prefix>;

void SetSkipAuthPrefixes(PrefixList prefixes);
PrefixList SkipAuthPrefixes();
void SetAllowedIPs(PrefixList prefixes);
PrefixList AllowedIPs();
void SetDisAllowedIPs(PrefixList prefixes);
PrefixList DisAllowedIPs();

// Whether ip (unmapped, without its zone) lies in the prefix; the families
// must agree, so ::/0 holds no IPv4 address.
bool PrefixContains(const cidr::Prefix& prefix, const net::IP& ip);

// True when the client's IP lies in the skip-auth prefixes.
bool SkipAuthRemoteAddr(const net::Addr& addr);
// True when the client MAY connect: its address names an IP that lies in the
// allowed prefixes and not in the disallowed ones. (The name is the
// product's; the result means "allowed".)
bool IsRemoteAddrDisAllowed(const net::Addr& addr);

}  // namespace nimbra::inbound
