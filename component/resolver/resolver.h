// The resolver facade: the process-wide resolvers, enhancer and DNS service
// that the apply step installs, the address lookups every dial goes through
// (hosts table, literals, the named resolver, the system resolver), IP4P
// conversion, the DNS relays for hijacked traffic and the nameserver
// addresses the system DNS client must skip.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio/asio.h"
#include "common/dnsmsg/msg.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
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
  virtual Task<Result<dns::msg::Msg>> ExchangeContext(task::Context ctx, const dns::msg::Msg& m) = 0;
  // True when the resolver is usable (it has at least one main upstream).
  virtual bool Invalid() const = 0;
  virtual Task<Result<IPs>> LookupIP(task::Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv4(task::Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv6(task::Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  // The ECH configuration list of the host's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The fake-IP and address-to-host side of DNS.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const net::IP& ip) const = 0;
  virtual Result<> FlushFakeIP() = 0;
  virtual void InsertHostByIP(const net::IP& ip, std::string host) = 0;
  virtual bool IsExistFakeIP(const net::IP& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const net::IP& ip) const = 0;
  virtual bool IsFakeIP(const net::IP& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// Answers a DNS message as the local DNS server would.
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<dns::msg::Msg>> ServeMsg(task::Context ctx, const dns::msg::Msg& m) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The operating system's resolver (getaddrinfo on Asio's resolver thread, so
// the calling executor never blocks); the last step of every lookup until the
// DNS package installs its own system client. It cannot exchange messages.
ResolverPtr NewSystemResolver();

// Process-wide values, each replaced as a whole and read once per lookup.
ResolverPtr MainResolver();
void SetMainResolver(ResolverPtr r);
ResolverPtr ProxyServerResolver();
void SetProxyServerResolver(ResolverPtr r);
ResolverPtr DirectConnResolver();
void SetDirectConnResolver(ResolverPtr r);
// Never null.
ResolverPtr SystemDNSResolver();
void SetSystemDNSResolver(ResolverPtr r);
EnhancerPtr ActiveEnhancer();
void SetActiveEnhancer(EnhancerPtr e);
ServicePtr ActiveDNSService();
void SetActiveDNSService(ServicePtr s);

// On at start: IPv6 lookups and answers stay off until an apply clears it.
bool IPv6Disabled();
void SetIPv6Disabled(bool off);
bool IP4PEnabled();
void SetIP4PEnable(bool on);

Task<Result<IPs>> LookupIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPv6WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPWithResolver(task::Context ctx, std::string host, ResolverPtr r);

// One address of the lookup; an empty lookup fails with ErrNoAddress
// ("couldn't find ip: <host>"). ResolveIP prefers IPv4, Prefer6 IPv6.
Task<Result<net::IP>> ResolveIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<net::IP>> ResolveIPv6WithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<net::IP>> ResolveIPWithResolver(task::Context ctx, std::string host, ResolverPtr r);
Task<Result<net::IP>> ResolveIPPrefer6WithResolver(task::Context ctx, std::string host, ResolverPtr r);
// ResolveIPWithResolver with MainResolver.
Task<Result<net::IP>> ResolveIP(task::Context ctx, std::string host);

// ResolveECH of r when it is usable, else of the system resolver.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(task::Context ctx, std::string host, ResolverPtr r);

// Both run the work of the main and the system resolver in background tasks
// and return at once.
void ClearCache();
void ResetConnection();

// Forwarded to ActiveEnhancer; neutral answers when none is installed.
std::pair<std::string, bool> FindHostByIP(const net::IP& ip);
bool IsFakeIP(const net::IP& ip);
bool IsFakeBroadcastIP(const net::IP& ip);
bool MappingEnabled();
Result<> FlushFakeIP();
void StoreFakePoolState();

// ServeMsg of ActiveDNSService; ErrNoAddress when none is installed.
Task<Result<dns::msg::Msg>> ServeMsg(task::Context ctx, const dns::msg::Msg& m);

// Serves length-prefixed DNS queries on a hijacked stream until it ends;
// closes the connection before returning. read_timeout 0 means none.
Task<Result<>> RelayDnsConn(task::Context ctx, net::ConnPtr conn, std::chrono::nanoseconds read_timeout);
// Answers one hijacked DNS datagram (replies cut to 2048 bytes). The reply
// lies in `target` when it fits, else in `spill`; the span views either.
Task<Result<std::span<const uint8_t>>> RelayDnsPacket(task::Context ctx, std::span<const uint8_t> payload,
                                                      std::span<uint8_t> target, std::vector<uint8_t>& spill);
// max_size 0: no truncation.
Task<Result<std::span<const uint8_t>>> RelayDnsPacketWithLimit(task::Context ctx, std::span<const uint8_t> payload,
                                                               std::span<uint8_t> target, std::vector<uint8_t>& spill,
                                                               size_t max_size);

// An IPv6 address of 2001:0000::/32 carries an IPv4 address (bytes 12-15)
// and a port (bytes 10-11); with the switch on they replace addr and port.
std::pair<net::IP, std::string> LookupIP4P(const net::IP& addr, std::string port);

// Splits addresses into IPv4 (by unmapped form) and the rest, keeping order.
std::pair<IPs, IPs> SortationAddr(const IPs& ips);

// Nameserver addresses (text form) the system DNS client must not use.
void AddSystemDnsBlacklist(std::span<const std::string> addrs);
void RemoveSystemDnsBlacklist(std::span<const std::string> addrs);
bool IsSystemDnsBlacklisted(std::span<const std::string> addrs);

}  // namespace nimbra::resolver
