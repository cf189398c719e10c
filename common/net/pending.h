// The connections a server holds before their peers proved who they are
// (authenticated, or sent a first request), bounded per client address and
// in total. A newcomer over a bound makes room by closing the oldest one
// held (the address's own oldest at the address bound, otherwise the
// oldest overall): a flood then costs a real user at most the time until
// it authenticates, never a refusal.
//
// Threading: every member may be called from any thread; the close
// callbacks run on the admitting thread, outside the set's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/net/addr.h"

namespace nimbra::net {

class PendingSet;

// One held connection. It leaves the set with Leave() (its peer
// authenticated) or when destroyed; leaving twice is harmless.
class Pending {
 public:
  Pending() = default;
  Pending(Pending&& o) noexcept;
  Pending& operator=(Pending&& o) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { Leave(); }

  void Leave();
  // Still held (neither left nor closed to make room).
  bool Held() const;

 private:
  friend class PendingSet;
  Pending(std::weak_ptr<PendingSet> set, uint64_t id) : set_(std::move(set)), id_(id) {}
  std::weak_ptr<PendingSet> set_;
  uint64_t id_ = 0;
};

class PendingSet : public std::enable_shared_from_this<PendingSet> {
 public:
  static constexpr size_t kPerAddress = 32;
  static constexpr size_t kTotal = 256;

  static std::shared_ptr<PendingSet> New(size_t per_address = kPerAddress, size_t total = kTotal);

  // Holds a connection from `from` (its port is ignored); `close` ends it
  // when it has to make room for a later one. The callback runs outside
  // the set's lock, so it may end the connection at once.
  Pending Admit(const AddrPort& from, std::function<void()> close);

  size_t Size() const;
  size_t SizeFrom(const AddrPort& from) const;

 private:
  friend class Pending;
  PendingSet(size_t per_address, size_t total) : per_address_(per_address), total_(total) {}
  struct Entry {
    IP from;
    std::function<void()> close;
  };
  // Caller holds mu_; returns the callback of the entry taken out.
  std::function<void()> TakeLocked(uint64_t id);
  void Remove(uint64_t id);
  bool Contains(uint64_t id) const;

  const size_t per_address_, total_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> all_;                // by age: ids only grow
  std::map<IP, std::set<uint64_t>> by_address_;  // each address's, by age
};

}  // namespace nimbra::net
