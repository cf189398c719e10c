// The stop signal: a one-value broadcast cell (false until the stop control
// sends true) with a version that moves on every send. One sending side,
// any number of receiving sides; dropping the sender closes the cell.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/asio/asio.h"
#include "common/task/sync.h"

namespace nimbra::helper {

class StopReceiver;

class StopSender {
 public:
  StopSender();
  ~StopSender();
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Stores the value and wakes every waiter; skipped when no receiver is left.
  void Send(bool value);
  StopReceiver Subscribe() const;

 private:
  friend class StopReceiver;
  struct Cell {
    std::mutex mu;
    bool value = false;
    uint64_t version = 0;
    bool closed = false;
    size_t receivers = 0;
    std::vector<task::Event> waiters;
    void WakeLocked();
  };
  std::shared_ptr<Cell> cell_;
};

class StopReceiver {
 public:
  StopReceiver(const StopReceiver& other);  // a clone: its own last-seen version
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  bool Value() const;

 private:
  friend class StopSender;
  friend Task<void> WaitForStop(StopReceiver rx);
  explicit StopReceiver(std::shared_ptr<StopSender::Cell> cell);
  std::shared_ptr<StopSender::Cell> cell_;
  uint64_t seen_ = 0;
};

// Completes once the signal holds true; stays pending for good when the
// sender is gone while it is false. Cancellable.
Task<void> WaitForStop(StopReceiver rx);

}  // namespace nimbra::helper
