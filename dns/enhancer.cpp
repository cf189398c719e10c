/*
 * Builds the resolver's fake-IP and mapping state and answers lookups from an address back to a
 * host name. In Normal mode the pools and the mapping stay null, which is why the methods test
 * each pointer before use. The fake-address checks also require FakeIP mode, because Mapping mode
 * stores the pools it is given as well.
 */
#include "dns/enhancer.h"

#include <vector>

namespace nimbra::dns {

namespace {

// The gateway and broadcast addresses lie inside the pool's network but do not count as fake
// addresses.
bool InPool(const fakeip::PoolPtr& p, const net::IP& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}

}  // namespace

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                                fakeip::SkipperPtr skipper, int fake_ip_ttl, bool use_hosts) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6 = ipv6;
  e->mode = mode;
  e->useHosts = use_hosts;
  if (mode == constant::DNSMode::Normal) return e;
  e->fakeIPPool = std::move(pool);
  // Without IPv6 a given second pool is dropped, and later checks see only the first.
  if (ipv6) e->fakeIPPool6 = std::move(pool6);
  e->fakeIPSkipper = std::move(skipper);
  // Zero and negative values become 1, so the cast never sees a negative number.
  e->fakeIPTTL = fake_ip_ttl <= 0 ? 1 : static_cast<uint32_t>(fake_ip_ttl);
  e->mapping = std::make_shared<MappingCache>(lru::WithSize(kMappingCacheSize));
  return e;
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode == constant::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode == constant::DNSMode::FakeIP || mode == constant::DNSMode::Mapping;
}

bool ResolverEnhancer::IsFakeIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return InPool(fakeIPPool, ip) || InPool(fakeIPPool6, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool && ip == fakeIPPool->Broadcast()) || (fakeIPPool6 && ip == fakeIPPool6->Broadcast());
}

bool ResolverEnhancer::IsExistFakeIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool && fakeIPPool->Exist(ip)) || (fakeIPPool6 && fakeIPPool6->Exist(ip));
}

// The pools are asked before the mapping, so a fake assignment wins over a mapped name for the
// same address.
std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const net::IP& ip) const {
  if (fakeIPPool) {
    if (auto h = fakeIPPool->LookBack(ip)) return {*h, true};
  }
  if (fakeIPPool6) {
    if (auto h = fakeIPPool6->LookBack(ip)) return {*h, true};
  }
  if (mapping) {
    auto [host, ok] = mapping->Get(ip);
    if (ok) return {host, true};
  }
  return {"", false};
}

void ResolverEnhancer::InsertHostByIP(const net::IP& ip, std::string host) {
  if (mapping) mapping->Set(ip, std::move(host));
}

// A failure in the first pool does not keep the second from being flushed; the errors are returned
// together.
Result<> ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool) {
    if (auto r = fakeIPPool->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (fakeIPPool6) {
    if (auto r = fakeIPPool6->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(errs));
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool) fakeIPPool->StoreState();
  if (fakeIPPool6) fakeIPPool6->StoreState();
}

// Copies only what both sides have, so a change of mode or of IPv6 support skips the missing
// parts.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (mapping && previous.mapping) previous.mapping->CloneTo(*mapping);
  if (fakeIPPool && previous.fakeIPPool) fakeIPPool->CloneFrom(*previous.fakeIPPool);
  if (fakeIPPool6 && previous.fakeIPPool6) fakeIPPool6->CloneFrom(*previous.fakeIPPool6);
}

}  // namespace nimbra::dns
