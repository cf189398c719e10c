/*
 * Tests a list of proxies against a main URL and against extra URLs registered by groups, either
 * on demand through Check or periodically through Process. A check goes through single_ into
 * Sweep, which copies the registrations and calls Execute for the main URL and then for each extra
 * entry. Execute picks proxies by name filter and feeds TestOne tasks to one TaskGroup, which
 * bounds how many run at once across the whole sweep. Settings are guarded by mu_ and the proxy
 * list by proxies_mu_; neither lock is held across a co_await. Objects must be owned by a
 * shared_ptr, as NewHealthCheck arranges, because Check and Process call shared_from_this.
 */
#include "adapter/provider/healthcheck.h"

#include <boost/asio/post.hpp>

#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "common/utils/uuid.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace nimbra::provider {

namespace {

// Gives an empty string when the input is all whitespace. The cast to unsigned char matters
// because std::isspace is undefined for negative char values, which bytes of UTF-8 names can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Backquote-separated pieces, trimmed, empty ones dropped.
void AddFilters(std::set<std::string>& to, std::string_view text) {
  // For example "HK` JP ``" adds HK and JP. Text made of nothing but backquotes and spaces adds
  // nothing, which leaves an empty set and so selects every proxy.
  auto t = Trim(text);
  if (t.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t i = t.find('`', start);
    auto piece = Trim(std::string_view(t).substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (!piece.empty()) to.insert(std::move(piece));
    if (i == std::string::npos) return;
    start = i + 1;
  }
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {
// Runs at most `limit` tests at once; adding one more waits for a free slot.
class TaskGroup {
 public:
  TaskGroup(const Executor& ex, size_t limit) : ex_(ex), slots_(std::make_shared<task::Channel<bool>>(ex, limit)) {}

  Task<void> Go(Task<void> t) {
    // The channel serves as a counting semaphore: a send takes a slot and a receive frees one.
    // With a limit of 2, two sends complete at once and the third waits until a running test ends.
    auto [ec] = co_await slots_->async_send(boost::system::error_code{}, true, use_nothrow);
    // Leaving before Add keeps the wait group balanced, since a task that is not spawned would
    // never call Done.
    if (ec) co_return;
    // Counted before the spawn, so Wait cannot see zero while a started task is still on its way.
    wg_->Add();
    task::Spawn(ex_, Run(std::move(t), slots_, wg_), "health check test");
  }
  Task<void> Wait() { co_await wg_->Wait(); }

 private:
  // Static, with its own shared pointers to the channel and wait group, so a running test does not
  // depend on the TaskGroup object itself.
  static Task<void> Run(Task<void> t, std::shared_ptr<task::Channel<bool>> slots, std::shared_ptr<task::WaitGroup> wg) {
    struct Release {
      std::shared_ptr<task::Channel<bool>> slots;
      std::shared_ptr<task::WaitGroup> wg;
      // Done in a destructor so that the slot and the count are also given back when the test
      // throws; otherwise Wait would hang.
      ~Release() {
        slots->try_receive([](boost::system::error_code, bool) {});
        wg->Done();
      }
    } release{std::move(slots), std::move(wg)};
    co_await std::move(t);
  }

  Executor ex_;
  std::shared_ptr<task::Channel<bool>> slots_;
  std::shared_ptr<task::WaitGroup> wg_ = std::make_shared<task::WaitGroup>();
};
}  // namespace detail

namespace {

// Parameters are taken by value because the coroutine outlives the loop iteration in Execute that
// created it. Each test gets its own timeout under the parent context, so Close also reaches tests
// in progress.
Task<void> TestOne(constant::ProxyPtr proxy, std::string url, std::string uid, utils::IntRanges<uint16_t> expected,
                   task::Context parent, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = task::Context::WithTimeout(parent, timeout);
  log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, uid);
  auto r = co_await proxy->URLTest(ctx, url, expected);
  (void)r;  // the proxy records the outcome itself
  log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", proxy->Name(), url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), uid);
  cancel();
}

}  // namespace

// Members are initialised in declaration order, and expected_status_ and interval_ read url_
// because the parameter url has been moved from. url_ must therefore be declared before them. An
// empty URL forces the interval to 0, which leaves it open for a later registration to set.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                         uint32_t interval_s, bool lazy, utils::IntRanges<uint16_t> expected_status)
    : url_(std::move(url)),
      expected_status_(url_.empty() ? utils::IntRanges<uint16_t>() : std::move(expected_status)),
      timeout_(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms),
      lazy_(lazy),
      interval_(url_.empty() ? 0 : interval_s),
      proxies_(std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies))),
      single_(std::chrono::seconds(1)) {
  std::tie(ctx_, cancel_) = task::Context::WithCancel(task::Context::Background());
}

