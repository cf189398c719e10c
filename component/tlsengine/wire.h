// Bounded readers and writers of TLS wire structures. Every length read from
// a peer is checked against the bytes of its enclosing structure; a reader
// that runs short stays failed, so a parser checks once at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/gcc12.h"

namespace nimbra::tlsengine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView b) : b_(b) {}

  bool Ok() const { return ok_; }
  bool Empty() const { return pos_ >= b_.size(); }
  size_t Left() const { return ok_ ? b_.size() - pos_ : 0; }
  // True when everything was read and nothing failed.
  bool Done() const { return ok_ && pos_ == b_.size(); }

  uint8_t U8() { return static_cast<uint8_t>(Uint(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Uint(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }

  ByteView Take(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    auto v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // A vector with a length prefix of `width` bytes, as a reader of its own.
  Reader Prefixed(int width) {
    size_t n = Uint(width);
    Reader r(Take(n));
    r.ok_ = ok_;
    return r;
  }
  ByteView PrefixedBytes(int width) { return Take(Uint(width)); }

 private:
  uint64_t Uint(int width) {
    auto v = Take(static_cast<size_t>(width));
    uint64_t x = 0;
    for (uint8_t c : v) x = x << 8 | c;
    return x;
  }
  ByteView b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Uint(v, 2); }
  void U24(uint32_t v) { Uint(v, 3); }
  void U32(uint32_t v) { Uint(v, 4); }
  // Inlined into the marshal functions, these copies are what g++ 12 at -O3
  // reports as written past the end of the vector it has just grown.
  NIMBRA_GCC12_O3_BEGIN
  void Put(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void Put(std::string_view v) { out_.insert(out_.end(), v.begin(), v.end()); }
  NIMBRA_GCC12_O3_END
  // Opens a length prefix of `width` bytes, filled in by Close.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.resize(at + static_cast<size_t>(width));
    return at;
  }
  void Close(size_t at, int width) {
    size_t n = out_.size() - at - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i, n >>= 8) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }
  void Prefixed(int width, ByteView v) {
    Uint(v.size(), width);
    Put(v);
  }
  Bytes& Out() { return out_; }

 private:
  void Uint(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

inline ByteView AsView(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace nimbra::tlsengine
