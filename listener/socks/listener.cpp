/*
 * Start fills a shared State, opens the socket and spawns the accept loop, which passes each
 * connection to OnConn. OnConn picks the auth store for that connection and spawns the handler,
 * directly or behind ServeTLS when TLS is configured. The accept loop and the TLS tasks hold State
 * by shared pointer, so it can outlive the Listener handed to the caller.
 */
#include "listener/socks/listener.h"

#include "common/net/handshake.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"
#include "listener/inbound/access.h"
#include "listener/socks/tls.h"
#include "log/log.h"

namespace nimbra::socks {

AuthStorePtr DefaultAuthStore() {
  // One object for the whole process: OnConn compares store pointers, so a fresh store per call
  // would never match.
  static const AuthStorePtr store = std::make_shared<auth::AuthStore>();
  return store;
}

AuthStorePtr NoAuthStore() {
  static const AuthStorePtr store = std::make_shared<auth::AuthStore>();
  return store;
}

inbound::Additions DefaultAdditions(inbound::Additions additions, std::string_view name, bool* is_default) {
  if (is_default) *is_default = additions.empty();
  if (!additions.empty()) return additions;
  return {inbound::WithInName(std::string(name)), inbound::WithSpecialRules("")};
}

struct Listener::State {
  net::ListenerPtr listener;
  std::atomic<bool> closed{false};
  // Borrowed: the tunnel must outlive the listener and its connections.
  constant::Tunnel* tunnel = nullptr;
  AuthStorePtr store;
  inbound::Additions additions;
  bool is_default = false;
  ConnHandler handler = nullptr;
  tls::ServerPtr tls;  // none: a plain port
};

namespace {

Task<void> ServeTLS(std::shared_ptr<Listener::State> s, net::ConnPtr conn, AuthStorePtr store) {
  // Taken before the connection is moved into the handshake, since the failure log needs it.
  auto remote = conn->RemoteAddr().String();
  auto c = co_await s->tls->Handshake(task::Context::Background(), std::move(conn));
  if (!c) {
    log::Debugln("[TLS] handshake with %s failed: %s", remote, c.error());
    co_return;
  }
  co_await s->handler(std::move(*c), *s->tunnel, std::move(store), s->additions);
}

// The access checks, then one task per connection on its own executor.
void OnConn(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  // The TLS handshake and the first request together; the handler clears it.
  (void)conn->SetReadDeadline(net::HandshakeDeadline());
  // An inbound with users of its own authenticates them instead; one whose
  // users list is empty authenticates nobody, so the LAN check stays.
  const bool checked = s->is_default || s->store == DefaultAuthStore() || s->store == NoAuthStore();
  AuthStorePtr store = s->store;
  if (checked) {
    auto remote = conn->RemoteAddr();
    if (!inbound::IsRemoteAddrDisAllowed(remote)) {
      (void)conn->Close();
      return;
    }
    // Swaps only this connection's copy; the listener's store stays as it was.
    if (inbound::SkipAuthRemoteAddr(remote)) store = NoAuthStore();
  }
  // Fetched before `conn` is moved into the task's arguments.
  auto ex = conn->GetExecutor();
  if (s->tls) {
    task::Spawn(ex, ServeTLS(s, std::move(conn), std::move(store)), "inbound tls conn");
    return;
  }
  task::Spawn(ex, s->handler(std::move(conn), *s->tunnel, std::move(store), s->additions), "inbound conn");
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::Start(const AuthServer& config, constant::Tunnel& tunnel,
                                                  inbound::Additions additions, std::string_view default_name,
                                                  ConnHandler handler) {
  auto s = std::make_shared<State>();
  s->additions = DefaultAdditions(std::move(additions), default_name, &s->is_default);
  // Comes before the socket is opened, so a bad TLS setup fails without taking the port.
  NIMBRA_TRY(s->tls, ServerTLS(config, &tunnel));
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto l, inbound::ListenContext(task::Context::Background(), ex, "tcp", config.Listen));
  s->listener = std::move(l);
  s->tunnel = &tunnel;
  // A config without a store gets the default one, so OnConn runs its address checks even if
  // additions were given.
  s->store = config.AuthStore ? config.AuthStore : DefaultAuthStore();
  s->handler = handler;
  auto out = std::make_shared<Listener>();
  out->state_ = s;
  out->addr_ = config.Listen;
  // Points at the flag but shares ownership of the whole State, so the flag stays valid while the
  // loop holds it.
  auto closed = std::shared_ptr<const std::atomic<bool>>(s, &s->closed);
  task::Spawn(ex, inbound::AcceptLoop(s->listener, std::move(closed), [s](net::ConnPtr c) { OnConn(s, std::move(c)); }),
              "inbound accept");
  return out;
}

std::string Listener::Address() const { return state_->listener->LocalAddr().String(); }

Result<> Listener::Close() {
  // Set before the socket closes, so whoever the close wakes already sees the flag.
  state_->closed.store(true);
  return state_->listener->Close();
}

}  // namespace nimbra::socks
