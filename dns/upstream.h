// Upstream servers of a resolver: the configured nameserver record, the
// construction of its client (wrapped for client subnet and type filtering),
// the parallel exchange over a list of clients and the message helpers of
// the answer cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/dnsmsg/msg.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/task/context.h"
#include "component/cidr/ipcidr_set.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "dns/client.h"

namespace nimbra::dns {

inline const ErrorKind ErrAllFailed{"all DNS requests failed"};
inline const ErrorKind ErrServerFailure{"server failure"};
inline const ErrorKind ErrUpstreamNotSupported{"not supported in this build"};

inline constexpr auto kBatchTimeout = std::chrono::seconds(5);

// One configured upstream.
struct NameServer {
  std::string Net;
  std::string Addr;
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
};

// A fixed-rcode client answers in the caller and ends a batch at once; the
// rcode client implements this marker.
class RcodeClientMarker {
 public:
  virtual ~RcodeClientMarker() = default;
};

// One client per entry, in order; `r` resolves the servers' host names (none
// for the bootstrap list itself). Entries of a kind this build lacks get a
// client that fails every exchange with ErrUpstreamNotSupported.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr warpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
// Sets the client-subnet option (adding OPT/option as needed); false when an
// option was present and override is off.
bool setEdns0Subnet(msg::Msg& m, const cidr::Prefix& prefix, bool override_existing);

struct BatchResult {
  msg::Msg Msg;
  bool Cache = true;  // false for answers that must not be cached
};
// Asks every client in parallel; the first good answer wins. A fixed-rcode
// client answers at once in the caller, and its answer is not to be cached.
Task<Result<BatchResult>> batchExchange(task::Context ctx, const std::vector<ClientPtr>& clients,
                                        const msg::Msg& m);
// The same for a query already shared (read only), which is then not copied.
Task<Result<BatchResult>> batchExchange(task::Context ctx, const std::vector<ClientPtr>& clients,
                                        std::shared_ptr<const msg::Msg> m);

// The DNS dialer's connections for a client: through `adapter`, the named
// proxy, "RULES", an interface, or directly; `r` resolves server names.
DialFunc NewDNSDialFunc(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, std::string proxy_name);

// TTL helpers.
uint32_t minimalTTL(const std::vector<msg::RR>& rrs);
void setMsgTTL(msg::Msg& m, uint32_t ttl);
void updateTTL(std::vector<msg::RR>& rrs, uint32_t seconds_left);
void updateMsgTTL(msg::Msg& m, uint32_t seconds_left);

bool isIPRequest(const msg::Question& q);
msg::Msg handleMsgWithEmptyAnswer(const msg::Msg& request);
resolver::IPs msgToIP(const msg::Msg& m);
std::string msgToHTTPSRRInfo(const msg::Msg& m);
std::string msgToLogString(const msg::Msg& m);

// The cache and single-flight key of a question: name (case kept), class, type.
std::string QuestionKey(const msg::Question& q);

}  // namespace nimbra::dns
