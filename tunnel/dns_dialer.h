// The dialer through which the DNS clients reach their nameservers: directly
// (optionally bound to an interface), through a fixed or named proxy, or
// through the rules; proxied connections are logged and listed like others
// but stay out of the traffic totals.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"

namespace nimbra::tunnel {

class Tunnel;

// The proxy name that routes nameserver connections by the rules.
inline constexpr std::string_view kRulesProxy = "RULES";

class DNSDialer {
 public:
  DNSDialer(std::shared_ptr<Tunnel> tunnel, resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
            std::string proxy_name)
      : tunnel_(std::move(tunnel)), r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)),
        proxy_name_(std::move(proxy_name)) {}

  // A stream to "host:port"; a network without "tcp" gives a datagram
  // connection bound to the nameserver.
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address);

 private:
  std::shared_ptr<Tunnel> tunnel_;
  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
};

// A DNS dialer over the process-wide tunnel (or the given one).
std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                                        std::string proxy_name, std::shared_ptr<Tunnel> tunnel = nullptr);

}  // namespace nimbra::tunnel
