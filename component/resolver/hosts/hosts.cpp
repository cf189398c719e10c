/*
 * Answers host names from a hosts file through a cache shared by the whole process. Each lookup
 * locks the cache, lets Refresh reread the file if it is due and changed, then searches by
 * normalised name. Names are lowercased and dotted ones get a trailing dot, both when stored and
 * when looked up, so the two sides must keep using the same steps. Changing the path or expiring
 * the cache takes effect at the next lookup.
 */
#include "component/resolver/hosts/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/net/addr.h"

namespace nimbra::resolver::hosts {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheTime = std::chrono::seconds(5);
// Longest line accepted, which bounds the memory one line can take.
constexpr size_t kMaxLine = 64 * 1024;

struct Entry {
  std::vector<std::string> addrs;
  std::string canonical;
};

// configured is the path asked for, and path is the one by_name was loaded from; a difference
// forces a reload. mu guards all the other fields.
struct Cache {
  std::mutex mu;
  std::string configured = "/etc/hosts";
  std::string path;
  std::unordered_map<std::string, Entry> by_name;
  timespec mtime{};
  off_t size = 0;
  Clock::time_point expire{};
};

Cache& TheCache() {
  static Cache c;
  return c;
}

void LowerAscii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Dotted names become absolute; a name without a dot stays as it is.
std::string Absolute(std::string s) {
  if (s.find('.') != std::string::npos && s.back() != '.') s += '.';
  return s;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

void ParseLine(std::string_view line, std::unordered_map<std::string, Entry>& by_name) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto f = Fields(line);
  if (f.size() < 2) return;
  auto ip = net::ParseIP(f[0]);
  if (!ip) return;
  std::string addr = ip->to_string();
  std::string canonical(f[1]);
  LowerAscii(canonical);
  canonical = Absolute(std::move(canonical));
  for (size_t i = 1; i < f.size(); ++i) {
    std::string key(f[i]);
    LowerAscii(key);
    key = Absolute(std::move(key));
    auto [it, fresh] = by_name.try_emplace(std::move(key));
    if (fresh) it->second.canonical = canonical;
    it->second.addrs.push_back(addr);
  }
}

// Called with the cache mutex held.
void Refresh(Cache& c) {
  const auto now = Clock::now();
  // An empty map never takes this shortcut, so the file's state is checked again at each lookup
  // until there are entries.
  if (now < c.expire && c.path == c.configured && !c.by_name.empty()) return;
  struct stat st{};
  // Taken before the file is read: if it changes in between, the older time is stored and a later
  // check sees the difference.
  const bool stat_ok = ::stat(c.configured.c_str(), &st) == 0;
  if (stat_ok && c.path == c.configured && SameTime(st.st_mtim, c.mtime) && st.st_size == c.size) {
    c.expire = now + kCacheTime;
    return;
  }
  // Filled apart from the cache, so the early return on an open failure leaves the old entries
  // whole.
  std::unordered_map<std::string, Entry> by_name;
  FILE* f = std::fopen(c.configured.c_str(), "re");
  if (!f) {
    // Only a missing file or one we may not read empties the cache; any
    // other failure keeps the previous contents until the next try.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::string line;
    int ch;
    bool too_long = false;
    while (!too_long) {
      line.clear();
      bool eof = false;
      while (true) {
        ch = std::getc(f);
        if (ch == EOF) {
          eof = true;
          break;
        }
        if (ch == '\n') break;
        line += static_cast<char>(ch);
        // An overlong line ends the reading: it and everything after it are dropped, while entries
        // parsed before it are kept.
        if (line.size() >= kMaxLine) {
          too_long = true;
          break;
        }
      }
      if (too_long) break;
      // Also covers a last line that has no newline.
      if (!line.empty() || !eof) ParseLine(line, by_name);
      if (eof) break;
    }
    std::fclose(f);
  }
  c.by_name = std::move(by_name);
  c.path = c.configured;
  c.mtime = stat_ok ? st.st_mtim : timespec{};
  c.size = stat_ok ? st.st_size : 0;
  c.expire = now + kCacheTime;
}

}  // namespace

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  Refresh(c);
  if (c.by_name.empty() || host.empty()) return {};
  std::string key(host);
  LowerAscii(key);
  auto it = c.by_name.find(Absolute(std::move(key)));
  if (it == c.by_name.end()) return {};
  // Returns copies, because another thread's refresh may replace the map once the lock is
  // released.
  return {it->second.addrs, it->second.canonical};
}

std::string Path() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.configured;
}

void SetPath(std::string path) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.configured = std::move(path);
}

void ExpireCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Makes the next lookup check the file, but it is reread only if its path, time or size differs.
  c.expire = {};
}

}  // namespace nimbra::resolver::hosts
