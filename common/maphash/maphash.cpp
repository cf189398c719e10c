/*
 * Produces random seeds and a seeded 64-bit hash of raw bytes. Seeds come from a mixing generator
 * whose state starts from the kernel's random source. The hash picks a path by input length, and
 * each path leaves two words that the final multiplications join with the running seed and the
 * length.
 */
#include "common/maphash/maphash.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nimbra::maphash {
namespace {

inline uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kP3 = 0x589965cc75374cc3ull;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t InitialState() {
  uint64_t v = 0;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's source is not ready;
  // clock and thread id then form the state.
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  return v;
}

}  // namespace

uint64_t MakeSeed() {
  // A per-thread generator seeded once from the kernel: cheap and lock-free.
  thread_local uint64_t state = InitialState();
  for (;;) {
    uint64_t v = SplitMix(state);
    if (v != 0) return v;
  }
}

uint64_t Bytes(uint64_t seed, const void* data, size_t len) {
  using detail::kP0;
  using detail::kP1;
  using detail::Mum;
  const auto* p = static_cast<const uint8_t*>(data);
  seed ^= Mum(seed ^ kP0, kP1);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // q is 0 for lengths 4 to 7, 4 for 8 to 15 and 8 for 16, so the four reads may overlap but
      // cover every byte: length 10 reads at 0, 4, 6 and 2.
      size_t q = (len >> 3) << 2;
      a = (Read32(p) << 32) | Read32(p + q);
      b = (Read32(p + len - 4) << 32) | Read32(p + len - 4 - q);
    } else if (len > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i > 48) {
      uint64_t s1 = seed, s2 = seed;
      do {
        seed = Mum(Read64(p) ^ kP1, Read64(p + 8) ^ seed);
        s1 = Mum(Read64(p + 16) ^ kP2, Read64(p + 24) ^ s1);
        s2 = Mum(Read64(p + 32) ^ kP3, Read64(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= s1 ^ s2;
    }
    while (i > 16) {
      seed = Mum(Read64(p) ^ kP1, Read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // i is 1 to 16 here. These are the last 16 bytes of the input, reaching back into mixed bytes
    // if needed: length 20 reads at offsets 4 and 12.
    a = Read64(p + i - 16);
    b = Read64(p + i - 8);
  }
  a ^= kP1;
  b ^= seed;
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
  // "x" and "xx" give the same a and b above; len keeps them apart.
  return Mum(a ^ kP0 ^ len, b ^ kP1);
}

}  // namespace nimbra::maphash
