#include "transport/http3/client_transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"

namespace nimbra::http3 {

using namespace asio::experimental::awaitable_operators;

namespace {

bool Gone(const Error& e) {
  return e.Is(ErrSessionClosed) || e.Is(quic::ErrLocallyClosed) || e.Is(quic::ErrPeerClosed) ||
         e.Is(quic::ErrIdleTimeout) || e.Is(quic::ErrStatelessReset);
}

}  // namespace

ClientTransport::~ClientTransport() { Close(); }

void ClientTransport::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) (void)s->Close();
}

bool ClientTransport::Keep(const std::shared_ptr<Session>& s) {
  bool keep;
  {
    std::lock_guard lock(mu_);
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
  for (;;) {
    std::optional<task::Event> wait;
    task::Event mine;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClosed);
      if (session_) co_return session_;
      if (dialing_) wait = *dialing_;
      else dialing_ = mine;
    }
    if (wait) {
      auto dialed = wait->Wait();
      auto ended = ctx.Wait();
      co_await (std::move(dialed) || std::move(ended));
      if (auto err = ctx.Err()) co_return Fail(*err);
      continue;
    }
    auto conn = co_await dial_(ctx);
    Result<std::shared_ptr<Session>> s = Fail(ErrClosed);
    if (conn) {
      s = co_await Session::Client(*conn, opts_);
      if (!s) (void)(*conn)->CloseWithError(kNoError, "");
    } else {
      s = Fail(conn.error());
    }
    {
      std::lock_guard lock(mu_);
      dialing_.reset();
    }
    mine.Set();
    if (!s) co_return Fail(s.error());
    if (!Keep(*s)) co_return Fail(ErrClosed);
    co_return *s;
  }
}

Task<Result<RequestStreamPtr>> ClientTransport::Open(task::Context ctx, Request req) {
  for (int attempt = 0;; attempt++) {
    NIMBRA_CO_TRY(auto s, co_await GetSession(ctx));
    Request copy = req;
    auto st = co_await s->Open(std::move(copy));
    if (st || attempt > 0 || !Gone(st.error())) co_return st;
    // The kept connection ended before its watch noticed: a new one.
    Forget(s);
  }
}

}  // namespace nimbra::http3
