// Seeded 64-bit hashing of comparable values, for hash tables that draw a
// random seed per table (or per process) so that keys chosen by a peer cannot
// be aimed at one bucket.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>

namespace nimbra::maphash {

// A random 64-bit value that is never zero.
uint64_t MakeSeed();

// Hash of raw bytes under a seed.
uint64_t Bytes(uint64_t seed, const void* data, size_t len);

namespace detail {
inline uint64_t Mum(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
}  // namespace detail

// Hash of one 64-bit word under a seed (integers, enumerations, pointers).
inline uint64_t Word(uint64_t seed, uint64_t v) {
  return detail::Mum(detail::kP1 ^ 8, detail::Mum(v ^ detail::kP1, ((v << 32) | (v >> 32)) ^ seed ^ detail::kP0));
}

inline uint64_t String(uint64_t seed, std::string_view s) { return Bytes(seed, s.data(), s.size()); }

// A type opts in by declaring, next to itself (found by argument-dependent
// lookup), `uint64_t MapHash(uint64_t seed, const T&)`.
template <class K>
concept HasMapHash = requires(uint64_t seed, const K& k) {
  { MapHash(seed, k) } -> std::convertible_to<uint64_t>;
};

template <class K>
concept StdHashable = requires(const K& k) {
  { std::hash<K>{}(k) } -> std::convertible_to<size_t>;
};

// The seeded hash of a comparable key: text byte-wise, integers and
// enumerations by value, a type's own MapHash, plain records without padding
// by their bytes, anything else through std::hash.
template <class K>
uint64_t Comparable(uint64_t seed, const K& key) {
  if constexpr (HasMapHash<K>) {
    return static_cast<uint64_t>(MapHash(seed, key));
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return String(seed, std::string_view(key));
  } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
    return Word(seed, static_cast<uint64_t>(key));
  } else if constexpr (std::is_pointer_v<K>) {
    return Word(seed, reinterpret_cast<uintptr_t>(key));
  } else if constexpr (std::has_unique_object_representations_v<K>) {
    return Bytes(seed, &key, sizeof(K));
  } else if constexpr (StdHashable<K>) {
    return Word(seed, static_cast<uint64_t>(std::hash<K>{}(key)));
  } else {
    static_assert(sizeof(K) == 0, "key type has no hash: declare MapHash(uint64_t, const K&)");
  }
}

// One seed drawn at process start, for tables that keep no seed of their own.
inline uint64_t ProcessSeed() {
  static const uint64_t seed = MakeSeed();
  return seed;
}

// A hasher for standard unordered containers, under the process seed.
template <class K>
struct Hasher {
  size_t operator()(const K& k) const { return static_cast<size_t>(Comparable(ProcessSeed(), k)); }
};

}  // namespace nimbra::maphash
