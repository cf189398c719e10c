// The cache file: cache.db in the home directory, an LMDB environment whose
// named databases are the buckets "selected", "fakeip", "fakeip6", "etag",
// "subscriptioninfo" and "storage". Opened once per process on first use;
// every accessor does nothing (reads find nothing) when it failed to open.
//
// Every commit is synced, so a power loss cannot corrupt the file; writes
// that nobody waits for are batched (at most 100 ms) to share one sync.
//
// The file is held under an exclusive flock(2) for the life of the process;
// a second process waits one second for it and then runs without a cache.
// A file that LMDB does not accept as a database is removed and recreated.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/utils/hash.h"

namespace nimbra::cachefile {

using Time = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxStorageKey = 64;
inline constexpr size_t kMaxStorageTotal = 1048576;
inline constexpr size_t kMaxStorageEntries = 16384;

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  cachefile::Time Time{};
};

struct StorageData {
  std::vector<uint8_t> Data;
  cachefile::Time Time{};
};

// MessagePack maps keyed by the field names, in field order.
std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e);
// Fields decoded before a failure stay set in `out`.
Result<> DecodeEtagWithHash(std::span<const uint8_t> in, EtagWithHash& out);
std::vector<uint8_t> EncodeStorageData(const StorageData& d);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> in);

class CacheFile;

// One fake-IP bucket. Name keys are the host names; address keys carry a
// leading zero byte, which no host name has, so a four-letter name never
// reads as an IPv4 address (nor a 16-letter one as IPv6).
class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> cf, std::string bucket) : cf_(std::move(cf)), bucket_(std::move(bucket)) {}
  std::optional<net::IP> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const net::IP& ip) const;
  std::optional<std::string> GetByIP(const net::IP& ip) const;
  void PutByIP(const net::IP& ip, std::string_view host) const;
  void DelByIP(const net::IP& ip) const;
  Result<> FlushFakeIP() const;
  // Returns once every write made so far is on disk.
  void Sync() const;
  const std::string& Bucket() const { return bucket_; }
  const CacheFile* File() const { return cf_.get(); }

 private:
  std::shared_ptr<CacheFile> cf_;
  std::string bucket_;
};

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  struct Impl;
  explicit CacheFile(std::unique_ptr<Impl> impl);
  ~CacheFile();

  // Opens `path` (the rules of the process-wide file; for tests and tools).
  static std::shared_ptr<CacheFile> Open(const std::string& path);

  bool Valid() const;
  const std::string& Path() const;

  void SetSelected(std::string_view group, std::string_view selected);
  // None while storing selections is off.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  // Keyed by the URL; one longer than the database takes as a key (511
  // bytes) by "sha256:" and its digest in hexadecimal, so that the tags of
  // short URLs stored before stay found.
  void SetETagWithHash(std::string_view url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  std::optional<std::vector<uint8_t>> GetStorage(std::string_view key);
  void SetStorage(std::string_view key, std::span<const uint8_t> data);
  void DeleteStorage(std::string_view key);

  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  Result<> Close();

  // Raw bucket access. Writes are committed by one writer thread in batches,
  // each batch one synced transaction. Put, DropBucket and Flush return once
  // their batch is on disk (they commit it at once); PutLater and
  // DelByIPLater return at once and are committed within a bounded interval,
  // readers seeing them meanwhile. Write failures of the later ones are
  // logged.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) const;
  Result<> Put(std::string_view bucket, std::string_view key, std::string_view value);
  void PutLater(std::string_view bucket, std::string_view key, std::string_view value);
  // Deletes an address key and the name it stands for.
  void DelByIPLater(std::string_view bucket, std::string_view ip_key);
  Result<> DropBucket(std::string_view bucket);
  // Returns once every write queued before it is on disk.
  Result<> Flush();
  void LogWriteFailure(const Error& e) const;

 private:
  Result<> Write(std::string_view bucket, std::string_view key, std::string_view value, bool wait);
  std::string EtagKey(std::string_view url) const;
  std::unique_ptr<Impl> impl_;
};

// The process-wide cache file at the home directory's cache.db, opened on the
// first call.
std::shared_ptr<CacheFile> Cache();

}  // namespace nimbra::cachefile
