#include "transport/shadowsocks/method/replay.h"

#include <cstring>

#include "common/aead/aead.h"

namespace nimbra::ssmethod {

ReplayFilter::ReplayFilter(size_t per_generation, Clock::duration max_age, std::function<Clock::time_point()> now)
    : per_generation_(per_generation), max_age_(max_age), now_(now ? std::move(now) : [] { return Clock::now(); }) {
  aead::RandomBytes(aead::MutBytes(reinterpret_cast<std::byte*>(seed_), sizeof seed_));
  started_ = now_();
}

uint64_t ReplayFilter::Hash(std::span<const std::byte> salt) const {
  // Keyed so that peers cannot aim salts at one bucket.
  uint64_t h = seed_[0];
  for (size_t i = 0; i < salt.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, salt.data() + i, std::min<size_t>(8, salt.size() - i));
    h ^= w + seed_[1];
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

bool ReplayFilter::Check(std::span<const std::byte> salt) {
  uint64_t h = Hash(salt);
  auto now = now_();
  std::lock_guard lk(mu_);
  if (cur_.size() >= per_generation_ || now - started_ >= max_age_) {
    prev_.swap(cur_);
    cur_.clear();
    started_ = now;
  }
  if (prev_.count(h)) return false;
  return cur_.insert(h).second;
}

size_t ReplayFilter::Size() const {
  std::lock_guard lk(mu_);
  return cur_.size() + prev_.size();
}

}  // namespace nimbra::ssmethod
