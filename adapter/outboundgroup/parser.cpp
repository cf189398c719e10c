/*
 * Turns one decoded profile mapping into a group adapter. Options are decoded first, then names
 * become proxies and providers through the two tables, and last the type picks the factory that
 * receives the member list. Checks of the fallback, the members and the number ranges run before
 * the type is examined, so their errors win over an unsupported type. The provider table is both
 * read and written: a group with proxies of its own adds an entry there, which later calls using
 * the same table will see.
 */
#include "adapter/outboundgroup/parser.h"

#include <limits>
#include <set>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "common/structure/structure.h"
#include "log/log.h"

namespace nimbra::outboundgroup {

using constant::provider::ProxyProviderPtr;

namespace {

// Profile integers reach 32-bit settings only when they fit; a value cut to
// the narrower width would silently mean something else.
Result<uint32_t> ToU32(std::string_view key, int64_t v) {
  // The limit is widened to int64_t so both comparisons stay signed: 4294967295 passes, while
  // 4294967296 and -5 are refused.
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    return Failf("{} {} out of range 0-{}", key, v, std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(v);
}

// "tolerance" counts only when written as an integer; a text or a float is
// ignored. Out-of-range values are refused instead of being cut to 16 bits.
Result<std::optional<uint16_t>> ReadTolerance(const yaml::Node& mapping) {
  const yaml::Node* t = mapping.Get("tolerance");
  if (t == nullptr) return std::nullopt;
  if (t->kind() == yaml::Kind::Int) {
    NIMBRA_TRY(auto v, ParseTolerance(t->AsInt()));
    return std::optional<uint16_t>(v);
  }
  // Every Uint node is refused whatever its value, for example 18446744073709551615, which int64_t
  // cannot hold.
  if (t->kind() == yaml::Kind::Uint) return Failf("tolerance {} out of range 0-65535", t->AsUint());
  return std::nullopt;
}

// Only the node kind is checked here. A number such as 7 gives the default, while any text, even
// an unknown one, goes on to NewLoadBalance, which can refuse it.
std::string ReadStrategy(const yaml::Node& mapping) {
  const yaml::Node* s = mapping.Get("strategy");
  if (s != nullptr && s->IsString()) return s->AsString();
  return "consistent-hashing";
}

bool AnySearch(const std::vector<RegexPtr>& regs, std::string_view name) {
  for (const auto& r : regs)
    if (r->Search(name)) return true;
  return false;
}

// Factories return their concrete group type; this converts the pointer to the common adapter type
// and puts the group name on any error.
template <class G>
Result<constant::ProxyAdapterPtr> Upcast(Result<std::shared_ptr<G>> r, const std::string& group) {
  if (!r) return Fail(r.error().Wrap(group));
  return constant::ProxyAdapterPtr(std::move(*r));
}

}  // namespace

Result<std::vector<constant::ProxyPtr>> GetProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto it = table.find(n);
    // The fixed error kind lets a caller test for a missing name with Is(), while the text carries
    // the name itself.
    if (it == table.end()) return Fail(Error(ErrProxyNotFound, fmt::format("'{}' not found", n)));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> GetProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Error(ErrProxyNotFound, fmt::format("'{}' not found", n)));
    // Compatible providers are the ones groups create for their own proxies, so this keeps one
    // group from pulling in another's list through "use".
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible)
      return Failf("proxy group {} can't contains in `use`", n);
    out.push_back(it->second);
  }
  return out;
}

void AddTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expected, uint32_t interval_s, const std::string& filter) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval_s);
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const yaml::Node& mapping, const ProxyTable& proxies,
                                                  ProviderTable& providers,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers) {
  GroupCommonOption o;
  // Set before decoding, so a mapping without the key keeps true and an explicit false still
  // overrides it.
  o.Lazy = true;
  if (!mapping.IsMapping() || !structure::GroupDecoder().Decode(mapping, &o) || o.Name.empty() || o.Type.empty())
    return Fail(ErrFormat);
  const std::string name = o.Name;

  // The presence of the key is enough to log, whatever its value, and parsing goes on.
  if (mapping.Get("routing-mark") != nullptr)
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 name);
  if (mapping.Get("interface-name") != nullptr)
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        name);
  if (mapping.Get("dialer-proxy") != nullptr)
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
                 name);

  if (o.EmptyFallback.empty()) o.EmptyFallback = "COMPATIBLE";
  // Looked up even when the group has members, so the table must hold "COMPATIBLE" for groups that
  // name no fallback.
  auto fb = proxies.find(o.EmptyFallback);
  if (fb == proxies.end()) return Failf("{}: empty fallback proxy '{}' not found", name, o.EmptyFallback);
  const constant::ProxyPtr fallback = fb->second;

  if (o.IncludeAll) o.IncludeAllProxies = o.IncludeAllProviders = true;
  // Replaces the listed providers, whereas the proxies below are appended to the listed ones.
  if (o.IncludeAllProviders) o.Use = all_providers;
  if (o.IncludeAllProxies) {
    if (!o.Filter.empty()) {
      auto regs = CompileFilters(o.Filter);
      if (!regs) return Fail(regs.error().Wrap(name));
      // Names come out in the sorted order of the list, each once however
      // many patterns it matches.
      for (const auto& n : all_proxies)
        if (AnySearch(*regs, n)) o.Proxies.push_back(n);
    } else {
      o.Proxies.insert(o.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    // Only a group that asked for all proxies gets the fallback as its member; otherwise an empty
    // group is an error just below.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies = {o.EmptyFallback};
  }
  if (o.Proxies.empty() && o.Use.empty()) return Fail(Error(ErrMissProxy).Wrap(name));

  auto ranges = utils::NewUnsignedRanges<uint16_t>(o.ExpectedStatus);
  if (!ranges) return Fail(ranges.error().Wrap(name));
  {
    auto t = utils::detail::TrimSpace(o.ExpectedStatus);
    o.ExpectedStatus = t.empty() ? "*" : std::string(t);
  }

  auto interval = ToU32("interval", o.Interval);
  if (!interval) return Fail(interval.error().Wrap(name));
  auto timeout = ToU32("timeout", o.TestTimeout);
  if (!timeout) return Fail(timeout.error().Wrap(name));

  std::vector<ProxyProviderPtr> members;
  if (!o.Use.empty()) {
    auto used = GetProviders(providers, o.Use);
    if (!used) return Fail(used.error().Wrap(name));
    if (!o.URL.empty()) {
      // The interval is passed on as configured; the 300-second default further down applies only
      // to the group's own check.
      AddTestUrlToProviders(*used, o.URL, *ranges, *interval, o.Filter);
    } else {
      for (const auto& p : *used) {
        auto u = p->HealthCheckURL();
        if (!u.empty()) {
          o.URL = std::move(u);
          break;
        }
      }
    }
    members = std::move(*used);
  }
  // Filled in only now, because an earlier default would hide the providers' own URLs and be
  // registered with them as if configured.
  if (o.URL.empty()) o.URL = DefaultTestURL();

  if (!o.Proxies.empty()) {
    auto ps = GetProxies(proxies, o.Proxies);
    if (!ps) return Fail(ps.error().Wrap(name));
    // Must come before the assignment to providers[name], which would replace the existing entry.
    // Groups with only "use" add no entry and skip this.
    if (providers.contains(name)) return Fail(Error(ErrDuplicateProvider).Wrap(name));
    uint32_t check_interval = *interval;
    // Zero means no interval was given or 0 was written: select keeps 0, url-test gets 300, and an
    // explicit 60 stays 60.
    if (check_interval == 0 && o.Type != "select" && o.Type != "relay") check_interval = 300;
    auto hc = provider::NewHealthCheck(*ps, o.URL, *timeout, check_interval, o.Lazy, *ranges);
    auto own = provider::NewCompatibleProvider(name, *ps, hc);
    if (!own) return Fail(own.error().Wrap(name));
    providers[name] = *own;
    // Placed in front so the group's own proxies are listed before those of "use".
    members.insert(members.begin(), *own);
  }

  // Types match exactly, including case, so "Select" falls through to the final error. At most one
  // branch runs, so each may move the members away.
  if (o.Type == "select") return Upcast(NewSelector(o, fallback, std::move(members)), name);
  if (o.Type == "url-test") {
    auto tol = ReadTolerance(mapping);
    if (!tol) return Fail(tol.error().Wrap(name));
    std::vector<URLTestOption> opts;
    // Without a usable tolerance the list stays empty and the group keeps its own default.
    if (*tol) opts.push_back(URLTestWithTolerance(**tol));
    return Upcast(NewURLTest(o, fallback, std::move(members), opts), name);
  }
  if (o.Type == "fallback") return Upcast(NewFallback(o, fallback, std::move(members)), name);
  if (o.Type == "load-balance") {
    auto lb = NewLoadBalance(o, fallback, std::move(members), ReadStrategy(mapping));
    // The strategy error stands on its own; a filter error names the group.
    if (!lb && lb.error().Is(ErrUnsupportedStrategy)) return Fail(lb.error());
    return Upcast(std::move(lb), name);
  }
  if (o.Type == "relay")
    return Fail(Error(ErrUnsupportedType,
                      fmt::format("unsupported type: The group [{}] with relay type was removed, please using "
                                  "dialer-proxy instead",
                                  name)));
  return Fail(Error(ErrUnsupportedType, "unsupported type: " + o.Type));
}

}  // namespace nimbra::outboundgroup
