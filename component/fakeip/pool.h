// The fake-IP pool: hands out addresses of one private range to host names
// in increasing order, wrapping around to the first address once the range
// is used up (taking the address away from the name that held it), and
// answers which name an address stands for. Mappings live in memory or in
// the cache file, which also keeps the allocation position across restarts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/rule.h"

namespace nimbra::fakeip {

inline const ErrorKind ErrNoValidIP{"ipnet don't have valid ip"};

// An address and prefix length as configured (host bits may be set).
struct Prefix {
  net::IP addr;
  int bits = -1;
  bool Contains(const net::IP& ip) const;
  bool IsValid() const;
};

// Where the mappings live.
class Store {
 public:
  virtual ~Store() = default;
  virtual void CloneTo(Store& other) = 0;
  virtual void DelByIP(const net::IP& ip) = 0;
  virtual bool Exist(const net::IP& ip) = 0;
  virtual Result<> FlushFakeIP() = 0;
  virtual std::optional<net::IP> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const net::IP& ip) = 0;
  virtual void PutByHost(const std::string& host, const net::IP& ip) = 0;
  virtual void PutByIP(const net::IP& ip, const std::string& host) = 0;
  // True for the cache-file store (which saves the allocation position).
  virtual bool Persistent() const { return false; }
  // Returns once the store's writes are durable.
  virtual void Sync() {}
  // Names the stored mappings for stores that pools share (empty for none):
  // pools with the same name see the same mappings.
  virtual std::string SharedName() const { return {}; }
};

class Pool {
 public:
  // The fake address of a name (case-insensitive), allocated when it has none.
  net::IP Lookup(std::string_view host);
  std::optional<std::string> LookBack(const net::IP& ip);
  bool Exist(const net::IP& ip);
  const net::IP& Gateway() const { return gateway_; }
  const net::IP& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  // The previous pool's memory mappings become this pool's, and its
  // allocation position too when it lies in this pool's range, so a new
  // name never takes an address handed out before.
  void CloneFrom(Pool& other);
  Result<> FlushFakeIP();
  // Saves the allocation position (cache-file store only) and returns once
  // it and every mapping before it are on disk.
  void StoreState();

  // For tests: the position and the wrap flag.
  net::IP Offset();
  bool Cycled();

 private:
  friend Result<std::shared_ptr<Pool>> New(const Prefix&, int, bool);
  friend Result<std::shared_ptr<Pool>> NewWithStore(const Prefix&, std::unique_ptr<Store>);
  net::IP Allocate(const std::string& host);
  void RestoreState();
  Result<> FlushLocked();
  // Takes `other`'s position when it lies in this range; both locks held.
  void AdoptPositionLocked(const Pool& other);

  net::IP gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mux_;
  Prefix ipnet_;
  std::unique_ptr<Store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// A /29 is the smallest IPv4 range (a /126 for IPv6); capacity bounds the
// memory store; persist keeps the mappings in the cache file.
Result<PoolPtr> New(const Prefix& prefix, int capacity, bool persist);
Result<PoolPtr> NewWithStore(const Prefix& prefix, std::unique_ptr<Store> store);

std::unique_ptr<Store> NewMemoryStore(int capacity);
// A store over a cache file's "fakeip" (or, for IPv6, "fakeip6") bucket.
std::unique_ptr<Store> NewCacheFileStore(std::shared_ptr<cachefile::CacheFile> cf, bool ipv6);

// Decides from fake-ip-filter which names get their real addresses.
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<std::shared_ptr<constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::FilterBlackList;

  bool ShouldSkipped(std::string_view host) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace nimbra::fakeip
