// Per-key call coalescing: while a call for a key is in flight, further
// callers of that key wait for it and share its result instead of running the
// function again. A group may also keep finished results until the key is
// forgotten.
//
// The function runs in the first caller's coroutine (Do) or in a task of its
// own (DoChan). Waiters may sit on any executor; they are woken on their own.
//
// A function that throws: the exception is rethrown in the first caller and
// in every Do waiter; DoChan receivers get ErrPanicked with its text instead.
// A call whose coroutine is destroyed before it returns (its caller was torn
// down) leaves its waiters with ErrCanceled and is never stored.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::singleflight {

inline const ErrorKind ErrPanicked{"singleflight: function panicked"};

// What a caller receives: the function's value or error, and whether the
// result was shared with other callers.
template <typename T>
struct Result {
  nimbra::Result<T> val;
  bool shared = false;
};

namespace detail {

// Text of an escaped exception, for the error handed to queue receivers.
std::string DescribeException(const std::exception_ptr& e);

// A one-result queue (the DoChan receiver side).
template <typename T>
class Slot {
 public:
  void Put(Result<T> r) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(r));
    }
    ready_.Set();
  }
  std::optional<Result<T>> Take() {
    std::lock_guard lock(mu_);
    return value_;
  }
  task::Event& Ready() { return ready_; }

 private:
  std::mutex mu_;
  std::optional<Result<T>> value_;
  task::Event ready_;
};

}  // namespace detail

// The receiving end of DoChan: exactly one Result arrives.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Slot<T>> s) : slot_(std::move(s)) {}
  bool Ready() const { return slot_->Ready().IsSet(); }
  std::optional<Result<T>> TryReceive() const { return slot_->Take(); }
  // Waits for the result. Cancellable through Asio's per-operation
  // cancellation (e.g. `||` with a context wait): then ErrCanceled.
  Task<Result<T>> Receive() const {
    auto slot = slot_;
    co_await slot->Ready().Wait();
    auto v = slot->Take();
    if (!v) co_return Result<T>{Fail(ErrCanceled), false};
    co_return std::move(*v);
  }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Group {
 public:
  using Func = std::function<Task<nimbra::Result<T>>()>;

  Group() : s_(std::make_shared<State>()) {}
  // With store_result, finished calls stay under their key (value and error
  // alike) until Forget or Reset.
  explicit Group(bool store_result) : Group() { s_->store_result = store_result; }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  Task<Result<T>> Do(std::string key, Func fn) {
    auto s = s_;
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      std::lock_guard lock(s->mu);
      auto it = s->m.find(key);
      if (it != s->m.end()) {
        c = it->second;
        ++c->dups;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        s->m.emplace(key, c);
      }
    }
    if (joined) {
      co_await c->done.Wait();
      if (!c->done.IsSet()) co_return Result<T>{Fail(ErrCanceled), true};
      if (c->panic) std::rethrow_exception(c->panic);
      co_return Result<T>{*c->val, true};
    }
    co_await DoCall(s, c, key, std::move(fn));
    if (c->panic) std::rethrow_exception(c->panic);
    bool shared;
    {
      std::lock_guard lock(s->mu);
      shared = c->dups > 0;
    }
    co_return Result<T>{*c->val, shared};  // copied: a stored call serves later callers
  }

  // Starts (or joins) the call of `key`; a new call runs in a task spawned on
  // `ex`. Meant for groups that do not store results.
  Receiver<T> DoChan(const Executor& ex, std::string key, Func fn) {
    auto slot = std::make_shared<detail::Slot<T>>();
    std::shared_ptr<Call> c;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->m.find(key);
      if (it != s_->m.end()) {
        ++it->second->dups;
        // A stored result is delivered at once.
        if (it->second->done.IsSet()) {
          slot->Put(Deliverable(*it->second, true));
        } else {
          it->second->chans.push_back(slot);
        }
        return Receiver<T>(slot);
      }
      c = std::make_shared<Call>();
      c->chans.push_back(slot);
      s_->m.emplace(key, c);
    }
    task::Spawn(ex, RunDetached(s_, c, std::move(key), std::move(fn)), "singleflight");
    return Receiver<T>(slot);
  }

  // The next caller of `key` starts a new call; one in flight still reaches
  // those already waiting for it.
  void Forget(const std::string& key) {
    std::lock_guard lock(s_->mu);
    s_->m.erase(key);
  }
  void Reset() {
    std::lock_guard lock(s_->mu);
    s_->m.clear();
  }

 private:
  struct Call {
    task::Event done;
    std::optional<nimbra::Result<T>> val;  // set before `done` unless panicked
    std::exception_ptr panic;
    int dups = 0;  // under State::mu
    std::vector<std::shared_ptr<detail::Slot<T>>> chans;  // under State::mu
  };
  struct State {
    std::mutex mu;
    bool store_result = false;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
  };

  static Result<T> Deliverable(const Call& c, bool shared) {
    if (c.panic) return Result<T>{Fail(Error(ErrPanicked, "singleflight: function panicked: " +
                                                              detail::DescribeException(c.panic))),
                                  shared};
    return Result<T>{*c.val, shared};
  }

  // Completes the call on every way out: a coroutine frame destroyed while
  // the function is suspended still wakes the waiters.
  struct Finisher {
    std::shared_ptr<State> s;
    std::shared_ptr<Call> c;
    std::string key;
    bool returned = false;
    ~Finisher() {
      std::vector<std::shared_ptr<detail::Slot<T>>> chans;
      bool shared;
      {
        std::lock_guard lock(s->mu);
        if (!returned) c->val.emplace(Fail(Error(ErrCanceled, "singleflight: call ended before it returned")));
        auto it = s->m.find(key);
        // An abandoned call is no result worth keeping.
        if (it != s->m.end() && it->second == c && (!s->store_result || !returned)) s->m.erase(it);
        chans.swap(c->chans);
        shared = c->dups > 0;
        c->done.Set();
      }
      for (auto& ch : chans) ch->Put(Deliverable(*c, shared));
    }
  };

  static Task<void> DoCall(std::shared_ptr<State> s, std::shared_ptr<Call> c, std::string key, Func fn) {
    Finisher fin{s, c, std::move(key)};
    try {
      auto r = co_await fn();
      c->val.emplace(std::move(r));
    } catch (...) {
      c->panic = std::current_exception();
    }
    fin.returned = true;
  }

  static Task<void> RunDetached(std::shared_ptr<State> s, std::shared_ptr<Call> c, std::string key, Func fn) {
    co_await DoCall(s, c, key, std::move(fn));
  }

  std::shared_ptr<State> s_;
};

}  // namespace nimbra::singleflight
