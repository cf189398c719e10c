/*
 * Keeps providers from using a file that belongs to the engine or to another provider.
 * ClaimProviderPaths turns each provider that has a fetcher into a claim, RefuseClaims judges the
 * claims in order, and each refusal is handed to the fetcher of the same index. The profile itself
 * still applies, since the step returns success whatever was refused. It needs the providers of
 * the configuration to be built already. Files are compared by normalized path, so both sides must
 * come from the same Path object.
 */
#include "config/provider_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapter/provider/provider.h"
#include "component/resource/fetcher.h"
#include "rules/provider/provider.h"

namespace nimbra::config {

namespace cp = constant::provider;

// The provider's type picks the class to try, and a failed cast means that it does not load
// through a fetcher. The pointer belongs to the provider and must not outlive it.
resource::FetcherCore* FetcherOf(cp::Provider& p) {
  if (p.Type() == cp::ProviderType::Rule) {
    if (auto* r = dynamic_cast<rules::provider::RuleSetProvider*>(&p)) return &r->Fetcher().Core();
    return nullptr;
  }
  if (auto* h = dynamic_cast<provider::ProviderHandle*>(&p)) return h->Fetcher();
  return nullptr;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // cast to unsigned char is needed since tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::pair<std::string_view, std::string_view> SplitDir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {{}, p};
  // A file directly under the root keeps "/" as its directory: "/b" gives "/" and "b", while
  // "/a/b" gives "/a" and "b". Both views point into the argument.
  return {slash == 0 ? p.substr(0, 1) : p.substr(0, slash), p.substr(slash + 1)};
}

// A data file also matches by name, but only directly in the home directory. With home /h and a
// data file /h/x.dat, the claim /h/X.DAT is that file and /h/sub/x.dat is not. The directory part
// is compared with case.
bool IsEngineFile(const PathClaim& c, const EngineFile& f, const std::string& normal_home) {
  if (c.normal == f.normal) return true;
  if (!f.by_name) return false;
  auto [dir, base] = SplitDir(c.normal);
  return dir == normal_home && EqualFold(base, SplitDir(f.normal).second);
}

// The path as the entry wrote it; an HTTP entry without one stores under a
// name derived from its URL, which the vehicle holds.
std::string Shown(const OptionMap& o, const std::string& derived) {
  if (o.node.IsMapping()) {
    if (const auto* p = o.node.Get("path"); p && p->IsString() && !p->AsString().empty()) return p->AsString();
  }
  return derived;
}

}  // namespace

std::vector<EngineFile> EngineFiles(const constant::Path& paths, std::string_view source) {
  std::vector<EngineFile> out;
  auto add = [&](std::string_view path, std::string what, bool by_name = false) {
    std::string normal = paths.Normalize(path);
    // A path that does not normalize is left out, as there is nothing to compare a claim with.
    if (!normal.empty()) out.push_back({std::move(normal), std::move(what), by_name});
  };
  // Added first because the search takes the first match: when the profile in force is also the
  // home directory's config file, the refusal names it as the one in force.
  if (!source.empty()) add(source, "the profile in force");
  add(paths.Config(), "the profile " + paths.Config());
  add(constant::kCacheFile, "the cache file");
  add(constant::kCacheFileLock, "the cache file's lock");
  add(constant::kQuicResetKeyFile, "the QUIC reset key");
  for (const auto& d : constant::kDataFileNames) add(d.name, std::string(d.what), true);
  return out;
}

std::vector<std::optional<std::string>> RefuseClaims(const std::vector<PathClaim>& claims,
                                                     const std::vector<EngineFile>& engine,
                                                     const std::string& normal_home) {
  std::vector<std::optional<std::string>> out(claims.size());
  // Indexes of the claims that hold a path, one per path. A refused claim is not added, so it
  // cannot cause a later one to be refused.
  std::vector<size_t> standing;
  for (size_t i = 0; i < claims.size(); ++i) {
    const auto& c = claims[i];
    if (c.normal.empty()) continue;  // a loop of links: opening it fails on its own
    auto f = std::find_if(engine.begin(), engine.end(),
                          [&](const EngineFile& e) { return IsEngineFile(c, e, normal_home); });
    if (f != engine.end()) {
      out[i] = fmt::format("{}: path {} is {}", c.entry, c.shown, f->what);
      continue;
    }
    auto held = std::find_if(standing.begin(), standing.end(),
                             [&](size_t j) { return claims[j].normal == c.normal; });
    if (held == standing.end()) {
      standing.push_back(i);
      continue;
    }
    const auto& h = claims[*held];
    // Sharing is allowed for the same kind and URL, and two file sources compare equal through
    // their empty URLs. If a proxy provider holds a path, a second one with its URL stands too,
    // but a rule provider with that URL is refused.
    if (h.type == c.type && h.url == c.url) continue;
    out[i] = fmt::format("{}: path {} is also {}'s", c.entry, c.shown, h.entry);
  }
  return out;
}

Result<> ClaimProviderPaths(RawConfig& raw, Config& cfg) {
  std::vector<PathClaim> claims;
  std::vector<resource::FetcherCore*> fetchers;
  auto& paths = constant::Paths();
  auto take = [&](const auto& providers, const auto& options, cp::ProviderType type, std::string_view kind) {
    for (const auto& [name, p] : providers) {
      auto* f = p ? FetcherOf(*p) : nullptr;
      // Skipped before either list grows, so claims and fetchers stay aligned by index.
      if (!f) continue;
      const auto& v = f->Vehicle();
      auto o = options.find(name);
      std::string path = v->Path();
      claims.push_back({fmt::format("{} \"{}\"", kind, name), o == options.end() ? path : Shown(o->second, path),
                        paths.Normalize(path), type,
                        v->Type() == cp::VehicleType::HTTP ? v->Url() : std::string()});
      fetchers.push_back(f);
    }
  };
  // The order decides who gives way: when a proxy provider and a rule provider want one path, the
  // rule provider is refused.
  take(cfg.providers, raw.proxy_providers, cp::ProviderType::Proxy, "proxy provider");
  take(cfg.rule_providers, raw.rule_providers, cp::ProviderType::Rule, "rule provider");
  if (claims.empty()) return Ok();
  auto refused = RefuseClaims(claims, EngineFiles(paths, raw.source), paths.Normalize(paths.HomeDir()));
  for (size_t i = 0; i < claims.size(); ++i) {
    if (refused[i]) fetchers[i]->Refuse(Error::New(*refused[i]));
  }
  return Ok();
}

}  // namespace nimbra::config
