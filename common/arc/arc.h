// ARC: an adaptive replacement cache with a stored (never enforced) expiry.
//
// Resident entries live on t1 (seen once) and t2 (seen again); keys pushed
// out keep a ghost entry on b1 or b2, and asking for a ghost again moves the
// target size p of t1 towards the list it came from. Every list's front is
// its most recently placed entry. One mutex serialises every operation, since
// lookups move entries too.
//
// A capacity of zero or below holds nothing: stores are dropped and every
// lookup misses (a non-positive capacity would otherwise have nothing to
// evict from, or grow without bound).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/maphash/maphash.h"

namespace nimbra::arc {

using Seconds = std::chrono::sys_seconds;

struct Config {
  int64_t size = 0;
};
using Option = std::function<void(Config&)>;

inline Option WithSize(int64_t size) {
  return [size](Config& c) { c.size = size; };
}

// Lengths of the four lists and the target, for diagnostics.
struct ArcStats {
  int64_t p = 0, c = 0;
  size_t t1 = 0, b1 = 0, t2 = 0, b2 = 0;
};

enum class Where { kAbsent, kT1, kB1, kT2, kB2 };

template <class K, class V>
class ARC {
 public:
  template <class... Opts>
  explicit ARC(Opts&&... opts) {
    Config cfg;
    (opts(cfg), ...);
    c_ = cfg.size;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, Seconds, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, Seconds(std::chrono::seconds(e->expires)), true};
    return {V{}, Seconds{}, false};
  }

  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expires) {
    std::lock_guard lk(mu_);
    if (c_ <= 0) return;
    const int64_t exp = std::chrono::floor<std::chrono::seconds>(expires).time_since_epoch().count();
    if (auto it = index_.find(key); it != index_.end()) {
      Entry& e = it->second;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = exp;
      Request(e);
      return;
    }
    // Indexing first is equivalent to indexing after the request rule: the
    // rule only ever drops entries that are already on a list.
    auto [it, ok] = index_.emplace(key, Entry{key, std::move(value), kNone, {}, false, exp});
    (void)ok;
    Request(it->second);
  }

  void Clear() {
    std::lock_guard lk(mu_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    index_.clear();
  }

  ArcStats Stats() {
    std::lock_guard lk(mu_);
    return {p_, c_, lists_[kT1].size(), lists_[kB1].size(), lists_[kT2].size(), lists_[kB2].size()};
  }

  Where Locate(const K& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return Where::kAbsent;
    return static_cast<Where>(it->second.ll + 1);
  }

 private:
  enum ListId { kNone = -1, kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3 };
  struct Entry;
  using List = std::list<Entry*>;
  struct Entry {
    K key;
    V value;
    int ll;  // ListId
    typename List::iterator el;
    bool ghost;
    int64_t expires;
  };

  int64_t Len(int l) const { return static_cast<int64_t>(lists_[l].size()); }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Request(it->second);
    return it->second.ghost ? nullptr : &it->second;
  }

  void SetMRU(Entry& e, int l) {
    if (e.ll != kNone) {
      lists_[l].splice(lists_[l].begin(), lists_[e.ll], e.el);
    } else {
      lists_[l].push_front(&e);
    }
    e.ll = l;
    e.el = lists_[l].begin();
  }

  // Forgets the least recently placed entry of a list.
  void DelLRU(int l) {
    if (lists_[l].empty()) return;
    Entry* e = lists_[l].back();
    lists_[l].pop_back();
    index_.erase(e->key);
  }

  // Makes the LRU entry of t1 or t2 a ghost on b1 or b2.
  void Replace(const Entry& requested) {
    int from = kT2;
    if (Len(kT1) > 0 && (Len(kT1) > p_ || (requested.ll == kB2 && Len(kT1) == p_))) from = kT1;
    if (lists_[from].empty()) from = from == kT1 ? kT2 : kT1;
    if (lists_[from].empty()) return;
    Entry* v = lists_[from].back();
    v->value = V{};
    v->ghost = true;
    SetMRU(*v, from == kT1 ? kB1 : kB2);
  }

  void Request(Entry& e) {
    switch (e.ll) {
      case kT1:
      case kT2:
        SetMRU(e, kT2);
        return;
      case kB1: {
        const int64_t d = Len(kB2) > Len(kB1) ? Len(kB2) / Len(kB1) : 1;
        p_ = std::min(p_ + d, c_);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      case kB2: {
        const int64_t d = Len(kB1) > Len(kB2) ? Len(kB1) / Len(kB2) : 1;
        p_ = std::max<int64_t>(p_ - d, 0);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      default:
        break;
    }
    const int64_t l1 = Len(kT1) + Len(kB1);
    if (l1 == c_) {
      if (Len(kT1) < c_) {
        DelLRU(kB1);
        Replace(e);
      } else {
        DelLRU(kT1);
      }
    } else if (l1 < c_) {
      const int64_t n = l1 + Len(kT2) + Len(kB2);
      if (n >= c_) {
        if (n == 2 * c_) DelLRU(kB2);
        Replace(e);
      }
    }
    SetMRU(e, kT1);
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List lists_[4];
  std::mutex mu_;
  std::unordered_map<K, Entry, maphash::Hasher<K>> index_;
};

template <class K, class V, class... Opts>
std::unique_ptr<ARC<K, V>> New(Opts&&... opts) {
  return std::make_unique<ARC<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace nimbra::arc
