#include "common/task/spread.h"

#include <atomic>

#include "common/task/runtime.h"

namespace nimbra::task {

namespace {
// Apart from the pool's own sequence, which also places listeners and jobs:
// connections alone decide where the next connection goes.
std::atomic<size_t> next_conn{0};

const asio::execution_context* ContextOf(const Executor& ex) { return &asio::query(ex, asio::execution::context); }
}  // namespace

bool IsWorker(const Executor& ex) {
  if (!ex) return false;
  const auto* ctx = ContextOf(ex);
  auto& pool = Workers();
  for (size_t i = 0; i < pool.Size(); ++i)
    if (ContextOf(pool.At(i)) == ctx) return true;
  return false;
}

Spreader::Spreader(Executor home) : home_(std::move(home)), spreads_(IsWorker(home_)) {}

Executor Spreader::Next() {
  if (!spreads_) return home_;
  return Workers().At(next_conn.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace nimbra::task
