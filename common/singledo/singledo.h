// Result reuse for one keyless function: a call in progress is shared, and
// its result (value or error) is handed to every further caller for a fixed
// window after it was produced.
//
// A function that throws: the exception reaches the caller that ran it and
// every caller that waited for it; nothing is remembered, so the next Do runs
// the function again. A run whose coroutine is destroyed before it returns
// leaves its waiters with ErrCanceled.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/sync.h"

namespace nimbra::singledo {

template <typename T>
struct Result {
  nimbra::Result<T> val;
  bool shared = false;
};

template <typename T>
class Single {
 public:
  using Clock = std::chrono::steady_clock;
  using Func = std::function<Task<nimbra::Result<T>>()>;

  explicit Single(Clock::duration wait) : s_(std::make_shared<State>()) { s_->wait = wait; }
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  Task<Result<T>> Do(Func fn) {
    auto s = s_;
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      std::lock_guard lock(s->mu);
      if (s->result && Clock::now() - s->result->time < s->wait) co_return Result<T>{s->result->val, true};
      s->result.reset();
      if (s->call) {
        c = s->call;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        s->call = c;
      }
    }
    if (joined) {
      co_await c->done.Wait();
      if (!c->done.IsSet()) co_return Result<T>{Fail(ErrCanceled), true};
      if (c->panic) std::rethrow_exception(c->panic);
      co_return Result<T>{*c->val, true};
    }
    co_await Run(s, c, std::move(fn));
    if (c->panic) std::rethrow_exception(c->panic);
    co_return Result<T>{*c->val, false};
  }

  // Drops the remembered result and the record of a run in progress: the
  // next Do runs the function; the running one still answers its waiters.
  void Reset() {
    std::lock_guard lock(s_->mu);
    s_->call.reset();
    s_->result.reset();
  }

 private:
  struct Call {
    task::Event done;
    std::optional<nimbra::Result<T>> val;
    std::exception_ptr panic;
  };
  struct Remembered {
    nimbra::Result<T> val;
    Clock::time_point time;
  };
  struct State {
    std::mutex mu;
    Clock::duration wait{};
    std::shared_ptr<Call> call;
    std::optional<Remembered> result;
  };

  struct Finisher {
    std::shared_ptr<State> s;
    std::shared_ptr<Call> c;
    bool returned = false;
    ~Finisher() {
      std::lock_guard lock(s->mu);
      if (!returned) c->val.emplace(Fail(Error(ErrCanceled, "singledo: call ended before it returned")));
      if (s->call == c) {
        s->call.reset();
        // Only a returned value or error is worth reusing.
        if (returned && !c->panic) s->result.emplace(Remembered{*c->val, Clock::now()});
      }
      c->done.Set();
    }
  };

  static Task<void> Run(std::shared_ptr<State> s, std::shared_ptr<Call> c, Func fn) {
    Finisher fin{s, c};
    try {
      auto r = co_await fn();
      c->val.emplace(std::move(r));
    } catch (...) {
      c->panic = std::current_exception();
    }
    fin.returned = true;
  }

  std::shared_ptr<State> s_;
};

}  // namespace nimbra::singledo