HealthCheck::~HealthCheck() { cancel_(); }

// Process holds a shared_ptr to the object while it runs, so the destructor cannot end that loop;
// Close must be called to stop it.
void HealthCheck::Close() { cancel_(); }

std::chrono::seconds HealthCheck::Interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

// The list is replaced whole and never edited in place. Execute takes its own copy, so a change
// made during a sweep takes effect from the next URL that the sweep reaches.
void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  auto p = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  std::lock_guard lk(proxies_mu_);
  proxies_ = std::move(p);
}

std::vector<constant::ProxyPtr> HealthCheck::Proxies() const {
  std::lock_guard lk(proxies_mu_);
  return *proxies_;
}

std::map<std::string, std::vector<HealthCheck::ExtraOption>> HealthCheck::Extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

void HealthCheck::Touch() { last_touch_ns_.store(NowNs()); }

std::chrono::system_clock::time_point HealthCheck::LastTouch() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(last_touch_ns_.load())));
}

void HealthCheck::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                                          uint32_t interval_s) {
  url = Trim(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::set<std::string> filters;
  AddFilters(filters, filter);

  std::lock_guard lk(mu_);
  // The first non-zero interval wins: starting from 0, registrations with 300 and then 60 leave it
  // at 300. Process reads the interval once at its start and returns if it is 0, so registrations
  // that supply it must come first.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(interval_s);

  auto it = extra_.find(url);
  if (it == extra_.end()) {
    extra_[url].push_back(ExtraOption{std::move(expected), std::move(filters)});
    return;
  }
  log::Debugln("health check url: %s exists", url);
  // Every group keeps what it asked for: registrations that expect the same
  // status share one set of names (an empty set already covers every proxy);
  // another expected status gets its own entry, so a later group never
  // narrows or redefines an earlier group's tests.
  for (auto& opt : it->second) {
    if (!(opt.expected_status == expected)) continue;
    if (opt.filters.empty()) return;
    if (filters.empty()) {
      // Empty means every proxy, so clearing widens the entry. With equal status, {HK} followed by
      // {JP} gives {HK, JP}, and a further registration without a filter turns that into all
      // proxies.
      opt.filters.clear();
    } else {
      opt.filters.insert(filters.begin(), filters.end());
    }
    return;
  }
  it->second.push_back(ExtraOption{std::move(expected), std::move(filters)});
}

Task<void> HealthCheck::Check() {
  {
    std::lock_guard lk(proxies_mu_);
    if (proxies_->empty()) co_return;
  }
  // The lambda is not itself a coroutine. It passes self by value into Sweep, whose frame then
  // keeps the object alive even after the lambda is gone.
  std::function<Task<Result<bool>>()> sweep = [self = shared_from_this()]() { return Sweep(self); };
  auto run = single_.Do(std::move(sweep));
  auto r = co_await std::move(run);
  (void)r;
}

Task<Result<bool>> HealthCheck::Sweep(std::shared_ptr<HealthCheck> self) {
  auto uid = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", uid);
  auto ex = co_await asio::this_coro::executor;
  detail::TaskGroup group(ex, kMaxConcurrentTests);
  std::map<std::string, std::vector<ExtraOption>> extra;
  {
    std::lock_guard lk(self->mu_);
    // Copied so that the lock is released before the first co_await and registrations can go on
    // during a sweep; they are picked up by the next one.
    extra = self->extra_;
  }
  auto main = self->Execute(group, self->url_, uid, self->expected_status_, {});
  co_await std::move(main);
  for (const auto& [url, opts] : extra) {
    for (const auto& opt : opts) {
      auto one = self->Execute(group, url, uid, opt.expected_status, opt.filters);
      co_await std::move(one);
    }
  }
  // Execute returns once its tests are started, not finished, so the sweep has to wait here before
  // it reports completion.
  co_await group.Wait();
  log::Debugln("Finish A Health Checking {%s}", uid);
  co_return true;
}

Task<void> HealthCheck::Execute(detail::TaskGroup& group, std::string url, std::string uid,
                                utils::IntRanges<uint16_t> expected, std::set<std::string> filters) {
  url = Trim(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", uid);
    co_return;
  }
  std::shared_ptr<const rules::common::Regex> re;
  if (!filters.empty()) {
    // Filters are case-sensitive; the shared wrapper compiles caseless.
    std::string joined = "(?-i)";
    bool first = true;
    // The filters become alternatives of a single pattern: {HK, JP} gives "(?-i)HK|JP", and a
    // proxy is tested if any of them matches its name.
    for (const auto& f : filters) {
      if (!first) joined += '|';
      joined += f;
      first = false;
    }
    auto c = rules::common::Regex::Compile(joined);
    if (!c) co_return;  // no proxy is tested for this URL in this sweep
    re = std::move(*c);
  }
  auto proxies = Proxies();
  for (auto& p : proxies) {
    // Checked for each proxy because Go may have waited a long time for a slot, and a closed
    // checker should start no more tests.
    if (ctx_.IsDone()) co_return;
    if (re && !re->Search(p->Name())) continue;
    auto go = group.Go(TestOne(p, url, uid, expected, ctx_, timeout_));
    co_await std::move(go);
  }
}

Task<void> HealthCheck::Process() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto interval = Interval();
  if (interval.count() <= 0 || ctx_.IsDone()) co_return;

  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The cancel is posted to the loop's executor because a timer must not be touched from another
  // thread while the loop uses it.
  auto reg = ctx_.AfterFunc([timer, ex]() { asio::post(ex, [timer]() { timer->cancel(); }); });

  // The first check is spawned rather than awaited, so the schedule below is counted from now and
  // not from the end of that check.
  task::Spawn(ex, CheckTask(self), "health check");

  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx_.IsDone()) {
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(use_nothrow);
    if (ctx_.IsDone()) break;
    if (ec) continue;
    // Ticks missed while a check ran collapse into one, taken at once.
    auto now = std::chrono::steady_clock::now();
    next += interval;
    // Keeps ticks on the original grid. With an interval of 10 s, a check begun at 100 and ended
    // at 135 makes the tick due at 110 fire at once; next becomes 120, which is past, so it is set
    // to 135 + 10 - 5 = 140.
    if (next <= now) next = now + interval - (now - next) % interval;
    auto since = std::chrono::system_clock::now() - LastTouch();
    // A lazy checker skips the tick unless Touch was called within the last interval. The loop
    // goes on, so checks resume once it is used again.
    if (lazy_ && since >= interval) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await Check();
  }
  reg.Stop();
}

Task<void> HealthCheck::CheckTask(std::shared_ptr<HealthCheck> self) { co_await self->Check(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                              uint32_t interval_s, bool lazy, utils::IntRanges<uint16_t> expected_status) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout_ms, interval_s, lazy,
                                       std::move(expected_status));
}

}  // namespace nimbra::provider
