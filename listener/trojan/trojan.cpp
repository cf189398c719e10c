/*
 * Accepts Trojan streams and hands what they ask for to the bridge. Listener::New turns the record
 * into a key table, an optional cipher layer and a bridge handler, then opens the server.
 * HandleConn checks the key at the head of a stream, and HandleCommand reads the request and
 * serves it as TCP, UDP or an smux session. The streams of a session come back through
 * HandleCommand, so requests are read in one place.
 */
#include "listener/trojan/trojan.h"

#include "common/net/handshake.h"
#include "common/net/packet/packet.h"
#include "listener/protoserver/serve.h"
#include "transport/socks5/socks5.h"
#include "common/task/spawn.h"
#include "transport/mux/session.h"

namespace nimbra::trojanserver {


Result<std::shared_ptr<Listener>> Listener::New(const listener::config::TrojanServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::TROJAN,
                                                         bridge::ServerAdditions(std::move(additions), "DEFAULT-TROJAN"),
                                                         {}, config.MuxOption}));
  // The map is keyed by the text made from the password alone, so two users with the same password
  // share one entry and the later name wins.
  for (const auto& u : config.Users) l->keys_[std::string(trojan::KeyText(trojan::MakeKey(u.Password)))] = u.Username;
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Fail(Error::New("empty password"));
    const auto& method = config.TrojanSSOption.Method.empty() ? std::string("AES-128-GCM") : config.TrojanSSOption.Method;
    NIMBRA_TRY(l->ss_, sscore::PickCipher(method, {}, config.TrojanSSOption.Password));
  }
  auto routes = protoserver::RecordCarriers(config);
  NIMBRA_TRY(auto tls, protoserver::RecordTLS(config, tunnel, protoserver::CarrierALPN(routes)));
  if (!tls && !l->ss_ && !config.AllowInsecure) return Fail(ErrInsecure);
  // Opened last, so that the key table, cipher and handler are in place before a stream can
  // arrive.
  NIMBRA_TRY(l->server_, protoserver::Open(l, config, std::move(tls), "trojan", routes));
  return l;
}

Result<> Listener::Close() {
  if (!server_) return Ok();
  return server_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions extra) {
  const net::ConnPtr base = conn;  // its deadline bounds the key and the request
  if (ss_) conn = ss_->StreamConn(std::move(conn));
  // 56 key characters and the two bytes of line end after them, 58 in all. Taking both leaves the
  // stream at the command byte, where ReadRequest starts.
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
  extra.push_back(inbound::WithInUser(it->second));
  auto additions = std::move(extra);
  co_await HandleCommand(std::move(conn), std::move(additions), false, base);
}

// Serves one request, from a connection of its own or from a stream of a session. With in_session
// set a further mux command is refused, so sessions do not nest.
Task<void> Listener::HandleCommand(net::ConnPtr conn, inbound::Additions additions, bool in_session,
                                   net::ConnPtr base) {
  auto req = co_await trojan::ReadRequest(*conn, in_session);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  (void)(base ? base : conn)->SetReadDeadline(net::kNoDeadline);
  switch (req->command) {
    case trojan::kCmdTCP:
      co_await handler_->HandleSocket(std::move(req->target), std::move(conn), std::move(additions));
      co_return;
    case trojan::kCmdUDP: {
      auto ctx = bridge::WithAdditions(task::Context::Background(), std::move(additions));
      bridge::InboundMetadata m{"trojan", packet::Socksaddr::From(conn->RemoteAddr().ip), {}};
      auto pc = std::make_shared<trojan::PacketConn>(conn);
      (void)co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      co_return;
    }
    case trojan::kCmdMux: {
      if (in_session) break;
      // An smux session whose streams each start with a command and a
      // destination (no CRLF).
      auto s = mux::Session::New(conn, {.framing = mux::Framing::kSmuxV1, .client = false});
      auto self = shared_from_this();
      for (;;) {
        auto st = co_await s->Accept();
        // This break leaves the for loop, not the switch: the session has ended or failed and
        // gives no more streams.
        if (!st) break;
        // Each stream has the deadline for its own request.
        (void)(*st)->SetReadDeadline(net::HandshakeDeadline());
        task::Spawn(s->GetExecutor(), ServeSessionStream(self, std::move(*st), additions), "trojan mux");
      }
      s->Close();
      co_return;
    }
    default:
      break;
  }
  (void)conn->Close();
}

// Takes self by value, so the coroutine frame keeps the listener alive while the stream is served.
// No base is passed, so HandleCommand clears the deadline on st itself, where the accept loop set
// it.
Task<void> Listener::ServeSessionStream(std::shared_ptr<Listener> self, net::ConnPtr st, inbound::Additions additions) {
  co_await self->HandleCommand(st, std::move(additions), true);
  (void)st->Close();
}

}  // namespace nimbra::trojanserver
