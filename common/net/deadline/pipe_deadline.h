// A deadline that sets a one-shot signal when it passes. Waiters hold the
// signal, not the lock: moving the deadline into the future or clearing it
// keeps an open signal open (set later, or never); a deadline now or in the
// past sets it at once. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "common/net/conn.h"
#include "common/task/sync.h"

namespace nimbra::net::deadline {

class PipeDeadline {
 public:
  PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;
  ~PipeDeadline();

  // kNoDeadline clears the deadline.
  void Set(TimePoint t);
  // The current signal; set once the deadline has passed.
  task::Event Wait() const;
  bool Passed() const { return Wait().IsSet(); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace nimbra::net::deadline
