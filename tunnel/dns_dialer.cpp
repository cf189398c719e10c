/*
 * Opens stream and packet connections to nameservers, either through a proxy adapter or directly
 * through the tunnel's service hooks. Both dialer entry points build inner metadata for the
 * address, choose a route, then connect. A fixed adapter wins over the configured name, which can
 * mean rule matching, a proxy or an interface. Proxied connections are logged and wrapped in a
 * statistics tracker, while direct ones come back as the hook returned them. The metadata is
 * filled in along the way, so destination resolution has to precede the steps that read the IP.
 */
#include "tunnel/dns_dialer.h"

#include "common/net/packet/packet.h"
#include "common/net/wrappers.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace nimbra::tunnel {

using constant::Metadata;
using constant::MetadataPtr;

namespace {

// Does nothing once DstIP is set, so callers may repeat it on the same metadata without a second
// lookup. On failure DstIP stays empty and the error is passed up.
Task<Result<>> ResolveDst(const Tunnel& t, task::Context ctx, Metadata& m, resolver::ResolverPtr r) {
  if (m.DstIP) co_return Ok();
  auto s = t.GetServices();
  if (!s->resolve_ip) co_return Fail(Error(ErrServiceMissing).Wrap("resolver"));
  auto ip = co_await s->resolve_ip(std::move(ctx), m.Host, std::move(r));
  if (!ip) co_return Fail(ip.error());
  m.DstIP = *ip;
  co_return Ok();
}

// How one call reaches its nameserver: through `proxy`, else directly,
// bound to `iface` when set.
struct Choice {
  constant::ProxyAdapterPtr proxy;
  // Set only when rule matching picked the route; otherwise null, and logging and trackers receive
  // a null rule.
  constant::RulePtr rule;
  std::string iface;
};

Error UDPNotSupported(const constant::ProxyAdapter& p) {
  return Error::Format("proxy adapter [{}] UDP is not supported", p.Name());
}

// Requires a non-null c.proxy. Both t and c are references held across suspension points, so the
// caller must keep them alive until the task finishes. UDP support is checked before the adapter
// is asked to listen.
Task<Result<constant::PacketConnPtr>> ListenThrough(const Tunnel& t, task::Context ctx, const Choice& c,
                                                    MetadataPtr m) {
  if (!c.proxy->SupportUDP()) co_return Fail(UDPNotSupported(*c.proxy));
  auto pc = co_await c.proxy->ListenPacketContext(std::move(ctx), *m);
  if (!pc) {
    t.LogMetadataErr(*m, c.rule.get(), *c.proxy, pc.error());
    co_return Fail(pc.error());
  }
  t.LogMetadata(*m, c.rule.get(), **pc);
  constant::PacketConnPtr tracker = statistic::NewUDPTracker(*pc, t.Manager(), m, c.rule.get(), 0, 0, false);
  co_return tracker;
}

}  // namespace

std::shared_ptr<DNSDialer> NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                                        std::string proxy_name, std::shared_ptr<Tunnel> tunnel) {
  // A null tunnel selects the default one, since the dial methods dereference tunnel_ unchecked.
  if (!tunnel) tunnel = DefaultPtr();
  return std::make_shared<DNSDialer>(std::move(tunnel), std::move(r), std::move(proxy_adapter),
                                     std::move(proxy_name));
}

