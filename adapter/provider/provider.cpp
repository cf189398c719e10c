/*
 * Builds the proxy providers of a profile and keeps their lists current. ParseProxyProvider
 * decodes one entry, creates its health check and content parser and picks the kind of provider.
 * Each kind derives from Core, which holds the list, its version and the health check; for file
 * and HTTP sources a fetcher runs the parser and passes new lists to Core::SetProxies, which bumps
 * the version and may start a check. Callers hold a Handle, which forwards to the core and closes
 * it once. Initial starts the periodic check loop, so it has to run before periodic checks can
 * happen.
 */
#include "adapter/provider/provider.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "adapter/provider/parser.h"
#include "common/json/json.h"
#include "common/structure/structure.h"
#include "common/task/spawn.h"
#include "common/yaml/yaml.h"
#include "component/resource/fetcher.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace nimbra::provider {

namespace {

using ProxyList = std::vector<constant::ProxyPtr>;
using SysTime = std::chrono::system_clock::time_point;

// A zero time point stands for "never": written as the year-1 zero time.
std::string JsonTime(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  return json::FormatTime(t);
}

// Background work holds the health check itself, never the provider.
Task<void> RunCheck(HealthCheckPtr hc) { co_await hc->Check(); }
// Takes the pointer by value so that the coroutine frame owns the health check while the loop
// runs. The loop ends when the health check is closed, not when the provider goes away.
Task<void> RunLoop(HealthCheckPtr hc) { co_await hc->Process(); }

// What the three kinds share: the list, its version and the health check.
class Core {
 public:
  Core(std::string name, HealthCheckPtr hc) : name_(std::move(name)), hc_(std::move(hc)) {}
  virtual ~Core() = default;

  const std::string& Name() const { return name_; }
  const HealthCheckPtr& Check() const { return hc_; }

  int Count() const {
    std::shared_lock lk(mu_);
    return static_cast<int>(proxies_.size());
  }
  // Returns a copy, so callers can walk it without the lock while a load replaces the list.
  ProxyList Proxies() const {
    std::shared_lock lk(mu_);
    return proxies_;
  }
  // Read on every connection a group sets up, so without the lock.
  uint32_t Version() const { return version_.load(std::memory_order_acquire); }

  // The first list, before anything watches the version.
  void SetInitial(ProxyList list) {
    // The version stays 0 and no check is started, unlike in SetProxies; the list is simply in
    // place before the provider is handed out.
    hc_->SetProxies(list);
    std::unique_lock lk(mu_);
    proxies_ = std::move(list);
  }

  // Replaces the list after a load of new content.
  void SetProxies(const ProxyList& list) {
    {
      // List, version and health check change under one lock, so two loads at once cannot leave
      // the health check with a different list than the provider. The version moves after the
      // list: a reader that sees the new number and then calls Proxies waits for the lock and gets
      // this list or a later one.
      std::unique_lock lk(mu_);
      proxies_ = list;
      version_.fetch_add(1, std::memory_order_release);
      hc_->SetProxies(list);
    }
    // Without an interval a load starts no check, and the new proxies wait for an explicit one.
    if (!hc_->Auto()) return;
    std::optional<Executor> ex;
    {
      std::lock_guard lk(ex_mu_);
      // Copied out so that the task is spawned without holding the lock. It is empty until Initial
      // or Update has run, and then no check is started.
      ex = ex_;
    }
    if (ex) task::Spawn(*ex, RunCheck(hc_), "provider health check");
  }

  // Where the tasks the provider starts on its own run.
  void SetExecutor(const Executor& ex) {
    std::lock_guard lk(ex_mu_);
    // The first executor wins; later calls leave it in place.
    if (!ex_) ex_ = ex;
  }
  void StartLoop(const Executor& ex) {
    SetExecutor(ex);
    // The interval is read at this moment, and with none set no loop is spawned.
    if (hc_->Auto()) task::Spawn(ex, RunLoop(hc_), "provider health check loop");
  }

  virtual cp::VehicleType Vehicle() const = 0;
  virtual SysTime UpdatedAt() const = 0;
  virtual std::optional<SubscriptionInfo> Subscription() const { return std::nullopt; }
  virtual Task<Result<>> Initial() = 0;
  virtual Task<Result<>> Update() = 0;
  virtual Result<> Close() = 0;
  // Null for the kinds that have no source to fetch from.
  virtual resource::FetcherCore* Fetcher() { return nullptr; }

