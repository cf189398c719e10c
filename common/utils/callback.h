// A list of registered functions, all started (each in a task of its own)
// whenever a value is emitted. A default-constructed Callback is an empty
// list ready for use.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::utils {

// The handle Register returns; closing it more than once is harmless.
class CallbackCloser {
 public:
  virtual ~CallbackCloser() = default;
  virtual Result<> Close() = 0;
};

template <typename T>
class Callback {
 public:
  using Func = std::function<void(const T&)>;

  Callback() : s_(std::make_shared<State>()) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // The function runs on a worker executor of the process pool.
  std::unique_ptr<CallbackCloser> Register(Func fn) { return Add(std::nullopt, std::move(fn)); }
  // The function runs on `ex` (the registrant's own executor, say).
  std::unique_ptr<CallbackCloser> Register(const Executor& ex, Func fn) { return Add(ex, std::move(fn)); }

  // Starts every registered function with `v` and returns at once.
  void Emit(const T& v) const {
    std::shared_lock lock(s_->mu);
    for (const auto& e : s_->list) {
      Executor ex = e.ex ? *e.ex : task::Workers().Next();
      asio::post(ex, [fn = e.fn, v] {
        try {
          (*fn)(v);
        } catch (...) {
          task::ReportFault("callback", std::current_exception());
        }
      });
    }
  }

 private:
  struct Entry {
    std::optional<Executor> ex;
    std::shared_ptr<Func> fn;  // shared, so a closed entry's running call stays valid
  };
  struct State {
    mutable std::shared_mutex mu;
    std::list<Entry> list;
  };

  class Closer final : public CallbackCloser {
   public:
    Closer(std::weak_ptr<State> s, typename std::list<Entry>::iterator it) : s_(std::move(s)), it_(it) {}
    Result<> Close() override {
      std::call_once(once_, [this] {
        if (auto s = s_.lock()) {
          std::unique_lock lock(s->mu);
          s->list.erase(it_);
        }
      });
      return Ok();
    }

   private:
    std::weak_ptr<State> s_;
    typename std::list<Entry>::iterator it_;
    std::once_flag once_;
  };

  std::unique_ptr<CallbackCloser> Add(std::optional<Executor> ex, Func fn) {
    std::unique_lock lock(s_->mu);
    s_->list.push_back(Entry{std::move(ex), std::make_shared<Func>(std::move(fn))});
    return std::make_unique<Closer>(s_, std::prev(s_->list.end()));
  }

  std::shared_ptr<State> s_;
};

}  // namespace nimbra::utils
