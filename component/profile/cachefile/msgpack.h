// The small MessagePack subset the cache file's records use: maps with text
// keys, strings, byte strings and the timestamp extension (type -1). The
// decoder reads any well-formed value so that unknown keys can be skipped,
// and checks every length against the bytes present.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::cachefile::msgpack {

inline const ErrorKind ErrDecode{"msgpack: invalid data"};

using Time = std::chrono::system_clock::time_point;

class Encoder {
 public:
  void MapHeader(size_t n);
  void Str(std::string_view s);
  void Bin(std::span<const uint8_t> b);
  // The shortest of the 32-, 64- and 96-bit forms that holds t.
  void Timestamp(Time t);
  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void Put(uint8_t b) { out_.push_back(b); }
  void PutBE(uint64_t v, int bytes);
  std::vector<uint8_t> out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> MapHeader();
  Result<std::string> Str();
  Result<std::vector<uint8_t>> Bin();
  Result<Time> Timestamp();
  // Skips one value of any type (nested containers included).
  Result<> Skip();
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  Result<uint64_t> BE(int bytes);
  Result<std::span<const uint8_t>> Take(size_t n);
  Result<> SkipDepth(int depth);
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace nimbra::cachefile::msgpack
