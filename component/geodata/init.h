// Makes the data files usable before anything reads them: a missing file is
// downloaded, a file is verified once per run, a bad one (damaged, empty, or
// without the "CN" list) is removed and downloaded again. Downloads go through
// the shared HTTP request function, stream into a file beside the target and
// are checked before they are renamed into place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/errors/error.h"

namespace nimbra::geodata {

// The four download locations (profile section geox-url); the configuration
// loader fills in their defaults. An empty location fails the download.
struct GeoXUrl {
  std::string geoip;    // GeoIP.dat
  std::string mmdb;     // the country database
  std::string asn;      // the ASN database
  std::string geosite;  // GeoSite.dat
};
void SetGeoXUrl(GeoXUrl urls);
GeoXUrl GetGeoXUrl();

// Set (never cleared) by every call of the matching init; read by the updater.
bool GeoSiteInUse();
bool GeoIPInUse();
bool ASNInUse();

Result<> InitGeoSite();
Result<> InitGeoIP();
Result<> InitASN();

// Fetches url (90 s limit) and stores the body at path: streamed to a
// temporary file beside it (mode 0644), checked with `valid`, then renamed
// over path. A non-2xx answer or an empty body fails; the size stored on
// success.
Result<uint64_t> DownloadToPath(const std::string& url, const std::string& path,
                                const std::function<Result<>(const std::string& file)>& valid);

namespace detail {
// Clears the verified and in-use marks (tests only).
void ResetInitStateForTest();
}  // namespace detail

}  // namespace nimbra::geodata
