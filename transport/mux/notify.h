// A wake-up for one waiting task, raised from any thread. Streams of a
// multiplexed session are used by tasks on any executor while the session
// reads and writes on its own: each side waits on one of these and re-checks
// its condition under the session's lock when woken. A Notify without a
// waiter is kept for the next Wait, so no wake-up is lost; a waiter may wake
// without cause and must look again.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/asio/asio.h"
#include "common/net/conn.h"

namespace nimbra::mux {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> New() { return std::make_shared<Notifier>(); }

  void Notify() {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard l(mu_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      w = std::move(waiter_);
    }
    w->Post();
  }

  // Completes after a Notify (earlier or later) or once `deadline` passed.
  Task<void> Wait(net::TimePoint deadline = net::kNoDeadline) {
    {
      std::lock_guard l(mu_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline != net::kNoDeadline) {
      if (deadline <= net::Clock::now()) co_return;
      auto ex = co_await asio::this_coro::executor;
      timer = std::make_shared<asio::steady_timer>(ex, deadline);
      timer->async_wait([self = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = self.lock()) s->Notify();
      });
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (pending_) {
            pending_ = false;
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = std::make_unique<WaiterImpl<std::decay_t<decltype(handler)>>>(std::move(handler));
        },
        asio::use_awaitable);
    if (timer) timer->cancel();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Post() = 0;
  };
  template <class H>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(H handler) : h(std::move(handler)) {}
    void Post() override {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    }
    H h;
  };

  std::mutex mu_;
  bool pending_ = false;
  std::unique_ptr<Waiter> waiter_;
};

// The read side of a session: reads from c into b until b holds at least n
// bytes, moving its content to the front first when the free tail is short.
inline Task<Result<>> FillAtLeast(net::Conn& c, pool::Buffer& b, size_t n) {
  if (b.Len() >= n) co_return Ok();
  if (b.Free().size() < n - b.Len()) {
    const size_t len = b.Len();
    if (len) std::memmove(b.Data(), b.Content().data(), len);
    b.Reset();
    b.Extend(len);
  }
  while (b.Len() < n) {
    auto r = co_await c.Read(b.Free());
    if (!r) co_return Fail(r.error());
    b.Extend(*r);
  }
  co_return Ok();
}

// A stream's read: copies queued bytes into dst, dropping the buffers it
// empties; the count copied.
inline size_t DrainInto(std::deque<pool::Buffer>& q, net::MutableBytes dst) {
  size_t n = 0;
  while (n < dst.size() && !q.empty()) {
    auto& b = q.front();
    const size_t k = std::min(dst.size() - n, b.Len());
    std::memcpy(dst.data() + n, b.Content().data(), k);
    b.Advance(k);
    n += k;
    if (b.Empty()) q.pop_front();
  }
  return n;
}

}  // namespace nimbra::mux
