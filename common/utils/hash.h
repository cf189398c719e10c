// HashType: the MD5 digest kept beside downloaded content. The all-zero
// value stands for "no digest".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::utils {

inline const ErrorKind ErrInvalidHashLength{"invalid hash length"};

class HashType {
 public:
  HashType() = default;
  explicit HashType(const std::array<uint8_t, 16>& md5) : md5_(md5) {}
  // The MD5 digest of `content`.
  static HashType Of(std::span<const std::byte> content);
  static HashType Of(std::string_view content) {
    return Of(std::as_bytes(std::span<const char>(content.data(), content.size())));
  }

  std::array<uint8_t, 16> Bytes() const { return md5_; }
  static constexpr size_t Len() { return 16; }
  bool IsValid() const;
  bool Equal(const HashType& o) const { return md5_ == o.md5_; }
  friend bool operator==(const HashType&, const HashType&) = default;

  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits of either case.
  Result<> UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return {md5_.begin(), md5_.end()}; }
  // Exactly 16 bytes.
  Result<> UnmarshalBinary(std::span<const uint8_t> b);

 private:
  std::array<uint8_t, 16> md5_{};
};

// A 64-bit hash of `s` under a seed drawn once per process: equal texts hash
// equally within one run only.
uint64_t MapHash(std::string_view s);

}  // namespace nimbra::utils
