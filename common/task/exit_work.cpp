/*
 * Keeps a process-wide table of pending closes and drains it once at exit. CloseBeforeExit stores
 * an entry under a fresh id, the ExitRegistration holding that id erases it, and RunExitWork moves
 * entries out phase by phase, spawns them and waits on a count that each finished close lowers.
 * One mutex guards the whole table and its counters.
 */
#include "common/task/exit_work.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/task/spawn.h"

namespace nimbra::task {
namespace {

struct Entry {
  Executor ex;
  std::function<Task<void>()> close;
  ExitPhase phase;
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;
  // Ids start at 1 because 0 marks an ExitRegistration that holds nothing.
  uint64_t next = 1;
  bool started = false;
  size_t running = 0;  // closes spawned and not yet returned
};

// Never destroyed: the exit path may run while static objects go.
Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

Task<void> RunOne(std::function<Task<void>()> close) {
  struct Done {
    // Lowering the count in a destructor covers a close that throws as well as one that returns.
    ~Done() {
      auto& r = Reg();
      std::lock_guard lk(r.mu);
      r.running--;
      r.cv.notify_all();
    }
  } done;
  co_await close();
}

}  // namespace

ExitRegistration& ExitRegistration::operator=(ExitRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ExitRegistration::Reset() {
  if (!id_) return;
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  r.entries.erase(id_);
  id_ = 0;
}

ExitRegistration CloseBeforeExit(Executor ex, std::function<Task<void>()> close, ExitPhase phase) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (r.started) return {};
  uint64_t id = r.next++;
  r.entries.emplace(id, Entry{std::move(ex), std::move(close), phase});
  return ExitRegistration(id);
}

size_t RunExitWork(std::chrono::milliseconds limit) {
  auto& r = Reg();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(r.mu);
  if (r.started) return 0;
  r.started = true;
  for (ExitPhase phase : {ExitPhase::kApplication, ExitPhase::kTransport}) {
    std::vector<Entry> now;
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      if (it->second.phase == phase) {
        now.push_back(std::move(it->second));
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
    // Counted before the lock is dropped and anything is spawned, so a close that finishes at once
    // cannot take the unsigned count below zero.
    r.running += now.size();
    lk.unlock();
    for (auto& e : now) Spawn(e.ex, RunOne(std::move(e.close)), "close before exit");
    lk.lock();
    // The application phase may take half the time: the transport's closes
    // must still get their turn.
    auto until = phase == ExitPhase::kApplication ? std::chrono::steady_clock::now() + limit / 2 : deadline;
    if (until > deadline) until = deadline;
    // The count spans both phases: an application close that overran its half (250 ms of a 500 ms
    // limit) also holds up the transport wait, and is still in the result if it never returns.
    r.cv.wait_until(lk, until, [&] { return r.running == 0; });
  }
  return r.running;
}

size_t PendingExitWork() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  return r.entries.size();
}

}  // namespace nimbra::task
