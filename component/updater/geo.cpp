/*
 * Replaces the geo data files on disk while the program runs, without exposing a half-written or
 * unreadable one. UpdateGeoFile and UpdateGeoDatabases both go through UpdateKind, which finds the
 * row for a kind in kKinds, takes that kind's lock and calls Update. Update fetches the body into
 * memory, writes it to a temporary file next to the target, checks that file, renames it over the
 * target and then calls the row's reload function. Failures travel back as text, with an empty
 * string meaning success or nothing to do. UpdateGeoDatabases also holds g_running, so a second
 * full run is refused instead of queued.
 */
#include "component/updater/geo.h"

#include <malloc.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "common/json/parse.h"
#include "common/task/context.h"
#include "common/task/spawn.h"
#include "common/utils/hash.h"
#include "component/http/http.h"

#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::updater {

namespace {

namespace bj = boost::json;

// Held for a whole UpdateGeoDatabases run; UpdateGeoFile ignores it and relies on the kind locks
// alone.
std::atomic<bool> g_running{false};
constexpr auto kDownloadTimeout = std::chrono::seconds(90);
// The download is held whole in memory before it is checked: the largest
// data file in use (a city database as MMDB, some 70 MiB) fits several
// times over, and a server that never ends its body costs no more.
constexpr int64_t kMaxDataFile = int64_t{256} << 20;

// Like the other two checks, this gets the path of the temporary file, so a rejected download
// never touches the installed one.
Result<> ValidMMDB(const std::string& file) {
  if (!mmdb::Verify(file)) return Failf("invalid MaxMind database");
  return Ok();
}

// The "CN" list must be there, as the check at start asks: a file without
// it would be thrown away and fetched again at the next start.
Result<> ValidGeoIP(const std::string& file) {
  NIMBRA_TRY(auto loader, geodata::GetGeoDataLoader("standard"));
  NIMBRA_TRY_VOID(loader->LoadIPByPath(file, "cn"));
  return Ok();
}

Result<> ValidGeoSite(const std::string& file) {
  NIMBRA_TRY(auto loader, geodata::GetGeoDataLoader("standard"));
  NIMBRA_TRY_VOID(loader->LoadSiteByPath(file, "cn"));
  return Ok();
}

// One row per kind. `type` is the key callers pass, `label` the name used in messages. `url` is a
// pointer to member, so the location is read from the current settings at each update and not
// fixed at startup.
struct Kind {
  const char* type;
  const char* label;
  std::string geodata::GeoXUrl::*url;
  Result<> (*valid)(const std::string&);
  void (*reload)();
};

const Kind kKinds[] = {
    {"ASN", "ASN", &geodata::GeoXUrl::asn, ValidMMDB, mmdb::ReloadASN},
    {"MMDB", "MMDB", &geodata::GeoXUrl::mmdb, ValidMMDB, mmdb::ReloadIP},
    {"GEOIP", "GeoIP", &geodata::GeoXUrl::geoip, ValidGeoIP, geodata::ClearGeoIPCache},
    {"GEOSITE", "GeoSite", &geodata::GeoXUrl::geosite, ValidGeoSite, geodata::ClearGeoSiteCache},
};
// Lock i belongs to row i of kKinds. Different kinds may update side by side, while two updates of
// one kind cannot collide on its temporary file or validators.
std::mutex g_kind_locks[std::size(kKinds)];

// Gives nullopt when the file cannot be opened, but an empty string when it opens and holds
// nothing.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What the server said about the copy on disk, kept beside it: its entity
// tag and date, and the digest of the file they describe.
struct Validators {
  std::string etag, last_modified, md5;
};

std::string ValidatorsPath(const std::string& path) { return path + ".validators"; }

// A missing, unparsable or incomplete file yields empty fields, not an error. An empty md5 matches
// no digest in Update, so the worst result is a full download.
Validators LoadValidators(const std::string& path) {
  Validators v;
  auto text = ReadWhole(ValidatorsPath(path));
  if (!text) return v;
  boost::system::error_code ec;
  bj::value j = json::Parse(*text, ec);
  if (ec || !j.is_object()) return v;
  auto get = [&](const char* k) {
    auto* x = j.as_object().if_contains(k);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  return {get("etag"), get("last-modified"), get("md5")};
}

// Without a tag or a date there is nothing to send in a later conditional request, so the side
// file is removed. The write result is not checked: a truncated file fails to parse in
// LoadValidators and counts as absent.
void StoreValidators(const std::string& path, const Validators& v) {
  std::string file = ValidatorsPath(path);
  if (v.etag.empty() && v.last_modified.empty()) {
    ::unlink(file.c_str());
    return;
  }
  bj::object o{{"etag", v.etag}, {"last-modified", v.last_modified}, {"md5", v.md5}};
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bj::serialize(o);
}

// With not_modified set, body and validators stay empty. The md5 is left blank here and filled in
// by Update once it has hashed the body.
struct Fetched {
  bool not_modified = false;
  std::string body;
  Validators validators;
};

// The arguments are taken by value so that they live in the coroutine frame across the suspension.
Task<Result<Fetched>> Fetch(std::string url, http::Header header) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kDownloadTimeout);
  // Runs the cancel function on each way out, so the timeout context does not outlive the request.
  struct Cancel {
    task::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  std::vector<http::OptionFunc> opts{http::WithBodyLimit(kMaxDataFile)};
  auto r = co_await http::HttpRequest(ctx, url, "GET", std::move(header), std::nullopt, std::move(opts));
  if (!r) co_return Fail(r.error());
  Fetched out;
  // Has to come before the range test below, which would turn a 304 into an error.
  if (r->status == 304) {
    out.not_modified = true;
    co_return out;
  }
  if (r->status < 200 || r->status > 299) co_return Fail(Error::New(r->Status()));
  out.body = std::move(r->body);
  out.validators = {r->Get("ETag"), r->Get("Last-Modified"), ""};
  co_return out;
}

// Downloads one data file to `path`, checks it and swaps it in. With
// `conditional` the stored validators of the copy on disk go along, and a
// 304 or the same bytes leave the file (and its readers) as they are.
std::string Update(const Kind& k, const std::string& path, bool conditional) {
  std::string url = geodata::GetGeoXUrl().*k.url;
  // Builds each message about a failed download; the location is passed through http::Redacted
  // before it reaches a log or caller.
  auto download_failed = [&](std::string_view why) {
    if (url.empty()) return fmt::format("can't download {} database file: {}", k.label, why);
    return fmt::format("can't download {} database file from {}: {}", k.label, http::Redacted(url), why);
  };
  if (url.empty()) return download_failed("no download location");
  if (path.empty()) return download_failed("no data file path (the home directory cannot be listed)");
  std::string current_md5;
  http::Header header;
  if (conditional) {
    // Without a readable file current_md5 stays empty, so no conditional header is sent and a 304
    // cannot stand in for a file that is not there.
    if (auto bytes = ReadWhole(path)) current_md5 = utils::HashType::Of(*bytes).String();
    Validators v = LoadValidators(path);
    // Validators of another file than the one on disk would keep it wrongly.
    if (!current_md5.empty() && v.md5 == current_md5) {
      if (!v.etag.empty()) header["If-None-Match"] = {v.etag};
      if (!v.last_modified.empty()) header["If-Modified-Since"] = {v.last_modified};
    }
  }
  const auto start = std::chrono::steady_clock::now();
  log::Print(log::LogLevel::INFO, fmt::format("[GEO] Download {} database from {}", k.label, http::Redacted(url)));
  // Blocks the calling thread until the fetch ends, which is why capturing url and header by
  // reference works.
  auto fetched = task::RunSync<Result<Fetched>>([&]() { return Fetch(url, header); });
  if (!fetched) return download_failed(fetched.error().Message());
  auto unchanged = [&] {
    log::Print(log::LogLevel::INFO, fmt::format("[GEO] {} database unchanged", k.label));
    return std::string();
  };
  if (fetched->not_modified) return unchanged();
  std::string& body = fetched->body;
  if (body.empty()) return download_failed("no data");
  Validators got = fetched->validators;
  got.md5 = utils::HashType::Of(body).String();
  // Catches a server that sends the full body although nothing changed. The validators are still
  // stored, since the tag or date may be new and the next request should carry them. An
  // unconditional update skips this and always installs and reloads.
  if (conditional && got.md5 == current_md5) {
    StoreValidators(path, got);
    return unchanged();
  }
  // Same folder as the target, so the rename stays within one filesystem and replaces the file in
  // one step.
  std::string tmp = path + ".download";
  // Cleans up on every return from here on; after a successful rename the name no longer exists
  // and the unlink does nothing.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes the buffer, so a full disk may only show up here. The stream has to be
    // tested after the close, not after the write.
    f.close();
    if (!f) return fmt::format("can't save {} database file: write {}", k.label, tmp);
  }
  if (auto v = k.valid(tmp); !v) return fmt::format("invalid {} database file: {}", k.label, v.error().Message());
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is taken before reload runs, as calls made there may change errno.
    std::string why = std::strerror(errno);
    k.reload();
    return fmt::format("can't save {} database file: rename {}: {}", k.label, tmp, why);
  }
  // Stored only after the rename. If the process stops in between, the old md5 does not match the
  // new file and the next run simply downloads it again.
  StoreValidators(path, got);
  // Must follow the rename, so that readers reopening the path find the new file.
  k.reload();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Print(log::LogLevel::INFO,
             fmt::format("[GEO] Download {} database finish: {} bytes in {}ms", k.label, body.size(), ms.count()));
  return "";
}

