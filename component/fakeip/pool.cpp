/*
 * Gives host names addresses from a prefix and remembers each pair in both directions. Lookup asks
 * the store for the name; on a miss Allocate moves the position on, clears the address it lands on
 * and records its new host, and Lookup records the other direction. The pairs live in a Store,
 * either two LRU caches or the cache file, while the pool keeps the position and whether it has
 * wrapped. Both are guarded by the pool's mutex, which Allocate, RestoreState and the Locked
 * methods expect to be held. StoreState must run for the position to outlast the process.
 */
#include "component/fakeip/pool.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "common/lru/lru.h"

namespace nimbra::fakeip {

namespace {

using U128 = unsigned __int128;

U128 ToU128(const net::IP& ip) {
  if (ip.is_v4()) return ip.to_v4().to_uint();
  U128 v = 0;
  for (uint8_t b : ip.to_v6().to_bytes()) v = (v << 8) | b;
  return v;
}

net::IP FromU128(U128 v, bool v4) {
  if (v4) return boost::asio::ip::address_v4(static_cast<uint32_t>(v));
  boost::asio::ip::address_v6::bytes_type b;
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return boost::asio::ip::address_v6(b);
}

int Width(const net::IP& ip) { return ip.is_v4() ? 32 : 128; }

U128 HostMask(int width, int bits) {
  const int host = width - bits;
  // Shifting a 128-bit value by 128 is undefined, so an IPv6 prefix of 0 bits is answered here. An
  // IPv4 prefix of 24 bits gives 255.
  if (host >= 128) return ~U128{0};
  return (U128{1} << host) - 1;
}

U128 MaxOf(int width) { return width == 128 ? ~U128{0} : (U128{1} << width) - 1; }

// ip + n within the family; nullopt when it overflows.
std::optional<net::IP> Add(const net::IP& ip, U128 n) {
  const U128 v = ToU128(ip), max = MaxOf(Width(ip));
  // Compared by subtraction, since v + n could itself wrap around in 128 bits.
  if (max - v < n) return std::nullopt;
  return FromU128(v + n, ip.is_v4());
}

net::IP Sub1(const net::IP& ip) { return FromU128(ToU128(ip) - 1, ip.is_v4()); }

// Letter case folding; ASCII names stay stable, other bytes are kept.
std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be
  // as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two LRU caches, one per direction. They evict on their own, so each read also touches the other
// cache to let both halves of a pair age together.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int capacity)
      : cache_ip_(lru::WithSize(capacity)), cache_host_(lru::WithSize(capacity)) {}

  void CloneTo(Store& other) override {
    if (auto* m = dynamic_cast<MemoryStore*>(&other)) {
      cache_ip_.CloneTo(m->cache_ip_);
      cache_host_.CloneTo(m->cache_host_);
    }
  }
  void DelByIP(const net::IP& ip) override {
    // The host is looked up before the address entry goes, as that entry is the way to the name.
    if (auto [host, ok] = cache_host_.Get(ip); ok) cache_ip_.Delete(host);
    cache_host_.Delete(ip);
  }
  bool Exist(const net::IP& ip) override { return cache_host_.Exist(ip); }
  Result<> FlushFakeIP() override {
    cache_ip_.Clear();
    cache_host_.Clear();
    return {};
  }
  std::optional<net::IP> GetByHost(const std::string& host) override {
    auto [ip, ok] = cache_ip_.Get(host);
    if (!ok) return std::nullopt;
    (void)cache_host_.Get(ip);  // both directions become most recently used
    return ip;
  }
  std::optional<std::string> GetByIP(const net::IP& ip) override {
    auto [host, ok] = cache_host_.Get(ip);
    if (!ok) return std::nullopt;
    (void)cache_ip_.Get(host);
    return host;
  }
  void PutByHost(const std::string& host, const net::IP& ip) override { cache_ip_.Set(host, ip); }
  void PutByIP(const net::IP& ip, const std::string& host) override { cache_host_.Set(ip, host); }

