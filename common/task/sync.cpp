/*
 * Lets coroutines wait for a flag or for a counter to reach zero. A waiter sleeps on a timer that
 * does not expire by itself, and cancelling that timer is the wake-up. WaitGroup builds on Event:
 * each waiter gets its own, which Add sets once the count is zero.
 */
#include "common/task/sync.h"

#include "common/errors/error.h"

namespace nimbra::task {

void Event::Set() {
  std::vector<std::shared_ptr<asio::steady_timer>> w;
  {
    std::lock_guard lock(s_->mu);
    if (s_->set) return;
    s_->set = true;
    w.swap(s_->waiters);
  }
  // Each timer is released on its own executor, never after its service is gone.
  for (auto& t : w) {
    auto ex = t->get_executor();
    // On an executor that runs one handler at a time, this cancel cannot run until Wait has
    // suspended on the timer, so a Set landing between the push and async_wait still wakes it.
    asio::post(ex, [t = std::move(t)] { t->cancel(); });
  }
}

bool Event::IsSet() const {
  std::lock_guard lock(s_->mu);
  return s_->set;
}

Task<void> Event::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(s_->mu);
    if (s_->set) co_return;
    s_->waiters.push_back(timer);
  }
  co_await timer->async_wait(use_nothrow);
  // After Set the list was already swapped out and this erases nothing; after a cancelled wait the
  // timer is still listed and is dropped here.
  std::lock_guard lock(s_->mu);
  std::erase(s_->waiters, timer);
}

void WaitGroup::Add(int n) {
  std::vector<std::shared_ptr<Event>> w;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) Fatal("sync: negative WaitGroup counter");
    if (count_ == 0) w.swap(waiters_);
  }
  for (auto& e : w) e->Set();
}

Task<void> WaitGroup::Wait() {
  auto ev = std::make_shared<Event>();
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) co_return;
    waiters_.push_back(ev);
  }
  co_await ev->Wait();
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace nimbra::task