  Result<std::string> MarshalJSON() const {
    // The time before the list: a load sets the list first, so a list
    // still empty while its content is parsed comes with the time of no load.
    const SysTime updated = UpdatedAt();
    json::Writer w;
    w.BeginObject();
    w.Key("name").String(name_);
    w.Key("type").String(cp::ToString(cp::ProviderType::Proxy));
    w.Key("vehicleType").String(cp::ToString(Vehicle()));
    w.Key("proxies").BeginArray();
    for (const auto& p : Proxies()) {
      // One proxy that fails to marshal fails the whole document. The loop walks the copy from
      // Proxies, so the list lock is not held during this work.
      NIMBRA_TRY(auto j, p->MarshalJSON());
      w.Raw(j);
    }
    w.EndArray();
    w.Key("testUrl").String(hc_->URL());
    w.Key("expectedStatus").String(hc_->ExpectedStatus().String());
    w.Key("updatedAt").String(JsonTime(updated));
    // The key is left out altogether when no subscription data is known.
    if (auto s = Subscription()) w.Key("subscriptionInfo").Raw(ToJson(*s));
    w.EndObject();
    return w.Take();
  }

 private:
  const std::string name_;
  const HealthCheckPtr hc_;
  mutable std::shared_mutex mu_;  // proxies_; version_ moves under it too
  ProxyList proxies_;
  std::atomic<uint32_t> version_{0};
  std::mutex ex_mu_;
  std::optional<Executor> ex_;
};

// The YAML document {"proxies": payload}, parsed.
Result<ProxyList> ParsePayload(const ProxiesParser& parser, const std::vector<yaml::Node>& payload) {
  // Going through text lets an inline payload take the same path as fetched content, filters and
  // overrides included. The parser reads it because JSON of this shape is also valid YAML.
  auto m = yaml::Node::NewMapping();
  m.MutableMapping().Set("proxies", yaml::Node::NewSequence(payload));
  return parser(json::Encode(yaml::ToJson(m)));
}

// The kind behind "file" and "http" entries. Build must follow construction before anything else
// is called, because most methods use fetcher_ unchecked. It cannot be part of the constructor, as
// weak_from_this yields nothing until a shared_ptr owns the object.
class ProxySetCore final : public Core, public std::enable_shared_from_this<ProxySetCore> {
 public:
  ProxySetCore(std::string name, HealthCheckPtr hc) : Core(std::move(name), std::move(hc)) {}

  void Build(resource::Duration interval, cp::VehiclePtr vehicle, ProxiesParser parser) {
    std::weak_ptr<ProxySetCore> weak = weak_from_this();
    // Only HTTP responses carry the subscription header, so file vehicles get no hook.
    if (auto* http = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
      // The core owns the fetcher, which is given the vehicle holding this hook. A shared pointer
      // here would close that ring and keep the core alive for good; with the weak one, a response
      // that arrives after the core is gone is ignored.
      http->SetInRead([weak](const http::Response& resp) {
        auto value = resp.Get("subscription-userinfo");
        if (value.empty()) return;
        auto self = weak.lock();
        if (!self) return;
        // Stored under the provider's name as well as in memory, so Initial can restore it for a
        // later provider of that name.
        GetSubscriptionStore()->Set(self->Name(), value);
        self->SetSubscription(NewSubscriptionInfo(value));
      });
    }
    fetcher_ = std::make_unique<resource::Fetcher<ProxyList>>(
        Name(), interval, std::move(vehicle), resource::BundleFile{}, std::move(parser), [weak](const ProxyList& l) {
          if (auto self = weak.lock()) self->SetProxies(l);
        });
  }

  cp::VehicleType Vehicle() const override { return fetcher_->VehicleType(); }
  SysTime UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  std::optional<SubscriptionInfo> Subscription() const override {
    std::lock_guard lk(sub_mu_);
    return sub_;
  }
  resource::FetcherCore* Fetcher() override { return &fetcher_->Core(); }

  Task<Result<>> Initial() override {
    auto ex = co_await asio::this_coro::executor;
    // Comes before the first load so that the executor is already known if the load delivers a
    // list and SetProxies wants to start a check. If the load fails, Initial returns the error but
    // a loop already started goes on until Close.
    StartLoop(ex);
    auto first = co_await fetcher_->Initial();
    if (!first) co_return Fail(first.error());
    if (auto stored = GetSubscriptionStore()->Get(Name()); !stored.empty())
      SetSubscription(NewSubscriptionInfo(stored));
    // Connections through an older provider of the same name end here.
    statistic::DefaultManager().Range([this](const statistic::TrackerPtr& t) {
      for (const auto& p : t->ProviderChains()) {
        // Matches by name, since that is what a connection records of its providers. This point is
        // reached only after a successful first load, so a failed one leaves existing connections
        // open. The break keeps a tracker that lists the name twice from being closed twice.
        if (p == Name()) {
          (void)t->Close();
          break;
        }
      }
      return true;
    });
    co_return Ok();
  }

