/*
 * Keeps the process-wide core state and the profile key, which is parsed outside its mutex and
 * copied in or out under it.
 */
#include "core/state.h"

#include <memory>

namespace nimbra::core {

namespace {
std::mutex g_key_mu;
std::optional<std::array<uint8_t, 32>> g_key;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

CoreState& State() {
  static CoreState s;
  return s;
}

void SetLocalKey(std::string_view hex) {
  std::optional<std::array<uint8_t, 32>> key;
  if (hex.size() == 64) {
    std::array<uint8_t, 32> k{};
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; ++i) {
      int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      // For "1f", hi is 1 and lo is 15, giving 31.
      k[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (ok) key = k;
  }
  std::lock_guard lock(g_key_mu);
  // A wrong length or a bad digit stores none, which clears an earlier key.
  g_key = key;
}

std::optional<std::array<uint8_t, 32>> LocalKey() {
  std::lock_guard lock(g_key_mu);
  return g_key;
}

}  // namespace nimbra::core
