// The QUIC versions we speak (RFC 9000, RFC 9369) and the order a
// connection picks them in (RFC 9368).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace nimbra::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;

// What an endpoint without a configured list speaks, most preferred first.
inline constexpr uint32_t kDefaultVersions[] = {kVersion2, kVersion1};

// v1 and v2 differ only in their keys and type bits, so a first flight of
// either can be answered in the other.
inline bool CompatibleVersions(uint32_t from, uint32_t to) {
  auto known = [](uint32_t v) { return v == kVersion1 || v == kVersion2; };
  return known(from) && known(to);
}

inline bool ListsVersion(std::span<const uint32_t> list, uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace nimbra::quic
