#include "runner/icon.h"

namespace nimbra::runner {

std::vector<unsigned long> ProgramIcon() {
  std::vector<unsigned long> out;
  for (int n : {16, 24, 32, 48, 64, 256}) {
    out.push_back(static_cast<unsigned long>(n));
    out.push_back(static_cast<unsigned long>(n));
    // A rounded square in the interface's colour with a light bar across its middle.
    const int r = n / 5;
    for (int y = 0; y < n; y++) {
      for (int x = 0; x < n; x++) {
        int dx = x < r ? r - x : x >= n - r ? x - (n - r - 1) : 0;
        int dy = y < r ? r - y : y >= n - r ? y - (n - r - 1) : 0;
        bool inside = dx * dx + dy * dy <= r * r;
        bool bar = y >= n * 2 / 5 && y < n * 3 / 5 && x >= n / 5 && x < n * 4 / 5;
        out.push_back(!inside ? 0ul : bar ? 0xFFE8EEF4ul : 0xFF1E2A38ul);
      }
    }
  }
  return out;
}

}  // namespace nimbra::runner
