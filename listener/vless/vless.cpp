#include "listener/vless/vless.h"

#include "common/utils/uuid.h"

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
  l->tunnel_ = &tunnel;
  l->additions_ = protoserver::DefaultAdditions(std::move(additions), "DEFAULT-VLESS");
  l->service_.UpdateUsers(config.Users);
  if (!config.Decryption.empty() && config.Decryption != "none")
    return Fail(Error(ErrNotSupported, "decryption: the VLESS encryption layer is not available in this build"));
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty() || !config.XHTTPConfig.Path.empty() ||
      !config.XHTTPConfig.Host.empty() || !config.XHTTPConfig.Mode.empty())
    return Fail(Error(ErrNotSupported, "ws-path, grpc-service-name and xhttp-config: the carriers are not available for vless in this build"));
  protoserver::TLSKeys keys{config.Certificate,    config.PrivateKey, config.ClientAuthType,
                            config.ClientAuthCert, config.EchKey,     config.RealityConfig.PrivateKey};
  NIMBRA_TRY(auto tls, protoserver::ServerTLS(keys));
  if (!tls && !config.AllowInsecure) return Fail(ErrInsecure);
  std::weak_ptr<Listener> weak = l;
  NIMBRA_TRY(l->frame_, protoserver::Frame::Open(
                            config.Listen, std::move(tls),
                            protoserver::Bind(weak), "vless"));
  return l;
}

Result<> Listener::Close() {
  if (!frame_) return Ok();
  return frame_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions extra) {
  auto req = co_await vless::ReadRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  auto user = service_.Authorize(*req);
  // Vision frames the stream itself; without it here a Vision client is
  // refused rather than served garbled.
  if (!user || !req->addons.Flow.empty()) {
    (void)conn->Close();
    co_return;
  }
  auto additions = protoserver::WithUser(additions_, extra, user->name);
  auto stream = std::make_shared<vless::ServerConn>(conn);
  switch (req->command) {
    case vless::kCmdTCP: {
      auto [c, m] = inbound::NewSocket(req->target, std::move(stream), constant::Type::VLESS, additions);
      co_await tunnel_->HandleTCPConn(std::move(c), std::move(m));
      co_return;
    }
    case vless::kCmdUDP: {
      auto raw = std::make_shared<vless::PacketConn>(stream, net::AddrPort());
      auto pc = packet::NewThreadSafePacketConn(raw);
      auto source = conn->RemoteAddr();
      for (;;) {
        auto p = co_await raw->WaitReadFrom();
        if (!p) break;
        auto pkt = protoserver::NewStreamPacket(pc, source, std::move(p->buffer));
        auto [adapted, m] = inbound::NewPacket(req->target, std::move(pkt), constant::Type::VLESS, additions);
        tunnel_->HandleUDPPacket(std::move(adapted), std::move(m));
      }
      (void)conn->Close();
      co_return;
    }
    default:
      // Multiplexed sessions need the stream multiplexer, not in this build.
      (void)conn->Close();
      co_return;
  }
}

}  // namespace nimbra::vlessserver
