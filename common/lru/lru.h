// LruCache: a least-recently-used cache with optional size and age limits.
//
// One mutex serialises every operation (a hit reorders the recency list).
// Nothing runs in the background: expired entries are removed inside the
// operations, from the least recently used end. Ages are whole seconds of
// wall-clock Unix time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/maphash/maphash.h"

namespace nimbra::lru {

using Seconds = std::chrono::sys_seconds;

struct Config {
  int64_t max_age = 0;   // seconds; 0 or less: no age limit
  int64_t max_size = 0;  // entries; 0 or less: no size limit
  bool stale_return = false;
  bool update_age_on_get = false;
  // Unix seconds; the wall clock unless a holder (or a test) supplies one.
  std::function<int64_t()> clock;
};

using Option = std::function<void(Config&)>;

inline Option WithAge(int64_t seconds) {
  return [seconds](Config& c) { c.max_age = seconds; };
}
inline Option WithSize(int64_t entries) {
  return [entries](Config& c) { c.max_size = entries; };
}
inline Option WithStale(bool stale) {
  return [stale](Config& c) { c.stale_return = stale; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Config& c) { c.update_age_on_get = true; };
}
inline Option WithClock(std::function<int64_t()> unix_seconds) {
  return [f = std::move(unix_seconds)](Config& c) { c.clock = f; };
}

// Called with the key and value of every entry that Delete, size eviction,
// expiry or Compute removes (not Clear), under the cache's lock.
template <class F>
struct EvictOption {
  F fn;
};
template <class F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}

template <class K, class V>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  template <class... Opts>
    requires(!(std::same_as<std::remove_cvref_t<Opts>, LruCache> || ...))
  explicit LruCache(Opts&&... opts) {
    (Apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  // (value, expiry, true) on a hit, else (V{}, the zero time point, false).
  std::tuple<V, Seconds, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, Seconds(std::chrono::seconds(e->expires)), true};
    return {V{}, Seconds{}, false};
  }

  // Whether the key is indexed; no expiry test, recency unchanged.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value));
  }

  // Stores with the given expiry, honoured only with an age limit and no
  // stale return; otherwise only kept and reported by GetWithExpire.
  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    std::lock_guard lk(mu_);
    SetWithExpireLocked(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires).time_since_epoch().count());
  }

  // (hit, true), or stores make() and returns (made, false). make runs under
  // the lock and must not use this cache.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V v = make();
    SetLocked(key, v);
    return {std::move(v), false};
  }

  // fn(old, loaded) -> (new value, delete). Delete removes a present entry and
  // returns (V{}, false); otherwise the new value is stored as Set does and
  // returned with true. fn runs under the lock.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    const bool loaded = e != nullptr;
    auto [nv, del] = fn(loaded ? e->value : V{}, loaded);
    if (del) {
      if (loaded) DeleteElement(index_.at(key));
      return {V{}, false};
    }
    SetLocked(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) DeleteElement(it->second);
  }

  // Empties the cache; no eviction callback runs, the options stay.
  void Clear() {
    std::lock_guard lk(mu_);
    index_.clear();
    list_.clear();
  }

  // Makes dst hold copies of this cache's entries in the same recency order,
  // replacing what it held. The copies are dst's own: a later store through
  // either cache is not seen by the other. dst keeps its options; no limit,
  // sweep or callback applies during the copy.
  void CloneTo(LruCache& dst) {
    if (&dst == this) return;
    std::scoped_lock lk(mu_, dst.mu_);
    std::list<Entry> copy(list_.begin(), list_.end());
    Index idx;
    idx.reserve(copy.size());
    for (auto it = copy.begin(); it != copy.end(); ++it) idx.emplace(it->key, it);
    dst.list_.swap(copy);
    dst.index_.swap(idx);
  }

  size_t Len() {
    std::lock_guard lk(mu_);
    return list_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; 0 when stored without an age limit
  };
  using List = std::list<Entry>;  // front: least recently used
  using Index = std::unordered_map<K, typename List::iterator, maphash::Hasher<K>>;

  void Apply(Option o) { o(cfg_); }
  template <class F>
  void Apply(EvictOption<F> o) {
    on_evict_ = std::move(o.fn);
  }

  int64_t Now() const {
    if (cfg_.clock) return cfg_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto el = it->second;
    if (!cfg_.stale_return && cfg_.max_age > 0 && Now() >= el->expires) {
      DeleteElement(el);
      MaybeDeleteOldest();
      return nullptr;
    }
    list_.splice(list_.end(), list_, el);
    if (cfg_.max_age > 0 && cfg_.update_age_on_get) el->expires = Now() + cfg_.max_age;
    return &*el;
  }

  void SetLocked(const K& key, V value) {
    SetWithExpireLocked(key, std::move(value), cfg_.max_age > 0 ? Now() + cfg_.max_age : 0);
  }

  void SetWithExpireLocked(const K& key, V value, int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      auto el = it->second;
      list_.splice(list_.end(), list_, el);
      el->value = std::move(value);
      el->expires = expires;
    } else {
      list_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(list_.end()));
      if (cfg_.max_size > 0 && static_cast<int64_t>(list_.size()) > cfg_.max_size) DeleteElement(list_.begin());
    }
    MaybeDeleteOldest();
  }

  // Sweeps expired entries from the old end, stopping at the first live one.
  void MaybeDeleteOldest() {
    if (cfg_.stale_return || cfg_.max_age <= 0) return;
    const int64_t now = Now();
    while (!list_.empty() && list_.front().expires <= now) DeleteElement(list_.begin());
  }

  void DeleteElement(typename List::iterator el) {
    Entry e = std::move(*el);
    list_.erase(el);
    index_.erase(e.key);
    if (on_evict_) on_evict_(e.key, e.value);
  }

  Config cfg_;
  EvictCallback on_evict_;
  std::mutex mu_;
  Index index_;
  List list_;
};

template <class K, class V, class... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace nimbra::lru
