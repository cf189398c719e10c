/*
 * Serves TUIC over QUIC, with one tuic::Server per UDP socket. Listener::New checks the record and
 * fills two templates, option_ and quic_, before it opens the sockets; ServeUdp then builds a
 * server from them for each socket. The handle_tcp and handle_udp callbacks in option_ start tasks
 * on the bridge for streams and flows. servers_ and closed_, guarded by mu_, let a shutdown reach
 * servers that start at the same time.
 */
#include "listener/tuic/tuic.h"

#include <fmt/format.h>

#include "common/net/handshake.h"
#include "common/net/pending.h"
#include "common/task/spawn.h"
#include "listener/bridge/reset_key.h"
#include "log/log.h"

namespace nimbra::tuicserver {

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::TuicServer& config, constant::Tunnel& tunnel,
                                                inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  auto& o = l->option_;
  for (const auto& t : config.Token) o.tokens.push_back(tuic::GenTKN(t));
  for (const auto& [id, password] : config.Users) {
    auto u = utils::ParseUUID(id);
    if (!u) return Fail(Error::New(fmt::format("tuic: user {}: invalid UUID", id)));
    // Keyed by the parsed bytes, so two spellings of one UUID are one user and the password read
    // last stays.
    o.users[u->bytes] = password;
  }
  if (o.tokens.empty() && o.users.empty()) return Fail(Error::New("tuic: the server has neither token nor users"));
  o.congestion_controller = config.CongestionController;
  o.cwnd = config.CWND > 0 ? config.CWND : 32;
  o.bbr_profile = config.BBRProfile;
  // A login takes at most what any server's first request may take.
  std::chrono::milliseconds login(config.AuthenticationTimeout > 0 ? config.AuthenticationTimeout : 1000);
  o.auth_timeout = std::min(login, std::chrono::duration_cast<std::chrono::milliseconds>(net::HandshakeTimeout()));
  o.strangers = net::PendingSet::New();
  int frame = config.MaxDatagramFrameSize > 0 ? config.MaxDatagramFrameSize : 1400;
  // A relayed packet and its header must fit one datagram frame. With nothing set the limit is
  // 1400 less the header size; a configured 1500 is cut to that same value.
  o.max_udp_relay_packet_size = config.MaxUdpRelayPacketSize > 0
                                    ? std::min<int64_t>(config.MaxUdpRelayPacketSize, frame - int(tuic::kPacketHeaderSize))
                                    : frame - int(tuic::kPacketHeaderSize);

  NIMBRA_TRY(auto tls, bridge::NewServerTLS({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                             config.ClientAuthCert, config.EchKey, {},
                                             config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN},
                                            &tunnel));
  if (!tls) return Fail(Error::New("tuic: the server needs a certificate and private key"));
  // A copy, so that setting the QUIC protocol list does not alter the config held by tls.
  auto sc = std::make_shared<tls::ServerConfig>(tls->Config());
  sc->NextProtos = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  l->quic_.tls = std::move(sc);
  l->quic_.transport.enable_datagrams = true;
  // Clients with reduce-rtt resume with 0-RTT; the QUIC listener takes each
  // ticket's early data once and only while fresh (no replays).
  l->quic_.allow_early_data = true;
  l->quic_.transport.max_idle_timeout = std::chrono::milliseconds(config.MaxIdleTime > 0 ? config.MaxIdleTime : 15000);
  // 1 << 16 is 65536. TUIC opens a bidirectional stream for each TCP relay, so this bounds the
  // relays one connection can have open.
  l->quic_.transport.max_incoming_streams = 1 << 16;
  l->quic_.transport.max_incoming_uni_streams = 1 << 16;

  l->additions_ = bridge::ServerAdditions(std::move(additions), "DEFAULT-TUIC");
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::TUIC, l->additions_, {}, config.MuxOption}));
  // Weak, so that a server still holding these callbacks does not keep the bridge alive; once it
  // is gone, new streams and flows are closed.
  std::weak_ptr<bridge::ListenerHandler> wh = l->handler_;
  o.handle_tcp = [wh](net::ConnPtr stream, socks5::Addr dst, std::string user) {
    auto h = wh.lock();
    if (!h) {
      (void)stream->Close();
      return;
    }
    inbound::Additions add;
    if (!user.empty()) add.push_back(inbound::WithInUser(user));
    auto ex = stream->GetExecutor();
    task::Spawn(ex, h->HandleSocket(std::move(dst), std::move(stream), std::move(add)), "tuic stream");
  };
  o.handle_udp = [wh](packet::EnhancePacketConnPtr pc, std::string user) {
    auto h = wh.lock();
    if (!h) {
      (void)pc->Close();
      return;
    }
    auto ctx = task::Context::Background();
    if (!user.empty()) ctx = bridge::WithUser(ctx, user);
    bridge::InboundMetadata m{"tuic", {}, {}};
    auto ex = pc->GetExecutor();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary closure, which is gone once this
    // statement ends.
    task::Spawn(
        ex,
        [](bridge::ListenerHandlerPtr h, task::Context ctx, net::PacketConnPtr pc,
           bridge::InboundMetadata m) -> Task<void> { (void)co_await h->NewPacketConnection(ctx, pc, m); }(
            h, ctx, pc, m),
        "tuic flow");
  };

  // The closures below are handed to server_, which the Listener owns; a strong pointer in them
  // would make a cycle.
  std::weak_ptr<Listener> weak = l;
  bridge::ServerListener::Options so;
  so.Listen = config.Listen;
  so.Name = "tuic";
  so.ConfigText = config.String();
  so.Tcp = false;
  so.Udp = true;
  so.ServeUdp = [weak](packet::EnhancePacketConnPtr pc, std::shared_ptr<const std::atomic<bool>>) -> Task<void> {
    auto self = weak.lock();
    if (!self) return []() -> Task<void> { co_return; }();
    return self->ServeUdp(std::move(pc));
  };
  so.CloseServices = [weak]() -> Result<> {
    auto self = weak.lock();
    if (!self) return Ok();
    std::vector<tuic::ServerPtr> all;
    {
      std::lock_guard lk(self->mu_);
      self->closed_ = true;
      // The list is swapped out under the lock and closed after it is released, so mu_ is not held
      // while the servers shut down.
      all.swap(self->servers_);
    }
    for (auto& s : all) (void)s->Close();
    return Ok();
  };
  NIMBRA_TRY(l->server_, bridge::ServerListener::Open(std::move(so)));
  return l;
}

Task<void> Listener::ServeUdp(packet::EnhancePacketConnPtr pc) {
  // A key of each socket's own (a listen text may name several).
  quic::ServerConfig cfg = quic_;
  cfg.stateless_reset_key = bridge::QuicServerResetKey("TUIC", pc->LocalAddr());
  auto ql = quic::Listen(pc, std::move(cfg));
  if (!ql) {
    log::Errorln("[TUIC] listen failed: %s", ql.error().Message());
    co_return;
  }
  auto s = std::make_shared<tuic::Server>(option_, *ql);
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that guards the push. Either the shutdown finds this server in
    // servers_, or this code sees closed_ and closes it itself, so none is missed.
    if (closed_) {
      (void)s->Close();
      co_return;
    }
    servers_.push_back(s);
  }
  (void)co_await s->Serve();
}

Result<> Listener::Close() {
  if (!server_) return Ok();
  return server_->Close();
}

}  // namespace nimbra::tuicserver
