#include "common/batch/batch.h"

namespace nimbra::batch::detail {

Task<Tokens::Held> Tokens::Acquire() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      co_return Held(this);
    }
    w = std::make_shared<Waiter>();
    waiters_.push_back(w);
  }
  // A waiter whose coroutine dies before it got its token must neither stay
  // queued nor swallow a token granted meanwhile.
  struct Leave {
    Tokens* t;
    std::shared_ptr<Waiter> w;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      bool granted;
      {
        std::lock_guard lock(t->mu_);
        granted = w->granted;
        if (!granted) std::erase(t->waiters_, w);
      }
      if (granted) t->Release();
    }
  } leave{this, w};
  for (;;) {
    co_await w->ev.Wait();
    std::lock_guard lock(mu_);
    if (w->granted) break;
  }
  leave.taken = true;
  co_return Held(this);
}

void Tokens::Release() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
  }
  w->ev.Set();
}

}  // namespace nimbra::batch::detail
