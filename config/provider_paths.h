// Which file each file or HTTP provider of a profile may read and write.
// A provider stores what it fetched at its path, so a path that is the
// profile, the cache file, a data file of the engine or another provider's
// file would be overwritten, or read as content it is not. Such a provider
// is refused at its loads; the rest of the profile applies, as it does when
// a provider fails to load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "constant/path.h"
#include "constant/provider/provider.h"

namespace nimbra::resource {
class FetcherCore;
}

namespace nimbra::config {

// The fetcher of a provider that loads through one (file or HTTP proxy
// providers, rule-set providers); null for any other kind.
resource::FetcherCore* FetcherOf(constant::provider::Provider& p);

// One provider's use of a file.
struct PathClaim {
  std::string entry;   // as the refusal names it: `proxy provider "p"`
  std::string shown;   // the path as the profile wrote it (or the one derived from the URL)
  std::string normal;  // constant::Path::Normalize of it
  constant::provider::ProviderType type = constant::provider::ProviderType::Proxy;
  std::string url;     // what fills the file: the URL of an HTTP source, empty for a file source
};

// A file the engine keeps.
struct EngineFile {
  std::string normal;
  std::string what;      // "the cache file"
  bool by_name = false;  // a data file: any spelling of its name in the home directory is it
};

// The engine's files for a profile read from `source` (empty for one given
// as bytes): that profile, the home directory's config.yaml, the cache file
// and its lock, the QUIC reset key and the data files by each accepted name.
std::vector<EngineFile> EngineFiles(const constant::Path& paths, std::string_view source);

// The refusal of each claim, in claim order (nullopt: the claim stands).
// Claims are taken in turn: a path that is an engine file is refused; so is
// one that an earlier standing claim holds, unless both are of one kind and
// fill it from one source (two proxy providers of one URL, or reading one
// file), which cannot put one's content in the other's place.
std::vector<std::optional<std::string>> RefuseClaims(const std::vector<PathClaim>& claims,
                                                     const std::vector<EngineFile>& engine,
                                                     const std::string& normal_home);

// The section step: refuses, at their loads, the providers of `cfg` whose
// paths RefuseClaims refuses. Proxy providers are taken first, then rule
// providers, each in name order.
Result<> ClaimProviderPaths(RawConfig& raw, Config& cfg);

}  // namespace nimbra::config
