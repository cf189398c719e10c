// First-success racing: functions run in tasks of their own; the first that
// succeeds provides the result and ends the shared context so that the others
// can give up; the first error is kept for the case that none succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/context.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::picker {

template <typename T>
class Picker {
 public:
  using Func = std::function<Task<Result<T>>()>;

  // A picker whose functions run on `ex`, and the context they are to watch:
  // derived from `parent`, it ends after `timeout` or at the first success.
  static std::pair<Picker, task::Context> WithTimeout(const Executor& ex, const task::Context& parent,
                                                      task::Clock::duration timeout) {
    auto [ctx, cancel] = task::Context::WithTimeout(parent, timeout);
    Picker p;
    p.s_->ex = ex;
    p.s_->cancel = cancel;
    return {std::move(p), ctx};
  }

  void Go(Func fn) {
    s_->wg.Add(1);
    task::Spawn(s_->ex, Run(s_, std::move(fn)), "picker");
  }

  // Waits until every started function has returned, then ends the context;
  // the first success's value, or none.
  Task<std::optional<T>> Wait() {
    auto s = s_;
    co_await s->wg.Wait();
    s->cancel();
    std::lock_guard lock(s->mu);
    co_return s->result;
  }

  std::optional<Error> Err() const {
    std::lock_guard lock(s_->mu);
    return s_->err;
  }

  Result<> Close() {
    s_->cancel();
    return Ok();
  }

 private:
  struct State {
    Executor ex;
    task::CancelFunc cancel;
    task::WaitGroup wg;
    std::mutex mu;
    std::optional<T> result;
    std::optional<Error> err;
  };

  Picker() : s_(std::make_shared<State>()) {}

  static Task<void> Run(std::shared_ptr<State> s, Func fn) {
    // Counted as returned on every way out, a throwing function included
    // (whose exception then reaches the task fault hook).
    struct Done {
      task::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{s->wg};
    auto r = co_await fn();
    if (!r) {
      std::lock_guard lock(s->mu);
      if (!s->err) s->err = r.error();
      co_return;
    }
    bool first = false;
    {
      std::lock_guard lock(s->mu);
      if (!s->result) {
        s->result.emplace(std::move(*r));
        first = true;
      }
    }
    if (first) s->cancel();
  }

  std::shared_ptr<State> s_;
};

}  // namespace nimbra::picker
