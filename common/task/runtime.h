// The executor model: a fixed pool of worker threads, each running its own
// io_context. A connection, its relay, its timers and its deadlines live on
// the executor that accepted (or dialled) it for their whole life; shared
// state is thread-safe by construction, and cross-executor work is posted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/asio/asio.h"

namespace nimbra::task {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Round-robin choice of a worker's executor, for a new listener or job.
  Executor Next();
  Executor At(size_t i) const;
  size_t Size() const { return contexts_.size(); }
  // Stops every io_context and joins the threads. Idempotent.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  bool stopped_ = false;
};

// The processors this process may run on (its affinity mask), at least 1;
// fewer than the machine has under a container's or taskset's limit.
size_t UsableProcessors();

// The process-wide pool, started on first use with one worker per usable
// processor (at least 2).
WorkerPool& Workers();
// A dedicated single-thread context for timers that belong to no connection
// (context deadlines, periodic tickers). Callbacks run on its thread.
Executor TimerExecutor();

}  // namespace nimbra::task
