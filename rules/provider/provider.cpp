/*
 * Turns "rule-providers" entries of a profile into providers that answer matches from a strategy,
 * the parsed form of their rules. An inline provider parses its payload once, when it is built. A
 * fetched one gives its fetcher two callbacks: a parser that fills a fresh strategy from content,
 * and an update hook that swaps it in through Install and notifies the tunnel, if one is set.
 * Matching and counting work on whichever strategy is current, so they need no lock against a
 * swap.
 */
#include "rules/provider/provider.h"

#include <map>

#include "common/json/json.h"
#include "common/structure/structure.h"
#include "common/utils/callback.h"
#include "constant/path.h"
#include "rules/common/rule_set.h"
#include "rules/provider/rule_set.h"

namespace nimbra::rules::provider {
namespace {

// Null until SetTunnel is called, so users must check. Loading yields an owning pointer, which
// keeps a tunnel alive for its user even if another one is stored meanwhile.
std::atomic<std::shared_ptr<cp::Tunnel>> g_tunnel;

// Timeout of one download of an HTTP rule source.
constexpr std::chrono::seconds kHttpTimeout{20};

// Type, behavior and format stay plain strings while decoding; ParseRuleProvider checks them
// afterwards and refuses unknown types by name.
struct RuleProviderSchema {
  std::string type;
  std::string behavior;
  std::string path;
  std::string url;
  std::string proxy;
  std::string format;
  // In seconds.
  int interval = 0;
  // Reaches only the HTTP vehicle; a file source ignores it.
  int64_t size_limit = 0;
  // The whole rule set of an inline provider, but just the starting content of a fetched one.
  std::vector<std::string> payload;
  std::map<std::string, std::vector<std::string>> header;
  std::string path_in_bundle;
  static void Describe(structure::Fields<RuleProviderSchema>& f) {
    f("Type", &RuleProviderSchema::type, R"(provider:"type")");
    f("Behavior", &RuleProviderSchema::behavior, R"(provider:"behavior")");
    f("Path", &RuleProviderSchema::path, R"(provider:"path,omitempty")");
    f("URL", &RuleProviderSchema::url, R"(provider:"url,omitempty")");
    f("Proxy", &RuleProviderSchema::proxy, R"(provider:"proxy,omitempty")");
    f("Format", &RuleProviderSchema::format, R"(provider:"format,omitempty")");
    f("Interval", &RuleProviderSchema::interval, R"(provider:"interval,omitempty")");
    f("SizeLimit", &RuleProviderSchema::size_limit, R"(provider:"size-limit,omitempty")");
    f("Payload", &RuleProviderSchema::payload, R"(provider:"payload,omitempty")");
    f("Header", &RuleProviderSchema::header, R"(provider:"header,omitempty")");
    f("PathInBundle", &RuleProviderSchema::path_in_bundle, R"(provider:"path-in-bundle,omitempty")");
  }
};

// Go's zero time: a provider that never loaded.
std::string FormatUpdatedAt(resource::SysTime t) {
  if (t == resource::SysTime{}) return "0001-01-01T00:00:00Z";
  return json::FormatTime(t);
}

// Leaves the object open so that callers can add keys of their own; each caller must then call
// EndObject.
void WriteRecord(json::Writer& w, const cp::RuleProvider& p, std::string_view format, resource::SysTime updated) {
  w.BeginObject();
  w.Key("behavior").String(cp::ToString(p.Behavior()));
  w.Key("format").String(format);
  w.Key("name").String(p.Name());
  w.Key("ruleCount").Int(p.Count());
  w.Key("type").String(cp::ToString(p.Type()));
  w.Key("vehicleType").String(cp::ToString(p.VehicleType()));
  w.Key("updatedAt").String(FormatUpdatedAt(updated));
}

}  // namespace

void SetTunnel(std::shared_ptr<cp::Tunnel> tunnel) { g_tunnel.store(std::move(tunnel)); }
std::shared_ptr<cp::Tunnel> GetTunnel() { return g_tunnel.load(); }

void Init() {
  // Registering a callback lets the common rules code construct rule sets without calling this
  // namespace directly.
  common::SetRuleSetConstructor([](std::string_view provider, std::string_view adapter, bool is_src,
                                   bool no_resolve) -> Result<constant::RulePtr> {
    return NewRuleSet(provider, adapter, is_src, no_resolve);
  });
}

// ---------------------------------------------------------------------------
// Rule-set providers

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(std::string name, cp::RuleBehavior behavior,
                                                      cp::RuleFormat format, resource::Duration interval,
                                                      cp::VehiclePtr vehicle, resource::BundleFile bundle,
                                                      common::ParseRuleFunc parse,
                                                      const std::vector<std::string>& payload) {
  std::shared_ptr<RuleSetProvider> p(new RuleSetProvider(behavior, format));
  // With a payload, the provider can match before its first fetch. NewStrategy may return null,
  // and then a null strategy is stored, which Count and Match treat as an empty set.
  StrategyPtr initial = NewStrategy(behavior, parse);
  if (initial && !payload.empty()) ParseInline(*initial, payload);
  p->strategy_.store(initial);

  // Captures values only, not the provider. Each call fills a new strategy, so content that fails
  // to parse leaves the one in use untouched.
  auto parser = [behavior, format, parse](std::string_view content) -> Result<StrategyPtr> {
    StrategyPtr s = NewStrategy(behavior, parse);
    if (!s) return Failf("unsupported behavior type: {}", cp::ToString(behavior));
    NIMBRA_TRY_VOID(ParseContent(*s, content, format));
    return s;
  };
  // The provider owns the fetcher, which is given this callback. A shared pointer here would form
  // a cycle and the destructor would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto on_update = [weak](const StrategyPtr& s) {
    if (auto self = weak.lock()) self->Install(s, self);
  };
  p->fetcher_ = std::make_unique<StrategyFetcher>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                                  std::move(parser), std::move(on_update));
  return p;
}

