/*
 * Keeps one HTTP/3 session for all requests and replaces it when it ends. Open gets the session
 * from GetSession, which returns the kept one or waits on a shared Dialing that DialFor completes
 * in the background. Keep stores a new session and starts Watch, which calls Forget once that
 * session is done. The mutex guards closed_, session_, dialing_ and the dial's error, and is not
 * held across a co_await.
 */
#include "transport/http3/client_transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"

namespace nimbra::http3 {

using namespace asio::experimental::awaitable_operators;

namespace {

// Errors that mean the connection itself has ended, so that a new session can help; Open hands
// others straight to the caller.
bool Gone(const Error& e) {
  return e.Is(ErrSessionClosed) || e.Is(quic::ErrLocallyClosed) || e.Is(quic::ErrPeerClosed) ||
         e.Is(quic::ErrIdleTimeout) || e.Is(quic::ErrStatelessReset);
}

// A dial no request waits for any more still ends: the handshake's own limits
// normally end it sooner.
constexpr auto kDialLimit = std::chrono::seconds(30);

}  // namespace

struct ClientTransport::Dialing {
  task::Event done;
  std::optional<Error> err;  // under mu_
};

ClientTransport::ClientTransport(Dial dial, Options opts) : dial_(std::move(dial)), opts_(std::move(opts)) {
  std::tie(life_, end_life_) = task::Context::WithCancel(task::Context::Background());
}

ClientTransport::~ClientTransport() { Close(); }

void ClientTransport::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock but closed after it, since Forget needs the same mutex. A second
    // Close finds no session left.
    s = std::move(session_);
  }
  end_life_();
  if (s) (void)s->Close();
}

bool ClientTransport::Keep(const std::shared_ptr<Session>& s) {
  bool keep;
  {
    std::lock_guard lock(mu_);
    // A session that gets ready after Close is closed here instead of being stored.
    keep = !closed_;
    if (keep) session_ = s;
  }
  if (!keep) {
    (void)s->Close();
    return false;
  }
  task::Spawn(s->Connection().GetExecutor(), Watch(weak_from_this(), s), "http3 session watch");
  return true;
}

void ClientTransport::Forget(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // The comparison keeps a late watch of an old session from dropping its successor.
  if (session_ == s) session_ = nullptr;
}

Task<void> ClientTransport::Watch(std::weak_ptr<ClientTransport> weak, std::shared_ptr<Session> s) {
  (void)co_await s->Done();
  if (auto self = weak.lock()) self->Forget(s);
}

Task<bool> ClientTransport::Adopt(quic::ConnectionPtr conn) {
  auto s = co_await Session::Client(conn, opts_);
  if (!s) {
    (void)conn->CloseWithError(kNoError, "");
    co_return false;
  }
  co_return Keep(*s);
}

Task<Result<std::shared_ptr<Session>>> ClientTransport::GetSession(task::Context ctx) {
  std::shared_ptr<Dialing> d;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrClosed);
    if (session_) co_return session_;
    if (!dialing_) {
      dialing_ = std::make_shared<Dialing>();
      start = true;
    }
    d = dialing_;
  }
  if (start) {
    // Derived from life_ and not from the caller's ctx, so Close cancels the dial but a request
    // giving up does not.
    auto [dial_ctx, cancel] = task::Context::WithTimeout(life_, kDialLimit);
    (void)cancel;  // the deadline and Close end it
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, DialFor(weak_from_this(), dial_, opts_, dial_ctx, d), "http3 dial");
  }
  {
    auto dialed = d->done.Wait();
    auto ended = ctx.Wait();
    co_await (std::move(dialed) || std::move(ended));
  }
  if (auto err = ctx.Err()) co_return Fail(*err);
  std::lock_guard lock(mu_);
  if (closed_) co_return Fail(ErrClosed);
  // A session kept and already forgotten again leaves no error in d, and the waiter gets
  // ErrClosed.
  if (session_) co_return session_;
  co_return Fail(d->err ? *d->err : Error(ErrClosed));
}

Task<void> ClientTransport::DialFor(std::weak_ptr<ClientTransport> weak, Dial dial, Options opts,
                                    task::Context ctx, std::shared_ptr<Dialing> d) {
  auto conn = co_await dial(ctx);
  Result<std::shared_ptr<Session>> s = Fail(ErrClosed);
  if (conn) {
    s = co_await Session::Client(*conn, opts);
    if (!s) (void)(*conn)->CloseWithError(kNoError, "");
  } else {
    s = Fail(conn.error());
  }
  auto self = weak.lock();
  if (!self) {
    if (s) (void)(*s)->Close();
    d->done.Set();
    co_return;
  }
  // Keep runs before dialing_ is cleared: in between, a new GetSession would otherwise find
  // neither and start a second dial. done is set last, so waiters find the result in place.
  bool kept = s && self->Keep(*s);
  {
    std::lock_guard lock(self->mu_);
    if (self->dialing_ == d) self->dialing_.reset();
    if (!s) d->err = s.error();
    else if (!kept) d->err = Error(ErrClosed);
  }
  d->done.Set();
}

Task<Result<RequestStreamPtr>> ClientTransport::Open(task::Context ctx, Request req) {
  for (int attempt = 0;; attempt++) {
    NIMBRA_CO_TRY(auto s, co_await GetSession(ctx));
    // The first attempt consumes its request, so the original stays for the second.
    Request copy = req;
    auto st = co_await s->Open(std::move(copy));
    if (st || attempt > 0 || !Gone(st.error())) co_return st;
    // The kept connection ended before its watch noticed: a new one.
    Forget(s);
  }
}

}  // namespace nimbra::http3
