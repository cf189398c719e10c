/*
 * Carries a byte stream as Snappy framing chunks over the wrapped connection. Write cuts the
 * caller's bytes into blocks of at most 65,536, builds the chunks in wbuf_ and sends them with one
 * call. Read hands out bytes from rdata_ and calls NextChunk once they are used up; NextChunk
 * reads a chunk header, checks the chunk and unpacks it into rdata_. The two directions keep
 * separate buffers and header flags.
 */
#include "transport/kcptun/comp.h"

#include <snappy-c.h>

#include <array>
#include <cstring>

#include "common/utils/bytes.h"

namespace nimbra::kcptun {
namespace {

constexpr uint8_t kChunkCompressed = 0x00, kChunkUncompressed = 0x01, kChunkPadding = 0xfe,
                  kChunkStreamId = 0xff;
constexpr std::string_view kMagic = "sNaPpY";
constexpr size_t kChecksumSize = 4;

const std::array<uint32_t, 256>& Table() {
  static const auto t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit with the reflected CRC-32C polynomial. Entry 128 shifts down to 1 in
      // seven steps and the eighth makes it 0x82f63b78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

// Uses SSE4.2 instructions whatever the rest is built for, so Crc32c calls it only after testing
// the CPU. The result equals that of the table loop.
__attribute__((target("sse4.2"))) uint32_t Crc32cHw(const uint8_t* p, size_t n) {
  uint64_t c = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  uint32_t c32 = uint32_t(c);
  for (; n; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

uint32_t Crc32c(std::span<const std::byte> b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return Crc32cHw(p, b.size());
  const auto& t = Table();
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < b.size(); ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}


}  // namespace

uint32_t MaskedCrc32c(std::span<const std::byte> b) {
  uint32_t c = Crc32c(b);
  // Rotates right by 15 bits and adds the constant modulo 2^32. Empty input has CRC 0, so its
  // masked value is 0xa282ead8.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

Task<Result<size_t>> CompStream::Write(net::ConstBytes buf) {
  const size_t max_chunk = 4 + kChecksumSize + snappy_max_compressed_length(kSnappyMaxBlock);
  // Rounds up: 65,537 bytes need two chunks. Sizing wbuf_ for the worst case here keeps the
  // pointers taken in the loop valid, as nothing resizes it later.
  const size_t chunks = (buf.size() + kSnappyMaxBlock - 1) / kSnappyMaxBlock;
  wbuf_.resize(10 + chunks * max_chunk);
  size_t used = 0;
  if (!wrote_header_) {
    const std::byte id[10] = {std::byte{kChunkStreamId}, std::byte{6}, std::byte{0}, std::byte{0},
                              std::byte{'s'},            std::byte{'N'}, std::byte{'a'}, std::byte{'P'},
                              std::byte{'p'},            std::byte{'Y'}};
    std::memcpy(wbuf_.data(), id, sizeof id);
    used = sizeof id;
  }
  for (size_t off = 0; off < buf.size(); off += kSnappyMaxBlock) {
    auto piece = buf.subspan(off, std::min(kSnappyMaxBlock, buf.size() - off));
    std::byte* h = wbuf_.data() + used;
    std::byte* body = h + 4 + kChecksumSize;
    size_t clen = max_chunk - 4 - kChecksumSize;
    uint8_t type = kChunkCompressed;
    // Compression must save more than an eighth: 800 bytes have to come out below 700. Otherwise
    // the raw copy overwrites what snappy_compress left in body.
    if (snappy_compress(reinterpret_cast<const char*>(piece.data()), piece.size(), reinterpret_cast<char*>(body),
                        &clen) != SNAPPY_OK ||
        clen >= piece.size() - piece.size() / 8) {
      // Not worth it: send the bytes as they are.
      type = kChunkUncompressed;
      std::memcpy(body, piece.data(), piece.size());
      clen = piece.size();
    }
    // The length counts the checksum too: a full raw block gives 65,540, or 0x10004, which needs
    // the third length byte.
    const size_t len = kChecksumSize + clen;
    h[0] = std::byte(type);
    h[1] = std::byte(len);
    h[2] = std::byte(len >> 8);
    h[3] = std::byte(len >> 16);
    PutLe32(h + 4, MaskedCrc32c(piece));
    used += 4 + len;
  }
  auto w = co_await conn_->Write(std::span<const std::byte>(wbuf_.data(), used));
  if (!w) co_return Fail(w.error());
  // Set only after the write succeeds, so a failed first write leaves the identifier due again.
  wrote_header_ = true;
  co_return buf.size();
}

Task<Result<>> CompStream::NextChunk() {
  for (;;) {
    std::array<std::byte, 4> h;
    auto r = co_await net::ReadFull(*conn_, h);
    if (!r) co_return Fail(r.error());
    const uint8_t type = uint8_t(h[0]);
    const size_t len = size_t(h[1]) | size_t(h[2]) << 8 | size_t(h[3]) << 16;
    if (type == kChunkStreamId) {
      if (len != kMagic.size()) co_return Fail(ErrSnappyCorrupt);
      std::array<std::byte, 6> m;
      auto rm = co_await net::ReadFull(*conn_, m);
      if (!rm) co_return Fail(rm.error());
      if (net::AsText(m) != kMagic) co_return Fail(ErrSnappyCorrupt);
      read_header_ = true;
      continue;
    }
    if (!read_header_) co_return Fail(ErrSnappyCorrupt);
    if (type == kChunkCompressed || type == kChunkUncompressed) {
      const size_t bound = kChecksumSize + (type == kChunkCompressed ? snappy_max_compressed_length(kSnappyMaxBlock)
                                                                     : kSnappyMaxBlock);
      // The lower bound protects the four checksum bytes read below; the upper one keeps a 24-bit
      // length from sizing the buffer.
      if (len < kChecksumSize || len > bound) co_return Fail(ErrSnappyCorrupt);
      rbody_.resize(len);
      auto rb = co_await net::ReadFull(*conn_, rbody_);
      // The header promised a body, so an end of stream here is a truncated chunk and not a normal
      // close.
      if (!rb) co_return Fail(rb.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : rb.error());
      uint32_t want = uint32_t(rbody_[0]) | uint32_t(rbody_[1]) << 8 | uint32_t(rbody_[2]) << 16 |
                      uint32_t(rbody_[3]) << 24;
      auto data = std::span<const std::byte>(rbody_).subspan(kChecksumSize);
      if (type == kChunkCompressed) {
        size_t n = 0;
        const auto* src = reinterpret_cast<const char*>(data.data());
        // The size a compressed body claims is checked before rdata_ grows to it.
        if (snappy_uncompressed_length(src, data.size(), &n) != SNAPPY_OK || n > kSnappyMaxBlock)
          co_return Fail(ErrSnappyCorrupt);
        rdata_.resize(n);
        if (n && snappy_uncompress(src, data.size(), reinterpret_cast<char*>(rdata_.data()), &n) != SNAPPY_OK)
          co_return Fail(ErrSnappyCorrupt);
        rdata_.resize(n);
      } else {
        rdata_.assign(data.begin(), data.end());
      }
      if (MaskedCrc32c(rdata_) != want) co_return Fail(ErrSnappyCorrupt);
      rpos_ = 0;
      // A chunk without data is passed over, so that Read does not return zero bytes on its
      // account.
      if (rdata_.empty()) continue;
      co_return Ok();
    }
    if (type < 0x80) co_return Fail(ErrSnappyCorrupt);  // reserved unskippable
    // Padding and skippable chunks: read past them in bounded pieces.
    (void)kChunkPadding;
    std::array<std::byte, 4096> skip;
    for (size_t left = len; left;) {
      size_t n = std::min(left, skip.size());
      auto rs = co_await net::ReadFull(*conn_, std::span<std::byte>(skip.data(), n));
      if (!rs) co_return Fail(rs.error());
      left -= n;
    }
  }
}

Task<Result<size_t>> CompStream::Read(net::MutableBytes buf) {
  if (rpos_ >= rdata_.size()) {
    auto r = co_await NextChunk();
    if (!r) co_return Fail(r.error());
  }
  size_t n = std::min(buf.size(), rdata_.size() - rpos_);
  std::memcpy(buf.data(), rdata_.data() + rpos_, n);
  rpos_ += n;
  co_return n;
}

}  // namespace nimbra::kcptun
