/*
 * Sends DNS queries over TLS connections and keeps finished connections for later queries.
 * ExchangeContext starts the work as a separate task and waits for its result or for the end of
 * the caller's context, whichever comes first. That task takes an idle connection or dials a new
 * one, runs the exchange on the connection's own executor, and puts the connection back only after
 * a success. The idle queue is the state that queries share; a mutex guards it and is never held
 * across a co_await or a Close.
 */
#include "dns/dot.h"

#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/deque/deque.h"
#include "common/net/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/client.h"

namespace nimbra::dns {

namespace {

constexpr size_t kMaxIdle = 8;

class DoTClient final : public Client, public std::enable_shared_from_this<DoTClient> {
 public:
  DoTClient(std::string host, std::string port, DialFunc dial, DoTOptions opts)
      : host_(std::move(host)), port_(std::move(port)), dial_(std::move(dial)), opts_(std::move(opts)) {}

  // A running exchange holds a shared_ptr to the client, so this runs only when no exchange can
  // still put a connection back.
  ~DoTClient() override { CloseIdle(); }

  std::string Address() const override { return "tls://" + net::JoinHostPort(host_, port_); }

  void ResetConnection() override {
    if (!opts_.DisableReuse) CloseIdle();
  }

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    using namespace asio::experimental::awaitable_operators;
    // The exchange finishes in the background when the caller leaves early,
    // so that a connection it completes still returns to the idle queue.
    auto state = std::make_shared<State>();
    auto ex = co_await asio::this_coro::executor;
    // shared_from_this needs a client owned by a shared_ptr, which is how NewDoTClient creates it.
    task::Spawn(ex, Run(shared_from_this(), ctx, m, state), "dot exchange");
    auto done = state->done.Wait();
    auto ctx_done = ctx.Wait();
    co_await (std::move(done) || std::move(ctx_done));
    // The result is checked before the context, so an answer that arrives just as the context ends
    // is still returned.
    if (state->done.IsSet()) co_return std::move(*state->result);
    auto err = ctx.Err();
    co_return std::unexpected(err ? *err : Error(ErrCanceled));
  }

 private:
  // Shared by the caller and the background task, so it outlives whichever of them ends first. The
  // result must be stored before the event is set, because the caller reads it as soon as it sees
  // the event.
  struct State {
    task::Event done;
    std::optional<Result<msg::Msg>> result;
  };

  // Takes the message and the context by value: the caller may be gone, and its message with it,
  // while this still runs.
  static Task<void> Run(std::shared_ptr<DoTClient> self, task::Context ctx, msg::Msg m, std::shared_ptr<State> state) {
    auto r = co_await self->Exchange(ctx, m);
    state->result = std::move(r);
    state->done.Set();
  }

  // The loop ends because each failed idle connection is closed and not put back. With two dead
  // connections in the queue, it fails twice, finds the queue empty, dials, and returns whatever
  // the new connection gives.
  Task<Result<msg::Msg>> Exchange(task::Context ctx, const msg::Msg& m) {
    for (;;) {
      if (auto err = ctx.Err()) co_return std::unexpected(*err);
      net::ConnPtr conn = TakeIdle();
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await DialTLS(ctx);
        if (!dialed) co_return std::unexpected(dialed.error());
        conn = std::move(*dialed);
      }
      // A connection stays on the executor that dialled it, also when a
      // query from another executor takes it from the idle queue.
      auto r = co_await asio::co_spawn(conn->GetExecutor(), ExchangeOn(conn, m), asio::use_awaitable);
      if (r) {
        PutIdle(std::move(conn));
        co_return r;
      }
      (void)conn->Close();
      // A failure on an idle connection (the server may have closed it) is
      // not the query's: try the next one, or a new one.
      if (!reused) co_return r;
    }
  }

  static Task<Result<msg::Msg>> ExchangeOn(net::ConnPtr conn, msg::Msg m) {
    auto r = co_await ExchangeConn(*conn, m, true);
    co_return r;
  }

  Task<Result<net::ConnPtr>> DialTLS(task::Context ctx) {
    auto dialed = co_await dial_(ctx, "tcp", net::JoinHostPort(host_, port_));
    if (!dialed) co_return std::unexpected(dialed.error());
    net::ConnPtr tcp = std::move(*dialed);

    auto base = std::make_shared<tls::Config>();
    base->ServerName = opts_.ServerName.empty() ? host_ : opts_.ServerName;
    base->InsecureSkipVerify = opts_.SkipCertVerify;
    ca::Option opt;
    opt.TLSConfig = base;
    opt.Fingerprint = opts_.Fingerprint;
    auto cfg = ca::GetTLSConfig(opt);
    // The TCP connection is already open here, so this failure and a failed handshake both close
    // it before returning.
    if (!cfg) {
      (void)tcp->Close();
      co_return std::unexpected(cfg.error());
    }
    auto conn = co_await tls::Client(ctx, tcp, *cfg);
    if (!conn) {
      (void)tcp->Close();
      co_return std::unexpected(conn.error());
    }
    co_return net::ConnPtr(std::move(*conn));
  }

  // Takes from the back, where PutIdle adds, so the connection idle for the shortest time goes
  // first.
  net::ConnPtr TakeIdle() {
    if (opts_.DisableReuse) return nullptr;
    std::lock_guard lock(access_);
    if (idle_.Len() == 0) return nullptr;
    return idle_.PopBack();
  }

  void PutIdle(net::ConnPtr conn) {
    if (opts_.DisableReuse) {
      (void)conn->Close();
      return;
    }
    (void)conn->SetDeadline(net::kNoDeadline);
    // With 8 idle connections, a ninth pushes out the front one, idle the longest. It is only
    // moved out under the lock and closed after the lock is released.
    net::ConnPtr evicted;
    {
      std::lock_guard lock(access_);
      if (idle_.Len() >= kMaxIdle) evicted = idle_.PopFront();
      idle_.PushBack(std::move(conn));
    }
    if (evicted) (void)evicted->Close();
  }

  // Empties the queue under the lock and closes afterwards. Connections in use are not in the
  // queue, so they are left alone.
  void CloseIdle() {
    std::vector<net::ConnPtr> drop;
    {
      std::lock_guard lock(access_);
      while (idle_.Len() > 0) drop.push_back(idle_.PopFront());
    }
    for (auto& c : drop) (void)c->Close();
  }

  std::string host_, port_;
  DialFunc dial_;
  DoTOptions opts_;
  std::mutex access_;
  deque::Deque<net::ConnPtr> idle_{kMaxIdle};
};

}  // namespace

DoTOptions DoTOptionsFromParams(std::string_view skipCertVerify, std::string_view disableReuse) {
  DoTOptions o;
  o.SkipCertVerify = skipCertVerify == "true";
  o.DisableReuse = disableReuse == "true";
  return o;
}

ClientPtr NewDoTClient(std::string address, DialFunc dial, DoTOptions opts) {
  std::string host, port;
  if (auto hp = net::SplitHostPort(address)) std::tie(host, port) = *hp;
  if (!dial) dial = DirectDial;
  return std::make_shared<DoTClient>(std::move(host), std::move(port), std::move(dial), std::move(opts));
}

}  // namespace nimbra::dns
