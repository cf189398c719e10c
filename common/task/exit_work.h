// Closes that must reach a peer before the process ends (a QUIC
// connection's CONNECTION_CLOSE, an HTTP/3 GOAWAY): whatever owns such a
// connection registers its close here, and the exit path runs them all and
// waits a bounded time for them to leave. A peer that is told holds nothing
// for us until its idle timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/asio/asio.h"

namespace nimbra::task {

// Closes of one phase run together; a later phase starts once the earlier
// one finished (or its share of the time ran out): an application's
// goodbye (GOAWAY) goes before the transport's close that would drop it.
enum class ExitPhase { kApplication = 0, kTransport = 1 };

// Keeps a close registered while it lives; dropping it unregisters (from
// any thread). A close that already started keeps running.
class ExitRegistration {
 public:
  ExitRegistration() = default;
  ExitRegistration(ExitRegistration&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  ExitRegistration& operator=(ExitRegistration&& o) noexcept;
  ExitRegistration(const ExitRegistration&) = delete;
  ExitRegistration& operator=(const ExitRegistration&) = delete;
  ~ExitRegistration() { Reset(); }
  void Reset();
  bool Registered() const { return id_ != 0; }

 private:
  friend ExitRegistration CloseBeforeExit(Executor, std::function<Task<void>()>, ExitPhase);
  explicit ExitRegistration(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Registers `close`, spawned on `ex` when the process exits; it returns
// once its close has left (or can never leave). Registering after the exit
// work started runs nothing: the caller's own close is then all there is.
[[nodiscard]] ExitRegistration CloseBeforeExit(Executor ex, std::function<Task<void>()> close,
                                               ExitPhase phase = ExitPhase::kTransport);

// Runs every registered close, phase by phase, and waits until all have
// returned or `limit` has passed; for the exit path, never on a worker the
// closes need. Returns how many had not returned. Later calls run nothing.
size_t RunExitWork(std::chrono::milliseconds limit);

// Closes registered now (tests).
size_t PendingExitWork();

}  // namespace nimbra::task
