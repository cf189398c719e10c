/*
 * Runs a fixed set of threads, each driving its own io_context, and hands out their executors in
 * turn or by index. Each thread records its context in a thread-local while it runs, which lets
 * RunsAlone tell whether an executor belongs to the calling thread. Two pools are built on first
 * use, one for general work and one for timers.
 */
#include "common/task/runtime.h"
#include "common/task/alone.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

namespace nimbra::task {

namespace {
thread_local const asio::execution_context* t_alone = nullptr;

void RunForever(asio::io_context& ctx) {
  AloneScope alone(ctx);
  auto guard = asio::make_work_guard(ctx);
  // The work guard keeps run() from returning for lack of work, so a normal return means the
  // context was stopped. After an exception run() may be called again without a restart.
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      // Handlers are not meant to throw; keep the worker alive regardless.
    }
  }
}
}  // namespace

AloneScope::AloneScope(const asio::execution_context& ctx) : prev_(t_alone) { t_alone = &ctx; }
AloneScope::~AloneScope() { t_alone = prev_; }

bool RunsAlone(const Executor& ex) {
  return t_alone != nullptr && ex && &asio::query(ex, asio::execution::context) == t_alone;
}

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([ctx = contexts_[i].get()] { RunForever(*ctx); });
}

WorkerPool::~WorkerPool() { Stop(); }

Executor WorkerPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

Executor WorkerPool::At(size_t i) const { return contexts_[i % contexts_.size()]->get_executor(); }

void WorkerPool::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // Reached when the affinity call fails or reports no processor; hardware_concurrency may itself
  // return 0, hence the floor of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

WorkerPool& Workers() {
  static WorkerPool* pool = [] {
    size_t n = std::max<size_t>(2, UsableProcessors());
    return new WorkerPool(n);  // never destroyed: workers may run until exit
  }();
  return *pool;
}

Executor TimerExecutor() {
  static WorkerPool* pool = new WorkerPool(1);
  return pool->At(0);
}

}  // namespace nimbra::task
