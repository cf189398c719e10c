/*
 * Tells new salts from repeated ones by looking up a seeded hash in two open-addressed sets. Check
 * hashes the salt, then under one mutex retires the current set if it is full or too old, searches
 * both sets and records a new hash in the current one.
 */
#include "transport/shadowsocks/method/replay.h"

#include <cstring>

#include "common/aead/aead.h"

namespace nimbra::ssmethod {

bool ReplayFilter::Set::Contains(uint64_t v) const {
  // An empty table must return here, since size minus one would wrap and the probe would index
  // nothing.
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = v & mask;; i = (i + 1) & mask) {
    if (slots_[i] == v) return true;
    if (slots_[i] == 0) return false;
  }
}

void ReplayFilter::Set::Insert(uint64_t v) {
  // At least half the slots stay free, so every probe loop meets a zero and ends. With 1024 slots,
  // the 513th value gives 1026 > 1024 and doubles the table.
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    size_ = 0;
    for (uint64_t o : old) {
      if (o != 0) Insert(o);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = v & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = v;
  ++size_;
}

ReplayFilter::ReplayFilter(size_t per_generation, Clock::duration max_age, std::function<Clock::time_point()> now)
    : per_generation_(per_generation), max_age_(max_age), now_(now ? std::move(now) : [] { return Clock::now(); }) {
  aead::RandomBytes(aead::MutBytes(reinterpret_cast<std::byte*>(seed_), sizeof seed_));
  started_ = now_();
}

uint64_t ReplayFilter::Hash(std::span<const std::byte> salt) const {
  // Keyed so that peers cannot aim salts at one run of slots.
  uint64_t h = seed_[0];
  for (size_t i = 0; i < salt.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, salt.data() + i, std::min<size_t>(8, salt.size() - i));
    h ^= w + seed_[1];
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  return h == 0 ? 1 : h;  // 0 marks a free slot
}

bool ReplayFilter::Check(std::span<const std::byte> salt) {
  const uint64_t h = Hash(salt);
  const auto now = now_();
  // Lookup and insert share one lock, so two connections bringing the same salt at once cannot
  // both pass.
  std::lock_guard lk(mu_);
  if (cur_.Size() >= per_generation_ || (max_age_ != kNoAge && now - started_ >= max_age_)) {
    prev_ = std::move(cur_);
    cur_ = Set();
    started_ = now;
  }
  if (prev_.Contains(h) || cur_.Contains(h)) return false;
  cur_.Insert(h);
  return true;
}

size_t ReplayFilter::Size() const {
  std::lock_guard lk(mu_);
  return cur_.Size() + prev_.Size();
}

}  // namespace nimbra::ssmethod
