#include "common/net/deadline/pipe_deadline.h"

#include "common/task/runtime.h"

namespace nimbra::net::deadline {

struct PipeDeadline::State {
  std::mutex mu;
  task::Event cancel;
  // Bumped by every Set, so that a timer that fired for an older deadline
  // while Set ran does nothing.
  uint64_t generation = 0;
  std::shared_ptr<asio::steady_timer> timer;
};

namespace {
// The timer belongs to the timer thread: it is armed and cancelled there only.
void CancelTimer(std::shared_ptr<asio::steady_timer> t) {
  if (!t) return;
  auto ex = t->get_executor();
  asio::post(ex, [t = std::move(t)] { t->cancel(); });
}
}  // namespace

PipeDeadline::PipeDeadline() : s_(std::make_shared<State>()) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lock(s_->mu);
  CancelTimer(std::move(s_->timer));
}

void PipeDeadline::Set(TimePoint t) {
  std::lock_guard lock(s_->mu);
  uint64_t gen = ++s_->generation;
  CancelTimer(std::move(s_->timer));
  s_->timer.reset();
  bool closed = s_->cancel.IsSet();
  if (t == kNoDeadline) {
    if (closed) s_->cancel = task::Event();
    return;
  }
  if (t > Clock::now()) {
    if (closed) s_->cancel = task::Event();
    auto timer = std::make_shared<asio::steady_timer>(task::TimerExecutor());
    s_->timer = timer;
    std::weak_ptr<State> weak = s_;
    asio::post(timer->get_executor(), [timer, weak, gen, t] {
      timer->expires_at(t);
      timer->async_wait([weak, gen](const boost::system::error_code& ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        if (s->generation == gen) s->cancel.Set();
      });
    });
    return;
  }
  if (!closed) s_->cancel.Set();
}

task::Event PipeDeadline::Wait() const {
  std::lock_guard lock(s_->mu);
  return s_->cancel;
}

}  // namespace nimbra::net::deadline
