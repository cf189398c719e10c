// The compressed stream between KCP and smux: the Snappy framing format.
//
//   chunk: type(1) length(3, LE) | body
//   0xff stream identifier "sNaPpY" (first on the stream), 0x00 compressed
//   data, 0x01 uncompressed data (both: masked CRC-32C of the uncompressed
//   bytes (4, LE), then the data, at most 65,536 bytes uncompressed),
//   0xfe padding and 0x80..0xfd skippable; 0x02..0x7f are errors.
//
// Every Write leaves at once as whole chunks, so compression never holds
// data back. Reading checks each chunk's length against its bound before it
// reads the body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/net/wrapper.h"

namespace nimbra::kcptun {

inline const ErrorKind ErrSnappyCorrupt{"snappy: corrupt input"};
inline constexpr size_t kSnappyMaxBlock = 65536;

// The masked CRC-32C the framing format puts in every data chunk.
uint32_t MaskedCrc32c(std::span<const std::byte> b);

class CompStream final : public net::WrapperConn {
 public:
  explicit CompStream(net::ConnPtr c) : net::WrapperConn(std::move(c)) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  Task<Result<>> NextChunk();

  bool wrote_header_ = false;
  bool read_header_ = false;
  std::vector<std::byte> wbuf_, rbody_, rdata_;
  size_t rpos_ = 0;
};

}  // namespace nimbra::kcptun
