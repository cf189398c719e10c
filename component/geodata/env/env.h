// What the matching-data packages need from the rest of the engine: a log
// sink (the engine log unless a hook is set) and the home-directory data-file
// paths. The engine sets the home directory through SetHomeDir.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::geodata::env {

enum class Level { kDebug, kInfo, kWarning, kError };

using LogHook = std::function<void(Level, std::string_view)>;
// Replaces the sink; an empty hook restores the default, the engine log.
void SetLogHook(LogHook hook);
void Log(Level level, std::string_view message);

template <typename... A>
void Debugln(fmt::format_string<A...> f, A&&... a) { Log(Level::kDebug, fmt::format(f, std::forward<A>(a)...)); }
template <typename... A>
void Infoln(fmt::format_string<A...> f, A&&... a) { Log(Level::kInfo, fmt::format(f, std::forward<A>(a)...)); }
template <typename... A>
void Warnln(fmt::format_string<A...> f, A&&... a) { Log(Level::kWarning, fmt::format(f, std::forward<A>(a)...)); }
template <typename... A>
void Errorln(fmt::format_string<A...> f, A&&... a) { Log(Level::kError, fmt::format(f, std::forward<A>(a)...)); }

void SetHomeDir(std::string dir);
std::string HomeDir();
// An absolute path unchanged, a relative one joined to the home directory.
std::string Resolve(std::string_view path);

// Data-file paths: the first plain file in the home folder (name order) whose
// name matches one of the accepted names ignoring case, else the default
// name; empty when the folder cannot be listed. The name found is
// remembered (GeoIPFileName / GeoSiteFileName / the ASN default).
std::string GeoSitePath();
std::string GeoIPPath();
std::string MMDBPath();
std::string ASNPath();

// The remembered file names ("GeoIP.dat" and "GeoSite.dat" at first).
std::string GeoIPFileName();
std::string GeoSiteFileName();

}  // namespace nimbra::geodata::env
