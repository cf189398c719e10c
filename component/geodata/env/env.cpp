/*
 * Keeps the process-wide settings of the geodata code, namely the log hook, the home directory and
 * the remembered data-file names, behind one mutex. The path functions scan the home directory on
 * each call and record the name they settle on, which the file-name getters return later without
 * touching the disk. Log lines go to the hook if one is set, else to the engine log.
 */
#include "component/geodata/env/env.h"

#include "log/log.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbra::geodata::env {
namespace {

namespace fs = std::filesystem;

// Guards all the variables below. It is not recursive, so HomeDir and Find, which lock it
// themselves, must not be called with it held.
std::mutex g_mu;
std::shared_ptr<const LogHook> g_hook;
std::string g_home;
std::string g_geoip_name = "GeoIP.dat";
std::string g_geosite_name = "GeoSite.dat";
std::string g_mmdb_name = "geoip.vantordb";
std::string g_asn_name = "ASN.mmdb";

// Folds ASCII letters only; other bytes must be equal. The size check comes first because
// std::equal reads as many characters from b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return l(x) == l(y);
         });
}

// Lists the home folder in name order; the first plain file matching one of
// `names` is taken and stored in *remembered.
std::string Find(std::initializer_list<std::string_view> names, std::string_view fallback,
                 std::string* remembered) {
  std::string home = HomeDir();
  if (home.empty()) return "";
  std::error_code ec;
  fs::directory_iterator it(fs::path(home), ec);
  if (ec) return "";
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return "";
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link to a data file is passed over.
    if (it->symlink_status(sec).type() == fs::file_type::regular) files.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The comparison is
  // bytewise, with capitals first: Country.mmdb comes before geoip.db. As files form the outer
  // loop below, this order decides, not the order of `names`.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (auto n : names) {
      if (EqualFold(f, n)) {
        std::lock_guard lk(g_mu);
        if (remembered) *remembered = f;
        return (fs::path(home) / f).string();
      }
    }
  }
  // Nothing found: the default name is the one the loaders should use.
  std::string name(fallback);
  {
    std::lock_guard lk(g_mu);
    if (remembered) *remembered = name;
  }
  return (fs::path(home) / name).string();
}

}  // namespace

void SetLogHook(LogHook hook) {
  std::lock_guard lk(g_mu);
  g_hook = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
}

void Log(Level level, std::string_view message) {
  std::shared_ptr<const LogHook> hook;
  {
    std::lock_guard lk(g_mu);
    // Copying the pointer keeps the hook alive if it is replaced during the call, and calling it
    // unlocked lets it log or set a hook itself without deadlock.
    hook = g_hook;
  }
  if (hook) {
    (*hook)(level, message);
    return;
  }
  // Indexed by Level, so the entries must follow the order of that enum and grow with it.
  static constexpr log::LogLevel kMap[] = {log::LogLevel::DEBUG, log::LogLevel::INFO, log::LogLevel::WARNING,
                                            log::LogLevel::ERROR};
  log::Print(kMap[static_cast<int>(level)], std::string(message));
}

void SetHomeDir(std::string dir) {
  std::lock_guard lk(g_mu);
  g_home = std::move(dir);
}

std::string HomeDir() {
  std::lock_guard lk(g_mu);
  return g_home;
}

std::string Resolve(std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p.string();
  // With an empty home directory the relative path comes back as it was.
  return (fs::path(HomeDir()) / p).string();
}

std::string GeoSitePath() { return Find({"GeoSite.dat"}, "GeoSite.dat", &g_geosite_name); }
std::string GeoIPPath() { return Find({"GeoIP.dat"}, "GeoIP.dat", &g_geoip_name); }
// The country database keeps a name of its own: sharing the GeoIP.dat name
// would make the protobuf loaders open a MaxMind file.
std::string MMDBPath() {
  return Find({"Country.mmdb", "geoip.db", "geoip.vantordb"}, "geoip.vantordb", &g_mmdb_name);
}
std::string ASNPath() {
  // Unlike the other lookups, this one falls back to the last name found, even if that file is
  // gone since. The copy is made in its own scope because Find locks g_mu again.
  std::string fallback;
  {
    std::lock_guard lk(g_mu);
    fallback = g_asn_name;
  }
  return Find({"ASN.mmdb"}, fallback, &g_asn_name);
}

std::string GeoIPFileName() {
  std::lock_guard lk(g_mu);
  return g_geoip_name;
}
std::string GeoSiteFileName() {
  std::lock_guard lk(g_mu);
  return g_geosite_name;
}

}  // namespace nimbra::geodata::env
