#pragma once
#include "common/pool/pool.h"

namespace nimbra::buf {
inline constexpr size_t kPacketSize = 16384;
// A packet buffer: 16,384 bytes of pooled storage (class 8), start == end == 0.
inline pool::Buffer NewPacket() {
  pool::Buffer b(kPacketSize);
  b.Reset();
  return b;
}
}  // namespace nimbra::buf
