// Loaders that extract one code's entries from the GeoIP and GeoSite files:
// "standard" decodes the whole file, "memconservative" scans the file and
// decodes only the wanted entry. File names are resolved in the home
// directory (an absolute name is taken as it stands).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/geodata/router/geodata_pb.h"

namespace nimbra::geodata {

// A code or list that the file does not hold (the file itself is well formed).
inline const ErrorKind ErrCodeNotFound{"code not found"};
// Files above this size are refused before they are read into memory.
inline constexpr size_t kMaxDataFileSize = size_t{256} << 20;

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) = 0;
  virtual Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
};

class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  // The code's prefixes from the current GeoIP file.
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view code);
  // The list's entries from the current GeoSite file.
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view b, std::string_view c) { return impl_->LoadIPByBytes(b, c); }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view f, std::string_view c) { return impl_->LoadIPByPath(f, c); }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view b, std::string_view l) { return impl_->LoadSiteByBytes(b, l); }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view f, std::string_view l) { return impl_->LoadSiteByPath(f, l); }

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

// A later registration under the same name replaces the earlier. "standard"
// and "memconservative" are registered before the first lookup.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator);
// A fresh loader of that name, or "unable to locate GeoData loader %s".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

// Reads a data file whole ("failed to open file: %s, base error: %s").
Result<std::string> ReadAsset(std::string_view filename);

// ASCII case folding of country codes and list names.
bool EqualFold(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);

}  // namespace nimbra::geodata
