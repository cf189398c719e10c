// The DNS server's handler chain: hosts entries, fake addresses, recording
// of answer addresses, and last the resolver. Every stage works on its own
// copies of messages; the shared state (pools, mapping cache, hosts table,
// resolver) locks internally.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/asio/asio.h"
#include "common/dnsmsg/msg.h"
#include "common/errors/error.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "context/conn.h"
#include "dns/enhancer.h"

namespace nimbra::dns {

using DNSContextPtr = std::shared_ptr<context::DNSContext>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Result<msg::Msg>> Handle(DNSContextPtr ctx, const msg::Msg& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

// The first middleware of the list sees a request first.
HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last);

inline constexpr uint32_t kHostsTTL = 10;

Middleware withHosts(MappingCachePtr mapping);
Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool, fakeip::PoolPtr pool6, uint32_t ttl);
Middleware withMapping(MappingCachePtr mapping);
HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6);

HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancerPtr& enhancer);

// The question's name without trailing dots.
std::string QuestionDomain(const msg::Question& q);
// A global unicast address (private ranges count): not unspecified,
// loopback, multicast, link-local, nor the IPv4 broadcast address.
bool IsGlobalUnicast(const net::IP& ip);

}  // namespace nimbra::dns
