#include "component/updater/geo.h"

#include <malloc.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::updater {

namespace {

std::atomic<bool> g_running{false};

Result<> ValidMMDB(const std::string& file) {
  if (!mmdb::Verify(file)) return Failf("invalid MaxMind database");
  return Ok();
}

// A well-formed file without the "CN" list is still a usable file.
Result<> ValidGeoIP(const std::string& file) {
  NIMBRA_TRY(auto loader, geodata::GetGeoDataLoader("standard"));
  auto r = loader->LoadIPByPath(file, "cn");
  if (!r && !r.error().Is(geodata::ErrCodeNotFound)) return Fail(r.error());
  return Ok();
}

Result<> ValidGeoSite(const std::string& file) {
  NIMBRA_TRY(auto loader, geodata::GetGeoDataLoader("standard"));
  auto r = loader->LoadSiteByPath(file, "cn");
  if (!r && !r.error().Is(geodata::ErrCodeNotFound)) return Fail(r.error());
  return Ok();
}

// Downloads one data file from its configured location, checks it, puts it
// at path and makes the readers pick it up; one update per kind at a time.
}  // namespace

std::string UpdateGeoFile(const std::string& type, const std::string& path) {
  struct Kind {
    const char* type;
    const char* label;
    std::string geodata::GeoXUrl::*url;
    Result<> (*valid)(const std::string&);
    void (*reload)();
  };
  static const Kind kinds[] = {
      {"ASN", "ASN", &geodata::GeoXUrl::asn, ValidMMDB, mmdb::ReloadASN},
      {"MMDB", "MMDB", &geodata::GeoXUrl::mmdb, ValidMMDB, mmdb::ReloadIP},
      {"GEOIP", "GeoIP", &geodata::GeoXUrl::geoip, ValidGeoIP, geodata::ClearGeoIPCache},
      {"GEOSITE", "GeoSite", &geodata::GeoXUrl::geosite, ValidGeoSite, geodata::ClearGeoSiteCache},
  };
  static std::mutex locks[std::size(kinds)];
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    if (type != k.type) continue;
    std::lock_guard lock(locks[i]);
    auto r = geodata::DownloadToPath(geodata::GetGeoXUrl().*k.url, path, k.valid);
    if (!r) return fmt::format("can't download {} database file: {}", k.label, r.error().Message());
    k.reload();
    return "";
  }
  return "";  // any other kind does nothing
}

Result<> UpdateGeoDatabases() {
  log::Print(log::LogLevel::INFO, "[GEO] Start updating GEO database");
  if (g_running.exchange(true)) return Fail(ErrGeoUpdating);
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  log::Print(log::LogLevel::INFO, "[GEO] Updating GEO database");
  auto& paths = constant::Paths();
  std::string failure;
  auto run = [&](const char* type, const std::string& path) {
    std::string r = UpdateGeoFile(type, path);
    if (failure.empty()) failure = r;
  };
  if (geodata::GeoIPInUse()) {
    if (geodata::GeodataMode()) run("GEOIP", paths.GeoIP());
    else run("MMDB", paths.MMDB());
  }
  if (geodata::ASNInUse()) run("ASN", paths.ASN());
  if (geodata::GeoSiteInUse()) run("GEOSITE", paths.GeoSite());
  ::malloc_trim(0);
  if (!failure.empty()) {
    log::Print(log::LogLevel::ERROR, "[GEO] update GEO database error: " + failure);
    return Fail(Error::New(failure));
  }
  return Ok();
}

}  // namespace nimbra::updater
