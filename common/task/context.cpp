#include "common/task/context.h"

#include <map>
#include <mutex>
#include <vector>

#include "common/task/runtime.h"

namespace nimbra::task {

struct Registration::CancelState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parent_reg;
  std::shared_ptr<asio::steady_timer> timer;

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      cbs.swap(callbacks);
      t = std::move(timer);
    }
    for (auto& [id, fn] : cbs) fn();
    parent_reg.Stop();
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  static bool StopCallback(const std::shared_ptr<void>& p, uint64_t id) {
    auto* s = static_cast<CancelState*>(p.get());
    std::lock_guard lock(s->mu);
    return s->callbacks.erase(id) > 0;
  }
};

using CancelState = Registration::CancelState;

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // shared with the parent for value nodes
  const void* key = nullptr;
  std::any value;
};

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    stop_ = o.stop_;
    o.state_.reset();
  }
  return *this;
}

bool Registration::Stop() {
  auto s = state_.lock();
  state_.reset();
  if (!s || !stop_) return false;
  return stop_(s, id_);
}

void CancelFunc::operator()() const {
  if (state_) static_cast<CancelState*>(state_.get())->Cancel(Error(ErrCanceled));
}

Context::Context() : node_(std::make_shared<Node>()) {}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = std::make_shared<CancelState>();
  if (parent.node_->cancel) {
    std::weak_ptr<CancelState> weak = n->cancel;
    n->cancel->deadline = parent.Deadline();
    Registration reg = parent.AfterFunc([weak, parent_state = parent.node_->cancel] {
      if (auto s = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lock(parent_state->mu);
          e = parent_state->err;
        }
        s->Cancel(e ? *e : Error(ErrCanceled));
      }
    });
    std::lock_guard lock(n->cancel->mu);
    n->cancel->parent_reg = std::move(reg);
  }
  return {Context(n), CancelFunc(n->cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = const_cast<Node&>(*ctx.node_).cancel;
  if (pd && *pd <= deadline) return {ctx, cancel};  // the parent's is sooner
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    state->Cancel(Error(ErrDeadlineExceeded));
    return {ctx, cancel};
  }
  auto timer = std::make_shared<asio::steady_timer>(TimerExecutor(), deadline);
  {
    std::lock_guard lock(state->mu);
    if (state->done) return {ctx, cancel};
    state->timer = timer;
  }
  std::weak_ptr<CancelState> weak = state;
  asio::post(timer->get_executor(), [timer, weak] {
    timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Cancel(Error(ErrDeadlineExceeded));
    });
  });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = parent.node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

bool Context::IsDone() const {
  if (!node_->cancel) return false;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->done;
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key && n->key) return &n->value;
  return nullptr;
}

Registration Context::AfterFunc(std::function<void()> fn) const {
  Registration reg;
  auto s = node_->cancel;
  if (!s) return reg;  // background: never done
  {
    std::lock_guard lock(s->mu);
    if (!s->done) {
      reg.id_ = s->next_id++;
      s->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = s;
      reg.stop_ = &CancelState::StopCallback;
      return reg;
    }
  }
  fn();
  return reg;
}

Task<void> Context::Wait() const {
  if (IsDone()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Registration reg = AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!IsDone()) co_await timer->async_wait(use_nothrow);
}

}  // namespace nimbra::task
