#include "listener/trojan/trojan.h"

#include "common/net/packet/packet.h"
#include "common/utils/uuid.h"
#include "transport/socks5/socks5.h"

namespace nimbra::trojanserver {


Result<std::shared_ptr<Listener>> Listener::New(const listener::config::TrojanServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  l->tunnel_ = &tunnel;
  l->additions_ = protoserver::DefaultAdditions(std::move(additions), "DEFAULT-TROJAN");
  for (const auto& u : config.Users) l->keys_[std::string(trojan::KeyText(trojan::MakeKey(u.Password)))] = u.Username;
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Fail(Error::New("empty password"));
    return Fail(Error(ErrNotSupported, "ss-option: the Shadowsocks layer is not available for trojan in this build"));
  }
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty())
    return Fail(Error(ErrNotSupported, "ws-path and grpc-service-name: the carriers are not available for trojan in this build"));
  protoserver::TLSKeys keys{config.Certificate,    config.PrivateKey, config.ClientAuthType,
                            config.ClientAuthCert, config.EchKey,     config.RealityConfig.PrivateKey};
  NIMBRA_TRY(auto tls, protoserver::ServerTLS(keys));
  if (!tls && !config.AllowInsecure) return Fail(ErrInsecure);
  std::weak_ptr<Listener> weak = l;
  NIMBRA_TRY(l->frame_, protoserver::Frame::Open(
                            config.Listen, std::move(tls),
                            protoserver::Bind(weak),
                            "trojan"));
  return l;
}

Result<> Listener::Close() {
  if (!frame_) return Ok();
  return frame_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions extra) {
  std::array<char, trojan::kKeyLen + 2> head;
  auto rd = co_await net::ReadFull(*conn, net::MutableBytes(reinterpret_cast<std::byte*>(head.data()), head.size()));
  if (!rd) {
    (void)conn->Close();
    co_return;
  }
  auto it = keys_.find(std::string_view(head.data(), trojan::kKeyLen));
  if (it == keys_.end()) {
    // No reply and no log: a prober learns nothing but the close.
    (void)conn->Close();
    co_return;
  }
  auto additions = protoserver::WithUser(additions_, extra, it->second);
  co_await HandleCommand(std::move(conn), std::move(additions));
}

Task<void> Listener::HandleCommand(net::ConnPtr conn, inbound::Additions additions) {
  auto req = co_await trojan::ReadRequest(*conn, false);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  switch (req->command) {
    case trojan::kCmdTCP: {
      auto [c, m] = inbound::NewSocket(req->target, std::move(conn), constant::Type::TROJAN, additions);
      co_await tunnel_->HandleTCPConn(std::move(c), std::move(m));
      co_return;
    }
    case trojan::kCmdUDP: {
      auto raw = std::make_shared<trojan::PacketConn>(conn);
      // Answers come from UDP workers while this task reads: one frame at a time.
      auto pc = packet::NewThreadSafePacketConn(raw);
      auto source = net::NewCustomAddr("Trojan", utils::NewUUIDV4().String(), conn->RemoteAddr());
      for (;;) {
        auto p = co_await raw->WaitReadFrom();
        if (!p) break;
        auto target = socks5::AddrFromStdAddrPort(p->from.Unmapped());
        auto pkt = protoserver::NewStreamPacket(pc, source, std::move(p->buffer));
        auto [adapted, m] = inbound::NewPacket(target, std::move(pkt), constant::Type::TROJAN, additions);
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

}  // namespace nimbra::trojanserver
