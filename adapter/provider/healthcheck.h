// The URL-test scheduler every proxy provider owns: when to test, which
// proxies for which URL, how many at once and with what time limit. Results
// stay in the proxies themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/singledo/singledo.h"
#include "common/task/context.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"

namespace nimbra::provider {

namespace detail {
class TaskGroup;
}

inline constexpr uint32_t kDefaultTimeoutMs = 5000;
// URL tests in flight per sweep, across all URLs.
inline constexpr size_t kMaxConcurrentTests = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // One group's wish for an extra test URL.
  struct ExtraOption {
    utils::IntRanges<uint16_t> expected_status;
    std::set<std::string> filters;  // empty: every proxy
  };

  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms, uint32_t interval_s,
              bool lazy, utils::IntRanges<uint16_t> expected_status);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop; returns once the health check is closed.
  Task<void> Process();
  // One full check (shared with any running or just-finished one).
  Task<void> Check();
  // Adds an extra test URL for a group (interval in seconds; taken when the
  // health check has none of its own).
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                               uint32_t interval_s);
  void Touch();
  // Stops the loop and aborts the tests in flight; a health check never restarts.
  void Close();

  const std::string& URL() const { return url_; }
  const utils::IntRanges<uint16_t>& ExpectedStatus() const { return expected_status_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  bool Lazy() const { return lazy_; }
  // Zero: no periodic checks.
  std::chrono::seconds Interval() const;
  bool Auto() const { return Interval().count() != 0; }

  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  std::vector<constant::ProxyPtr> Proxies() const;

  // The registered extra URLs, one list of options per URL (one per distinct
  // registration), for inspection.
  std::map<std::string, std::vector<ExtraOption>> Extra() const;
  std::chrono::system_clock::time_point LastTouch() const;

 private:
  static Task<Result<bool>> Sweep(std::shared_ptr<HealthCheck> self);
  static Task<void> CheckTask(std::shared_ptr<HealthCheck> self);
  Task<void> Execute(detail::TaskGroup& group, std::string url, std::string uid, utils::IntRanges<uint16_t> expected,
                     std::set<std::string> filters);

  const std::string url_;
  const utils::IntRanges<uint16_t> expected_status_;
  const std::chrono::milliseconds timeout_;
  const bool lazy_;
  task::Context ctx_;
  task::CancelFunc cancel_;

  mutable std::mutex mu_;  // extra_, interval_
  std::map<std::string, std::vector<ExtraOption>> extra_;
  std::chrono::seconds interval_;

  mutable std::mutex proxies_mu_;
  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies_;

  std::atomic<int64_t> last_touch_ns_{0};  // system clock, 0 = never
  singledo::Single<bool> single_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeout_ms 0 means 5000 ms; an empty url forces interval 0 and an empty
// expected-status list.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                              uint32_t interval_s, bool lazy, utils::IntRanges<uint16_t> expected_status);

}  // namespace nimbra::provider