// The lock covers the whole update, download included. A second caller for the same kind waits,
// then hashes the file the first one left behind.
std::string UpdateKind(const std::string& type, const std::string& path, bool conditional) {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (type != kKinds[i].type) continue;
    std::lock_guard lock(g_kind_locks[i]);
    return Update(kKinds[i], path, conditional);
  }
  return "";  // any other kind does nothing
}

}  // namespace

std::string UpdateGeoFile(const std::string& type, const std::string& path) { return UpdateKind(type, path, false); }

Result<> UpdateGeoDatabases() {
  log::Print(log::LogLevel::INFO, "[GEO] Start updating GEO database");
  // exchange returns the earlier value, so exactly one caller sees false. A refused caller returns
  // before Clear exists and therefore cannot reset the flag of the active run.
  if (g_running.exchange(true)) return Fail(ErrGeoUpdating);
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  log::Print(log::LogLevel::INFO, "[GEO] Updating GEO database");
  auto& paths = constant::Paths();
  std::string failure;
  // A failure does not stop the run: the remaining kinds are still tried, and only the first
  // message is kept for the result.
  auto run = [&](const char* type, const std::string& path) {
    std::string r = UpdateKind(type, path, true);
    if (failure.empty()) failure = r;
  };
  // GeoIP data comes from one of two files depending on the mode, so only the one in use is
  // refreshed.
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
  log::Print(log::LogLevel::INFO, "[GEO] Update GEO database finish");
  return Ok();
}

}  // namespace nimbra::updater
