#include "listener/vless/vless.h"

#include "common/task/spawn.h"

#include "common/utils/uuid.h"
#include "listener/protoserver/serve.h"

namespace nimbra::vlessserver {

void Service::UpdateUsers(const std::vector<listener::config::VlessUser>& users) {
  decltype(users_) next(users_.key_comp());
  for (const auto& u : users) next[utils::UUIDMap(u.UUID)] = User{u.Username, u.Flow};
  users_ = std::move(next);
}

Result<User> Service::Authorize(const vless::Request& req) const {
  auto it = users_.find(req.id);
  if (it == users_.end()) return Fail(Error(ErrUnknownUUID, "unknown UUID: " + req.id.String()));
  const auto& want = it->second.flow;
  const auto& got = req.addons.Flow;
  if (!got.empty() && got != want)
    return Fail(Error(ErrFlowMismatch, fmt::format("flow mismatch: expected {}, but got {}", want.empty() ? "none" : want, got)));
  if (!got.empty() && got != vless::kFlowVision) return Fail(Error::New("unknown flow: " + got));
  return it->second;
}

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::VlessServer& config, constant::Tunnel& tunnel,
                                                inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::VLESS,
                                                         bridge::ServerAdditions(std::move(additions), "DEFAULT-VLESS"),
                                                         {}, config.MuxOption}));
  l->service_.UpdateUsers(config.Users);
  NIMBRA_TRY(l->decryption_, vless::encryption::NewServer(config.Decryption));
  // From here on a failed construction ends the instance's expiry task.
  struct CloseOnFail {
    std::shared_ptr<vless::encryption::ServerInstance> d;
    ~CloseOnFail() {
      if (d) d->Close();
    }
  } guard{l->decryption_};
  auto routes = protoserver::RecordCarriers(config);
  const auto& x = config.XHTTPConfig;
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    auto opened = OpenXHTTP(l, config, tunnel, std::move(routes));
    if (opened) guard.d = nullptr;
    return opened;
  }
  NIMBRA_TRY(auto tls, protoserver::RecordTLS(config, tunnel, protoserver::CarrierALPN(routes)));
  if (!tls && !l->decryption_ && !config.AllowInsecure) return Fail(ErrInsecure);
  NIMBRA_TRY(l->server_, protoserver::Open(l, config, std::move(tls), "vless", routes));
  guard.d = nullptr;
  return l;
}

namespace {

xhttp::Config SplitHTTPConfig(const listener::config::XHTTPConfig& x) {
  xhttp::Config c;
  xhttp::CopySettings(x, c);
  c.Host = x.Host;
  return c;
}

}  // namespace

