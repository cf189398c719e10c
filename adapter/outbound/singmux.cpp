/*
 * Runs an adapter's connections as streams of multiplexed sessions. NewSingMux builds a mux client
 * whose dial callback goes back through the inner adapter, then wraps both in a SingMux. A dial on
 * the wrapper asks the client for a stream, and the client calls back to the inner adapter when it
 * needs an underlying connection. UDP takes the same route unless only-tcp is set, which sends it
 * straight to the inner adapter.
 */
#include "adapter/outbound/singmux.h"

#include <fmt/format.h>

#include "common/net/packet/packet.h"
#include "common/utils/bandwidth.h"
#include "component/proxydialer/proxydialer.h"

namespace nimbra::outbound {

void BrutalOption::Describe(structure::Fields<BrutalOption>& f) {
  f("Enabled", &BrutalOption::Enabled, R"(proxy:"enabled,omitempty")");
  f("Up", &BrutalOption::Up, R"(proxy:"up,omitempty")");
  f("Down", &BrutalOption::Down, R"(proxy:"down,omitempty")");
}

void SingMuxOption::Describe(structure::Fields<SingMuxOption>& f) {
  f("Enabled", &SingMuxOption::Enabled, R"(proxy:"enabled,omitempty")");
  f("Protocol", &SingMuxOption::Protocol, R"(proxy:"protocol,omitempty")");
  f("MaxConnections", &SingMuxOption::MaxConnections, R"(proxy:"max-connections,omitempty")");
  f("MinStreams", &SingMuxOption::MinStreams, R"(proxy:"min-streams,omitempty")");
  f("MaxStreams", &SingMuxOption::MaxStreams, R"(proxy:"max-streams,omitempty")");
  f("Padding", &SingMuxOption::Padding, R"(proxy:"padding,omitempty")");
  f("Statistic", &SingMuxOption::Statistic, R"(proxy:"statistic,omitempty")");
  f("OnlyTcp", &SingMuxOption::OnlyTcp, R"(proxy:"only-tcp,omitempty")");
  f("BrutalOpts", &SingMuxOption::BrutalOpts, R"(proxy:"brutal-opts,omitempty")");
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& o, ProxyAdapterPtr inner) {
  mux::ClientOptions co;
  // Each underlying connection is an Inner connection of the inner adapter
  // to the session marker, counted among the connections with "statistic".
  auto d = proxydialer::New(inner, o.Statistic);
  co.dial = [d](task::Context ctx) -> Task<Result<net::ConnPtr>> {
    return d->DialContext(std::move(ctx), "tcp",
                          fmt::format("{}:{}", mux::kDestination, mux::kDestinationPort));
  };
  co.protocol = o.Protocol;
  co.max_connections = int(o.MaxConnections);
  co.min_streams = int(o.MinStreams);
  co.max_streams = int(o.MaxStreams);
  co.padding = o.Padding;
  co.timeout = std::chrono::seconds(5);
  co.brutal = o.BrutalOpts.Enabled;
  // A rate that is empty or cannot be parsed does not fail the setup; it is passed on as 0.
  co.brutal_send_bps = utils::StringToBps(o.BrutalOpts.Up).value_or(0);
  co.brutal_receive_bps = utils::StringToBps(o.BrutalOpts.Down).value_or(0);
  NIMBRA_TRY(auto client, mux::Client::New(std::move(co)));
  // inner can be moved here because the dialer above was given its own copy of the pointer; the
  // two share one adapter.
  return ProxyAdapterPtr(std::make_shared<SingMux>(std::move(inner), std::move(client), o.OnlyTcp));
}

// The sessions are reset first, while the inner adapter that carries them is still open.
Result<> SingMux::Close() {
  client_->Reset();
  return inner_->Close();
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto i = inner_->ProxyInfo();
  i.SMUX = true;
  return i;
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(task::Context ctx, const constant::Metadata& m) {
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP ? m.DstIP->to_string() : std::string("<nil>"));
  packet::Socksaddr dst;
  if (auto ip = net::ParseIP(host)) dst = packet::Socksaddr::From(net::AddrPort(net::Unmap(*ip), m.DstPort));
  else dst = packet::Socksaddr::Domain(std::move(host), m.DstPort);
  auto c = co_await client_->DialContext(std::move(ctx), std::move(dst));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *inner_);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(task::Context ctx, const constant::Metadata& m) {
  if (only_tcp_) co_return co_await inner_->ListenPacketContext(std::move(ctx), m);
  // Copied because resolving may write the address into it. Unlike a TCP dial, a UDP flow is
  // opened to an address, not to a name.
  constant::Metadata md = m;
  auto r = co_await inner_->ResolveUDP(ctx, md);
  if (!r) co_return Fail(r.error());
  net::AddrPort dst(md.DstIP ? net::Unmap(*md.DstIP) : net::IP(), md.DstPort);
  auto pc = co_await client_->ListenPacket(std::move(ctx), packet::Socksaddr::From(dst));
  if (!pc) co_return Fail(pc.error());
  // The client can report success with a null pointer; catching it here keeps the thread-safe
  // wrapper from being built around nothing.
  if (!*pc) co_return Fail(ErrPacketConnNil);
  auto safe = packet::NewThreadSafePacketConn(std::move(*pc));
  co_return NewPacketConn(std::move(safe), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace nimbra::outbound
