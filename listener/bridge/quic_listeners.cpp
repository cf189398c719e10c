#include "listener/bridge/quic_listeners.h"

#include "listener/bridge/reset_key.h"
#include "log/log.h"

namespace nimbra::bridge {

Task<void> QuicListeners::Serve(net::PacketConnPtr pc, quic::ServerConfig cfg, OnConn on_conn, std::string name) {
  // The socket's own address (a port set's: its first address, in the
  // order of the listen text) names the server across restarts.
  if (cfg.stateless_reset_key.empty()) cfg.stateless_reset_key = QuicServerResetKey(name, pc->LocalAddr());
  auto ql = quic::Listen(pc, std::move(cfg));
  if (!ql) {
    log::Errorln("[%s] QUIC listen failed: %s", name, ql.error().Message());
    co_return;
  }
  quic::ListenerPtr l = *ql;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)l->Close();
      co_return;
    }
    listeners_.push_back(l);
  }
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    on_conn(*c);
  }
}

Result<> QuicListeners::Close() {
  std::vector<quic::ListenerPtr> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(listeners_);
  }
  for (auto& l : all) (void)l->Close();
  return Ok();
}

}  // namespace nimbra::bridge
