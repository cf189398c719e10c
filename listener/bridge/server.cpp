/*
 * Turns a server's options into open sockets and running tasks. Open splits the listen string,
 * wraps the protocol's stream handler so that an accepted connection gets its read deadline, then
 * its TLS handshake if there is one, then the protocol itself, and starts the tasks for each
 * address. The closed flag is shared with those tasks and set before the sockets close, so a loop
 * can tell a shutdown from a failed read.
 */
#include "listener/bridge/server.h"

#include "common/net/handshake.h"
#include "common/sockopt/sockopt.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"
#include "listener/inbound/inbounds.h"
#include "listener/socks/listener.h"
#include "listener/socks/tls.h"
#include "log/log.h"

namespace nimbra::bridge {

inbound::Additions ServerAdditions(inbound::Additions given, std::string_view default_name) {
  return socks::DefaultAdditions(std::move(given), default_name);
}

Result<tls::ServerPtr> NewServerTLS(const ServerTLSOptions& o, constant::Tunnel* tunnel) {
  // The local ports' TLS reads the same keys with the same rules.
  socks::AuthServer a;
  inbound::CopyTLSServerKeys(a, o);
  a.Reality = o.Reality;
  NIMBRA_TRY(auto s, socks::ServerTLS(a, tunnel));
  // A null server is a success too: it means plain streams, and Open then adds no handshake.
  if (!s || o.NextProtos.empty()) return s;
  // The protocols go into a copy of the first server's configuration, from which a second server
  // is built and returned instead.
  auto cfg = s->Config();
  cfg.NextProtos = o.NextProtos;
  NIMBRA_TRY(auto with_alpn, tls::Server::New(std::move(cfg)));
  return tls::ServerPtr(std::move(with_alpn));
}

namespace {

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> out;
  size_t at = 0;
  // With <= a trailing comma yields a last empty entry: for "a," at goes 0, 2, 3 and the entries
  // are "a" and "". Spaces are kept.
  while (at <= listen.size()) {
    size_t comma = listen.find(',', at);
    if (comma == std::string_view::npos) comma = listen.size();
    out.emplace_back(listen.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

Task<void> ServeTls(tls::ServerPtr tls, std::function<Task<void>(net::ConnPtr)> serve, net::ConnPtr conn) {
  // Read before conn is moved into the handshake, as the log line may need it afterwards.
  auto remote = conn->RemoteAddr().String();
  // The deadline armed at accept bounds the handshake too; the protocol
  // clears it once its request is in.
  auto c = co_await tls->Handshake(task::Context::Background(), std::move(conn));
  if (!c) {
    log::Debugln("[TLS] handshake with %s failed: %s", remote, c.error().Message());
    co_return;
  }
  co_await serve(std::move(*c));
}

}  // namespace

Result<std::shared_ptr<ServerListener>> ServerListener::Open(Options o) {
  auto l = std::shared_ptr<ServerListener>(new ServerListener(std::move(o)));
  const auto& opt = l->o_;
  std::function<Task<void>(net::ConnPtr)> serve = opt.ServeConn;
  if (opt.Tls) {
    // ServeTls is a coroutine that takes its arguments by value, so its frame owns them and does
    // not depend on this lambda.
    serve = [tls = opt.Tls, inner = opt.ServeConn](net::ConnPtr c) { return ServeTls(tls, inner, std::move(c)); };
  }
  // Every accepted connection has the first-request deadline from its
  // start; whatever the protocol is, a client that stays silent or stops
  // half-way is dropped then.
  serve = [inner = std::move(serve)](net::ConnPtr c) {
    (void)c->SetReadDeadline(net::HandshakeDeadline());
    return inner(std::move(c));
  };
  for (const auto& addr : SplitListen(opt.Listen)) {
    if (opt.Udp) {
      auto ex = task::Workers().Next();
      auto pc = inbound::ListenPacketContext(task::Context::Background(), ex, "udp", addr);
      // Earlier addresses may already have running tasks; on failure CloseSockets sets the flag
      // for them as well as closing their sockets.
      if (!pc) {
        (void)l->CloseSockets();
        return Fail(pc.error());
      }
      if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
      l->udp_.push_back(*pc);
      if (opt.ServeUdp)
        task::Spawn(ex, opt.ServeUdp(packet::NewThreadSafePacketConn(*pc), l->closed_), opt.Name + " udp");
    }
    if (opt.Tcp) {
      auto ex = task::Workers().Next();
      auto tl = inbound::ListenContext(task::Context::Background(), ex, "tcp", addr);
      if (!tl) {
        (void)l->CloseSockets();
        return Fail(tl.error());
      }
      l->tcp_.push_back(*tl);
      inbound::ServeConnections(ex, *tl, l->closed_, serve, opt.Name);
    }
  }
  return l;
}

std::vector<net::Addr> ServerListener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& t : tcp_) out.push_back(t->LocalAddr());
  for (const auto& u : udp_) out.push_back(u->LocalAddr());
  return out;
}

Result<> ServerListener::CloseSockets() {
  closed_->store(true);
  Result<> last = Ok();
  for (const auto& t : tcp_)
    if (auto r = t->Close(); !r) last = r;
  for (const auto& u : udp_) {
    // The native handle is valid only until the socket is closed, so this comes first.
    inbound::ReleaseAddress(u->NativeHandle());
    if (auto r = u->Close(); !r) last = r;
  }
  return last;
}

Result<> ServerListener::Close() {
  closed_->store(true);
  Result<> last = Ok();
  if (o_.CloseServices)
    if (auto r = o_.CloseServices(); !r) last = r;
  // Runs even when the services failed to close. If both fail, the sockets' error replaces the
  // services' one.
  if (auto r = CloseSockets(); !r) last = r;
  return last;
}

}  // namespace nimbra::bridge
