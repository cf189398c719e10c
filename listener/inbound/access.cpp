/*
 * Keeps three process-wide prefix lists and checks a remote address against them: may it connect,
 * and may it skip authentication. Both checks first reduce the address to an IP, then walk one
 * list until a prefix matches. A setter swaps in a whole new list, so a check already running
 * finishes on the one it loaded. An address that gives no IP fails both checks.
 */
#include "listener/inbound/access.h"

#include <atomic>

#include "constant/metadata.h"

namespace nimbra::inbound {

namespace {

using ListPtr = std::shared_ptr<const PrefixList>;

// Replaced whole by the apply step while every accept task reads them.
struct Lists {
  std::atomic<ListPtr> skipAuth{std::make_shared<const PrefixList>()};
  std::atomic<ListPtr> allowed{std::make_shared<const PrefixList>()};
  std::atomic<ListPtr> disallowed{std::make_shared<const PrefixList>()};
};
Lists& G() {
  static Lists lists;
  return lists;
}

bool InList(const std::atomic<ListPtr>& list, const net::IP& ip) {
  // The loaded pointer keeps this list alive for the whole loop, even if a setter replaces it
  // meanwhile.
  ListPtr l = list.load();
  for (const auto& p : *l)
    if (PrefixContains(p, ip)) return true;
  return false;
}

// The client's IP as the routing core reads a remote address.
std::optional<net::IP> ClientIP(const net::Addr& addr) {
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  return scratch.DstIP;
}

}  // namespace

void SetSkipAuthPrefixes(PrefixList p) { G().skipAuth.store(std::make_shared<const PrefixList>(std::move(p))); }
PrefixList SkipAuthPrefixes() { return *G().skipAuth.load(); }
void SetAllowedIPs(PrefixList p) { G().allowed.store(std::make_shared<const PrefixList>(std::move(p))); }
PrefixList AllowedIPs() { return *G().allowed.load(); }
void SetDisAllowedIPs(PrefixList p) { G().disallowed.store(std::make_shared<const PrefixList>(std::move(p))); }
PrefixList DisAllowedIPs() { return *G().disallowed.load(); }

bool PrefixContains(const cidr::Prefix& prefix, const net::IP& raw) {
  if (!prefix.IsValid()) return false;
  net::IP ip = net::Unmap(raw);
  if (ip.is_v4() != prefix.addr.is_v4()) return false;
  auto cmp = [](const auto& a, const auto& b, int bits) {
    int full = bits / 8, rest = bits % 8;
    for (int i = 0; i < full; ++i)
      if (a[i] != b[i]) return false;
    // Must return before a[full] is read: for an IPv4 /32, full is 4, one past the last byte.
    if (rest == 0) return true;
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (a[full] & mask) == (b[full] & mask);
  };
  if (ip.is_v4()) return cmp(ip.to_v4().to_bytes(), prefix.addr.to_v4().to_bytes(), prefix.bits);
  // to_bytes leaves the zone out.
  return cmp(ip.to_v6().to_bytes(), prefix.addr.to_v6().to_bytes(), prefix.bits);
}

bool SkipAuthRemoteAddr(const net::Addr& addr) {
  auto ip = ClientIP(addr);
  return ip && InList(G().skipAuth, *ip);
}

bool IsRemoteAddrDisAllowed(const net::Addr& addr) {
  auto ip = ClientIP(addr);
  if (!ip) return false;
  // An empty allowed list refuses everyone, and the disallowed list wins when both match.
  if (!InList(G().allowed, *ip)) return false;
  if (InList(G().disallowed, *ip)) return false;
  return true;
}

}  // namespace nimbra::inbound