Task<Result<net::ConnPtr>> DNSDialer::DialContext(task::Context ctx, std::string network, std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  // A substring test, so "tcp" and "tcp4" both count as TCP, and anything else, even an empty
  // string, takes the UDP path.
  bool tcp = network.find("tcp") != std::string::npos;
  m->NetWork = tcp ? constant::NetWork::TCP : constant::NetWork::UDP;
  NIMBRA_CO_TRY_VOID(m->SetRemoteAddress(address));
  // UDP needs an IP up front because the direct path below dereferences DstIP. TCP can keep a host
  // name for the proxy or dialer to handle.
  if (!tcp) {
    auto r = co_await ResolveDst(*tunnel_, ctx, *m, r_);
    if (!r) co_return Fail(r.error());
  }
  Choice c{proxy_adapter_, nullptr, {}};
  if (!c.proxy && !proxy_name_.empty()) {
    if (proxy_name_ == kRulesProxy) {
      // Gives rule matching an IP for TCP too; for UDP this returns at once.
      auto r = co_await ResolveDst(*tunnel_, ctx, *m, r_);
      if (!r) co_return Fail(r.error());
      auto route = co_await tunnel_->ResolveMetadata(m);
      if (!route) co_return Fail(route.error());
      c.proxy = route->proxy;
      c.rule = route->rule;
    } else if (auto proxies = tunnel_->Proxies(); proxies->contains(proxy_name_)) {
      c.proxy = proxies->find(proxy_name_)->second;
      m->SpecialProxy = proxy_name_;
    } else {
      // A name that matches no proxy is used as the interface for a direct connection.
      c.iface = proxy_name_;
    }
  }
  auto s = tunnel_->GetServices();
  if (!tcp) {
    if (c.proxy) {
      auto pc = co_await ListenThrough(*tunnel_, ctx, c, m);
      if (!pc) co_return Fail(pc.error());
      auto bound = m->UDPAddr();
      net::ConnPtr conn = net::NewBindPacketConn(packet::NewEnhancePacketConn(*pc), bound.value_or(net::AddrPort()));
      co_return conn;
    }
    if (!s->dial) co_return Fail(Error(ErrServiceMissing).Wrap("dialer"));
    auto target = net::AddrPort(net::Unmap(*m->DstIP), m->DstPort).String();
    DirectDialOptions opts{c.iface, nullptr};
    auto conn = co_await s->dial(ctx, network, target, opts);
    co_return conn;
  }
  if (c.proxy) {
    // For these adapters the host is replaced by a resolved IP, and clearing Host leaves the IP as
    // the only destination.
    if (c.proxy->IsL3Protocol(*m)) {
      auto r = co_await ResolveDst(*tunnel_, ctx, *m, r_);
      if (!r) co_return Fail(r.error());
      m->Host.clear();
    }
    auto conn = co_await c.proxy->DialContext(ctx, *m);
    if (!conn) {
      tunnel_->LogMetadataErr(*m, c.rule.get(), *c.proxy, conn.error());
      co_return Fail(conn.error());
    }
    tunnel_->LogMetadata(*m, c.rule.get(), **conn);
    net::ConnPtr tracker = statistic::NewTCPTracker(*conn, tunnel_->Manager(), m, c.rule.get(), 0, 0, false);
    co_return tracker;
  }
  if (!s->dial) co_return Fail(Error(ErrServiceMissing).Wrap("dialer"));
  // Passes the resolver along because address may still hold a host name; the UDP branch passes
  // null since its target is already an IP.
  DirectDialOptions opts{c.iface, r_};
  auto conn = co_await s->dial(ctx, network, address, opts);
  co_return conn;
}

Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(task::Context ctx, std::string network,
                                                         std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  m->NetWork = constant::NetWork::UDP;
  NIMBRA_CO_TRY_VOID(m->SetRemoteAddress(address));
  {
    // Resolving before the route is chosen serves both rule matching and the DstIP dereference in
    // the direct path.
    auto r = co_await ResolveDst(*tunnel_, ctx, *m, r_);
    if (!r) co_return Fail(r.error());
  }
  Choice c{proxy_adapter_, nullptr, {}};
  if (!c.proxy) {
    if (proxy_name_ == kRulesProxy) {
      auto route = co_await tunnel_->ResolveMetadata(m);
      if (!route) co_return Fail(route.error());
      c.proxy = route->proxy;
      c.rule = route->rule;
    } else if (auto proxies = tunnel_->Proxies(); !proxy_name_.empty() && proxies->contains(proxy_name_)) {
      c.proxy = proxies->find(proxy_name_)->second;
      m->SpecialProxy = proxy_name_;
    } else {
      // An empty name also lands here, giving a direct socket with no interface binding.
      c.iface = proxy_name_;
    }
  }
  if (c.proxy) {
    auto pc = co_await ListenThrough(*tunnel_, ctx, c, m);
    if (!pc) co_return Fail(pc.error());
    net::PacketConnPtr out = *pc;
    co_return out;
  }
  auto s = tunnel_->GetServices();
  if (!s->listen_packet) co_return Fail(Error(ErrServiceMissing).Wrap("dialer"));
  net::AddrPort remote(net::Unmap(*m->DstIP), m->DstPort);
  DirectDialOptions opts{c.iface, nullptr};
  auto pc = co_await s->listen_packet(ctx, network, remote, opts);
  co_return pc;
}

}  // namespace nimbra::tunnel
