/*
 * Puts a handshake stage between an inner listener and the callers of Accept. The accept task
 * feeds raw connections to handshake tasks, and these send their results through a channel of
 * capacity 0 that Accept receives from. Listener and tasks share one State, which the tasks keep
 * alive without holding the listener itself, so dropping the listener still runs its destructor
 * and Close. The queue closes once, with the error that every later Accept then reports.
 */
#include "common/netedge/handshake_listener.h"

#include <atomic>
#include <mutex>

#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::net {

namespace {

std::string What(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Shared by the listener, its accept task and its handshake tasks.
struct State {
  State(const task::Context& parent, ListenerPtr in, HandshakeFunc h, HandshakePanicHook p)
      : inner(std::move(in)), handle(std::move(h)), panic_log(std::move(p)), conns(inner->GetExecutor(), 0) {
    std::tie(ctx, cancel) = task::Context::WithCancel(parent);
  }

  task::Context ctx;
  task::CancelFunc cancel;
  // Must stay declared before conns, whose initializer calls inner->GetExecutor().
  ListenerPtr inner;
  HandshakeFunc handle;
  HandshakePanicHook panic_log;
  // The hand-off queue: a rendezvous, a delivery waits for an Accept.
  task::Channel<ConnPtr> conns;
  std::atomic<bool> started{false};  // the run-once guard of the first Accept and Close
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::optional<Error> err;  // set once, when the queue closes
  bool queue_closed = false;

  // Stores the error before closing the channel, so an Accept woken by the close finds it in
  // QueueError. Only the first call counts.
  void CloseQueue(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (queue_closed) return;
      queue_closed = true;
      err = e;
    }
    conns.close();
    // Deliveries still waiting fail, and their handshake tasks close them.
    conns.cancel();
  }
  std::optional<Error> QueueError() {
    std::lock_guard lock(mu);
    return err;
  }

  void ReportFailure(std::exception_ptr e) {
    if (panic_log) {
      panic_log(What(e));
    } else {
      task::ReportFault("handshake", e);
    }
  }
};

// Hands the finished connection back through out as well, so that HandshakeTask can still close it
// if the delivery throws.
Task<void> RunHandshake(std::shared_ptr<State> s, ConnPtr raw, ConnPtr& out) {
  auto r = co_await s->handle(s->ctx, raw);
  if (!r || !*r) {
    (void)raw->Close();
    co_return;
  }
  out = std::move(*r);
  if (s->closing) {
    (void)out->Close();
    co_return;
  }
  // Sends a copy of the pointer; out is kept for the close when the send fails.
  auto [ec] = co_await s->conns.async_send(boost::system::error_code{}, out, use_nothrow);
  if (ec) (void)out->Close();  // the listener closed meanwhile
}

Task<void> HandshakeTask(std::shared_ptr<State> s, ConnPtr raw) {
  ConnPtr out;
  std::exception_ptr failure;
  try {
    co_await RunHandshake(s, raw, out);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // An aborted handshake leaves no connection open behind it.
  (void)raw->Close();
  if (out) (void)out->Close();
  s->ReportFailure(failure);
}

Task<void> AcceptTask(std::shared_ptr<State> s) {
  for (;;) {
    auto r = co_await s->inner->Accept();
    if (!r) {
      s->CloseQueue(r.error());
      co_return;
    }
    ConnPtr raw = std::move(*r);
    // Read before raw is moved into the handshake task.
    auto ex = raw->GetExecutor();
    task::Spawn(ex, HandshakeTask(s, std::move(raw)), "handshake");
  }
}

// Closes whatever handshake tasks still deliver, until the queue closes.
Task<void> DrainTask(std::shared_ptr<State> s) {
  for (;;) {
    // Receives what handshakes send after passing the closing check, as a send on this channel
    // would otherwise wait for an Accept that may never come.
    auto [ec, conn] = co_await s->conns.async_receive(use_nothrow);
    if (ec) co_return;
    if (conn) (void)conn->Close();
  }
}

class HandleContextListener final : public Listener {
 public:
  explicit HandleContextListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~HandleContextListener() override { (void)Close(); }

  Executor GetExecutor() const override { return s_->inner->GetExecutor(); }
  Addr LocalAddr() const override { return s_->inner->LocalAddr(); }

  Task<Result<ConnPtr>> Accept() override {
    // Keeps the state alive while this call is suspended, even if the listener is dropped.
    auto s = s_;
    if (!s->started.exchange(true)) task::Spawn(s->inner->GetExecutor(), AcceptTask(s), "accept");
    auto [ec, conn] = co_await s->conns.async_receive(use_nothrow);
    if (!ec) co_return conn;
    if (auto err = s->QueueError()) co_return Fail(*err);
    co_return Fail(ErrCanceled);  // this Accept itself was cancelled
  }

  Result<> Close() override {
    // Raised before the cancel, so a handshake that ends because of it already sees closing.
    bool first = !s_->closing.exchange(true);
    s_->cancel();
    // If no Accept came first, no accept task will ever run to close the queue, so it is done
    // here. Otherwise the accept task does it when the inner accept fails.
    if (!s_->started.exchange(true)) s_->CloseQueue(Error(ErrClosed));
    auto r = s_->inner->Close();
    if (first) task::Spawn(s_->inner->GetExecutor(), DrainTask(s_), "handshake drain");
    return r;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const task::Context& ctx, ListenerPtr inner, HandshakeFunc handle,
                                     HandshakePanicHook panic_log) {
  auto s = std::make_shared<State>(ctx, std::move(inner), std::move(handle), std::move(panic_log));
  return std::make_shared<HandleContextListener>(std::move(s));
}

}  // namespace nimbra::net
