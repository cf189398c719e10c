/*
 * Resolves file names against a home directory and decides whether the file really reached lies
 * under an allowed root. A name passes through Resolve, then AbsoluteRaw and FollowLinks, which
 * walks the disk, and Within compares the outcome with roots that took the same walk. Lexical
 * cleaning and link following stay separate because they disagree about ".." after a link. The
 * home directory and the remembered data-file names are shared between threads under mu_: reads go
 * through Load, and writes take the lock exclusively.
 */
#include "constant/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utils/hash.h"

namespace nimbra::constant {

namespace fs = std::filesystem;

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the last kept element unless that is itself a kept "..", so "./a/../../b"
      // becomes "../b". In a rooted path a surplus ".." is dropped: "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    // Skipping empty parts keeps a leading one from adding a "/" that would root the result: {"",
    // "kestrum"} gives "kestrum".
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  // CleanPath would turn "" into ".", so the all-empty case is answered before it.
  return s.empty() ? std::string() : CleanPath(s);
}

bool ParseBoolEnv(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::vector<std::string> SplitPathList(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(':', i);
    if (j == std::string_view::npos) j = v.size();
    auto piece = v.substr(i, j - i);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

namespace {
std::string WorkingDir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Against the working directory, without lexical cleaning: ".." after a link
// must climb from the link's target, which only FollowLinks knows.
std::string AbsoluteRaw(std::string_view p) {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return WorkingDir() + "/" + std::string(p);
}

std::string Absolute(std::string_view p) { return CleanPath(AbsoluteRaw(p)); }

// The absolute path with every symbolic link followed, component by
// component, the way the kernel would when the file is opened or created:
// a link that dangles is followed too, since creating through it writes
// at its target. Components that do not exist are taken lexically. Empty
// when links loop.
std::string FollowLinks(const std::string& abs) {
  std::vector<std::string> todo;  // components still to walk, next one last
  // Puts a path in front of what is still to be walked. The components are stored as owned strings
  // because a link target's text is gone after its iteration.
  auto push = [&todo](std::string_view path) {
    std::vector<std::string> comps;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) comps.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), comps.rbegin(), comps.rend());
  };
  push(abs);
  std::string cur = "/";
  int hops = 0;
  bool missing = false;  // below a missing component nothing can be a link
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // cur holds no unresolved links, so cutting its last component gives the real parent. At "/"
      // or "/a" the slash is at 0 and the result is "/".
      auto slash = cur.rfind('/');
      cur = slash == 0 ? "/" : cur.substr(0, slash);
      continue;
    }
    std::string next = cur == "/" ? "/" + c : cur + "/" + c;
    struct stat st{};
    if (missing || lstat(next.c_str(), &st) != 0) {
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The count covers the whole walk and is never reset, so 40 links still resolve, while a
      // loop such as loop1 to loop2 and back ends at the 41st.
      if (++hops > 40) return {};
      std::error_code ec;
      auto target = fs::read_symlink(next, ec);
      if (ec) return {};
      std::string t = target.string();
      // A fill, not a copy of a literal: g++ 12 at -O3 reads the copy as
      // overlapping the string it replaces.
      if (!t.empty() && t.front() == '/') cur.assign(1, '/');
      // cur still names the directory holding the link, so a relative target continues from there:
      // sub/rel-link pointing to "config.yaml" leads to sub/config.yaml.
      push(t);
      continue;
    }
    cur = std::move(next);
  }
  return cur;
}

