/*
 * Turns a configured Sudoku port into a running listener and takes each accepted connection
 * through an optional HTTP tunnel layer, the server handshake and one session message, which
 * decides how the rest of the stream is served. The protocol settings are filled in and validated
 * once, before the port opens; connections then share them read-only, and a tunnel stream adjusts
 * a copy of its own. Targets that decode go to one bridge handler, shared by the sessions of the
 * listener. Refused or suspicious connections branch off to the fallback instead.
 */
#include "listener/sudoku/sudoku.h"

#include "common/net/relay.h"
#include "common/socks5/addr.h"
#include "common/task/spawn.h"
#include "listener/inner/inner.h"
#include "listener/protoserver/serve.h"
#include "log/log.h"
#include "transport/sudoku/multiplex.h"

namespace nimbra::sudokuserver {

// Opening the server is the last step, so that no connection can meet a listener whose tables,
// tunnel or handler are still unset. `tunnel` is kept as a bare pointer and must outlive the
// listener.
Result<std::shared_ptr<Listener>> Listener::New(const listener::config::SudokuServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  l->tunnel_ = &tunnel;
  auto& c = l->proto_;
  c.Key = config.Key;
  // An empty method, like an unset optional below, leaves the default of the protocol config in
  // place.
  if (!config.AEADMethod.empty()) c.AEADMethod = config.AEADMethod;
  std::tie(c.PaddingMin, c.PaddingMax) = sudoku::ResolvePadding(config.PaddingMin, config.PaddingMax);
  if (config.EnablePureDownlink) c.EnablePureDownlink = *config.EnablePureDownlink;
  if (config.HandshakeTimeoutSecond) c.HandshakeTimeoutSeconds = *config.HandshakeTimeoutSecond;
  c.DisableHTTPMask = config.DisableHTTPMask;
  c.HTTPMaskMode = config.HTTPMaskMode;
  c.HTTPMaskPathRoot = sudoku::TrimSpace(config.PathRoot);
  c.HTTPMaskMultiplex.clear();
  NIMBRA_TRY(auto table_type, sudoku::NormalizeTableType(config.TableType));
  NIMBRA_TRY(auto tables, sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed(config.Key), table_type,
                                                                    config.CustomTable, config.CustomTables));
  // A single table goes into Table; a list of another length goes whole into Tables and Table
  // keeps its default.
  if (tables.size() == 1)
    c.Table = tables.front();
  else
    c.Tables = std::move(tables);
  NIMBRA_TRY_VOID(c.Validate());
  l->fallback_ = sudoku::TrimSpace(config.Fallback);
  // http_tunnel_ stays null in legacy mode or with the mask disabled, and HandleConn takes that as
  // the sign to go straight to the handshake.
  if (!c.DisableHTTPMask && sudoku::tunnel::NormalizeMode(c.HTTPMaskMode) != "legacy") {
    sudoku::tunnel::ServerSettings ts;
    ts.mode = c.HTTPMaskMode;
    ts.path_root = c.HTTPMaskPathRoot;
    ts.auth_key = sudoku::ServerAEADSeed(c.Key);
    ts.pass_through_on_reject = !l->fallback_.empty();
    // Made from the config after its tables are set and validated; moved further up, it would be
    // given incomplete settings.
    ts.early = sudoku::NewServerEarlyHandshake(c);
    l->http_tunnel_ = sudoku::tunnel::Server::New(std::move(ts));
  }
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::SUDOKU,
                                                         bridge::ServerAdditions(std::move(additions), "DEFAULT-SUDOKU"),
                                                         {}, config.MuxOption}));
  NIMBRA_TRY(l->server_, protoserver::Open(l, config, nullptr, "sudoku"));
  return l;
}

Result<> Listener::Close() {
  if (http_tunnel_) http_tunnel_->Close();
  if (!server_) return Ok();
  return server_->Close();
}

// Takes over `conn`: it is either relayed or closed here. An empty `recorded` means there is
// nothing to replay, as for a refused tunnel request.
Task<void> Listener::Fallback(net::ConnPtr conn, sudoku::Bytes recorded) {
  auto dst = inner::HandleTcp(tunnel_, fallback_);
  if (!dst) {
    (void)conn->Close();
    co_return;
  }
  auto fb = *dst;
  // The recorded bytes must go out before the relay starts, or the fallback would see a stream
  // without its beginning. The deadline covers this one write and is lifted afterwards, so that it
  // cannot cut a long relay.
  if (!recorded.empty()) {
    (void)fb->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(3));
    auto w = co_await fb->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(recorded.data()), recorded.size()));
    (void)fb->SetWriteDeadline(net::kNoDeadline);
    if (!w) {
      (void)fb->Close();
      (void)conn->Close();
      co_return;
    }
  }
  co_await net::Relay(conn, fb);
}

