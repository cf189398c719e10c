#include "common/task/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/task/runtime.h"

namespace nimbra::task {

namespace {

// Every context deadline in the process, served by one timer on the timer
// thread. Arming a per-context timer there cost two cross-thread wake-ups per
// context (arm, then cancel), which sat on each connection's critical path.
// Here adding a deadline wakes the timer thread only when it is the earliest
// one, and removing one never does: the thread may wake once for a deadline
// that is gone, finds nothing due, and sleeps until the next.
class DeadlineQueue {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineQueue& Get() {
    static DeadlineQueue* q = new DeadlineQueue();  // never destroyed: contexts may outlive statics
    return *q;
  }

  Key Add(Clock::time_point at, std::weak_ptr<Registration::CancelState> s) {
    std::lock_guard lock(mu_);
    Key k{at, next_id_++};
    queue_.emplace(k, std::move(s));
    if (at < armed_) {
      armed_ = at;
      asio::post(timer_.get_executor(), [this] { Rearm(); });
    }
    return k;
  }

  void Remove(const Key& k) {
    std::weak_ptr<Registration::CancelState> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(k);
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

 private:
  DeadlineQueue() : timer_(TimerExecutor()) {}

  // Runs on the timer thread only; the timer is touched nowhere else.
  void Rearm() {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      at = armed_;
    }
    if (at == Clock::time_point::max()) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(at);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Fire();
    });
  }

  void Fire();

  std::mutex mu_;
  std::map<Key, std::weak_ptr<Registration::CancelState>> queue_;
  Clock::time_point armed_ = Clock::time_point::max();  // when the timer wakes next
  uint64_t next_id_ = 1;
  asio::steady_timer timer_;
};

}  // namespace

struct Registration::CancelState {
  ~CancelState() {
    if (queued) DeadlineQueue::Get().Remove(queue_key);
  }

  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parent_reg;
  // Guarded by `mu`; lock order is `mu`, then the queue's.
  bool queued = false;
  DeadlineQueue::Key queue_key{};
  uint64_t running_id = 0;  // the callback Cancel is running, 0 for none
  std::thread::id running_thread;
  std::condition_variable finished;

  void Cancel(const Error& e) {
    bool dequeue = false;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      dequeue = std::exchange(queued, false);
    }
    // One callback at a time, run and destroyed before Stop may return for
    // it: a callback often owns an object of an executor that ends right
    // after its registration is stopped.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      finished.notify_all();
    }
    parent_reg.Stop();
    if (dequeue) DeadlineQueue::Get().Remove(queue_key);
  }

  static bool StopCallback(const std::shared_ptr<void>& p, uint64_t id) {
    auto* s = static_cast<CancelState*>(p.get());
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id) > 0) return true;
    if (s->running_id == id && s->running_thread != std::this_thread::get_id())
      s->finished.wait(lock, [&] { return s->running_id != id; });
    return false;
  }
};

using CancelState = Registration::CancelState;

void DeadlineQueue::Fire() {
  std::vector<std::weak_ptr<CancelState>> due;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    armed_ = queue_.empty() ? Clock::time_point::max() : queue_.begin()->first.first;
  }
  for (auto& w : due)
    if (auto s = w.lock()) s->Cancel(Error(ErrDeadlineExceeded));
  due.clear();
  Rearm();
}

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
  {
    // Held across Add so that a Fire or Cancel on another thread sees the key.
    std::lock_guard lock(state->mu);
    if (state->done) return {ctx, cancel};
    state->queue_key = DeadlineQueue::Get().Add(deadline, state);
    state->queued = true;
  }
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

bool Context::CanBeDone() const { return node_->cancel != nullptr; }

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

namespace {

// The tie between a cancellation, which may run on any thread, and a wait on
// an executor that may be gone by then: the cancellation reaches the timer
// only while the waiting frame lives, and never owns it.
struct WaitLink {
  std::mutex mu;
  bool alive = true;
  asio::any_io_executor ex;
  std::weak_ptr<asio::steady_timer> timer;

  void Wake() {
    std::lock_guard lock(mu);
    if (!alive) return;
    if (auto t = timer.lock()) asio::post(ex, [t] { t->cancel(); });
  }
};

struct EndLink {
  std::shared_ptr<WaitLink> link;
  ~EndLink() {
    std::lock_guard lock(link->mu);
    link->alive = false;
  }
};

}  // namespace

Task<void> Context::Wait() const {
  if (IsDone()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto link = std::make_shared<WaitLink>();
  link->ex = ex;
  link->timer = timer;
  EndLink end{link};
  Registration reg = AfterFunc([link] { link->Wake(); });
  if (!IsDone()) co_await timer->async_wait(use_nothrow);
}

}  // namespace nimbra::task