bool Within(const std::string& path, const std::string& root) {
  // The general test below expects a "/" just after the root, which "/etc" does not have after
  // "/".
  if (root == "/") return true;
  // The separator check stops a sibling with the same prefix: root "/h" admits "/h/x" but not
  // "/h2". Neither argument may end in a slash, which holds for what FollowLinks returns.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The length test has to come first, since this form of std::equal reads as many characters from
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Keeps home as given, so it may be relative until SetHomeDir replaces it.
Path::Path(std::string home, bool allow_unsafe, std::vector<std::string> safe_paths)
    : home_dir_(std::move(home)), allow_unsafe_(allow_unsafe), safe_paths_(std::move(safe_paths)) {}

std::unique_ptr<Path> Path::FromEnvironment() {
  std::string base;
  if (const char* h = std::getenv("HOME"); h && *h) base = h;
  if (base.empty()) base = WorkingDir();
  std::string home = JoinPath({base, ".config", "kestrum"});
  std::error_code ec;
  bool exists = !home.empty() && fs::exists(home, ec) && !ec;
  // XDG_CONFIG_HOME is consulted only when the default folder is absent or cannot be examined. Set
  // but empty, it still counts and yields the relative "kestrum".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); !exists && xdg) home = JoinPath({xdg, "kestrum"});
  const char* skip = std::getenv("SKIP_SAFE_PATH_CHECK");
  const char* safe = std::getenv("SAFE_PATHS");
  return std::make_unique<Path>(home, ParseBoolEnv(skip ? skip : ""), SplitPathList(safe ? safe : ""));
}

std::string Path::HomeDir() const { return Load(home_dir_); }

std::vector<std::string> Path::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

void Path::SetHomeDir(std::string_view dir) {
  // Worked out before locking, so readers do not wait for the working-directory query.
  std::string abs = Absolute(dir);
  std::unique_lock lock(mu_);
  home_dir_ = std::move(abs);
}

std::string Path::Resolve(std::string_view p) const {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return CleanPath(HomeDir() + "/" + std::string(p));
}

std::string Path::Normalize(std::string_view p) const { return FollowLinks(AbsoluteRaw(Resolve(p))); }

bool Path::IsSafePath(std::string_view p) const {
  if (allow_unsafe_) return true;
  std::string real = Normalize(p);
  if (real.empty()) return false;
  for (const auto& root : SafePaths()) {
    // An empty root would become the working directory in AbsoluteRaw and admit everything below
    // it.
    if (root.empty()) continue;
    std::string r = FollowLinks(AbsoluteRaw(root));
    // The test for an empty r matters: Within would match every absolute path against an empty
    // root, so a root whose links loop has to be passed over.
    if (!r.empty() && Within(real, r)) return true;
  }
  return false;
}

Error Path::ErrNotSafePath(std::string_view p) const {
  return Error(constant::ErrNotSafePath,
               fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", p,
                           fmt::join(SafePaths(), " ")));
}

std::string Path::GetPathByHash(std::string_view dir, std::string_view content) const {
  return JoinPath({HomeDir(), dir, utils::HashType::Of(content).String()});
}

std::string Path::Cache() const { return JoinPath({HomeDir(), kCacheFile}); }

std::string Path::GetAssetLocation(std::string_view name) const { return JoinPath({HomeDir(), name}); }

std::string Path::Lookup(std::initializer_list<std::string_view> accepted, std::string& remembered,
                         std::string_view fallback_fixed) {
  std::string home = HomeDir();
  std::error_code ec;
  fs::directory_iterator it(home.empty() ? "." : home, ec);
  if (ec) return {};
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code tec;
    // symlink_status examines the entry itself, so a directory is skipped but a link is kept
    // whatever it points to.
    if (it->symlink_status(tec).type() == fs::file_type::directory) continue;
    files.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The file order
  // decides, not the order of accepted: country.MMDB is taken before geoip.db.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (auto name : accepted) {
      if (!EqualFold(f, name)) continue;
      {
        // Held only for the assignment; Load locks the same non-recursive mutex and must not be
        // called inside this block.
        std::unique_lock lock(mu_);
        remembered = f;
      }
      return JoinPath({home, f});
    }
  }
  // Without a fixed fallback the last remembered spelling is used, so ASN still answers asn.MMDB
  // after that file is removed.
  return JoinPath({home, fallback_fixed.empty() ? Load(remembered) : std::string(fallback_fixed)});
}

// Shares geoip_name_ with GeoIP, so GeoIPName reports whichever of the two last found a file.
std::string Path::MMDB() { return Lookup({"Country.mmdb", "geoip.db", "geoip.vantordb"}, geoip_name_, "geoip.vantordb"); }
std::string Path::ASN() { return Lookup({"ASN.mmdb"}, asn_name_, {}); }
std::string Path::BundleMRS() { return Lookup({"BundleMRS.7z"}, bundle_name_, {}); }
std::string Path::GeoIP() { return Lookup({"GeoIP.dat"}, geoip_name_, "GeoIP.dat"); }
std::string Path::GeoSite() { return Lookup({"GeoSite.dat"}, geosite_name_, "GeoSite.dat"); }

Path& Paths() {
  // Initialised once even when threads race here; later changes to the environment have no effect
  // on it.
  static std::unique_ptr<Path> p = Path::FromEnvironment();
  return *p;
}

}  // namespace nimbra::constant
