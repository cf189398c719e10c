// The two sources of a provider's content: a local file, and a remote
// location with a local copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "component/http/http.h"
#include "constant/provider/provider.h"

namespace nimbra::resource {

namespace cp = constant::provider;

// A download answered with anything but 2xx (or 304 to a conditional
// request): the error text is the status line, e.g. "404 Not Found".
inline const ErrorKind ErrBadStatus{"unexpected HTTP status"};

// Per-URL record of the last 2xx download, for conditional requests.
struct EtagRecord {
  utils::HashType hash;
  std::string etag;
  std::chrono::system_clock::time_point time;
};
class EtagStore {
 public:
  virtual ~EtagStore() = default;
  virtual std::optional<EtagRecord> Load(const std::string& url) = 0;
  // Failures are the store's to log.
  virtual void Store(const std::string& url, const EtagRecord& rec) = 0;
};
// Until a store is installed an in-memory one serves; the engine installs
// the cache file's (CacheFileEtagStore) so the records outlive a restart.
void SetEtagStore(std::shared_ptr<EtagStore> store);
// The "etag" bucket of the process-wide cache file.
std::shared_ptr<EtagStore> CacheFileEtagStore();
std::shared_ptr<EtagStore> GetEtagStore();
// The profile's etag-support switch (default on).
void SetETag(bool on);
bool ETag();

// Writes `bytes` to `path` through a temporary file in the same folder that
// is renamed into place (mode 0600), creating missing folders (0755), so a
// reader never sees a half-written copy.
Result<> SafeWrite(const std::string& path, std::string_view bytes);
Result<std::string> ReadFile(const std::string& path);

class FileVehicle final : public cp::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  Task<Result<cp::VehicleContent>> Read(task::Context ctx, utils::HashType held) override;
  cp::VehicleType Type() const override { return cp::VehicleType::File; }
  std::string Url() const override { return {}; }
  Result<> Write(std::string_view bytes) override { return SafeWrite(path_, bytes); }

 private:
  std::string path_;
};

// The most body bytes one download reads while its provider sets no
// size-limit. Real subscriptions are well under a megabyte and the largest
// rule lists in use (a million domains as YAML) near 30 MB; past this a
// server that never stops sending would only grow the engine's heap.
inline constexpr int64_t kBodyCeiling = int64_t(64) << 20;

class HTTPVehicle final : public cp::Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;
  HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
              std::chrono::milliseconds timeout, int64_t size_limit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        size_limit_(size_limit) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // A body over the size limit (kBodyCeiling when none is set) fails, and
  // the previous copy stays in force; a 304 to a conditional request gives
  // empty bytes with the held digest.
  Task<Result<cp::VehicleContent>> Read(task::Context ctx, utils::HashType held) override;
  cp::VehicleType Type() const override { return cp::VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Result<> Write(std::string_view bytes) override { return SafeWrite(path_, bytes); }
  // Set by the owner before the first read.
  void SetInRead(InRead fn) { in_read_ = std::move(fn); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  std::optional<http::Header> header_;
  std::chrono::milliseconds timeout_;
  int64_t size_limit_;
  InRead in_read_;
};

}  // namespace nimbra::resource
