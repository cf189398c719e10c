/*
 * Runs a TrustTunnel server over TLS on TCP, over QUIC, or both. Listener::New builds one service
 * for the users and points both transports at it: HTTP/2 streams arrive through the carrier route,
 * HTTP/3 streams through ServeH3. The service calls back into ServeTCP or ServeUDP, which pass the
 * flow and its user to the bridge. The closures hold the service and the QUIC listeners by shared
 * pointers and the bridge by a weak one, and do not refer to the Listener.
 */
#include "listener/trusttunnel/trusttunnel.h"

#include <algorithm>
#include <cctype>

#include "common/net/pending.h"
#include "common/task/spawn.h"
#include "listener/protoserver/carrier.h"
#include "log/log.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::trusttunnelserver {

namespace {

// tolower is undefined for negative values other than EOF, so each char passes through unsigned
// char first.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::TrustTunnelServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  NIMBRA_TRY(auto tls, bridge::NewServerTLS({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                             config.ClientAuthCert, config.EchKey, {}, {"h2"}},
                                            &tunnel));
  if (!tls) return Fail(ErrNoCertificate);
  // An empty list means TCP alone. Otherwise just the first three letters count, in either case:
  // {"tcp4", "UDP"} turns on both, while {"udp"} leaves TCP off.
  bool tcp = config.Network.empty(), udp = false;
  for (const auto& n : config.Network) {
    const auto w = Lower(n).substr(0, 3);
    if (w == "tcp") tcp = true;
    else if (w == "udp") udp = true;
  }
  quic::ServerConfig qc;
  if (udp) {
    // A copy, because the TCP side goes on offering h2 from the original while QUIC must offer h3.
    // It is taken before tls is moved into the options below.
    auto sc = std::make_shared<tls::ServerConfig>(tls->Config());
    sc->NextProtos = {"h3"};
    qc.tls = std::move(sc);
    qc.transport.max_idle_timeout = std::chrono::seconds(74);
    // As many open tunnels per connection as an HTTP/2 session takes: a
    // client cannot hold an unbounded number of them.
    qc.transport.max_incoming_streams = http2::Options{}.max_concurrent_streams;
    qc.allow_early_data = true;
  }
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::TRUSTTUNNEL,
                                                         bridge::ServerAdditions(std::move(additions),
                                                                                 "DEFAULT-TRUSTTUNNEL"),
                                                         {}, {}}));
  // The service holds the bridge weakly: streams still open after Close
  // end instead of reaching a tunnel that is gone.
  std::weak_ptr<bridge::ListenerHandler> weak = l->handler_;
  trusttunnel::ServiceHandler h;
  h.NewConnection = [weak](net::ConnPtr c, packet::Socksaddr src, packet::Socksaddr dst, std::string user) {
    return ServeTCP(weak, std::move(c), std::move(src), std::move(dst), std::move(user));
  };
  h.NewPacketConnection = [weak](net::PacketConnPtr pc, packet::Socksaddr src, packet::Socksaddr dst,
                                 std::string user) {
    return ServeUDP(weak, std::move(pc), std::move(src), std::move(dst), std::move(user));
  };
  l->service_ = std::make_shared<trusttunnel::Service>(config.Users, std::move(h));

  protoserver::CarrierRoutes routes;
  // Both transports capture this pointer, so the service lives on as long as one of their closures
  // or streams still holds it.
  std::shared_ptr<const trusttunnel::Service> svc = l->service_;
  routes.http2_other = [svc](http2::StreamPtr st) { return svc->ServeStream(std::move(st)); };
  bridge::ServerListener::Options o;
  o.Listen = config.Listen;
  o.Name = "trusttunnel";
  o.ConfigText = config.String();
  o.Tls = std::move(tls);
  o.Tcp = tcp;
  o.Udp = udp;
  o.ServeConn = [routes](net::ConnPtr conn) { return protoserver::ServeCarriers(routes, std::move(conn), nullptr); };
  // Captured in place of the Listener: server_ is given these closures, and a strong pointer back
  // to its owner would be a cycle that is never freed.
  auto quic = l->quic_;
  // Made once out here, so the QUIC connections of all sockets share one set.
  auto strangers = net::PendingSet::New();
  o.ServeUdp = [quic, qc, svc, strangers, cc = config.CongestionController, cwnd = config.CWND,
                profile = config.BBRProfile](packet::EnhancePacketConnPtr pc,
                                             std::shared_ptr<const std::atomic<bool>>) -> Task<void> {
    bridge::QuicListeners::OnConn on = [svc, strangers, cc, cwnd, profile](quic::ConnectionPtr c) {
      tuic::SetCongestionController(*c, cc, cwnd, profile);
      task::Spawn(c->GetExecutor(), ServeH3(svc, c, strangers), "trusttunnel h3");
    };
    return quic->Serve(std::move(pc), qc, std::move(on), "TrustTunnel");
  };
  o.CloseServices = [quic]() -> Result<> { return quic->Close(); };
  NIMBRA_TRY(l->server_, bridge::ServerListener::Open(std::move(o)));
  return l;
}

// HTTP/3 request streams go to the service's ServeStream, as HTTP/2 ones do through the carrier
// route.
Task<void> Listener::ServeH3(std::shared_ptr<const trusttunnel::Service> svc, quic::ConnectionPtr conn,
                             std::shared_ptr<net::PendingSet> strangers) {
  http3::Session::Handler h = [svc](http3::RequestStreamPtr st) { return svc->ServeStream(std::move(st)); };
  co_await http3::ServeGuarded(std::move(conn), std::move(strangers), std::move(h));
}

// lock gives a strong pointer that the coroutine keeps until the connection is done, so the bridge
// cannot vanish midway. If the bridge has already been released, the call returns and its hold on
// c is dropped.
Task<void> Listener::ServeTCP(std::weak_ptr<bridge::ListenerHandler> weak, net::ConnPtr c, packet::Socksaddr src,
                              packet::Socksaddr dst, std::string user) {
  auto h = weak.lock();
  if (!h) co_return;
  auto ctx = bridge::WithUser(task::Context::Background(), std::move(user));
  bridge::InboundMetadata m{"trusttunnel", std::move(src), std::move(dst)};
  (void)co_await h->NewConnection(std::move(ctx), std::move(c), std::move(m));
}

Task<void> Listener::ServeUDP(std::weak_ptr<bridge::ListenerHandler> weak, net::PacketConnPtr pc,
                              packet::Socksaddr src, packet::Socksaddr dst, std::string user) {
  auto h = weak.lock();
  if (!h) co_return;
  auto ctx = bridge::WithUser(task::Context::Background(), std::move(user));
  bridge::InboundMetadata m{"trusttunnel", std::move(src), std::move(dst)};
  (void)co_await h->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
}

Result<> Listener::Close() {
  if (!server_) return Ok();
  return server_->Close();
}

}  // namespace nimbra::trusttunnelserver
