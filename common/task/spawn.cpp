/*
 * Starts detached coroutines and sends an exception that escapes one to a process-wide hook, or to
 * stderr when none is set. Spawn's completion handler calls ReportFault, which reads the hook
 * SetFaultHook stores under the same mutex. RunSyncVoid instead rethrows the exception to its
 * caller.
 */
#include "common/task/spawn.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nimbra::task {

namespace {
std::mutex g_hook_mu;
FaultHook g_hook;
}  // namespace

void SetFaultHook(FaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void ReportFault(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  // The hook is copied under the lock but called outside it, so a hook that itself calls
  // SetFaultHook does not deadlock.
  FaultHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    hook(name, what);
  } else {
    std::fprintf(stderr, "task %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
  }
}

void Spawn(const Executor& ex, Task<void> t, std::string_view name) {
  // The handler owns a copy of the name, since the caller's view may be gone by the time the task
  // ends.
  asio::co_spawn(ex, std::move(t), [n = std::string(name)](std::exception_ptr e) {
    if (e) ReportFault(n, e);
  });
}

void RunSyncVoid(std::function<Task<void>()> make) {
  asio::io_context ctx;
  std::exception_ptr err;
  asio::co_spawn(ctx, make(), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace nimbra::task
