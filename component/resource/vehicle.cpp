/*
 * Reads a provider's content from a file or over HTTP, digests it, and replaces the local copy
 * through a temporary file. HTTP reads share a process-wide store of entity tags and an on/off
 * switch. A request is made conditional when the stored record matches the digest the caller
 * holds; a 2xx answer renews the record, and a 304 hands the held digest back without bytes.
 * Comparing digests and parsing are left to the caller.
 */
#include "component/resource/vehicle.h"

#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace nimbra::resource {

namespace {

class MemoryEtagStore final : public EtagStore {
 public:
  std::optional<EtagRecord> Load(const std::string& url) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(url);
    if (it == records_.end()) return std::nullopt;
    // Copied out while the lock is held, so no reference into the map escapes it.
    return it->second;
  }
  void Store(const std::string& url, const EtagRecord& rec) override {
    std::lock_guard lock(mu_);
    records_[url] = rec;
  }

 private:
  std::mutex mu_;
  std::map<std::string, EtagRecord> records_;
};

class CacheFileStore final : public EtagStore {
 public:
  std::optional<EtagRecord> Load(const std::string& url) override {
    auto e = cachefile::Cache()->GetETagWithHash(url);
    // Neither a tag nor a valid digest means nothing is stored. A record with a digest but no tag
    // is still returned; HTTPVehicle::Read checks for the empty tag itself.
    if (e.ETag.empty() && !e.Hash.IsValid()) return std::nullopt;
    return EtagRecord{e.Hash, std::move(e.ETag), e.Time};
  }
  void Store(const std::string& url, const EtagRecord& rec) override {
    cachefile::Cache()->SetETagWithHash(url, {rec.hash, rec.etag, rec.time});
  }
};

// Guards the pointer, not the store's contents: MemoryEtagStore has its own lock.
std::mutex g_mu;
std::shared_ptr<EtagStore> g_store = std::make_shared<MemoryEtagStore>();
std::atomic<bool> g_etag{true};

}  // namespace

void SetEtagStore(std::shared_ptr<EtagStore> store) {
  std::lock_guard lock(g_mu);
  // Null installs a fresh, empty in-memory store, so the pointer is never null for
  // HTTPVehicle::Read. Records of the previous store are not carried over.
  g_store = store ? std::move(store) : std::make_shared<MemoryEtagStore>();
}
std::shared_ptr<EtagStore> CacheFileEtagStore() { return std::make_shared<CacheFileStore>(); }
std::shared_ptr<EtagStore> GetEtagStore() {
  // The caller shares ownership, so a store replaced meanwhile lives until its call is done.
  std::lock_guard lock(g_mu);
  return g_store;
}
void SetETag(bool on) { g_etag.store(on); }
bool ETag() { return g_etag.load(); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path));
    }
    // Zero is the end of the file. An empty file thus succeeds with an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> SafeWrite(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  // A bare file name has no parent; the file then goes to the current directory.
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return Fail(Error::FromCode(ec, "mkdir " + dir.string()));
      fs::permissions(dir, fs::perms(0755), ec);
    }
  }
  // One generator per thread, so drawing a name needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp" + std::to_string(rng() % 1000000000);
  // O_EXCL fails if the name is taken, so two writers never share a temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Error::FromErrno(e, "write " + tmp));
    }
    // A write may be partial: if 60 of 100 bytes went out, the next call starts at byte 60.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, "write " + tmp));
  }
  // Both names are in the same folder, so the rename stays within one file system and replaces the
  // target in one step. Until then the previous copy is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(e, "rename " + path));
  }
  return {};
}

// Ignores the context and the held digest: the file is read in full and the caller compares
// digests to see whether it changed.
Task<Result<cp::VehicleContent>> FileVehicle::Read(task::Context, utils::HashType) {
  auto bytes = ReadFile(path_);
  if (!bytes) co_return Fail(bytes.error());
  cp::VehicleContent out;
  out.hash = utils::HashType::Of(*bytes);
  out.bytes = std::move(*bytes);
  co_return out;
}

Task<Result<cp::VehicleContent>> HTTPVehicle::Read(task::Context parent, utils::HashType held) {
  auto [ctx, cancel] = task::Context::WithTimeout(parent, timeout_);
  // Releases the timeout context on every way out of the coroutine.
  struct Cancel {
    task::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  http::Header header = header_ ? *header_ : http::Header{};
  bool conditional = false;
  // Read once, so that flipping the switch during the download does not change how this request
  // ends.
  const bool etag_on = ETag();
  if (etag_on && held.IsValid()) {
    // The record describes the last download, while the caller may hold something else, such as
    // side-loaded content. A 304 would then confirm content the caller does not have, so the
    // digests must match.
    if (auto rec = GetEtagStore()->Load(url_); rec && rec->hash == held && !rec->etag.empty()) {
      header["If-None-Match"] = {rec->etag};
      conditional = true;
    }
  }
  std::vector<http::OptionFunc> opts{http::WithSpecialProxy(proxy_)};
  opts.push_back(http::WithBodyLimit(size_limit_ > 0 ? size_limit_ : kBodyCeiling));
  auto resp = co_await http::HttpRequest(ctx, url_, "GET", std::move(header), std::nullopt, std::move(opts));
  if (!resp && size_limit_ <= 0 && resp.error().Is(http::ErrBodyTooLarge)) {
    resp = Fail(Error(http::ErrBodyTooLarge,
                      fmt::format("response body exceeds {} MiB, the most read without a size-limit; set the "
                                  "provider's size-limit to accept a larger one",
                                  kBodyCeiling >> 20)));
  }
  // The URL leads the error so that the log line that ends a failed load
  // names what was asked for, whatever failed underneath.
  if (!resp) co_return Fail(resp.error().Wrap("download " + http::Redacted(url_)));
  // Called for error statuses too, before the status is judged.
  if (in_read_) in_read_(*resp);
  if (resp->status >= 200 && resp->status < 300) {
    cp::VehicleContent out;
    out.hash = utils::HashType::Of(resp->body);
    out.bytes = std::move(resp->body);
    // Stored before the body is parsed. If the parse fails and the caller keeps its old digest,
    // the two differ and the next request is unconditional.
    if (etag_on) GetEtagStore()->Store(url_, {out.hash, resp->Get("ETag"), std::chrono::system_clock::now()});
    co_return out;
  }
  if (resp->status == 304 && conditional) co_return cp::VehicleContent{{}, held};
  co_return Fail(Error(ErrBadStatus, resp->Status()).Wrap("download " + http::Redacted(url_)));
}

}  // namespace nimbra::resource
