// Hex text to bytes and back, for the tests' vectors.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::aead::testing {

inline std::vector<std::byte> Hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
inline std::string ToHex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[uint8_t(c) >> 4];
    s += d[uint8_t(c) & 15];
  }
  return s;
}

}  // namespace nimbra::aead::testing
