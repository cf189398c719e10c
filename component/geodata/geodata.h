// GeoSite and GeoIP matchers by code, cached per process, and the settings
// that choose the loader, the site matcher and the geodata mode.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/geodata/router/router.h"

namespace nimbra::geodata {

// "memc" is taken as "memconservative"; other names are stored unchanged
// (and fail when a loader is requested). Default "memconservative".
void SetLoader(std::string_view name);
std::string LoaderName();
// "mph" for "mph" or "hybrid", "succinct" for anything else (the default).
void SetSiteMatcher(std::string_view name);
std::string SiteMatcher();
// On: GeoIP.dat serves GEOIP; off (default): the MaxMind country database.
void SetGeodataMode(bool on);
bool GeodataMode();

// Attribute filter of a GeoSite code ("cn@ads"): every name must be present
// as an attribute key (ignoring case) on an entry.
class AttributeList {
 public:
  explicit AttributeList(std::vector<std::string> names = {}) : names_(std::move(names)) {}
  bool Match(const router::Domain& domain) const;
  bool IsEmpty() const { return names_.empty(); }
  std::string String() const;

 private:
  std::vector<std::string> names_;
};

// Trimmed, lower-cased, non-empty names in the given order.
AttributeList ParseAttrs(const std::vector<std::string>& attrs);

// "!" in front negates; "@attr" pieces narrow the list. Matchers are built
// once per list name and attributes and shared; a failure is not kept.
Result<std::shared_ptr<router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view code);
Result<std::shared_ptr<router::IPMatcher>> LoadGeoIPMatcher(std::string_view code);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Loads the "CN" matcher from the named data file (the current GeoSite or
// GeoIP file name); any other name fails with "not support name".
Result<> Verify(std::string_view name);

}  // namespace nimbra::geodata