  Task<Result<>> Update() override {
    auto ex = co_await asio::this_coro::executor;
    // Update may come before Initial, and the check after a load needs an executor in that case
    // too.
    SetExecutor(ex);
    auto r = co_await fetcher_->Update();
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }

  Result<> Close() override {
    // Stops the loop and the running tests first; the result reported is the fetcher's.
    Check()->Close();
    return fetcher_->Close();
  }

 private:
  void SetSubscription(SubscriptionInfo s) {
    // A lock of its own, because subscription data arrives with a response, independently of the
    // proxy list.
    std::lock_guard lk(sub_mu_);
    sub_ = s;
  }

  std::unique_ptr<resource::Fetcher<ProxyList>> fetcher_;
  mutable std::mutex sub_mu_;
  std::optional<SubscriptionInfo> sub_;
};

// Its list comes from the profile itself and is fixed after construction. Update has nothing to
// load and only moves the time shown as updatedAt.
class InlineCore final : public Core {
 public:
  InlineCore(std::string name, HealthCheckPtr hc) : Core(std::move(name), std::move(hc)) {}
  cp::VehicleType Vehicle() const override { return cp::VehicleType::Inline; }
  SysTime UpdatedAt() const override {
    std::lock_guard lk(mu_);
    return updated_at_;
  }
  Task<Result<>> Initial() override {
    auto ex = co_await asio::this_coro::executor;
    StartLoop(ex);
    co_return Ok();
  }
  Task<Result<>> Update() override {
    // Held in a coroutine, but nothing suspends before it is released. Adding a co_await below it
    // could resume on another thread, which must not unlock this mutex.
    std::lock_guard lk(mu_);
    updated_at_ = std::chrono::system_clock::now();
    co_return Ok();
  }
  Result<> Close() override {
    Check()->Close();
    return Ok();
  }
  // Guards updated_at_ alone; the list has its own lock in Core.
  mutable std::mutex mu_;
  SysTime updated_at_ = std::chrono::system_clock::now();
};

// Wraps proxies that already exist, so there is nothing to load or refresh. Its zero update time
// appears in JSON as the year-1 time.
class CompatibleCore final : public Core {
 public:
  CompatibleCore(std::string name, HealthCheckPtr hc) : Core(std::move(name), std::move(hc)) {}
  cp::VehicleType Vehicle() const override { return cp::VehicleType::Compatible; }
  SysTime UpdatedAt() const override { return SysTime{}; }
  Task<Result<>> Initial() override {
    auto ex = co_await asio::this_coro::executor;
    StartLoop(ex);
    co_return Ok();
  }
  Task<Result<>> Update() override { co_return Ok(); }
  Result<> Close() override {
    Check()->Close();
    return Ok();
  }
};

// Owns a provider: closes it once, on Close or when the last owner lets go.
class Handle final : public ProviderHandle {
 public:
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Handle() override { (void)Close(); }

  // The tasks keep the provider alive even when the handle goes first.
  Task<Result<>> Initial() override { return InitialOf(core_); }
  const std::string& Name() const override { return core_->Name(); }
  cp::ProviderType Type() const override { return cp::ProviderType::Proxy; }
  Task<Result<>> Update() override { return UpdateOf(core_); }
  cp::VehicleType VehicleType() const override { return core_->Vehicle(); }

  int Count() const override { return core_->Count(); }
  // The task holds the health check by itself, so it can outlive both this handle and the core.
  Task<void> HealthCheck() override { return RunCheck(core_->Check()); }
  std::string HealthCheckURL() const override { return core_->Check()->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return core_->Proxies(); }
  void RegisterHealthCheckTask(std::string url, const utils::IntRanges<uint16_t>& expected, std::string filter,
                               uint32_t interval) override {
    core_->Check()->RegisterHealthCheckTask(std::move(url), expected, std::move(filter), interval);
  }
  void Touch() override { core_->Check()->Touch(); }
  uint32_t Version() const override { return core_->Version(); }

