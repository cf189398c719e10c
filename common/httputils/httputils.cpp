/*
 * Passes connection addresses and client hooks through request contexts. A server side fills a
 * NetAddr from the incoming request; a client side stores a got_conn hook in the context, which
 * fills the NetAddr from the connection it is given. Hooks chain, so adding one keeps those
 * already there.
 */
#include "common/httputils/httputils.h"

#include <charconv>

namespace nimbra::httputils {

namespace {
// Only its address matters, as the context key.
constexpr char kClientTraceKey = 0;

// Zero means no usable port: "443" gives 443, while "", "443x" and "70000" give 0.
uint16_t PortOrZero(std::string_view p) {
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}
}  // namespace

void SetAddrFromRequest(NetAddr& addr, const IncomingRequest& request) {
  if (!request.remote_addr.empty()) {
    auto hp = net::SplitHostPort(request.remote_addr);
    if (hp) {
      auto ip = net::ParseIP(hp->first);
      if (ip) addr.SetRemoteAddr(net::Addr::Tcp(net::AddrPort(net::Unmap(*ip), PortOrZero(hp->second))));
    }
  }
  if (const std::any* v = request.context.Value(&kLocalAddrContextKey)) {
    // The pointer form yields null on another stored type instead of throwing.
    if (const auto* local = std::any_cast<net::Addr>(v)) addr.SetLocalAddr(*local);
  }
}

// The result points into the context's stored value, so it must not outlive that.
const ClientTrace* ContextClientTrace(const task::Context& ctx) {
  const std::any* v = ctx.Value(&kClientTraceKey);
  return v ? std::any_cast<ClientTrace>(v) : nullptr;
}

task::Context WithClientTrace(const task::Context& ctx, ClientTrace trace) {
  if (const ClientTrace* old = ContextClientTrace(ctx); old && old->got_conn) {
    if (!trace.got_conn) {
      trace.got_conn = old->got_conn;
    } else {
      // Copying the older hook frees the chain from ctx's lifetime; the newer runs first.
      trace.got_conn = [mine = std::move(trace.got_conn), theirs = old->got_conn](const net::Conn& c, bool reused) {
        mine(c, reused);
        theirs(c, reused);
      };
    }
  }
  return task::Context::WithValue(ctx, &kClientTraceKey, std::move(trace));
}

task::Context NewAddrContext(std::shared_ptr<NetAddr> addr, const task::Context& ctx) {
  ClientTrace trace;
  trace.got_conn = [addr = std::move(addr)](const net::Conn& c, bool) {
    addr->SetLocalAddr(c.LocalAddr());
    addr->SetRemoteAddr(c.RemoteAddr());
  };
  return WithClientTrace(ctx, std::move(trace));
}

void CloseTransport(Transport& transport) {
  // The checks are independent: a transport with several interfaces gets each call, Close last.
  if (auto* c = dynamic_cast<IdleConnectionsCloser*>(&transport)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<Http2ConnectionsCloser*>(&transport)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<TransportCloser*>(&transport)) (void)c->Close();
}

}  // namespace nimbra::httputils
