// Makes the data files usable before anything reads them: a missing file is
// downloaded, a file is verified once per run, a bad one is replaced. A
// download is written beside the target and verified before it replaces
// anything; a well-formed file that merely lacks the "CN" list is kept.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/errors/error.h"

namespace nimbra::geodata {

// Fetches a location and returns the response body; the engine installs one
// built on its shared HTTP request function (through the routing tunnel,
// falling back to a direct dial), bounded by `timeout`.
using DownloadFunc = std::function<Result<std::string>(const std::string& url, std::chrono::seconds timeout)>;
void SetDownloader(DownloadFunc fn);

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

// Fetches url and stores the body at path: written to a temporary file
// beside it (mode 0644), checked with `valid`, then renamed over path.
Result<> DownloadToPath(const std::string& url, const std::string& path,
                        const std::function<Result<>(const std::string& file)>& valid);

namespace detail {
// Clears the verified and in-use marks (tests only).
void ResetInitStateForTest();
}  // namespace detail

}  // namespace nimbra::geodata
