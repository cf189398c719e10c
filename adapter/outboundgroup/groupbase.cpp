/*
 * Builds the member list of a proxy group and decides when its failures call for a health check.
 * GetProxies collects the providers' proxies, applies filters and exclusions, and caches the
 * outcome until a provider's version changes. DialReported dials through a chosen member and
 * passes the outcome to OnDialFailed or OnDialSuccess; failures are counted on a separate task
 * under an asynchronous lock, and enough of them within the time window run the check function. A
 * group must be constructed, then given its patterns by Init, and be owned by a shared_ptr before
 * it dials, because background tasks hold a reference to it.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <set>

#include <boost/json.hpp>

#include "common/callback/callback.h"
#include "common/json/json.h"
#include "common/net/relay.h"
#include "common/task/spawn.h"
#include "log/log.h"

namespace nimbra::outboundgroup {

namespace {
std::mutex g_default_url_mu;
std::string g_default_url = "https://www.gstatic.com/generate_204";

// Returns at least one piece: an empty text gives one empty string, and neighbouring separators
// give an empty piece between them. Callers therefore test for empty text before splitting.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Compares byte by byte, so letters outside single-byte characters are not folded. The cast to
// unsigned char is needed because tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool AnyMatch(const std::vector<RegexPtr>& regs, std::string_view name) {
  for (const auto& r : regs)
    if (r->Search(name)) return true;
  return false;
}
}  // namespace

// Returns a copy made under the lock, so a later SetDefaultTestURL cannot change the string in the
// caller's hands.
std::string DefaultTestURL() {
  std::lock_guard lk(g_default_url_mu);
  return g_default_url;
}
void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(g_default_url_mu);
  g_default_url = std::move(url);
}

// Ties each field to its configuration key. The two can differ, as TestTimeout is read from
// "timeout"; "name" and "type" alone lack omitempty.
void GroupCommonOption::Describe(structure::Fields<GroupCommonOption>& f) {
  f("Name", &GroupCommonOption::Name, R"(group:"name")");
  f("Type", &GroupCommonOption::Type, R"(group:"type")");
  f("Proxies", &GroupCommonOption::Proxies, R"(group:"proxies,omitempty")");
  f("Use", &GroupCommonOption::Use, R"(group:"use,omitempty")");
  f("URL", &GroupCommonOption::URL, R"(group:"url,omitempty")");
  f("Interval", &GroupCommonOption::Interval, R"(group:"interval,omitempty")");
  f("TestTimeout", &GroupCommonOption::TestTimeout, R"(group:"timeout,omitempty")");
  f("MaxFailedTimes", &GroupCommonOption::MaxFailedTimes, R"(group:"max-failed-times,omitempty")");
  f("Lazy", &GroupCommonOption::Lazy, R"(group:"lazy,omitempty")");
  f("DisableUDP", &GroupCommonOption::DisableUDP, R"(group:"disable-udp,omitempty")");
  f("Filter", &GroupCommonOption::Filter, R"(group:"filter,omitempty")");
  f("ExcludeFilter", &GroupCommonOption::ExcludeFilter, R"(group:"exclude-filter,omitempty")");
  f("ExcludeType", &GroupCommonOption::ExcludeType, R"(group:"exclude-type,omitempty")");
  f("ExpectedStatus", &GroupCommonOption::ExpectedStatus, R"(group:"expected-status,omitempty")");
  f("IncludeAll", &GroupCommonOption::IncludeAll, R"(group:"include-all,omitempty")");
  f("IncludeAllProxies", &GroupCommonOption::IncludeAllProxies, R"(group:"include-all-proxies,omitempty")");
  f("IncludeAllProviders", &GroupCommonOption::IncludeAllProviders, R"(group:"include-all-providers,omitempty")");
  f("Hidden", &GroupCommonOption::Hidden, R"(group:"hidden,omitempty")");
  f("Icon", &GroupCommonOption::Icon, R"(group:"icon,omitempty")");
  f("EmptyFallback", &GroupCommonOption::EmptyFallback, R"(group:"empty-fallback,omitempty")");
}

Result<RegexPtr> CompileFilter(std::string_view pattern) {
  // The shared wrapper compiles caseless; filters are case-sensitive, which
  // a leading option group restores for the whole pattern.
  std::string p = "(?-i)";
  p += pattern;
  return rules::common::Regex::Compile(p);
}

Result<std::vector<RegexPtr>> CompileFilters(std::string_view text) {
  std::vector<RegexPtr> out;
  // Without this return, the single empty piece from Split would compile into a pattern that
  // matches every name. An exclude filter left blank would then drop the whole list.
  if (text.empty()) return out;
  for (const auto& piece : Split(text, '`')) {
    // The first piece that does not compile ends the function with its error, so callers get
    // either the full list or none.
    NIMBRA_TRY(auto r, CompileFilter(piece));
    out.push_back(std::move(r));
  }
  return out;
}

// The stand-by proxy comes in already resolved; the name in o.EmptyFallback is not looked up here.
// Zero limits are copied as they are and replaced by defaults in the GroupBase constructor.
GroupBaseOption BaseOptionFrom(const GroupCommonOption& o, constant::AdapterType type, constant::ProxyPtr fallback,
                               std::vector<constant::provider::ProxyProviderPtr> providers) {
  GroupBaseOption b;
  b.Name = o.Name;
  b.Type = type;
  b.Hidden = o.Hidden;
  b.Icon = o.Icon;
  b.Filter = o.Filter;
  b.ExcludeFilter = o.ExcludeFilter;
  b.ExcludeType = o.ExcludeType;
  b.TestTimeout = o.TestTimeout;
  b.MaxFailedTimes = o.MaxFailedTimes;
  b.EmptyFallback = std::move(fallback);
  b.Providers = std::move(providers);
  return b;
}

// ---------------------------------------------------------------------------

Task<void> AsyncLock::Lock() {
  std::shared_ptr<task::Event> ev;
  {
    std::lock_guard lk(mu_);
    if (!held_) {
      held_ = true;
      co_return;
    }
    ev = std::make_shared<task::Event>();
    waiters_.push_back(ev);
  }
  // Awaited outside mu_, since the coroutine may resume on another thread and a std::mutex must be
  // released by the thread that locked it. Unlock may set the event before this line is reached,
  // so the event has to stay set.
  co_await ev->Wait();
}

void AsyncLock::Unlock() {
  std::shared_ptr<task::Event> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true during the handover; clearing it would let a newcomer slip in ahead of the
    // waiter and give the lock two owners.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->Set();  // the lock passes to the next waiter
}

// ---------------------------------------------------------------------------

namespace {
outbound::BaseSettings Settings(const GroupBaseOption& o) {
  outbound::BaseSettings s;
  s.Name = o.Name;
  s.Type = o.Type;
  return s;
}
}  // namespace

// Patterns are not compiled here because a constructor cannot return an error; Init does that.
// exclude_types_ stays unset for an empty text, so the type check is skipped altogether.
GroupBase::GroupBase(const GroupBaseOption& o)
    : Base(Settings(o)),
      hidden_(o.Hidden),
      icon_(o.Icon),
      providers_(o.Providers),
      test_timeout_(o.TestTimeout == 0 ? 5000 : o.TestTimeout),
      max_failed_times_(o.MaxFailedTimes == 0 ? 5 : o.MaxFailedTimes),
      empty_fallback_(o.EmptyFallback) {
  if (!o.ExcludeType.empty()) exclude_types_ = Split(o.ExcludeType, '|');
}

Result<> GroupBase::Init(const GroupBaseOption& o) {
  NIMBRA_TRY(filter_regs_, CompileFilters(o.Filter));
  NIMBRA_TRY(exclude_filter_regs_, CompileFilters(o.ExcludeFilter));
  return Ok();
}

void GroupBase::Touch() const {
  for (const auto& p : providers_) p->Touch();
}

uint64_t GroupBase::MembersGeneration() const {
  uint64_t sum = 0;
  for (const auto& p : providers_) sum += p->Version();
  return sum;
}

// Returns the members in order, from the cache if no provider changed. With touch set, the
// providers are also marked as used, which dial paths want and status queries do not.
std::vector<constant::ProxyPtr> GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    // Versions are read before the lists. If a provider reloads in between, the newer list is
    // cached under the older version, and the next call sees the difference and rebuilds.
    versions.push_back(p->Version());
  }
  std::lock_guard lk(get_proxies_mu_);
  if (provider_versions_ && *provider_versions_ == versions) return provider_proxies_;

  std::vector<constant::ProxyPtr> collected;
  if (filter_regs_.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      collected.insert(collected.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      // Compatible providers bypass the include filters, though the exclusions further down still
      // apply to them.
      if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
        collected.insert(collected.end(), ps.begin(), ps.end());
        continue;
      }
      std::set<std::string, std::less<>> seen;
      // Filters form the outer loop, so members are ordered by the first filter they match and by
      // list order within it. The seen set keeps a name that matches two filters from appearing
      // twice.
      for (const auto& re : filter_regs_) {
        for (const auto& px : ps) {
          const auto& name = px->Name();
          if (seen.contains(name) || !re->Search(name)) continue;
          seen.insert(name);
          collected.push_back(px);
        }
      }
    }
    // Orders by filter across providers as well. With filters HK and US, a first provider holding
    // US1 and HK1 and a second holding HK2, the loop above yields HK1, US1, HK2 and this pass
    // makes it HK1, HK2, US1.
    if (providers_.size() >= 2 && filter_regs_.size() >= 2) {
      std::vector<constant::ProxyPtr> ordered;
      std::set<std::string, std::less<>> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& px : collected) {
          const auto& name = px->Name();
          if (taken.contains(name) || !re->Search(name)) continue;
          taken.insert(name);
          ordered.push_back(px);
        }
      }
      for (const auto& px : collected) {
        // Adds what matched no filter, which are members of Compatible providers, at the end.
        // Names repeated across providers are dropped in this pass.
        if (taken.insert(px->Name()).second) ordered.push_back(px);
      }
      collected = std::move(ordered);
    }
  }

  std::vector<constant::ProxyPtr> result;
  result.reserve(collected.size());
  for (auto& px : collected) {
    if (!exclude_filter_regs_.empty() && AnyMatch(exclude_filter_regs_, px->Name())) continue;
    if (exclude_types_) {
      auto type_text = constant::ToString(px->Type());
      bool drop = false;
      for (const auto& t : *exclude_types_) drop = drop || EqualFold(t, type_text);
      if (drop) continue;
    }
    result.push_back(std::move(px));
  }
  // The stand-by result is not cached, so the next call collects again.
  if (result.empty()) return {empty_fallback_};
  provider_versions_ = std::move(versions);
  provider_proxies_ = result;
  return result;
}

namespace {
struct DelayTable {
  std::mutex mu;
  std::map<std::string, uint16_t> delays;
};

// Records a delay only on success, so a missing name in the table means the test failed. Done must
// run on both outcomes, or the waiting URLTest would not end.
Task<void> TestOne(constant::ProxyPtr px, task::Context ctx, std::string url, utils::IntRanges<uint16_t> expected,
                   std::shared_ptr<DelayTable> table, std::shared_ptr<task::WaitGroup> wg) {
  auto d = co_await px->URLTest(ctx, url, expected);
  if (d) {
    std::lock_guard lk(table->mu);
    table->delays[px->Name()] = *d;
  }
  wg->Done();
}
}  // namespace

Task<Result<std::map<std::string, uint16_t>>> GroupBase::URLTest(task::Context ctx, std::string url,
                                                                 utils::IntRanges<uint16_t> expected) {
  auto members = GetProxies(false);
  auto table = std::make_shared<DelayTable>();
  auto wg = std::make_shared<task::WaitGroup>();
  auto ex = co_await asio::this_coro::executor;
  // The full count is added before the first task starts; otherwise an early finisher could bring
  // it to zero and end the wait too soon.
  wg->Add(static_cast<int>(members.size()));
  for (const auto& px : members) task::Spawn(ex, TestOne(px, ctx, url, expected, table, wg), "group url test");
  co_await wg->Wait();
  std::lock_guard lk(table->mu);
  if (table->delays.empty()) co_return Fail(ErrAllProxiesTimeout);
  co_return table->delays;
}

void GroupBase::OnDialFailed(const Executor& ex, constant::AdapterType type, const Error& err, HealthCheckFn check) {
  using constant::AdapterType;
  if (type == AdapterType::Direct || type == AdapterType::Reject || type == AdapterType::RejectDrop ||
      type == AdapterType::Compatible || type == AdapterType::Pass || err.Is(outbound::ErrNoSupport))
    return;
  // The cast reference keeps the group alive for the task. The error is turned into text now
  // because err is only borrowed from the caller.
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  task::Spawn(ex, CountFailure(std::move(self), err.Message(), std::move(check)), "group dial failure");
}

Task<void> GroupBase::CountFailure(std::shared_ptr<GroupBase> self, std::string text, HealthCheckFn check) {
  // A refused connection skips the counting and runs the check at once.
  if (text.find("connection refused") != std::string::npos) {
    co_await check();
    co_return;
  }
  // Held across the check below, so later failures queue up meanwhile. It also guards
  // failed_time_, which is a plain field.
  co_await self->failed_test_mux_.Lock();
  struct Unlock {
    AsyncLock& l;
    ~Unlock() { l.Unlock(); }
  } unlock{self->failed_test_mux_};

  // The first failure only opens the time window. With the defaults, the fifth failure within 5000
  // ms of the first starts the check.
  if (self->failed_times_.fetch_add(1) == 0) {
    log::Debugln("ProxyGroup: %s first failed", self->Name());
    self->failed_time_ = std::chrono::steady_clock::now();
    co_return;
  }
  // A failure after the window has closed resets the count and is not counted itself; the one
  // after it opens a new window.
  if (std::chrono::steady_clock::now() - self->failed_time_ > std::chrono::milliseconds(self->test_timeout_)) {
    self->failed_times_.store(0);
    co_return;
  }
  int64_t n = self->failed_times_.load();
  log::Debugln("ProxyGroup: %s failed count: %d", self->Name(), n);
  if (n >= self->max_failed_times_) {
    log::Warnln("because %s failed multiple times, activate health check", self->Name());
    co_await check();
  }
}

void GroupBase::OnDialSuccess() {
  // While a health check runs the count is left alone; HealthCheck clears it at the end.
  if (!failed_testing_.load()) failed_times_.store(0);
}

namespace {
Task<void> CheckOne(constant::provider::ProxyProviderPtr p, std::shared_ptr<task::WaitGroup> wg) {
  co_await p->HealthCheck();
  wg->Done();
}
}  // namespace

Task<void> GroupBase::HealthCheck() {
  // The exchange lets one caller through; others return immediately without waiting for the
  // running check.
  if (failed_testing_.exchange(true)) co_return;
  auto wg = std::make_shared<task::WaitGroup>();
  auto ex = co_await asio::this_coro::executor;
  wg->Add(static_cast<int>(providers_.size()));
  for (const auto& p : providers_) task::Spawn(ex, CheckOne(p, wg), "group health check");
  co_await wg->Wait();
  failed_testing_.store(false);
  failed_times_.store(0);
}

// The returned function owns a reference to the group, but the task it hands back refers to the
// group by plain pointer. Whoever awaits the task must keep the function alive, as CountFailure
// does with its parameter.
HealthCheckFn GroupBase::BaseHealthCheck() {
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  return [self]() -> Task<void> { return self->HealthCheck(); };
}

Task<Result<constant::ConnPtr>> GroupBase::DialReported(task::Context ctx, const constant::ProxyPtr& member,
                                                        const constant::Metadata& m, HealthCheckFn check) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await member->DialContext(ctx, m);
  if (!c) {
    OnDialFailed(ex, member->Type(), c.error(), check);
    co_return Fail(c.error());
  }
  auto conn = *c;
  conn->AppendToChains(*this);
  // With a handshake still to come, the connection proves itself only at its first write, so the
  // report is deferred to that moment. The callback keeps the group, the executor and the member's
  // type, since this frame will be gone by then.
  if (!net::NeedHandshake(*conn)) co_return conn;
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  auto type = member->Type();
  co_return callback::NewFirstWriteCallBackConn(
      conn, [self, ex, type, check](const std::optional<Error>& err) {
        if (err) self->OnDialFailed(ex, type, *err, check);
        else self->OnDialSuccess();
      });
}

Result<std::string> GroupBase::GroupJSON(const std::map<std::string, std::string>& texts,
                                         const std::vector<constant::ProxyPtr>& members) const {
  boost::json::object obj;
  // Written first, so the common keys below win if a text uses the same name.
  for (const auto& [k, v] : texts) obj[k] = v;
  boost::json::array all;
  for (const auto& px : members) all.emplace_back(px->Name());
  obj["all"] = std::move(all);
  obj["hidden"] = hidden_;
  obj["icon"] = icon_;
  obj["emptyFallback"] = empty_fallback_ ? empty_fallback_->Name() : std::string();
  json::EncodeOptions opts;
  opts.sort_keys = true;
  return json::Encode(boost::json::value(std::move(obj)), opts);
}

}  // namespace nimbra::outboundgroup
