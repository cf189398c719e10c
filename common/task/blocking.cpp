/*
 * Supplies the shared pool for blocking work and counts the jobs running for each execution
 * context, so that shutting a context's service down waits until its count is back to zero.
 */
#include "common/task/blocking.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::task {

Executor BlockingExecutor() {
  static WorkerPool* pool = [] {
    size_t n = std::max<size_t>(2, std::thread::hardware_concurrency());
    return new WorkerPool(n);  // never destroyed: jobs may run until exit
  }();
  return pool->Next();
}

namespace detail {
void BlockingFault(std::exception_ptr e) {
  ReportFault("blocking job", e);
  std::abort();
}

asio::execution_context::id BlockingJobs::id;

void BlockingJobs::Enter() {
  std::lock_guard lock(mu_);
  ++running_;
}

void BlockingJobs::Leave() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps the waiter from leaving shutdown before notify_all has
  // returned.
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}
}  // namespace detail

}  // namespace nimbra::task