 private:
  lru::LruCache<std::string, net::IP> cache_ip_;
  lru::LruCache<net::IP, std::string> cache_host_;
};

// Passes everything on to the cache file. CloneTo does nothing, so a pool cloned from this one
// takes over the position only.
class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(cachefile::FakeIpStore s) : store_(std::move(s)) {}
  void CloneTo(Store&) override {}
  void DelByIP(const net::IP& ip) override { store_.DelByIP(ip); }
  bool Exist(const net::IP& ip) override { return store_.GetByIP(ip).has_value(); }
  Result<> FlushFakeIP() override { return store_.FlushFakeIP(); }
  std::optional<net::IP> GetByHost(const std::string& host) override { return store_.GetByHost(host); }
  std::optional<std::string> GetByIP(const net::IP& ip) override { return store_.GetByIP(ip); }
  void PutByHost(const std::string& host, const net::IP& ip) override { store_.PutByHost(host, ip); }
  void PutByIP(const net::IP& ip, const std::string& host) override { store_.PutByIP(ip, host); }
  bool Persistent() const override { return true; }
  void Sync() override { store_.Sync(); }
  // The file object and the bucket together name the stored mappings, so two pools with equal
  // names work on the same entries.
  std::string SharedName() const override {
    return fmt::format("{}/{}", static_cast<const void*>(store_.File()), store_.Bucket());
  }

 private:
  cachefile::FakeIpStore store_;
};

// The position is stored as a name entry. A leading zero byte keeps the key
// apart from every host name, so a query for "key-offset-fake-ip" gets an
// address of its own instead of the saved position.
const std::string kOffsetKey("\0key-offset-fake-ip", 19);
// The length is given because a plain C string would end at the leading zero byte. Only the
// presence of this entry counts; the address stored with it is not read.
const std::string kCycleKey("\0key-cycle-fake-ip", 18);

// The newest pool over each shared store. A pool made while another over the
// same stored mappings is running (a profile reload) starts from the running
// pool's position, not from the one saved at the last shutdown; the saved
// one is older, and the mappings without it are not stale.
struct LivePools {
  // Guards by_store. The pools are held weakly, so being listed here does not keep one alive.
  std::mutex mu;
  std::map<std::string, std::vector<std::weak_ptr<Pool>>> by_store;  // oldest first
};
LivePools& Live() {
  static LivePools l;
  return l;
}

}  // namespace

bool Prefix::IsValid() const { return bits >= 0 && bits <= Width(addr); }

bool Prefix::Contains(const net::IP& ip) const {
  if (!IsValid() || ip.is_v4() != addr.is_v4()) return false;
  // For IPv4 the mask also has the upper 96 bits set, which changes nothing as both values are
  // zero there.
  const U128 mask = ~HostMask(Width(addr), bits);
  return (ToU128(ip) & mask) == (ToU128(addr) & mask);
}

std::unique_ptr<Store> NewMemoryStore(int capacity) { return std::make_unique<MemoryStore>(capacity); }

std::unique_ptr<Store> NewCacheFileStore(std::shared_ptr<cachefile::CacheFile> cf, bool ipv6) {
  return std::make_unique<CacheFileStore>(ipv6 ? cf->FakeIpStore6() : cf->FakeIpStore4());
}

Result<PoolPtr> NewWithStore(const Prefix& prefix, std::unique_ptr<Store> store) {
  if (!prefix.IsValid()) return Fail(ErrNoValidIP);
  const int width = Width(prefix.addr);
  // In a /24 the network is 0, the gateway 1, the first address to give out 4 and the last 255,
  // which is itself never given out. A /29 leaves 4, 5 and 6; a /30 has its last at 3, below the
  // first, and is refused.
  const net::IP network = FromU128(ToU128(prefix.addr) & ~HostMask(width, prefix.bits), prefix.addr.is_v4());
  auto gateway = Add(network, 1);
  std::optional<net::IP> first = gateway ? Add(*gateway, 3) : std::nullopt;
  const net::IP last = FromU128(ToU128(network) | HostMask(width, prefix.bits), prefix.addr.is_v4());
  if (!first || !(ToU128(*first) < ToU128(last))) return Fail(ErrNoValidIP);
  auto p = std::shared_ptr<Pool>(new Pool());
  p->gateway_ = *gateway;
  p->first_ = *first;
  p->last_ = last;
  // One before the first, because Allocate steps forward before it uses the position.
  p->offset_ = Sub1(*first);
  p->ipnet_ = prefix;
  p->store_ = std::move(store);
  const std::string shared = p->store_->SharedName();
  if (shared.empty()) {
    std::lock_guard lk(p->mux_);
    p->RestoreState();
    return p;
  }
  auto& live = Live();
  // Held until the new pool is listed, so of two pools made at once over the same store the second
  // finds the first.
  std::lock_guard reg(live.mu);
  auto& pools = live.by_store[shared];
  std::erase_if(pools, [](const auto& w) { return w.expired(); });
  // The newest one still held; a pool of a profile that failed to load is
  // gone again and leaves the running one in place.
  PoolPtr running;
  for (auto it = pools.rbegin(); it != pools.rend() && !running; ++it) running = it->lock();
  {
    std::unique_lock lk(p->mux_);
    if (running) {
      // Taking a second pool mutex cannot deadlock here, as no other thread knows the new pool
      // yet.
      std::lock_guard other(running->mux_);
      p->AdoptPositionLocked(*running);
    } else {
      p->RestoreState();
    }
  }
  pools.push_back(p);
  return p;
}

