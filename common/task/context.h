// Context: parent-to-child cancellation, deadlines and request-scoped values,
// in the sense of a Go context. A Context is a cheap
// handle; copies share state. Every operation is thread-safe.
//
// Cancellation reaches I/O through AfterFunc: an operation that honours a
// context registers a callback that posts a cancel/close onto the executor of
// the object it interrupts, and drops the registration when it finishes.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/asio/asio.h"
#include "common/errors/error.h"

namespace nimbra::task {

using Clock = std::chrono::steady_clock;

class Context;

// A registered callback; unregisters on destruction unless Release()d.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept { *this = std::move(o); }
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { Stop(); }
  // Unregisters; true when the callback had not run and now never will.
  // When the callback is running on another thread, waits until it has
  // returned and been destroyed, so what it owns is gone when Stop returns.
  bool Stop();
  // Keeps the callback registered for the life of the context.
  void Release() { state_.reset(); }

 public:
  struct CancelState;  // opaque

 private:
  friend class Context;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
  bool (*stop_)(const std::shared_ptr<void>&, uint64_t) = nullptr;
};

// Cancels its context with ErrCanceled; idempotent, safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // Done when cancelled, when its deadline passed, or when its parent is done.
  bool IsDone() const;
  // False for the background context and contexts that only add values to
  // it: those are never done, and waiting on them can be skipped.
  bool CanBeDone() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  const std::any* Value(const void* key) const;

  // Runs `fn` once when the context is done; at once (inline) when it already
  // is. The callback may run on any thread and must not block.
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn) const;

  // Completes when the context is done, or when the awaiting operation is
  // cancelled through Asio's per-operation cancellation.
  Task<void> Wait() const;

 public:
  struct Node;  // opaque

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace nimbra::task