Task<void> Listener::HandleConn(net::ConnPtr raw) {
  const auto remote = raw->RemoteAddr().String();
  log::Debugln("[Sudoku] accepted %s", remote);
  net::ConnPtr conn = raw;
  // Points at the shared settings unless the tunnel case redirects it to `inner`, which therefore
  // has to live as long as the handshake.
  const sudoku::ProtocolConfig* proto = &proto_;
  sudoku::ProtocolConfig inner;
  if (http_tunnel_) {
    auto t = co_await http_tunnel_->HandleConn(raw);
    switch (t.outcome) {
      case sudoku::tunnel::Outcome::kHandled:
        if (t.err) {
          log::Debugln("[Sudoku] tunnel request from %s: %s", remote, t.err->Message());
          (void)raw->Close();
        }
        co_return;
      case sudoku::tunnel::Outcome::kPassOn:
        // From here on the tunnel server's connection replaces `raw`.
        conn = t.conn;
        if (t.rejected && !fallback_.empty()) {
          log::Warnln("[Sudoku] refused tunnel request from %s: %s", remote, t.why);
          co_await Fallback(conn, {});
          co_return;
        }
        break;
      case sudoku::tunnel::Outcome::kTunnel:
        log::Debugln("[Sudoku] tunnel stream from %s", remote);
        conn = t.conn;
        inner = proto_;
        // The tunnel layer has already dealt with the HTTP part, so the handshake must not expect
        // a mask. The timeout is raised to at least 15 seconds: 5 becomes 15, 30 stays 30.
        inner.DisableHTTPMask = true;
        inner.HandshakeTimeoutSeconds = std::max(inner.HandshakeTimeoutSeconds, 15);
        proto = &inner;
        break;
    }
  }
  auto hs = co_await sudoku::ServerHandshake(conn, *proto);
  if (!hs) {
    auto& e = hs.error();
    // Only a suspicious failure reaches the fallback, along with what the handshake had read; an
    // ordinary one, or one without a fallback, is closed.
    if (e.suspicious) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %s", remote, e.err.Message());
      if (!fallback_.empty()) {
        co_await Fallback(conn, std::move(e.recorded));
        co_return;
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %s", remote, e.err.Message());
    }
    (void)conn->Close();
    co_return;
  }
  auto sc = hs->conn;
  auto sess = co_await sudoku::ReadServerSession(*sc);
  if (!sess) {
    log::Warnln("[Sudoku] read session failed from %s: %s", remote, sess.error().Message());
    (void)sc->Close();
    co_return;
  }
  switch (sess->Type) {
    case sudoku::SessionType::kTCP: {
      auto target = socks5::ParseAddr(sess->Target);
      if (target.Empty()) {
        log::Warnln("[Sudoku] invalid target from %s: \"%s\"", remote, sess->Target);
        (void)sc->Close();
        co_return;
      }
      co_await handler_->HandleSocket(std::move(target), std::move(sc), {});
      co_return;
    }
    case sudoku::SessionType::kUoT: {
      auto ctx = bridge::WithAdditions(task::Context::Background(), {});
      bridge::InboundMetadata m{"sudoku", packet::Socksaddr::From(raw->RemoteAddr().ip), {}};
      auto pc = std::make_shared<sudoku::UoTPacketConn>(sc);
      (void)co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      co_return;
    }
    case sudoku::SessionType::kMultiplex: {
      auto session = sudoku::multiplex::Session::New(sc, false);
      // Spawned streams may outlive this loop, so each gets a shared reference to the listener.
      auto self = shared_from_this();
      for (;;) {
        auto a = co_await session->Accept();
        if (!a) break;
        // A bad address costs only its own stream; the session goes on accepting.
        auto target = sudoku::DecodeAddress(a->payload);
        if (!target) {
          (void)a->stream->Close();
          continue;
        }
        auto addr = socks5::ParseAddr(*target);
        if (addr.Empty()) {
          (void)a->stream->Close();
          continue;
        }
        // Spawned rather than awaited, so that a long-lived stream does not hold up the next
        // Accept.
        task::Spawn(session->GetExecutor(), ServeStream(self, std::move(addr), a->stream), "sudoku mux stream");
      }
      session->Close();
      co_return;
    }
  }
  (void)sc->Close();
}

// Static, with `self` passed by value, so that the coroutine frame itself keeps the listener and
// its handler alive.
Task<void> Listener::ServeStream(std::shared_ptr<Listener> self, socks5::Addr target, net::ConnPtr st) {
  co_await self->handler_->HandleSocket(std::move(target), std::move(st), {});
}

}  // namespace nimbra::sudokuserver
