/*
 * Builds the VMess listener and serves each stream handed to it. New fills the handler and the
 * authenticator before it opens the server, because the server is opened with the listener itself.
 * HandleConn reads and checks the request header, wraps the stream with that header, and picks
 * TCP, UDP or mux handling by its command. A stream whose header is refused goes to Drain instead.
 */
#include "listener/vmess/vmess.h"

#include "common/net/packet/packet.h"
#include "listener/protoserver/serve.h"
#include "ntp/clock.h"
#include "transport/vless/vless.h"

namespace nimbra::vmessserver {

namespace {

// Reads and drops until the peer stops sending, 16 KiB more went by or the
// first-request deadline passes.
Task<void> Drain(net::ConnPtr c) {
  std::array<std::byte, 2048> sink;
  size_t total = 0;
  // The limit is checked before a read, so the last one may pass it: with 16383 bytes counted, one
  // more read of up to 2048 is still made. A failed read ends the loop early.
  while (total < 16384) {
    auto r = co_await c->Read(sink);
    if (!r) break;
    total += *r;
  }
  (void)c->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::VmessServer& config, constant::Tunnel& tunnel,
                                                inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::VMESS,
                                                         bridge::ServerAdditions(std::move(additions), "DEFAULT-VMESS"),
                                                         {}, config.MuxOption}));
  l->auth_ = std::make_shared<vmess::Authenticator>([] { return ntp::Now(); });
  std::vector<std::pair<std::string, utils::UUID>> users;
  for (const auto& u : config.Users) users.emplace_back(u.Username, utils::UUIDMap(u.UUID));
  l->auth_->UpdateUsers(users);
  auto routes = protoserver::RecordCarriers(config);
  NIMBRA_TRY(auto tls, protoserver::RecordTLS(config, tunnel, protoserver::CarrierALPN(routes)));
  NIMBRA_TRY(l->server_, protoserver::Open(l, config, std::move(tls), "vmess", routes));
  return l;
}

Result<> Listener::Close() {
  // server_ is set by the last step of New, so until then there is nothing to close and this
  // succeeds.
  if (!server_) return Ok();
  return server_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions extra) {
  auto found = co_await auth_->ReadRequest(*conn);
  if (!found) {
    co_await Drain(std::move(conn));
    co_return;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // h refers into found, which lives in the coroutine frame, so it stays valid across the
  // co_awaits below.
  const auto& h = found->header;
  extra.push_back(inbound::WithInUser(found->user));
  // conn is shared here, not moved: the failure path still closes it and the UDP case reads its
  // remote address.
  auto stream = std::make_shared<vmess::ServerConn>(conn, h);
  if (!stream->Init()) {
    (void)conn->Close();
    co_return;
  }
  switch (h.command) {
    case vmess::kCmdTCP:
      co_await handler_->HandleSocket(h.target, std::move(stream), std::move(extra));
      co_return;
    case vmess::kCmdUDP: {
      auto ctx = bridge::WithAdditions(task::Context::Background(), std::move(extra));
      auto dst = vless::ToSocksaddr(h.target);
      bridge::InboundMetadata m{"vmess", packet::Socksaddr::From(conn->RemoteAddr().ip), dst};
      auto pc = std::make_shared<vmess::ServerPacketConn>(std::move(stream), dst);
      (void)co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      co_return;
    }
    case vmess::kCmdMux: {
      // Mux.Cool (XUDP among it): the bridge serves the session.
      co_await handler_->HandleMuxCool("vmess", std::move(stream), std::move(extra));
      co_return;
    }
    default:
      (void)conn->Close();
      co_return;
  }
}

}  // namespace nimbra::vmessserver
