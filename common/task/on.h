// Touching an object that lives on another executor: run the work there and
// resume on the caller's.
#pragma once

#include "common/asio/asio.h"

namespace nimbra::task {

// True when the calling thread runs ex's io_context (a worker's executor);
// false for any other kind of executor.
inline bool RunningOn(const Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// Runs `t` on `ex` and resumes on the caller's executor; no hop when the
// caller already runs there. The caller waits for `t` even when it is
// cancelled, so what `t` borrows from the caller's frame stays valid.
template <typename T>
Task<T> On(Executor ex, Task<T> t) {
  if (RunningOn(ex)) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(std::move(ex), std::move(t), asio::use_awaitable);
}

}  // namespace nimbra::task
