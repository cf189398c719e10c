// Coordination between tasks, usable from any thread:
//   Event      one-shot notification without payload (Go's close(chan struct{}))
//   WaitGroup  counts outstanding tasks; Wait completes at zero
//   Channel<T> bounded channel (Asio's concurrent_channel): async_send waits
//              when full, try_send drops on full, capacity 0 is a rendezvous
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio/asio.h"

namespace nimbra::task {

class Event {
 public:
  Event() : s_(std::make_shared<State>()) {}
  void Set();
  bool IsSet() const;
  // Completes once Set() has been called (at once if it already was), or
  // when the awaiting operation is cancelled.
  Task<void> Wait() const;

 private:
  struct State {
    mutable std::mutex mu;
    bool set = false;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  };
  std::shared_ptr<State> s_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  Task<void> Wait();
  int Count() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::shared_ptr<Event>> waiters_;
};

template <typename T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace nimbra::task
