// Keyed batches: jobs run in tasks of their own, at most N at a time when a
// limit is set; each job's result is recorded under its key (a later job of
// the same key replaces it) and the first failure is kept with its key and
// ends the batch's context.
//
// A batch that lives for the whole process and is never waited for takes
// WithLongLived(): there a failure must not end the context that every later
// job would then start with, and nobody collects the results, so none are
// kept (the map would grow with every new key).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/context.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::batch {

// The first failure of a batch: the failing job's key and its error.
struct Error {
  std::string key;
  nimbra::Error err;
};

struct Config {
  size_t concurrency = 0;  // 0: no limit
  bool long_lived = false;
};
using Option = std::function<void(Config&)>;

// At most n jobs run their function at the same time.
inline Option WithConcurrencyNum(size_t n) {
  return [n](Config& c) { c.concurrency = n; };
}
// For a batch that is never waited for: failures do not end its context and
// results are not retained.
inline Option WithLongLived() {
  return [](Config& c) { c.long_lived = true; };
}

namespace detail {

// Concurrency tokens. Waiters are woken on their own executors, in order.
class Tokens {
 public:
  explicit Tokens(size_t n) : free_(n) {}

  // Holds a token until destroyed.
  class Held {
   public:
    explicit Held(Tokens* t) : t_(t) {}
    Held(Held&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (t_) t_->Release();
    }

   private:
    Tokens* t_;
  };

  Task<Held> Acquire();
  void Release();

 private:
  struct Waiter {
    task::Event ev;
    bool granted = false;  // under mu_
  };
  std::mutex mu_;
  size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

template <typename T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using Func = std::function<Task<nimbra::Result<T>>()>;

  // A batch whose jobs run on `ex`, and its context, derived from `parent`.
  static std::pair<std::shared_ptr<Batch>, task::Context> New(const Executor& ex, const task::Context& parent,
                                                              const std::vector<Option>& opts = {}) {
    auto b = std::shared_ptr<Batch>(new Batch());
    b->ex_ = ex;
    for (const auto& o : opts) o(b->cfg_);
    if (b->cfg_.concurrency > 0) b->tokens_ = std::make_unique<detail::Tokens>(b->cfg_.concurrency);
    auto [ctx, cancel] = task::Context::WithCancel(parent);
    b->cancel_ = cancel;
    return {b, ctx};
  }

  // Starts the job and returns at once.
  void Go(std::string key, Func fn) { Go(ex_, std::move(key), std::move(fn)); }
  void Go(const Executor& ex, std::string key, Func fn) {
    wg_.Add(1);
    task::Spawn(ex, Job(this->shared_from_this(), std::move(key), std::move(fn)), "batch");
  }

  // Waits for every started job, ends the context and returns the first failure.
  Task<std::optional<Error>> Wait() {
    auto self = this->shared_from_this();
    co_await self->wg_.Wait();
    self->cancel_();
    co_return self->Err();
  }
  // As Wait, and hands over the recorded results.
  Task<std::pair<std::map<std::string, nimbra::Result<T>>, std::optional<Error>>> WaitAndGetResult() {
    auto self = this->shared_from_this();
    auto err = co_await self->Wait();
    std::lock_guard lock(self->mu_);
    co_return std::pair{std::move(self->result_), std::move(err)};
  }

  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // A copy of the results recorded so far.
  std::map<std::string, nimbra::Result<T>> Result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  Batch() = default;

  static Task<void> Job(std::shared_ptr<Batch> b, std::string key, Func fn) {
    struct Done {
      task::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{b->wg_};
    std::optional<detail::Tokens::Held> token;
    if (b->tokens_) {
      auto held = co_await b->tokens_->Acquire();
      token.emplace(std::move(held));
    }
    auto r = co_await fn();
    bool first_failure = false;
    {
      std::lock_guard lock(b->mu_);
      if (!r && !b->err_) {
        b->err_ = Error{key, r.error()};
        first_failure = true;
      }
      if (!b->cfg_.long_lived) b->result_.insert_or_assign(key, std::move(r));
    }
    if (first_failure && !b->cfg_.long_lived) b->cancel_();
  }

  Executor ex_;
  Config cfg_;
  std::unique_ptr<detail::Tokens> tokens_;
  task::CancelFunc cancel_;
  task::WaitGroup wg_;
  mutable std::mutex mu_;
  std::map<std::string, nimbra::Result<T>> result_;
  std::optional<Error> err_;
};

}  // namespace nimbra::batch
