/*
 * Keeps held connections in two indexes under one mutex: by id, which is also by age, and by
 * address. Admit evicts through TakeLocked, inserts the newcomer and returns a handle carrying its
 * id; leaving goes back through Remove to TakeLocked. The handle points weakly at the set, so
 * either may be destroyed first.
 */
#include "common/net/pending.h"

#include <utility>
#include <vector>

namespace nimbra::net {

// The source's id becomes 0, so its destructor takes nothing out.
Pending::Pending(Pending&& o) noexcept : set_(std::move(o.set_)), id_(std::exchange(o.id_, 0)) {}

Pending& Pending::operator=(Pending&& o) noexcept {
  if (this != &o) {
    Leave();
    set_ = std::move(o.set_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Pending::Leave() {
  if (id_ == 0) return;
  // An evicted id is simply not found, and ids are not reused, so a late Leave cannot take out
  // another connection.
  if (auto s = set_.lock()) s->Remove(id_);
  id_ = 0;
  set_.reset();
}

bool Pending::Held() const {
  if (id_ == 0) return false;
  auto s = set_.lock();
  return s && s->Contains(id_);
}

std::shared_ptr<PendingSet> PendingSet::New(size_t per_address, size_t total) {
  // With a total of 0, Admit's loop would go on to evict from an empty map, hence at least 1.
  return std::shared_ptr<PendingSet>(new PendingSet(per_address == 0 ? 1 : per_address, total == 0 ? 1 : total));
}

std::function<void()> PendingSet::TakeLocked(uint64_t id) {
  auto it = all_.find(id);
  if (it == all_.end()) return nullptr;
  auto a = by_address_.find(it->second.from);
  if (a != by_address_.end()) {
    a->second.erase(id);
    if (a->second.empty()) by_address_.erase(a);
  }
  auto close = std::move(it->second.close);
  all_.erase(it);
  return close;
}

Pending PendingSet::Admit(const AddrPort& from, std::function<void()> close) {
  IP ip = from.valid ? Unmap(from.addr) : IP();
  std::vector<std::function<void()>> evicted;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto a = by_address_.find(ip);
    // Goes first because it also frees a place in the total: an address at its own bound then
    // costs no other address an entry.
    if (a != by_address_.end() && a->second.size() >= per_address_) evicted.push_back(TakeLocked(*a->second.begin()));
    while (all_.size() >= total_) evicted.push_back(TakeLocked(all_.begin()->first));
    id = next_++;
    all_.emplace(id, Entry{ip, std::move(close)});
    by_address_[ip].insert(id);
  }
  // Outside the lock: a close may end the connection at once, and its
  // owner then leaves the set.
  for (auto& c : evicted)
    if (c) c();
  return Pending(weak_from_this(), id);
}

void PendingSet::Remove(uint64_t id) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = TakeLocked(id);
  }
  // The callback (and what it captured) is destroyed unlocked.
}

bool PendingSet::Contains(uint64_t id) const {
  std::lock_guard lock(mu_);
  return all_.count(id) != 0;
}

size_t PendingSet::Size() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

size_t PendingSet::SizeFrom(const AddrPort& from) const {
  std::lock_guard lock(mu_);
  auto a = by_address_.find(from.valid ? Unmap(from.addr) : IP());
  return a == by_address_.end() ? 0 : a->second.size();
}

}  // namespace nimbra::net
