// Work that may block or burn CPU for long (parsing a large provider, reading
// a big file) runs on a pool of its own, never on a connection worker: the
// awaiting coroutine is suspended meanwhile and resumes on its own executor.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/asio/asio.h"

namespace nimbra::task {

// The process-wide blocking pool (one thread per processor, at least 2),
// started on first use and never destroyed.
Executor BlockingExecutor();

namespace detail {
[[noreturn]] void BlockingFault(std::exception_ptr e);
}

template <typename R, typename F>
R RunGuarded(F& job) {
  try {
    return job();
  } catch (...) {
    detail::BlockingFault(std::current_exception());
  }
}

namespace detail {
// The jobs whose completions go to one execution context. The context's
// destructor shuts its services down newest first, so this one's shutdown,
// which waits for them, comes before the scheduler is shut down and freed:
// a job running when its loop is torn down still hands its completion to a
// live scheduler, whose shutdown then destroys it with the awaiting frame.
class BlockingJobs final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx) : service(ctx) {}
  void Enter();
  void Leave();

 private:
  void shutdown() override;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};
}  // namespace detail

// Runs `fn` on the blocking pool and completes with its result on the
// awaiting coroutine's executor. `fn` must not throw: an escaping exception
// ends the process through the fault hook, as nothing could receive it.
// Nothing of the job touches the awaiting loop once its completion is
// posted: the job is destroyed before, and the work it holds on the loop
// travels with the completion.
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> RunBlocking(F fn) {
  auto home = co_await asio::this_coro::executor;
  auto initiate = [home](auto handler, F job) {
    auto& jobs = asio::use_service<detail::BlockingJobs>(asio::query(home, asio::execution::context));
    jobs.Enter();
    auto work = asio::make_work_guard(home);
    asio::post(BlockingExecutor(), [handler = std::move(handler), job = std::move(job), work = std::move(work),
                                    &jobs]() mutable {
      std::optional<R> result;
      {
        F done = std::move(job);
        result.emplace(RunGuarded<R>(done));
      }
      auto ex = asio::get_associated_executor(handler, work.get_executor());
      asio::post(ex, [handler = std::move(handler), result = std::move(*result), work = std::move(work)]() mutable {
        std::move(handler)(std::move(result));
      });
      jobs.Leave();
    });
  };
  R out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate, asio::use_awaitable,
                                                                                std::move(fn));
  co_return out;
}

}  // namespace nimbra::task
