// The gRPC-style tunnel's message reader: the input is cut into pieces whose
// sizes the first byte chooses; the payload must come out the same however
// the input is cut, never longer than what went in, and a failure must be
// the same failure.
#include <vector>

#include "fuzz/targets.h"
#include "transport/gun/gun.h"

namespace nimbra::fuzz {

namespace {

struct Decoded {
  std::vector<std::byte> payload;
  bool failed = false;
};

Decoded DecodeInPieces(const uint8_t* data, size_t size, size_t piece) {
  gun::MessageDecoder d;
  Decoded out;
  for (size_t off = 0; off < size; off += piece) {
    size_t n = std::min(piece, size - off);
    std::vector<std::byte> b(reinterpret_cast<const std::byte*>(data + off),
                             reinterpret_cast<const std::byte*>(data + off + n));
    auto r = d.Decode(b);
    if (!r) {
      out.failed = true;
      return out;
    }
    Check(*r <= n, "gun: more payload than input");
    out.payload.insert(out.payload.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*r));
  }
  return out;
}

}  // namespace

int GunMessages(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 23;
  ++data;
  --size;
  auto whole = DecodeInPieces(data, size, size ? size : 1);
  auto cut = DecodeInPieces(data, size, piece);
  Check(whole.failed == cut.failed, "gun: a cut changed whether the input fails");
  if (!whole.failed) Check(whole.payload == cut.payload, "gun: a cut changed the payload");
  Check(whole.payload.size() <= size, "gun: payload longer than the input");
  return 0;
}

}  // namespace nimbra::fuzz