Result<PoolPtr> New(const Prefix& prefix, int capacity, bool persist) {
  if (!prefix.IsValid()) return Fail(ErrNoValidIP);
  std::unique_ptr<Store> store;
  if (persist) {
    store = NewCacheFileStore(cachefile::Cache(), !prefix.addr.is_v4());
  } else {
    store = NewMemoryStore(capacity);
  }
  return NewWithStore(prefix, std::move(store));
}

// Only for persistent stores. The mappings are kept if the saved position lies in the prefix. They
// are flushed if it lies outside, or if there is no position although the first address is taken.
// A flush also resets the cycle flag read just before.
void Pool::RestoreState() {
  if (!store_->Persistent()) return;
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
    } else {
      (void)FlushLocked();
    }
  } else if (store_->Exist(first_)) {
    (void)FlushLocked();
  }
}

net::IP Pool::Lookup(std::string_view host) {
  std::lock_guard lk(mux_);
  // Folded before the store is asked, so spellings that differ only in case share one address.
  const std::string name = Lower(host);
  if (auto ip = store_->GetByHost(name)) return *ip;
  net::IP ip = Allocate(name);
  store_->PutByHost(name, ip);
  return ip;
}

net::IP Pool::Allocate(const std::string& host) {
  offset_ = FromU128(ToU128(offset_) + 1, offset_.is_v4());
  // In a /24, 254 is the highest address used; the next step reaches 255, wraps to 4 and sets the
  // cycle flag.
  if (!(ToU128(offset_) < ToU128(last_))) {
    cycle_ = true;
    offset_ = first_;
  }
  // Removes both directions of the old pair. Otherwise the previous host would still resolve to an
  // address that now belongs to another.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const net::IP& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const net::IP& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  // Without this the same mutex would be locked twice.
  if (&other == this) return;
  // Lock order by address so two pools cloning each other cannot deadlock.
  std::scoped_lock lk(mux_, other.mux_);
  other.store_->CloneTo(*store_);
  AdoptPositionLocked(other);
}

void Pool::AdoptPositionLocked(const Pool& other) {
  const auto& off = other.offset_;
  if (off.is_v4() != first_.is_v4()) return;
  // A position one before the first is valid, as a pool that has given out nothing stands there.
  // In a /24 this takes 3 to 254; anything else leaves the pool where it was.
  if (ToU128(off) + 1 < ToU128(first_) || !(ToU128(off) < ToU128(last_))) return;
  offset_ = off;
  cycle_ = other.cycle_;
}

Result<> Pool::FlushLocked() {
  // A failed flush returns here, so the position is reset only when the mappings are gone.
  NIMBRA_TRY_VOID(store_->FlushFakeIP());
  cycle_ = false;
  offset_ = Sub1(first_);
  return {};
}

Result<> Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  return FlushLocked();
}

void Pool::StoreState() {
  std::lock_guard lk(mux_);
  if (!store_->Persistent()) return;
  // Written as host to address only, so the position never shows up as the name behind an address.
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
  store_->Sync();
}

net::IP Pool::Offset() {
  std::lock_guard lk(mux_);
  return offset_;
}

bool Pool::Cycled() {
  std::lock_guard lk(mux_);
  return cycle_;
}

// Rules, when there are any, decide alone: the first match settles it, skipping if its adapter is
// "real-ip", and no match means no skip. Host and Mode count only without rules.
bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = std::string(host);
    const constant::RuleMatchHelper helper;
    for (const auto& r : Rules) {
      auto res = r->Match(m, helper);
      if (res.matched) return res.adapter == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& h : Host) {
    if (h && h->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  // A white list turns the answer around, so with an empty Host list every name is skipped, while
  // in the other case none is.
  if (Mode == constant::FilterMode::FilterWhiteList) return !matched;
  return matched;
}

}  // namespace nimbra::fakeip
