// Tasks: a spawned coroutine. Spawn never lets an escaping exception vanish:
// it is reported through the fault hook (the engine log installs one) and the
// task ends.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "common/asio/asio.h"

namespace nimbra::task {

using FaultHook = std::function<void(std::string_view task, std::string_view what)>;
// Replaces the hook that reports exceptions escaping a task (default: stderr).
void SetFaultHook(FaultHook hook);
void ReportFault(std::string_view task, std::exception_ptr e);

// Starts `t` on `ex`; returns at once.
void Spawn(const Executor& ex, Task<void> t, std::string_view name = "task");

// Runs `t` on a fresh io_context on the calling thread until it completes and
// returns its value; for tests, tools and start-up code only.
template <typename T>
T RunSync(std::function<Task<T>()> make) {
  asio::io_context ctx;
  std::exception_ptr err;
  std::optional<T> out;
  asio::co_spawn(ctx, make(), [&](std::exception_ptr e, T v) {
    err = e;
    out.emplace(std::move(v));
  });
  ctx.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
void RunSyncVoid(std::function<Task<void>()> make);

}  // namespace nimbra::task
