/*
 * Fetches data files that are missing or fail their check. Each init marks its file as in use,
 * then holds that file's mutex through the existence check, download and verification, so callers
 * that arrive meanwhile wait and then find the work done. GeoSite.dat and GeoIP.dat share InitDat;
 * the two MaxMind databases follow similar steps in their own functions and also make the reader
 * reload when the file was replaced. Downloads go through DownloadToPath, which puts a file in
 * place only after its check.
 */
#include "component/geodata/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "component/geodata/env/env.h"
#include "component/geodata/geodata.h"
#include "component/geodata/loader.h"
#include "common/task/context.h"
#include "common/task/spawn.h"
#include "component/geodata/router/router.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"

namespace nimbra::geodata {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kDownloadTimeout{90};

// Init calls take this lock briefly while holding a file mutex, never the other way round.
std::mutex g_cfg_mu;
GeoXUrl g_urls;

// Atomic because the getters read them without a mutex. Each is set before any work starts, so it
// stays true when the init fails.
std::atomic<bool> g_geosite_in_use{false}, g_geoip_in_use{false}, g_asn_in_use{false};

std::mutex g_geosite_mu, g_geoip_mu, g_asn_mu;
bool g_geosite_verified = false;
// One mark serves both sources: after a switch of the geodata mode it holds the other number, so
// the newly chosen file is verified. A 1 from GeoIP.dat, for example, fails the test against 2.
int g_geoip_verified = 0;  // 1: GeoIP.dat verified, 2: country database verified
bool g_asn_verified = false;

bool Exists(const std::string& path) {
  // With an error_code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Streams the body of url into path (created 0644, truncated), so a data
// file never sits whole in memory. Only a 2xx answer with a body counts; the
// bytes written on success.
Task<Result<uint64_t>> Fetch(std::string url, std::string path) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kDownloadTimeout);
  struct Cancel {
    task::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return Fail(Error::FromErrno(errno, "open " + path));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  uint64_t written = 0;
  auto sink = [&written, fd, &path](std::string_view piece) -> Result<> {
    // write may take only part of a piece, say 3000 of 8000 bytes; the remaining 5000 go round
    // again.
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "write " + path));
      piece.remove_prefix(size_t(n));
      written += uint64_t(n);
    }
    return Ok();
  };
  std::vector<http::OptionFunc> opts{http::WithBodySink(sink)};
  auto r = co_await http::HttpRequest(ctx, url, "GET", {}, std::nullopt, std::move(opts));
  if (!r) co_return Fail(r.error());
  // By now the body of an error answer is already in the file; DownloadToPath deletes it on
  // failure.
  if (r->status < 200 || r->status > 299) co_return Fail(Error::New(r->Status()));
  if (written == 0) co_return Failf("empty response body");
  // Disarms the guard first, so the descriptor is closed once. This close is checked because a
  // write error may show up only here.
  closer.fd = -1;
  if (::close(fd) != 0) co_return Fail(Error::FromErrno(errno, "close " + path));
  co_return written;
}

// A download is acceptable when it is a well-formed file; a missing "CN"
// list is not a format fault.
Result<> ValidGeoSite(const std::string& file) {
  // The loader is fixed here, so the check does not depend on SetLoader.
  NIMBRA_TRY(auto loader, GetGeoDataLoader("standard"));
  auto r = loader->LoadSiteByPath(file, "cn");
  if (!r && !r.error().Is(ErrCodeNotFound)) return Fail(r.error());
  // Builds a matcher and drops it, so entries that cannot form one fail the download.
  if (r) NIMBRA_TRY_VOID(router::NewSuccinctMatcherGroup(*r));
  return Ok();
}

Result<> ValidGeoIP(const std::string& file) {
  NIMBRA_TRY(auto loader, GetGeoDataLoader("standard"));
  auto r = loader->LoadIPByPath(file, "cn");
  if (!r && !r.error().Is(ErrCodeNotFound)) return Fail(r.error());
  if (r) NIMBRA_TRY_VOID(router::NewGeoIPMatcher(*r));
  return Ok();
}

Result<> ValidMMDB(const std::string& file) {
  if (!mmdb::Verify(file)) return Failf("not a MaxMind database");
  return Ok();
}

// What differs between the two .dat files. path is called at each init rather than stored, and url
// selects the GeoXUrl member.
struct DatFile {
  const char* name;  // for the log texts
  std::string (*path)();
  std::string GeoXUrl::*url;
  Result<> (*valid)(const std::string&);
};

// One download of a data file, logged as the start and the end of that
// work: "Can't find <name>, start download from <url>" (or the line of the
// caller), then "Download <name> finish: <size> bytes in <time>ms"; a
// failure is the error "can't download <name> from <url>: <cause>".
Result<> DownloadLogged(std::string_view name, const std::string& url, const std::string& path,
                        Result<> (*valid)(const std::string&)) {
  const auto start = std::chrono::steady_clock::now();
  auto d = DownloadToPath(url, path, valid);
  if (!d) {
    // Without a URL the "from" part is left out: "can't download GeoSite.dat: no download
    // location".
    std::string what = url.empty() ? fmt::format("can't download {}", name)
                                   : fmt::format("can't download {} from {}", name, http::Redacted(url));
    return Fail(d.error().Wrap(what));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  env::Infoln("Download {} finish: {} bytes in {}ms", name, *d, ms.count());
  return Ok();
}

// The GeoSite.dat / GeoIP.dat flow; *verified is the file's mark.
Result<> InitDat(const DatFile& f, const std::function<bool()>& is_verified, const std::function<void(bool)>& set_verified) {
  std::string path = f.path();
  std::string url = GetGeoXUrl().*f.url;
  if (!Exists(path)) {
    env::Infoln("Can't find {}, start download from {}", f.name, http::Redacted(url));
    NIMBRA_TRY_VOID(DownloadLogged(f.name, url, path, f.valid));
    // The mark may be left from a file deleted since. The new file goes through Verify as well,
    // because f.valid accepts one without the "CN" list.
    set_verified(false);
  }
  if (!is_verified()) {
    // An empty file, or one without the "CN" list, is as bad as a damaged one.
    auto v = Verify(fs::path(path).filename().string());
    if (!v) {
      env::Warnln("{} invalid, remove and download from {}: {}", f.name, http::Redacted(url), v.error().Message());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        auto e = Error::FromErrno(errno, "remove " + path);
        return Fail(e.WithText(fmt::format("can't remove invalid {}: {}", f.name, e.Message())));
      }
      NIMBRA_TRY_VOID(DownloadLogged(f.name, url, path, f.valid));
    }
    // Reached with a file that passed Verify or was just replaced, so one call makes at most two
    // downloads. A failed download returns earlier and leaves the mark unset, and the next call
    // tries again.
    set_verified(true);
  }
  return Ok();
}

}  // namespace

