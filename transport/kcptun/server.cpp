/*
 * Runs the accepting side of kcptun: Serve puts a KCP listener on a packet socket and spawns one
 * mux session per accepted connection, and each session loop passes its streams to the handler as
 * coroutines of their own. Compression, unless turned off, sits between the KCP byte stream and
 * the mux, so both ends must agree on it.
 */
#include "common/task/spawn.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/kcptun.h"

namespace nimbra::kcptun {
namespace {

Task<void> ServeSession(net::ConnPtr conn, mux::SessionConfig cfg, Server::Handler handler) {
  auto s = mux::Session::New(std::move(conn), cfg);
  for (;;) {
    auto st = co_await s->Accept();
    if (!st) break;
    if (s->NumStreams() > Server::kMaxStreams) {
      (void)(*st)->Close();
      continue;
    }
    auto c = net::ConnPtr(*st);
    task::Spawn(c->GetExecutor(), handler(c), "kcptun stream");
  }
  s->Close();
}

}  // namespace

Result<Server> Server::New(Config c) {
  c.FillDefaults();
  NIMBRA_TRY(auto b, c.NewBlock());
  return Server(std::move(c), std::move(b));
}

Task<Result<>> Server::Serve(net::PacketConnPtr pc, Handler handler) const {
  auto smux = config_.SmuxConfig(false);
  if (!smux) co_return Fail(smux.error());
  auto l = KcpListener::New(pc, block_, config_.KcpOptions());
  TuneSocket(*pc, config_.DSCP, config_.SockBuf);
  // The listener's state lives on the socket's executor.
  co_await asio::post(pc->GetExecutor(), asio::use_awaitable);
  for (;;) {
    auto s = co_await l->Accept();
    // Closing the listener also closes the sessions it still maps, so a socket failure ends them
    // too.
    if (!s) {
      l->Close();
      co_return Fail(s.error());
    }
    net::ConnPtr conn = *s;
    if (!config_.NoComp) conn = std::make_shared<CompStream>(conn);
    task::Spawn(conn->GetExecutor(), ServeSession(conn, *smux, handler), "kcptun session");
  }
}

}  // namespace nimbra::kcptun
