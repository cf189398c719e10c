// One source queue fanned out to any number of bounded subscriber queues.
//
// A subscriber that stops reading loses items instead of stalling the others:
// when its 200 slots are full the item is dropped for that subscriber alone,
// so neither the source (and everyone feeding it) nor Subscribe/UnSubscribe
// ever waits on a slow reader.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/spawn.h"
#include "common/observable/queue.h"
#include "common/task/sync.h"

namespace nimbra::observable {

inline constexpr size_t kSubscriberBuffer = 200;

inline const ErrorKind ErrClosed{"observable is closed"};

// The source: a channel the Observable only receives from (T must be
// default-constructible, as the channel's error completions carry one).
template <typename T>
using Iterable = std::shared_ptr<task::Channel<T>>;
// A subscriber's queue: Receive until it yields nullopt (closed and drained).
template <typename T>
using Subscription = std::shared_ptr<Queue<T>>;

template <typename T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // Starts the fan-out task on the source's executor and returns at once.
  static std::shared_ptr<Observable> New(Iterable<T> source) {
    auto o = std::shared_ptr<Observable>(new Observable(std::move(source)));
    task::Spawn(o->source_->get_executor(), Process(o), "observable");
    return o;
  }

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(mu_);
    if (done_) return Fail(ErrClosed);
    auto sub = std::make_shared<Queue<T>>(kSubscriberBuffer);
    listener_.emplace(sub.get(), sub);
    return sub;
  }

  // Removes and closes the subscriber; an unknown one is ignored. No item
  // reaches the queue after this returns.
  void UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lock(mu_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end()) return;
    // Once the source ended every queue was closed already.
    if (!done_) it->second->Close();
    listener_.erase(it);
  }

  // Completes when the source has ended and every subscriber was closed.
  Task<void> Done() const { return stop_.Wait(); }

 private:
  explicit Observable(Iterable<T> source) : source_(std::move(source)) {}

  static Task<void> Process(std::shared_ptr<Observable> self) {
    for (;;) {
      auto [ec, item] = co_await self->source_->async_receive(use_nothrow);
      if (ec) break;
      std::lock_guard lock(self->mu_);
      for (auto& [key, sub] : self->listener_) (void)sub->TryPush(item);
    }
    {
      std::lock_guard lock(self->mu_);
      self->done_ = true;
      for (auto& [key, sub] : self->listener_) sub->Close();
    }
    self->stop_.Set();
  }

  Iterable<T> source_;
  std::mutex mu_;
  std::map<const void*, Subscription<T>> listener_;
  bool done_ = false;
  task::Event stop_;
};

}  // namespace nimbra::observable
