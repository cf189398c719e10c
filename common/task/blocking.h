// Work that may block or burn CPU for long (parsing a large provider, reading
// a big file) runs on a pool of its own, never on a connection worker: the
// awaiting coroutine is suspended meanwhile and resumes on its own executor.
#pragma once

#include <exception>
#include <functional>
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

// Runs `fn` on the blocking pool and completes with its result on the
// awaiting coroutine's executor. `fn` must not throw: an escaping exception
// ends the process through the fault hook, as nothing could receive it.
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> RunBlocking(F fn) {
  auto home = co_await asio::this_coro::executor;
  auto initiate = [home](auto handler, F job) {
    auto work = asio::make_work_guard(home);
    asio::post(BlockingExecutor(), [handler = std::move(handler), job = std::move(job),
                                    work = std::move(work)]() mutable {
      R result = RunGuarded<R>(job);
      auto ex = asio::get_associated_executor(handler, work.get_executor());
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  R out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate, asio::use_awaitable,
                                                                                std::move(fn));
  co_return out;
}

}  // namespace nimbra::task
