/*
 * Loads the address prefixes or domain rules stored under one code in a geodata file.
 * GetGeoDataLoader looks a creator up in a mutex-guarded registry and wraps the new implementation
 * in a Loader, whose calls are passed straight on to it. One implementation decodes all the bytes
 * and then searches the list. The other walks the file on disk, skipping entries by their declared
 * lengths, decodes just the matching message, and falls back to a whole read when the layout is
 * not what the scan expects. Both compare codes through EqualFold and read whole files through
 * ReadAsset.
 */
#include "component/geodata/loader.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "component/geodata/env/env.h"

namespace nimbra::geodata {

// The sizes are compared first because std::equal reads as many characters of b as a has. Only A
// to Z are folded, by adding 32 ('C' 67 becomes 'c' 99), so the result does not depend on the
// locale and bytes above 127 must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return l(x) == l(y); });
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return o;
}

namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative value from a failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error OpenError(std::string_view name, std::string_view why) {
  return Error::Format("failed to open file: {}, base error: {}", name, why);
}

// The first entry whose code equals `code` ignoring case.
template <typename List>
auto FindEntry(List& list, std::string_view code) -> decltype(&list.entry[0]) {
  // The result points into the caller's list, so it is valid only while that list lives and is not
  // resized. Duplicate codes are not merged: the first one wins.
  for (auto& e : list.entry)
    if (EqualFold(e.country_code, code)) return &e;
  return nullptr;
}

class StandardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) override {
    NIMBRA_TRY(auto list, router::DecodeGeoIPList(bytes));
    auto* e = FindEntry(list, code);
    if (!e) return Fail(Error(ErrCodeNotFound, fmt::format("country {} not found", code)));
    // Returns a copy of the vector, since the decoded list is destroyed when the function returns.
    return e->cidr;
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override {
    NIMBRA_TRY(auto bytes, ReadAsset(filename));
    return LoadIPByBytes(bytes, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override {
    NIMBRA_TRY(auto l, router::DecodeGeoSiteList(bytes));
    auto* e = FindEntry(l, list);
    if (!e) return Fail(Error(ErrCodeNotFound, fmt::format("list {} not found", list)));
    return e->domain;
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override {
    NIMBRA_TRY(auto bytes, ReadAsset(filename));
    return LoadSiteByBytes(bytes, list);
  }
};

// Outcomes of the scan that fall back to reading the whole file.
inline const ErrorKind ErrScanFormat{"invalid geodata file"};

// Scans the file entry by entry for the code and returns the bytes of that
// entry's message. Every declared length is checked against what is left in
// the file before anything is read or reserved.
Result<std::string> Decode(const std::string& path, std::string_view code) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OpenError(path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OpenError(path, std::strerror(errno)));
  // The size is taken once, and each later bounds check in the scan is made against it.
  const uint64_t size = uint64_t(st.st_size);
  uint64_t pos = 0;

  auto format = [](const char* text) { return Fail(Error(ErrScanFormat, text)); };
  // Reads exactly n bytes at the current position.
  auto read = [&](uint64_t n, std::string* out) -> Result<> {
    // Running out of file means that no entry matched, so this is a lookup miss and not a format
    // error. The test also keeps size - pos below from wrapping.
    if (pos >= size) return Fail(ErrCodeNotFound);
    // Comparing n with what is left, instead of pos + n with size, cannot overflow however large
    // the declared length is. It comes before the resize so that a huge length allocates nothing.
    if (n > size - pos) return format("failed to read expected length of bytes");
    out->resize(size_t(n));
    size_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked, hence the loop. The offset is explicit, so
      // skipping an entry only changes pos and needs no seek.
      ssize_t r = ::pread(fd.get(), out->data() + got, size_t(n) - got, off_t(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return format("failed to read bytes");
      // Zero bytes here means that the file became shorter after fstat measured it.
      if (r == 0) return format("failed to read expected length of bytes");
      got += size_t(r);
    }
    pos += n;
    return Ok();
  };

  std::string buf;
  for (;;) {
    // Entry tag, entry length L, code tag, code length C (W bytes), code.
    uint64_t lengths[2] = {0, 0};
    uint64_t widths[2] = {0, 0};
    // The first round reads the tag and length of the entry, the second those of the code inside
    // it. Both tags must be 0x0A, which is field 1 with a length-delimited value: (1 << 3) | 2. An
    // entry that starts with another field ends the scan with a format error.
    for (int k = 0; k < 2; ++k) {
      NIMBRA_TRY_VOID(read(1, &buf));
      if (buf[0] != 0x0A) return format("invalid geodata file");
      std::string varint;
      for (;;) {
        NIMBRA_TRY_VOID(read(1, &buf));
        varint.push_back(buf[0]);
        if (!(static_cast<uint8_t>(buf[0]) & 0x80)) break;
        // A 64-bit varint takes at most ten bytes, so a tenth byte that still has its continuation
        // bit set ends the loop.
        if (varint.size() >= 10) return format("invalid geodata varint length");
      }
      if (router::ReadUvarint(varint, &lengths[k]) != varint.size()) return format("invalid geodata varint length");
      widths[k] = varint.size();
    }
    const uint64_t L = lengths[0], C = lengths[1], W = widths[1];
    if (L < 1 + W + C) return format("invalid geodata file");  // the code would lie past its entry
    // Steps back over the code's tag and length bytes to the start of the entry's message. In a
    // file starting 0A 18 0A 06 "google", pos is 4 here, so the message starts at 4 - 1 - 1 = 2;
    // with L = 24 the next entry starts at 26.
    const uint64_t entry_start = pos - 1 - W;
    NIMBRA_TRY_VOID(read(C, &buf));
    if (EqualFold(buf, code)) {
      // Rewinds so that the returned bytes hold the whole message, code included, as the
      // single-entry decoders expect.
      pos = entry_start;
      NIMBRA_TRY_VOID(read(L, &buf));
      return buf;
    }
    pos = entry_start + L;
  }
}

template <typename Entry>
class EntryCache {
 public:
  Entry* Find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The cache owns the entry. The pointer stays valid when other keys are added, because
  // unordered_map does not move its elements on a rehash.
  Entry* Put(const std::string& key, Entry e) { return &(map_[key] = std::move(e)); }

 private:
  std::unordered_map<std::string, Entry> map_;
};

// Works from paths only. Both path methods share Load and differ in the cache, the decoders and
// the words used in messages.
class MemConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view, std::string_view) override {
    return Failf("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Failf("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override {
    auto r = Load<router::GeoIP, router::GeoIPList>(ip_cache_, filename, code, "geoip", "country code",
                                                    router::DecodeGeoIP, router::DecodeGeoIPList);
    if (!r) return Fail(r.error());
    return std::move((*r)->cidr);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override {
    auto r = Load<router::GeoSite, router::GeoSiteList>(site_cache_, filename, list, "geosite", "list",
                                                        router::DecodeGeoSite, router::DecodeGeoSiteList);
    if (!r) return Fail(r.error());
    return std::move((*r)->domain);
  }

 private:
  template <typename Entry, typename List, typename DecodeOne, typename DecodeAll>
  Result<Entry*> Load(EntryCache<Entry>& cache, std::string_view filename, std::string_view code,
                      std::string_view kind, std::string_view what, DecodeOne decode_one, DecodeAll decode_all) {
    // The work sits in a function of its own so that its buffers and any fully decoded list are
    // destroyed before malloc_trim runs. The trim happens on failure too.
    auto r = LoadUncached<Entry, List>(cache, filename, code, kind, what, decode_one, decode_all);
    malloc_trim(0);  // give what the scan freed back to the system
    if (!r) {
      Error e = r.error();
      // WithText changes the message but keeps the error kind, so callers can still test for
      // ErrCodeNotFound.
      return Fail(e.WithText(fmt::format("failed to decode geodata file: {}, base error: {}", filename, e.Message())));
    }
    return *r;
  }

  template <typename Entry, typename List, typename DecodeOne, typename DecodeAll>
  Result<Entry*> LoadUncached(EntryCache<Entry>& cache, std::string_view filename, std::string_view code,
                                    std::string_view kind, std::string_view what, DecodeOne decode_one,
                                    DecodeAll decode_all) {
    std::string path = env::Resolve(filename);
    std::string key = Lower(path + ":" + std::string(code));
    if (auto* hit = cache.Find(key)) return hit;
    auto not_found = [&] {
      return Fail(Error(ErrCodeNotFound, fmt::format("{} {}{}{}", what, code, " not found in ", filename)));
    };
    auto scanned = Decode(path, code);
    if (!scanned) {
      const Error& err = scanned.error();
      if (err.Is(ErrCodeNotFound)) return not_found();
      // Only a format error is worth a second try with the full decoder. Other failures, such as a
      // file that cannot be opened, are returned at once.
      if (!err.Is(ErrScanFormat)) return Fail(err);
      env::Warnln("failed to decode {} file: {}{}", kind, filename, ", fallback to the original ReadFile method");
      NIMBRA_TRY(auto bytes, ReadAsset(filename));
      NIMBRA_TRY(auto list, decode_all(bytes));
      auto* e = FindEntry(list, code);
      if (!e) return not_found();
      // Moves the entry out of the local list, which is about to be destroyed.
      return cache.Put(key, std::move(*e));
    }
    NIMBRA_TRY(auto entry, decode_one(*scanned));
    return cache.Put(key, std::move(entry));
  }

  EntryCache<router::GeoIP> ip_cache_;
  EntryCache<router::GeoSite> site_cache_;
};

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a string. Names are matched exactly,
  // case included.
  std::map<std::string, LoaderCreator, std::less<>> creators;
  Registry() {
    creators["standard"] = [] { return std::make_unique<StandardLoader>(); };
    creators["memconservative"] = [] { return std::make_unique<MemConservativeLoader>(); };
  }
};

// The static is built on the first call, and the language makes that thread-safe, so registering
// from another file's static initializer also finds a constructed registry.
Registry& GetRegistry() {
  static Registry r;
  return r;
}

}  // namespace

Result<std::string> ReadAsset(std::string_view filename) {
  std::string path = env::Resolve(filename);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OpenError(filename, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OpenError(filename, std::strerror(errno)));
  // Checked before the reserve, so an oversized file costs no memory.
  if (uint64_t(st.st_size) > kMaxDataFileSize)
    return Fail(OpenError(filename, fmt::format("file larger than {} bytes", kMaxDataFileSize)));
  std::string out;
  out.reserve(size_t(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OpenError(filename, std::strerror(errno)));
    if (n == 0) break;
    // The limit is tested again while reading, because the file may have grown since fstat.
    if (out.size() + size_t(n) > kMaxDataFileSize)
      return Fail(OpenError(filename, fmt::format("file larger than {} bytes", kMaxDataFileSize)));
    out.append(chunk, size_t(n));
  }
  return out;
}

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view code) {
  // The file name is asked for on each call, so the loader holds no name of its own.
  return impl_->LoadIPByPath(env::GeoIPFileName(), code);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(env::GeoSiteFileName(), list);
}

void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator) {
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  r.creators[name] = std::move(creator);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  // The creator is copied under the lock and called after it is released. A creator that itself
  // uses the registry would otherwise deadlock on the non-recursive mutex.
  LoaderCreator creator;
  {
    auto& r = GetRegistry();
    std::lock_guard lk(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return Failf("unable to locate GeoData loader {}", name);
    creator = it->second;
  }
  return std::make_unique<Loader>(creator());
}

}  // namespace nimbra::geodata