// With xhttp-config every connection of the listener is HTTP/1.1 or HTTP/2
// (ALPN h2 over TLS, the preface in the clear) for the split-HTTP server,
// beside the WebSocket and gRPC-style carriers when those are set; each
// tunnel carries one VLESS stream.
Result<std::shared_ptr<Listener>> Listener::OpenXHTTP(std::shared_ptr<Listener> l,
                                                      const listener::config::VlessServer& config,
                                                      constant::Tunnel& tunnel, protoserver::CarrierRoutes routes) {
  std::weak_ptr<Listener> weak = l;
  NIMBRA_TRY(l->xhttp_, xhttp::Server::New(SplitHTTPConfig(config.XHTTPConfig), [weak](net::ConnPtr c) {
               return protoserver::Serve(weak, std::move(c));
             }));
  auto server = l->xhttp_;
  bridge::ServerListener::Options o;
  o.Listen = config.Listen;
  o.Name = "vless";
  o.ConfigText = config.String();
  std::vector<std::string> alpn{"h2", "http/1.1"};
  if (routes.Any()) {
    routes.http1_other = [server](net::ConnPtr c) { return server->ServeH1(std::move(c)); };
    routes.http2_other = server->H2Handler();
    alpn = protoserver::CarrierALPN(routes);
    o.ServeConn = [weak, routes](net::ConnPtr conn) -> Task<void> {
      return protoserver::ServeCarried(weak, routes, std::move(conn));
    };
  } else {
    // Tunnels of a listener that is gone are closed unserved (Serve).
    o.ServeConn = [server](net::ConnPtr conn) -> Task<void> { return server->ServeConn(std::move(conn)); };
  }
  NIMBRA_TRY(auto tls, protoserver::RecordTLS(config, tunnel, std::move(alpn)));
  if (!tls && !l->decryption_ && !config.AllowInsecure) return Fail(ErrInsecure);
  // With a certificate (REALITY has none of its own to give QUIC) the same
  // addresses serve HTTP/3 over UDP too.
  if (tls && config.RealityConfig.PrivateKey.empty()) {
    quic::ServerConfig qc;
    auto sc = std::make_shared<tls::ServerConfig>(tls->Config());
    sc->NextProtos = {"h3"};
    qc.tls = std::move(sc);
    // As many open requests per connection as an HTTP/2 session takes.
    qc.transport.max_incoming_streams = http2::Options{}.max_concurrent_streams;
    auto quic = l->quic_;
    o.Udp = true;
    o.ServeUdp = [quic, qc, server](packet::EnhancePacketConnPtr pc, std::shared_ptr<const std::atomic<bool>>) {
      bridge::QuicListeners::OnConn on = [server](quic::ConnectionPtr c) {
        task::Spawn(c->GetExecutor(), server->ServeQUIC(c), "xhttp h3");
      };
      return quic->Serve(std::move(pc), qc, std::move(on), "VLESS");
    };
    o.CloseServices = [quic]() -> Result<> { return quic->Close(); };
  }
  o.Tls = std::move(tls);
  NIMBRA_TRY(l->server_, bridge::ServerListener::Open(std::move(o)));
  return l;
}

Result<> Listener::Close() {
  if (decryption_) decryption_->Close();
  if (!server_) return Ok();
  return server_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions extra) {
  // Armed by whoever handed the stream over; bounds the handshake and the
  // request header.
  const net::ConnPtr base = conn;
  if (decryption_) {
    // A failed handshake drops the stream; only an unknown ticket was
    // answered (with noise) by the handshake itself.
    auto e = co_await decryption_->Handshake(conn);
    if (!e) {
      (void)conn->Close();
      co_return;
    }
    conn = std::move(*e);
  }
  auto req = co_await vless::ReadRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  auto user = service_.Authorize(*req);
  // Vision carries streams only.
  const bool vision = !req->addons.Flow.empty();
  if (!user || (vision && req->command == vless::kCmdUDP)) {
    (void)conn->Close();
    co_return;
  }
  (void)base->SetReadDeadline(net::kNoDeadline);
  extra.push_back(inbound::WithInUser(user->name));
  net::ConnPtr stream = std::make_shared<vless::ServerConn>(conn);
  if (vision) {
    auto v = vision::Conn::New(stream, conn, req->id);
    if (!v) {
      (void)conn->Close();
      co_return;
    }
    stream = std::move(*v);
  }
  switch (req->command) {
    case vless::kCmdTCP:
      co_await handler_->HandleSocket(std::move(req->target), std::move(stream), std::move(extra));
      co_return;
    case vless::kCmdUDP: {
      // Every datagram of the flow goes to the request's destination.
      auto ctx = bridge::WithAdditions(task::Context::Background(), std::move(extra));
      auto dst = vless::ToSocksaddr(req->target);
      bridge::InboundMetadata m{"vless", packet::Socksaddr::From(conn->RemoteAddr().ip), dst};
      auto pc = std::make_shared<vless::PacketConn>(std::move(stream), dst.AddrPort(), dst);
      (void)co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      co_return;
    }
    case vless::kCmdMux: {
      // Mux.Cool (XUDP among it): the bridge serves the session.
      co_await handler_->HandleMuxCool("vless", std::move(stream), std::move(extra));
      co_return;
    }
    default:
      (void)conn->Close();
      co_return;
  }
}

}  // namespace nimbra::vlessserver
