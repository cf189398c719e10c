// ResolverEnhancer: the fake-IP pools and the address-to-host mapping cache
// that the DNS handler chain fills, answering the tunnel's questions about
// fake and mapped addresses.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/lru/lru.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"

namespace nimbra::dns {

// Address -> host name, 4096 entries, no age limit.
using MappingCache = lru::LruCache<net::IP, std::string>;
using MappingCachePtr = std::shared_ptr<MappingCache>;
inline constexpr int kMappingCacheSize = 4096;

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override;
  std::pair<std::string, bool> FindHostByIP(const net::IP& ip) const override;
  Result<> FlushFakeIP() override;
  void InsertHostByIP(const net::IP& ip, std::string host) override;
  bool IsExistFakeIP(const net::IP& ip) const override;
  bool IsFakeBroadcastIP(const net::IP& ip) const override;
  bool IsFakeIP(const net::IP& ip) const override;
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;

  // Takes over the previous enhancer's mappings and fake-IP assignments.
  void PatchFrom(const ResolverEnhancer& previous);

  bool ipv6 = false;
  constant::DNSMode mode = constant::DNSMode::Normal;
  fakeip::PoolPtr fakeIPPool;
  fakeip::PoolPtr fakeIPPool6;
  fakeip::SkipperPtr fakeIPSkipper;
  uint32_t fakeIPTTL = 0;
  MappingCachePtr mapping;
  bool useHosts = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                                fakeip::SkipperPtr skipper, int fake_ip_ttl, bool use_hosts);

}  // namespace nimbra::dns