  Result<> Close() override {
    // The exchange lets exactly one caller through. Later calls, including the one from the
    // destructor after an explicit Close, return Ok at once, even if the first is still at work.
    if (closed_.exchange(true)) return Ok();
    return core_->Close();
  }
  Result<std::string> MarshalJSON() const override { return core_->MarshalJSON(); }
  const HealthCheckPtr& GetHealthCheck() const override { return core_->Check(); }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const override { return core_->Subscription(); }
  resource::FetcherCore* Fetcher() override { return core_->Fetcher(); }
  SysTime UpdatedAt() const override { return core_->UpdatedAt(); }

 private:
  // Static with the core as a parameter, so the coroutine frame holds a reference of its own. A
  // member coroutine would keep only the raw this pointer, which dangles once the handle is
  // destroyed.
  static Task<Result<>> InitialOf(std::shared_ptr<Core> core) {
    auto r = co_await core->Initial();
    co_return r;
  }
  static Task<Result<>> UpdateOf(std::shared_ptr<Core> core) {
    auto r = co_await core->Update();
    co_return r;
  }

  std::shared_ptr<Core> core_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------------------
// Settings of one "proxy-providers" entry.

struct HealthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static void Describe(structure::Fields<HealthCheckSchema>& f) {
    f("Enable", &HealthCheckSchema::Enable, R"(provider:"enable")");
    f("URL", &HealthCheckSchema::URL, R"(provider:"url,omitempty")");
    f("Interval", &HealthCheckSchema::Interval, R"(provider:"interval,omitempty")");
    f("Timeout", &HealthCheckSchema::Timeout, R"(provider:"timeout,omitempty")");
    f("Lazy", &HealthCheckSchema::Lazy, R"(provider:"lazy,omitempty")");
    f("ExpectedStatus", &HealthCheckSchema::ExpectedStatus, R"(provider:"expected-status,omitempty")");
  }
};

struct ProxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<yaml::Node> Payload;
  std::string AgeSecretKey;
  HealthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  static void Describe(structure::Fields<ProxyProviderSchema>& f) {
    f("Type", &ProxyProviderSchema::Type, R"(provider:"type")");
    f("Path", &ProxyProviderSchema::Path, R"(provider:"path,omitempty")");
    f("URL", &ProxyProviderSchema::URL, R"(provider:"url,omitempty")");
    f("Proxy", &ProxyProviderSchema::Proxy, R"(provider:"proxy,omitempty")");
    f("Interval", &ProxyProviderSchema::Interval, R"(provider:"interval,omitempty")");
    f("Filter", &ProxyProviderSchema::Filter, R"(provider:"filter,omitempty")");
    f("ExcludeFilter", &ProxyProviderSchema::ExcludeFilter, R"(provider:"exclude-filter,omitempty")");
    f("ExcludeType", &ProxyProviderSchema::ExcludeType, R"(provider:"exclude-type,omitempty")");
    f("DialerProxy", &ProxyProviderSchema::DialerProxy, R"(provider:"dialer-proxy,omitempty")");
    f("SizeLimit", &ProxyProviderSchema::SizeLimit, R"(provider:"size-limit,omitempty")");
    f("Payload", &ProxyProviderSchema::Payload, R"(provider:"payload,omitempty")");
    f("AgeSecretKey", &ProxyProviderSchema::AgeSecretKey, R"(provider:"age-secret-key,omitempty")");
    f("HealthCheck", &ProxyProviderSchema::HealthCheck, R"(provider:"health-check,omitempty")");
    f("Override", &ProxyProviderSchema::Override, R"(provider:"override,omitempty")");
    f("Header", &ProxyProviderSchema::Header, R"(provider:"header,omitempty")");
  }
};

