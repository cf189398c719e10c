// Keeps one provider's content current: the first load from the local copy,
// the rule-set bundle or the vehicle, then refreshes by timer (remote
// sources, with back-off after failures) or on file change (local files).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/task/context.h"
#include "component/resource/vehicle.h"
#include "component/resource/watcher.h"

namespace nimbra::resource {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::milliseconds;

// A member of the rule-set bundle, opened for reading.
class BundleMember {
 public:
  virtual ~BundleMember() = default;
  virtual Result<std::string> ReadAll() = 0;
  virtual Result<SysTime> ModTime() const = 0;
  virtual Result<> Close() = 0;
};
// Opens the member anew on every call.
using BundleFile = std::function<Result<std::unique_ptr<BundleMember>>()>;

// Back-off of factor 2 without jitter from min(interval, 10 s) to interval:
// the delay after `attempts` consecutive failures (attempts >= 1).
Duration BackoffDelay(Duration interval, int64_t attempts);
// The first wait of the refresh loop for content of the given age.
Duration FirstWait(Duration interval, Duration age);

// The type-erased engine behind Fetcher<V>.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using AnyParser = std::function<Result<std::any>(std::string_view)>;
  using AnyOnUpdate = std::function<void(const std::any&)>;
  struct Loaded {
    std::any value;
    bool same = false;
    size_t bytes = 0;  // of the content read; 0 when the source answered "unchanged"
  };

  FetcherCore(std::string name, Duration interval, cp::VehiclePtr vehicle, BundleFile bundle, AnyParser parser,
              AnyOnUpdate on_update);
  ~FetcherCore();

  const std::string& Name() const { return name_; }
  cp::VehicleType VehicleType() const { return vehicle_->Type(); }
  const cp::VehiclePtr& Vehicle() const { return vehicle_; }
  SysTime UpdatedAt() const;
  utils::HashType Hash() const;
  int64_t BackoffAttempts() const { return attempts_.load(); }

  // Starts the refresh on the calling executor. Reading and parsing run on
  // the blocking pool; the update callback is called there too.
  Task<Result<std::any>> Initial();
  // A refresh: logs its start and its size or its failure.
  Task<Result<Loaded>> Update();
  // Content handed over by the user is parsed on the blocking pool too.
  Task<Result<Loaded>> SideUpdate(std::string bytes);
  Result<> Close();

  // From now on every load fails with `why` before the path is read or
  // written: the path is not this provider's to use (another entry's file,
  // or one the engine keeps). Set before the first load.
  void Refuse(Error why);
  std::optional<Error> Refusal() const;

 private:
  struct Early;
  // A read through the vehicle and its parse, without the log lines.
  Task<Result<Loaded>> Pull();
  void LogStart() const;
  void LogLoaded(const Loaded& l, std::chrono::steady_clock::time_point start) const;
  Result<Loaded> LoadBuf(const std::string* bytes, const utils::HashType& digest, bool write);
  Early LoadEarly();
  Result<> StartPullLoop(const Executor& ex, bool force);
  static Task<void> PullLoop(std::shared_ptr<FetcherCore> self, bool force);
  static Task<void> UpdateWithLog(std::shared_ptr<FetcherCore> self);
  Duration NextWait(Duration wait) const;

  const std::string name_;
  const Duration interval_;
  const cp::VehiclePtr vehicle_;
  const BundleFile bundle_;
  const AnyParser parser_;
  const AnyOnUpdate on_update_;
  task::Context ctx_;
  task::CancelFunc cancel_;

  std::mutex load_mu_;     // one load (parse, write, update) at a time
  mutable std::mutex mu_;  // the pair below, never held across a parse
  SysTime updated_at_{};
  utils::HashType hash_;
  std::optional<Error> refusal_;
  std::atomic<int64_t> attempts_{0};

  std::mutex watcher_mu_;
  std::shared_ptr<FileWatcher> watcher_;
};

template <typename V>
class Fetcher {
 public:
  using Parser = std::function<Result<V>(std::string_view)>;
  using OnUpdate = std::function<void(const V&)>;
  struct Updated {
    V value{};
    bool same = false;
  };

  Fetcher(std::string name, Duration interval, cp::VehiclePtr vehicle, BundleFile bundle, Parser parser,
          OnUpdate on_update)
      : core_(std::make_shared<FetcherCore>(
            std::move(name), interval, std::move(vehicle), std::move(bundle),
            [p = std::move(parser)](std::string_view b) -> Result<std::any> {
              auto r = p(b);
              if (!r) return Fail(r.error());
              return std::any(std::move(*r));
            },
            on_update ? FetcherCore::AnyOnUpdate([u = std::move(on_update)](const std::any& v) {
              u(std::any_cast<const V&>(v));
            })
                      : FetcherCore::AnyOnUpdate())) {}
  ~Fetcher() { core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  const std::string& Name() const { return core_->Name(); }
  cp::VehicleType VehicleType() const { return core_->VehicleType(); }
  const cp::VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  SysTime UpdatedAt() const { return core_->UpdatedAt(); }
  FetcherCore& Core() { return *core_; }

  Task<Result<V>> Initial() {
    auto r = co_await core_->Initial();
    if (!r) co_return Fail(r.error());
    co_return Take(*r);
  }
  Task<Result<Updated>> Update() {
    auto r = co_await core_->Update();
    if (!r) co_return Fail(r.error());
    co_return Updated{Take(r->value), r->same};
  }
  Task<Result<Updated>> SideUpdate(std::string bytes) {
    auto r = co_await core_->SideUpdate(std::move(bytes));
    if (!r) co_return Fail(r.error());
    co_return Updated{Take(r->value), r->same};
  }
  Result<> Close() { return core_->Close(); }

 private:
  static V Take(std::any& a) { return a.has_value() ? std::any_cast<V>(std::move(a)) : V{}; }
  std::shared_ptr<FetcherCore> core_;
};

}  // namespace nimbra::resource