// fetcher_ is still null if New throws before assigning it.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) fetcher_->Close();
}

// Stores before emitting, so a listener that queries the provider already sees the new rules. The
// shared self keeps the provider alive during the callback.
void RuleSetProvider::Install(const StrategyPtr& s, const std::shared_ptr<RuleSetProvider>& self) {
  strategy_.store(s);
  if (auto tunnel = GetTunnel()) tunnel->RuleUpdateCallback().Emit(cp::RuleProviderPtr(self));
}

// Only success or failure is passed on; the strategy itself arrives through Install. The coroutine
// refers to the provider by a bare this, so the caller must keep the provider alive until the task
// finishes.
Task<Result<>> RuleSetProvider::Initial() {
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<>> RuleSetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

int RuleSetProvider::Count() const {
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

// Loads once and works on that copy: the null check and the call then concern the same strategy,
// which stays alive even if Install replaces it midway.
bool RuleSetProvider::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s && s->Match(m, helper);
}

std::string RuleSetProvider::MarshalJSON() const {
  json::Writer w;
  WriteRecord(w, *this, cp::ToString(format_), fetcher_->UpdatedAt());
  w.EndObject();
  return w.Take();
}

// ---------------------------------------------------------------------------
// Inline providers

std::shared_ptr<InlineProvider> InlineProvider::New(std::string name, cp::RuleBehavior behavior,
                                                    std::vector<std::string> payload, common::ParseRuleFunc parse) {
  std::shared_ptr<InlineProvider> p(new InlineProvider(std::move(name), behavior, std::move(payload)));
  StrategyPtr s = NewStrategy(behavior, parse);
  // Reads the member because the argument has been moved from. The provider keeps the payload for
  // MarshalJSON.
  if (s) ParseInline(*s, p->payload_);
  p->strategy_ = std::move(s);
  p->updated_at_.store(std::chrono::system_clock::now());
  return p;
}

Task<Result<>> InlineProvider::Initial() { co_return Ok(); }

// There is no source to fetch again, so only the timestamp moves and the rules stay as they were
// built.
Task<Result<>> InlineProvider::Update() {
  updated_at_.store(std::chrono::system_clock::now());
  co_return Ok();
}

std::string InlineProvider::MarshalJSON() const {
  json::Writer w;
  WriteRecord(w, *this, "", UpdatedAt());
  if (!payload_.empty()) w.Key("payload").Strings(&payload_);
  w.EndObject();
  return w.Take();
}

// Tries the concrete classes in turn. Another RuleProvider class would yield an empty string,
// which is not valid JSON, so a new class needs a branch here.
std::string MarshalProviderJSON(const cp::RuleProvider& p) {
  if (auto* r = dynamic_cast<const RuleSetProvider*>(&p)) return r->MarshalJSON();
  if (auto* i = dynamic_cast<const InlineProvider*>(&p)) return i->MarshalJSON();
  return {};
}

// ---------------------------------------------------------------------------
// The profile's "rule-providers" entries

Result<cp::RuleProviderPtr> ParseRuleProvider(std::string_view name, const yaml::Node& mapping,
                                              common::ParseRuleFunc parse, const BundleFileMaker& make_bundle) {
  RuleProviderSchema schema;
  NIMBRA_TRY_VOID(structure::ProviderDecoder().Decode(mapping, &schema));
  // Both are parsed before the type is looked at, so a format that is refused fails an inline
  // entry too, although inline providers do not use it.
  NIMBRA_TRY(auto behavior, cp::ParseBehavior(schema.behavior));
  NIMBRA_TRY(auto format, cp::ParseRuleFormat(schema.format));

  if (schema.type == "inline") {
    return cp::RuleProviderPtr(InlineProvider::New(std::string(name), behavior, std::move(schema.payload), parse));
  }
  if (schema.type != "file" && schema.type != "http") {
    return Fail(Error(ErrUnsupportedVehicle, fmt::format("unsupported vehicle type: {}", schema.type)));
  }

  auto& paths = constant::Paths();
  std::string path;
  // A file source must use its configured path. An HTTP source may leave it out and then gets a
  // path derived from its URL, so two entries with the same URL and no path share one.
  if (schema.type == "file" || !schema.path.empty()) {
    path = paths.Resolve(schema.path);
    // Checks the resolved path, since that is the one the vehicle receives.
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  } else {
    path = paths.GetPathByHash("rules", schema.url);
  }
  cp::VehiclePtr vehicle;
  if (schema.type == "file") {
    vehicle = std::make_shared<resource::FileVehicle>(path);
  } else {
    std::optional<http::Header> header;
    // An empty map leaves the optional unset instead of passing an empty header set.
    if (!schema.header.empty()) header = http::Header(schema.header.begin(), schema.header.end());
    vehicle = std::make_shared<resource::HTTPVehicle>(schema.url, path, schema.proxy, std::move(header),
                                                      std::chrono::duration_cast<resource::Duration>(kHttpTimeout),
                                                      schema.size_limit);
  }
  resource::BundleFile bundle;
  // Without a maker or a configured bundle path, the fetcher receives a default-constructed
  // BundleFile.
  if (make_bundle && !schema.path_in_bundle.empty()) bundle = make_bundle(schema.path_in_bundle);
  auto interval = std::chrono::duration_cast<resource::Duration>(std::chrono::seconds(schema.interval));
  return cp::RuleProviderPtr(RuleSetProvider::New(std::string(name), behavior, format, interval, std::move(vehicle),
                                                  std::move(bundle), parse, schema.payload));
}

}  // namespace nimbra::rules::provider