// The check looks at the resolved path, and that same path is returned, so what was checked is
// what gets used.
Result<std::string> SafePath(std::string_view p) {
  auto& paths = constant::Paths();
  auto resolved = paths.Resolve(p);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

Result<cp::ProxyProviderPtr> Wrap(std::shared_ptr<Core> core) {
  return cp::ProxyProviderPtr(std::make_shared<Handle>(std::move(core)));
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::string> MarshalJSON(const cp::ProxyProvider& p) {
  const auto* h = dynamic_cast<const ProviderHandle*>(&p);
  // A provider of a foreign type cannot be marshalled and is an error here, while Close below
  // treats it as having nothing to close.
  if (!h) return Fail(ErrNotProvider);
  return h->MarshalJSON();
}

Result<> Close(cp::ProxyProvider& p) {
  auto* h = dynamic_cast<ProviderHandle*>(&p);
  if (!h) return Ok();
  return h->Close();
}

Result<cp::ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                   HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(ErrNeedOneProxy);
  if (!hc) hc = NewHealthCheck(proxies, "", 0, 0, true, {});
  auto core = std::make_shared<CompatibleCore>(std::move(name), std::move(hc));
  core->SetInitial(std::move(proxies));
  return Wrap(std::move(core));
}

Result<cp::ProxyProviderPtr> NewProxySetProvider(std::string name, resource::Duration interval,
                                                 const std::vector<yaml::Node>& payload, ProxiesParser parser,
                                                 cp::VehiclePtr vehicle, HealthCheckPtr hc) {
  auto core = std::make_shared<ProxySetCore>(name, std::move(hc));
  // A payload serves as the list until the first load replaces it, and one that does not parse
  // fails the provider. It is parsed before Build because the parser is moved away there.
  if (!payload.empty()) {
    NIMBRA_TRY(auto list, ParsePayload(parser, payload));
    core->SetInitial(std::move(list));
  }
  core->Build(interval, std::move(vehicle), std::move(parser));
  return Wrap(std::move(core));
}

Result<cp::ProxyProviderPtr> NewInlineProvider(std::string name, const std::vector<yaml::Node>& payload,
                                               ProxiesParser parser, HealthCheckPtr hc) {
  auto core = std::make_shared<InlineCore>(std::move(name), std::move(hc));
  // The payload is the only source, so a parse failure means no provider. With the parser from
  // NewProxiesParser that includes an empty payload.
  NIMBRA_TRY(auto list, ParsePayload(parser, payload));
  core->SetInitial(std::move(list));
  return Wrap(std::move(core));
}

Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const yaml::Node& mapping,
                                                std::shared_ptr<constant::Tunnel> tunnel) {
  ProxyProviderSchema s;
  NIMBRA_TRY_VOID(structure::ProviderDecoder().Decode(mapping, &s));
  // Parsed even when the health check is disabled, so a bad status list always fails the entry.
  NIMBRA_TRY(auto expected, utils::NewUnsignedRanges<uint16_t>(s.HealthCheck.ExpectedStatus));

  int64_t hc_interval = 0;
  // Enabled without an interval means 300 seconds; disabled leaves 0, which turns periodic checks
  // off but still gives the provider a health check. A negative value is raised to 0 below, so -5
  // also means no periodic checks.
  if (s.HealthCheck.Enable) hc_interval = s.HealthCheck.Interval == 0 ? 300 : s.HealthCheck.Interval;
  auto hc =
      NewHealthCheck({}, s.HealthCheck.URL, static_cast<uint32_t>(std::max<int64_t>(0, s.HealthCheck.Timeout)),
                     static_cast<uint32_t>(std::max<int64_t>(0, hc_interval)), s.HealthCheck.Lazy, std::move(expected));

  // Built before the type is looked at, so a bad filter is reported ahead of an unsupported type.
  NIMBRA_TRY(auto parser, NewProxiesParser(name, tunnel, s.Filter, s.ExcludeFilter, s.ExcludeType, s.DialerProxy,
                                           s.Override, s.AgeSecretKey));

  if (s.Type == "file" || s.Type == "http") {
    cp::VehiclePtr vehicle;
    if (s.Type == "file") {
      NIMBRA_TRY(auto path, SafePath(s.Path));
      vehicle = std::make_shared<resource::FileVehicle>(std::move(path));
    } else {
      // The URL determines the default path, so an entry needs no path of its own. Only a
      // configured path goes through SafePath.
      std::string path = constant::Paths().GetPathByHash("proxies", s.URL);
      if (!s.Path.empty()) {
        NIMBRA_TRY(path, SafePath(s.Path));
      }
      std::optional<http::Header> header;
      if (!s.Header.empty()) header = http::Header(s.Header.begin(), s.Header.end());
      vehicle = std::make_shared<resource::HTTPVehicle>(s.URL, std::move(path), s.Proxy, std::move(header),
                                                        std::chrono::seconds(20), s.SizeLimit);
    }
    return NewProxySetProvider(std::move(name), std::chrono::seconds(std::max<int64_t>(0, s.Interval)), s.Payload,
                               std::move(parser), std::move(vehicle), std::move(hc));
  }
  // Inline entries use neither path, URL nor refresh interval; those settings are ignored without
  // an error.
  if (s.Type == "inline") return NewInlineProvider(std::move(name), s.Payload, std::move(parser), std::move(hc));
  // A missing type ends here too, with nothing after the colon in the message.
  return Fail(Error(ErrUnsupportVehicle).WithText(fmt::format("unsupport vehicle type: {}", s.Type)));
}

}  // namespace nimbra::provider