void SetGeoXUrl(GeoXUrl urls) {
  std::lock_guard lk(g_cfg_mu);
  g_urls = std::move(urls);
}

GeoXUrl GetGeoXUrl() {
  std::lock_guard lk(g_cfg_mu);
  return g_urls;
}

bool GeoSiteInUse() { return g_geosite_in_use.load(); }
bool GeoIPInUse() { return g_geoip_in_use.load(); }
bool ASNInUse() { return g_asn_in_use.load(); }

Result<uint64_t> DownloadToPath(const std::string& url, const std::string& path,
                                const std::function<Result<>(const std::string& file)>& valid) {
  if (path.empty()) return Failf("no data file path (the home directory cannot be listed)");
  if (url.empty()) return Failf("no download location");
  // The same directory keeps the rename within one file system, where it swaps the file in one
  // step.
  std::string tmp = path + ".download";
  // Blocks the calling thread until the download ends; url and tmp are copied into Fetch's
  // parameters.
  auto fetched = task::RunSync<Result<uint64_t>>([&]() { return Fetch(url, tmp); });
  if (!fetched) {
    ::unlink(tmp.c_str());
    return Fail(fetched.error());
  }
  if (auto v = valid(tmp); !v) {
    ::unlink(tmp.c_str());
    return Fail(v.error().WithText("downloaded file is invalid: " + v.error().Message()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so the cause is saved first.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, "rename " + tmp));
  }
  return *fetched;
}

Result<> InitGeoSite() {
  g_geosite_in_use.store(true);
  std::lock_guard lk(g_geosite_mu);
  return InitDat({"GeoSite.dat", env::GeoSitePath, &GeoXUrl::geosite, ValidGeoSite},
                 [] { return g_geosite_verified; }, [](bool v) { g_geosite_verified = v; });
}

Result<> InitGeoIP() {
  g_geoip_in_use.store(true);
  std::lock_guard lk(g_geoip_mu);
  if (GeodataMode()) {
    return InitDat({"GeoIP.dat", env::GeoIPPath, &GeoXUrl::geoip, ValidGeoIP}, [] { return g_geoip_verified == 1; },
                   [](bool v) { g_geoip_verified = v ? 1 : 0; });
  }
  std::string path = env::MMDBPath();
  std::string url = GetGeoXUrl().mmdb;
  bool replaced = false;
  if (!Exists(path)) {
    env::Infoln("Can't find MMDB, start download from {}", http::Redacted(url));
    NIMBRA_TRY_VOID(DownloadLogged("MMDB", url, path, ValidMMDB));
    replaced = true;
  }
  if (g_geoip_verified != 2) {
    if (!mmdb::Verify(path)) {
      env::Warnln("MMDB invalid, remove and download from {}", http::Redacted(url));
      // No unlink comes first: the rename replaces the bad file, which stays in place until then.
      NIMBRA_TRY_VOID(DownloadLogged("MMDB", url, path, ValidMMDB));
      replaced = true;
    }
    g_geoip_verified = 2;
  }
  // A reader that failed on the missing or bad file would otherwise stay
  // empty until the next update.
  if (replaced) mmdb::ReloadIP();
  return Ok();
}

Result<> InitASN() {
  g_asn_in_use.store(true);
  std::lock_guard lk(g_asn_mu);
  std::string path = env::ASNPath();
  std::string url = GetGeoXUrl().asn;
  bool replaced = false;
  if (!Exists(path)) {
    env::Infoln("Can't find ASN.mmdb, start download from {}", http::Redacted(url));
    NIMBRA_TRY_VOID(DownloadLogged("ASN.mmdb", url, path, ValidMMDB));
    g_asn_verified = false;
    replaced = true;
  }
  if (!g_asn_verified) {
    if (!mmdb::Verify(path)) {
      env::Warnln("ASN invalid, remove and download from {}", http::Redacted(url));
      NIMBRA_TRY_VOID(DownloadLogged("ASN.mmdb", url, path, ValidMMDB));
      replaced = true;
    }
    g_asn_verified = true;
  }
  // As with the country database, the reader has to be told that the file has changed.
  if (replaced) mmdb::ReloadASN();
  return Ok();
}

namespace detail {
void ResetInitStateForTest() {
  // scoped_lock takes the three mutexes without risk of deadlock and waits for an init still
  // running.
  std::scoped_lock lk(g_geosite_mu, g_geoip_mu, g_asn_mu);
  g_geosite_verified = false;
  g_geoip_verified = 0;
  g_asn_verified = false;
  g_geosite_in_use = g_geoip_in_use = g_asn_in_use = false;
}
}  // namespace detail

}  // namespace nimbra::geodata
