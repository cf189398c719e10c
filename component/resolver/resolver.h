// The resolver facade: the process-wide resolvers, the address lookups that
// every dial goes through, and IP4P conversion.
//
// This is the slice the socket layer needs today; the DNS package adds the
// message exchange, the hosts table, the enhancer and the relays.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/task/context.h"

namespace nimbra::resolver {

inline const ErrorKind ErrNoAddress{"couldn't find ip"};
inline const ErrorKind ErrWrongFamily{"ip version error"};
inline const ErrorKind ErrIPv6Off{"ipv6 disabled"};

using IPs = std::vector<net::IP>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // True when the resolver is usable (it has at least one main upstream).
  virtual bool Invalid() const = 0;
  virtual Task<Result<IPs>> LookupIP(task::Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv4(task::Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv6(task::Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The operating system's resolver (getaddrinfo on Asio's resolver thread, so
// the calling executor never blocks); the last step of every lookup until the
// DNS package installs its own system client.
ResolverPtr NewSystemResolver();

// Process-wide values, each replaced as a whole and read once per lookup.
ResolverPtr ProxyServerResolver();
void SetProxyServerResolver(ResolverPtr r);
ResolverPtr SystemDNSResolver();
void SetSystemDNSResolver(ResolverPtr r);

// On at start: IPv6 lookups and answers stay off until an apply clears it.
bool IPv6Disabled();
void SetIPv6Disabled(bool off);
void SetIP4PEnable(bool on);

Task<Result<IPs>> LookupIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPv6WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPWithResolver(task::Context ctx, std::string host, ResolverPtr r);

// An IPv6 address of 2001:0000::/32 carries an IPv4 address (bytes 12-15)
// and a port (bytes 10-11); with the switch on they replace addr and port.
std::pair<net::IP, std::string> LookupIP4P(const net::IP& addr, std::string port);

// Splits addresses into IPv4 (by unmapped form) and the rest, keeping order.
std::pair<IPs, IPs> SortationAddr(const IPs& ips);

}  // namespace nimbra::resolver
