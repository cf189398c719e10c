/*
 * Sends local TCP connections and UDP datagrams to one configured destination through the routing
 * tunnel. Both factories parse the target and merge the forced proxy with the caller's additions.
 * TCP connections share one immutable route that Serve reads, while UDP hands its route to the
 * datagram base. The tunnel is kept as a plain pointer, so it must outlive the traffic served
 * here.
 */
#include "listener/tunnel/tunnel.h"

#include "common/socks5/addr.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"

namespace nimbra::fixedtunnel {
namespace {

Result<socks5::Addr> Target(std::string_view target) {
  auto a = socks5::ParseAddr(target);
  if (a.Empty()) return Fail(Error(ErrInvalidTarget, fmt::format("invalid target address {}", target)));
  return a;
}

// The forced proxy goes first because later additions override earlier ones: "PROXY" followed by a
// caller's "MINE" ends as "MINE".
inbound::Additions WithProxy(std::string_view proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(std::string(proxy))};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

struct Route {
  constant::Tunnel* tunnel = nullptr;
  socks5::Addr target;
  inbound::Additions additions;
};

// Takes the route by value so that the coroutine's own reference keeps it alive until the
// connection ends.
Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const Route> s) {
  auto [c, m] = inbound::NewSocket(s->target, std::move(conn), constant::Type::TUNNEL, s->additions);
  co_await s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}

// A bad target travels inside the Result, so Listen can report a socket error ahead of it.
Result<inbound::DatagramRoute> DatagramTo(std::string_view target, std::string_view proxy, constant::Tunnel& tunnel,
                                          inbound::Additions additions) {
  NIMBRA_TRY(auto t, Target(target));
  inbound::DatagramRoute r;
  r.tunnel = &tunnel;
  r.type = constant::Type::TUNNEL;
  r.additions = WithProxy(proxy, std::move(additions));
  r.target = std::move(t);
  return r;
}

}  // namespace

Result<ListenerPtr> Listener::New(std::string_view addr, std::string_view target, std::string_view proxy,
                                  constant::Tunnel& tunnel, inbound::Additions additions) {
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto l, inbound::ListenContext(task::Context::Background(), ex, "tcp", addr));
  auto t = Target(target);
  // The port is already bound and no Listener owns the socket yet, so it is closed here to free
  // the port.
  if (!t) {
    (void)l->Close();
    return Fail(t.error());
  }
  auto s = std::make_shared<const Route>(Route{&tunnel, std::move(*t), WithProxy(proxy, std::move(additions))});
  auto out = std::make_shared<Listener>();
  out->Start(ex, std::move(l), addr, [s](net::ConnPtr c) { return Serve(std::move(c), s); }, "tunnel");
  return out;
}

Result<PacketConnPtr> PacketConn::NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                                         constant::Tunnel& tunnel, inbound::Additions additions) {
  auto out = std::make_shared<PacketConn>();
  // The socket opens first: a bad address is reported before a bad target.
  NIMBRA_TRY_VOID(out->Listen(addr, DatagramTo(target, proxy, tunnel, std::move(additions)), "tunnel udp read"));
  return out;
}

}  // namespace nimbra::fixedtunnel
