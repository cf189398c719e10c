/*
 * Adapts the resolver, dialer, NTP and log components to the callbacks that the tunnel and the NTP
 * service call through. EngineServices starts from the tunnel's defaults and overwrites some
 * slots, so a slot not named there keeps its default. InitServices hands that set to the default
 * tunnel, then registers the fake-IP pool maker and the NTP hooks. The adapters keep no state: the
 * main resolver and the proxy table are asked for when a call needs them.
 */
#include "core/services.h"

#include <string>
#include <utility>
#include <vector>

#include "common/net/addr.h"
#include "component/dialer/dialer.h"
#include "component/resolver/hosts_table.h"
#include "component/resolver/resolver.h"
#include "config/fakeip.h"
#include "constant/metadata.h"
#include "log/log.h"
#include "ntp/ntp/service.h"
#include "tunnel/tunnel.h"

namespace nimbra::core {

namespace {

tunnel::HostsAnswer SearchHosts(std::string_view host, bool domain_wanted) {
  auto [entry, found] = resolver::HostsTable()->Search(host, domain_wanted);
  tunnel::HostsAnswer a;
  a.found = found;
  // The entry is tested apart from `found`, so an answer may say found and still carry no entry.
  if (entry) a.entry = tunnel::HostValue{entry->IsDomain, std::move(entry->IPs), std::move(entry->Domain)};
  return a;
}

std::optional<std::string> FindHostByIP(const net::IP& ip) {
  auto [host, found] = resolver::FindHostByIP(ip);
  if (!found) return std::nullopt;
  return std::move(host);
}

Task<Result<net::IP>> ResolveIP(task::Context ctx, std::string host, resolver::ResolverPtr r) {
  // A null resolver selects the main one, fetched at each call and not kept between calls.
  if (!r) r = resolver::MainResolver();
  auto ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  co_return ip;
}

// Turns only the set fields into options: an empty interface name or a null resolver adds nothing,
// and with both unset the list is empty.
std::vector<dialer::Option> DialOptions(const tunnel::DirectDialOptions& o) {
  std::vector<dialer::Option> opts;
  if (!o.interface_name.empty()) opts.push_back(dialer::WithInterface(o.interface_name));
  if (o.resolver) opts.push_back(dialer::WithResolver(o.resolver));
  return opts;
}

Task<Result<net::ConnPtr>> Dial(task::Context ctx, std::string network, std::string address,
                                tunnel::DirectDialOptions o) {
  auto conn = co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), DialOptions(o));
  co_return conn;
}

Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, net::AddrPort remote,
                                              tunnel::DirectDialOptions o) {
  auto pc = co_await dialer::ListenPacket(std::move(ctx), std::move(network), "", remote, DialOptions(o));
  co_return pc;
}

// NTP through a named proxy: a packet connection of that proxy to the
// server, its name resolved the way the proxy needs it.
Task<Result<ntp::UdpAssociation>> NtpThroughProxy(task::Context ctx, std::string proxy_name, std::string host,
                                                  uint16_t port) {
  auto proxies = tunnel::Default().AllProxies();
  auto it = proxies->find(proxy_name);
  // The name is checked at each dial, so an unknown proxy fails that dial and not the making of
  // the dialer.
  if (it == proxies->end()) co_return Failf("proxyName[{}] not found", proxy_name);
  auto proxy = it->second;
  constant::Metadata m;
  m.Type = constant::Type::INNER;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = m.SetRemoteAddress(net::JoinHostPort(host, std::to_string(port))); !r) co_return Fail(r.error());
  auto pc = co_await proxy->ListenPacketContext(ctx, m);
  if (!pc) co_return Fail(pc.error());
  // A destination still without an IP is resolved through the packet connection itself. From here
  // on, every error path closes that connection first, because it reaches the caller only inside
  // the returned association.
  if (!m.DstIP) {
    auto r = co_await (*pc)->ResolveUDP(ctx, m);
    if (!r) {
      (*pc)->Close();
      co_return Fail(r.error());
    }
  }
  auto peer = m.UDPAddr();
  if (!peer) {
    (*pc)->Close();
    co_return Failf("ntp: no address for {}", host);
  }
  co_return ntp::UdpAssociation{*pc, *peer};
}

ntp::PacketDialer NtpProxyDialer(std::string proxy_name) {
  return [proxy_name](task::Context ctx, std::string host, uint16_t port) {
    // The name is copied into the coroutine's own parameter, so a suspended dial does not depend
    // on this lambda staying alive.
    return NtpThroughProxy(std::move(ctx), proxy_name, std::move(host), port);
  };
}

void NtpLog(ntp::LogLevel level, std::string_view text) {
  // INFO also stands for a level value that matches no case below.
  log::LogLevel l = log::LogLevel::INFO;
  switch (level) {
    case ntp::LogLevel::kDebug: l = log::LogLevel::DEBUG; break;
    case ntp::LogLevel::kInfo: l = log::LogLevel::INFO; break;
    case ntp::LogLevel::kWarning: l = log::LogLevel::WARNING; break;
    case ntp::LogLevel::kError: l = log::LogLevel::ERROR; break;
  }
  log::Print(l, std::string(text));
}

}  // namespace

tunnel::Services EngineServices() {
  tunnel::Services s = tunnel::DefaultServices();
  s.hosts_search = SearchHosts;
  s.mapping_enabled = [] { return resolver::MappingEnabled(); };
  s.is_fake_ip = [](const net::IP& ip) { return resolver::IsFakeIP(ip); };
  s.find_host_by_ip = FindHostByIP;
  s.resolve_ip = ResolveIP;
  s.dial = Dial;
  s.listen_packet = ListenPacket;
  return s;
}

void InitServices() {
  tunnel::Default().SetServices(EngineServices());
  // fake-ip-range in a profile needs the pool constructor before any parse.
  config::InstallFakeIPPoolMaker();
  ntp::SetLogHook(NtpLog);
  ntp::SetProxyDialerFactory(NtpProxyDialer);
}

}  // namespace nimbra::core
