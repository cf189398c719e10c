// Where the core's files live: the home directory, the profile's name, the
// data files found in the home directory, and the check that a file name from
// a configuration, a request or a provider stays inside the home directory or
// the extra safe roots.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::constant {

// The identity of refused paths; the full text comes from Path::ErrNotSafePath.
inline const ErrorKind ErrNotSafePath{"path is not subpath of home directory or SAFE_PATHS"};

// The files the engine keeps in the home directory under fixed names.
inline constexpr const char* kCacheFile = "cache.db";
inline constexpr const char* kCacheFileLock = "cache.db-lock";  // beside it, made by the database
inline constexpr const char* kQuicResetKeyFile = "quic-reset.key";

// The data files the engine looks up in the home directory, by every name
// it accepts for them (compared without regard to case).
struct DataFileName {
  std::string_view name;
  std::string_view what;
};
inline constexpr DataFileName kDataFileNames[] = {
    {"GeoIP.dat", "the GeoIP database"},         {"GeoSite.dat", "the GeoSite database"},
    {"Country.mmdb", "the country database"},    {"geoip.db", "the country database"},
    {"geoip.vantordb", "the country database"},  {"ASN.mmdb", "the ASN database"},
    {"BundleMRS.7z", "the rule-set bundle"},
};

// Go's path.Clean: "." elements removed, ".." applied, repeated "/" collapsed;
// "" gives ".".
std::string CleanPath(std::string_view p);
// The non-empty parts joined with "/" and cleaned ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> parts);

class Path {
 public:
  // The record as start-up builds it from the user's home directory and the
  // environment (XDG_CONFIG_HOME, SKIP_SAFE_PATH_CHECK, SAFE_PATHS).
  static std::unique_ptr<Path> FromEnvironment();
  Path(std::string home, bool allow_unsafe, std::vector<std::string> safe_paths);

  std::string HomeDir() const;
  const std::string& Config() const { return config_file_; }
  // The home directory followed by the extra roots.
  std::vector<std::string> SafePaths() const;
  bool AllowUnsafePath() const { return allow_unsafe_; }

  // Replaces the home directory, made absolute against the working directory.
  void SetHomeDir(std::string_view dir);

  // An absolute path unchanged; a relative one joined onto the home directory.
  std::string Resolve(std::string_view p) const;
  // The file that opening or creating Resolve(p) reaches: absolute, "." and
  // ".." applied, every symbolic link on the way followed (a dangling one
  // too, as creating through it writes at its target), components that do
  // not exist taken as written. Two names are one file when these agree.
  // Empty when links loop.
  std::string Normalize(std::string_view p) const;
  // Whether p, resolved and with every symbolic link followed, lies inside
  // the home directory or a safe root (the root itself included).
  bool IsSafePath(std::string_view p) const;
  // The refusal for p, listing the allowed roots.
  Error ErrNotSafePath(std::string_view p) const;

  // home/dir/<md5 hex of content>: local copies of downloaded content.
  std::string GetPathByHash(std::string_view dir, std::string_view content) const;
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view name) const;

  // Data-file lookups in the home directory, names compared without regard
  // to case; a found name is remembered with its own spelling.
  std::string MMDB();
  std::string ASN();
  std::string BundleMRS();
  std::string GeoIP();
  std::string GeoSite();

  // The remembered data-file names.
  std::string GeoIPName() const { return Load(geoip_name_); }
  std::string GeoSiteName() const { return Load(geosite_name_); }
  std::string ASNName() const { return Load(asn_name_); }
  std::string BundleName() const { return Load(bundle_name_); }

 private:
  std::string Lookup(std::initializer_list<std::string_view> accepted, std::string& remembered,
                     std::string_view fallback_fixed);
  std::string Load(const std::string& s) const {
    std::shared_lock lock(mu_);
    return s;
  }

  mutable std::shared_mutex mu_;  // guards the home directory and the remembered names
  std::string home_dir_;
  const std::string config_file_ = "config.yaml";
  const bool allow_unsafe_;
  const std::vector<std::string> safe_paths_;
  std::string geoip_name_ = "GeoIP.dat";
  std::string geosite_name_ = "GeoSite.dat";
  std::string asn_name_ = "ASN.mmdb";
  std::string bundle_name_ = "BundleMRS.7z";
};

// The process-wide record, built from the environment on first use.
Path& Paths();

// strconv.ParseBool's truth words; anything else is false.
bool ParseBoolEnv(std::string_view v);
// A path-list variable split at ':', pieces trimmed, empty pieces dropped.
std::vector<std::string> SplitPathList(std::string_view v);

}  // namespace nimbra::constant
