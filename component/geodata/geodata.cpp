/*
 * Turns rule codes such as "cn", "!cn" or "cn@ads" into shared matchers. A site code is lowered
 * and split, then looked up in the matcher cache; on a miss BuildSiteMatcher takes the whole list
 * from a second cache, or from the configured loader, and filters it by attributes. IP codes have
 * no such filter and need one cache. The loader and matcher settings are read during a build, so a
 * change does not reach what is already cached until the matching clear function is called.
 */
#include "component/geodata/geodata.h"

#include <atomic>
#include <mutex>

#include "component/geodata/call_cache.h"
#include "component/geodata/env/env.h"
#include "component/geodata/loader.h"

namespace nimbra::geodata {
namespace {

// Guards the two strings below; the getters return copies, so no caller holds a reference past the
// lock.
std::mutex g_settings_mu;
std::string g_loader = "memconservative";
std::string g_site_matcher = "succinct";
std::atomic<bool> g_geodata_mode{false};

// Kept apart from the matchers, so "cn", "cn@ads" and "cn@cdn" can all be built from one read of
// "cn".
CallCache<std::vector<router::Domain>> g_site_lists;
CallCache<std::shared_ptr<router::DomainMatcher>> g_site_matchers;
CallCache<std::shared_ptr<router::IPMatcher>> g_ip_matchers;

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::shared_ptr<router::DomainMatcher>> BuildSiteMatcher(const std::string& key, const std::string& list,
                                                                const AttributeList& attrs, const std::string& lower,
                                                                bool has_at) {
  env::Infoln("Load GeoSite rule: {}", key);
  bool shared = false;
  auto domains = g_site_lists.Do(
      list,
      [&]() -> Result<std::vector<router::Domain>> {
        NIMBRA_TRY(auto loader, GetGeoDataLoader(LoaderName()));
        return loader->LoadGeoSite(list);
      },
      &shared);
  if (!domains) return Fail(domains.error());

  std::vector<router::Domain> selected;
  const std::vector<router::Domain>* use = &*domains;
  if (!attrs.IsEmpty()) {
    for (const auto& d : *domains)
      if (attrs.Match(d)) selected.push_back(d);
    // An empty selection still gives a matcher, one that matches nothing (or everything once
    // negated); only this line tells of it.
    if (selected.empty()) env::Warnln("attribute match no rule: geosite: {}", lower);
    use = &selected;
  } else if (has_at) {
    env::Warnln("empty attribute list: {}", lower);
  }
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(*use);
  return router::NewSuccinctMatcherGroup(*use);
}

}  // namespace

void SetLoader(std::string_view name) {
  std::lock_guard lk(g_settings_mu);
  g_loader = name == "memc" ? "memconservative" : std::string(name);
}

std::string LoaderName() {
  std::lock_guard lk(g_settings_mu);
  return g_loader;
}

void SetSiteMatcher(std::string_view name) {
  std::lock_guard lk(g_settings_mu);
  g_site_matcher = (name == "mph" || name == "hybrid") ? "mph" : "succinct";
}

std::string SiteMatcher() {
  std::lock_guard lk(g_settings_mu);
  return g_site_matcher;
}

void SetGeodataMode(bool on) { g_geodata_mode.store(on); }
bool GeodataMode() { return g_geodata_mode.load(); }

bool AttributeList::Match(const router::Domain& domain) const {
  for (const auto& name : names_) {
    bool found = false;
    for (const auto& a : domain.attribute) {
      if (EqualFold(a.key, name)) {
        found = true;
        break;
      }
    }
    // One absent name is enough to reject the entry; with no names the loop is skipped and every
    // entry matches.
    if (!found) return false;
  }
  return true;
}

std::string AttributeList::String() const {
  std::string s;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i) s += ',';
    s += names_[i];
  }
  return s;
}

AttributeList ParseAttrs(const std::vector<std::string>& attrs) {
  std::vector<std::string> names;
  for (const auto& a : attrs) {
    std::string n = Lower(Trim(a));
    if (!n.empty()) names.push_back(std::move(n));
  }
  return AttributeList(std::move(names));
}

Result<std::shared_ptr<router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty() || code == "!") return Failf("country code could not be empty");
  bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  std::string lower = Lower(code);

  std::vector<std::string> parts;
  // "cn@ ads @cdn" splits into "cn", " ads " and "cdn"; a trailing "@" adds an empty piece. At
  // least one piece is pushed, so parts[0] exists.
  for (size_t start = 0;;) {
    size_t at = lower.find('@', start);
    parts.push_back(lower.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  std::string list(Trim(parts[0]));
  AttributeList attrs = ParseAttrs(std::vector<std::string>(parts.begin() + 1, parts.end()));
  if (list.empty()) return Failf("empty listname in rule: {}", lower);

  // The key keeps the attribute order: "cn@ads@cdn" becomes "cn@ads,cdn", while "cn@cdn@ads" gets
  // an entry of its own. "cn@" has the plain key "cn", so its warning appears only if that matcher
  // is not cached yet.
  std::string key = attrs.IsEmpty() ? list : list + "@" + attrs.String();
  bool has_at = parts.size() > 1;
  auto m = g_site_matchers.Do(key, [&] { return BuildSiteMatcher(key, list, attrs, lower, has_at); });
  if (!m) return Fail(m.error());
  // Negation wraps the cached matcher and stays out of the key, so "cn" and "!cn" share one build.
  if (negate) return router::NewNotDomainMatcherGroup(*m);
  return *m;
}

Result<std::shared_ptr<router::IPMatcher>> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Failf("country code could not be empty");
  bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  std::string lower = Lower(code);
  bool shared = false;
  auto m = g_ip_matchers.Do(
      lower,
      [&]() -> Result<std::shared_ptr<router::IPMatcher>> {
        env::Infoln("Load GeoIP rule: {}", lower);
        NIMBRA_TRY(auto loader, GetGeoDataLoader(LoaderName()));
        NIMBRA_TRY(auto cidrs, loader->LoadGeoIP(lower));
        return router::NewGeoIPMatcher(cidrs);
      },
      &shared);
  if (!m) {
    // One failed load can serve several waiting callers; those told that the result was shared do
    // not repeat the warning.
    if (!shared) env::Warnln("Load GeoIP rule: {}", lower);
    return Fail(m.error());
  }
  if (negate) return router::NewNotIpMatcherGroup(*m);
  return *m;
}

void ClearGeoSiteCache() {
  g_site_lists.Reset();
  g_site_matchers.Reset();
}

void ClearGeoIPCache() { g_ip_matchers.Reset(); }

// Success leaves the "CN" matcher in the cache for later rules.
Result<> Verify(std::string_view name) {
  if (name == env::GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  if (name == env::GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return Ok();
  }
  return Failf("not support name");
}

}  // namespace nimbra::geodata
