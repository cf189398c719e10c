// QUIC's variable-length integers and a bounded reader/writer over caller
// memory. A reader that runs short stays failed (check once at the end); a
// writer that runs out of room does the same, so frames are encoded into a
// packet buffer without a length check per field.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace nimbra::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableView = std::span<uint8_t>;

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (v <= kMaxVarint).
constexpr size_t VarintLen(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView b) : b_(b) {}

  bool Ok() const { return ok_; }
  bool Empty() const { return !ok_ || pos_ >= b_.size(); }
  size_t Left() const { return ok_ ? b_.size() - pos_ : 0; }
  size_t Pos() const { return pos_; }
  bool Done() const { return ok_ && pos_ == b_.size(); }
  void Failed() { ok_ = false; }

  uint8_t U8() { return static_cast<uint8_t>(Uint(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
  uint64_t Uint(size_t width) {
    auto v = Take(width);
    uint64_t x = 0;
    for (uint8_t c : v) x = x << 8 | c;
    return x;
  }
  uint64_t Varint() {
    if (Empty()) {
      ok_ = false;
      return 0;
    }
    size_t n = size_t{1} << (b_[pos_] >> 6);
    auto v = Take(n);
    if (v.empty()) return 0;
    uint64_t x = v[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) x = x << 8 | v[i];
    return x;
  }
  ByteView Take(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    auto v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView Rest() { return Take(Left()); }
  // The bytes read since position `at`.
  ByteView Since(size_t at) const { return b_.subspan(at, pos_ - at); }

 private:
  ByteView b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into fixed caller memory.
class Writer {
 public:
  explicit Writer(MutableView out) : b_(out) {}
  bool Ok() const { return ok_; }
  size_t Len() const { return pos_; }
  size_t Left() const { return ok_ ? b_.size() - pos_ : 0; }
  uint8_t* At(size_t pos) { return b_.data() + pos; }

  void U8(uint8_t v) { Uint(v, 1); }
  void U16(uint16_t v) { Uint(v, 2); }
  void U32(uint32_t v) { Uint(v, 4); }
  void Uint(uint64_t v, size_t width) {
    uint8_t* p = Room(width);
    if (!p) return;
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
  void Varint(uint64_t v) { VarintN(v, VarintLen(v)); }
  // An encoding of a fixed width (1, 2, 4 or 8), for lengths filled in later.
  void VarintN(uint64_t v, size_t width) {
    uint8_t* p = Room(width);
    if (!p) return;
    uint8_t tag = width == 1 ? 0 : width == 2 ? 0x40 : width == 4 ? 0x80 : 0xc0;
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    p[0] = static_cast<uint8_t>((p[0] & 0x3f) | tag);
  }
  void Put(ByteView v) {
    if (v.empty()) return;
    uint8_t* p = Room(v.size());
    if (p) std::memcpy(p, v.data(), v.size());
  }
  void Zeros(size_t n) {
    uint8_t* p = Room(n);
    if (p) std::memset(p, 0, n);
  }
  uint8_t* Room(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  MutableView b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends a varint to a growing vector (transport parameters, tests).
inline void AppendVarint(Bytes& out, uint64_t v) {
  size_t n = VarintLen(v);
  size_t at = out.size();
  out.resize(at + n);
  Writer w(MutableView(out.data() + at, n));
  w.Varint(v);
}

inline ByteView AsView(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace nimbra::quic
