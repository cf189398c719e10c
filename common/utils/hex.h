// Hexadecimal digits shared by the UUID and digest texts.
#pragma once

#include <cstddef>

namespace nimbra::utils {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// 0..15 for a hexadecimal digit of either case, else -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills `n` bytes from the operating system's secure random source.
void CryptoRandom(void* buf, size_t n);

}  // namespace nimbra::utils
