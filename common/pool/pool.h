// The process-wide byte-buffer pool: eleven power-of-two classes from 64 to
// 65,536 bytes. Requests above 65,536 bytes are allocated outside the pool.
//
// Two levels of API:
//   Get/Put on raw Bytes, with the exact acceptance rules of the pool;
//   Buffer, a move-only owner with start/end cursors that returns its storage
//   in its destructor (the "release exactly once" of a lent buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "common/errors/error.h"

namespace nimbra::pool {

inline constexpr size_t kMinSize = 64;
inline constexpr size_t kMaxSize = 65536;
inline constexpr int kClasses = 11;
inline constexpr size_t kRelayBufferSize = 32 * 1024;

inline const ErrorKind ErrIncorrectSize{"allocator Put() incorrect buffer size"};

// A view of `len` bytes onto storage of capacity `cap`.
struct Bytes {
  std::byte* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  std::span<std::byte> span() const { return {data, len}; }
};

// The class index of a request size (0 for <= 64 .. 10 for 65536).
int ClassOf(size_t size);

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A negative size is a programming error and ends the process.
  virtual Bytes Get(int64_t size) = 0;
  virtual Result<> Put(Bytes b) = 0;
};

// A fresh allocator with empty lists (the process-wide one is Default()).
std::unique_ptr<Allocator> NewAllocator();
Allocator& Default();

inline Bytes Get(int64_t size) { return Default().Get(size); }
inline Result<> Put(Bytes b) { return Default().Put(b); }

// A pooled buffer with start and end cursors: bytes [start, end) are the
// content, [end, cap) the free space. Move-only; the storage goes back to the
// pool when the Buffer is destroyed or Release()d.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity) : b_(Get(static_cast<int64_t>(capacity))) { b_.len = b_.cap; }
  // A non-managed view of foreign bytes (nothing goes back to the pool).
  static Buffer View(std::span<std::byte> bytes) {
    Buffer v;
    v.b_ = {bytes.data(), bytes.size(), bytes.size()};
    v.end_ = bytes.size();
    v.managed_ = false;
    return v;
  }
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      b_ = std::exchange(o.b_, {});
      start_ = std::exchange(o.start_, 0);
      end_ = std::exchange(o.end_, 0);
      managed_ = std::exchange(o.managed_, true);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  void Release() {
    if (managed_ && b_.cap) (void)Put(b_);
    b_ = {};
    start_ = end_ = 0;
  }

  bool Empty() const { return start_ == end_; }
  size_t Len() const { return end_ - start_; }
  size_t Cap() const { return b_.cap; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  bool Managed() const { return managed_; }
  std::span<std::byte> Content() const { return {b_.data + start_, end_ - start_}; }
  std::span<std::byte> Free() const { return {b_.data + end_, b_.cap - end_}; }
  std::span<std::byte> Storage() const { return {b_.data, b_.cap}; }
  std::byte* Data() const { return b_.data; }

  // Marks n bytes of the free space as content.
  void Extend(size_t n) { end_ += n; }
  // Drops n bytes from the front of the content.
  void Advance(size_t n) { start_ += n; }
  void Truncate(size_t len) { end_ = start_ + len; }
  void Reset() { start_ = end_ = 0; }
  // Reserves n bytes in front of the content (for headers); start must allow it.
  void Reserve(size_t head) { start_ = end_ = head; }
  std::span<std::byte> ExtendHeader(size_t n) {
    start_ -= n;
    return {b_.data + start_, n};
  }
  void Write(std::span<const std::byte> src) {
    if (src.empty()) return;  // an empty span may carry a null pointer
    std::memcpy(b_.data + end_, src.data(), src.size());
    end_ += src.size();
  }

 private:
  Bytes b_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool managed_ = true;
};

// Free list of growable byte buffers for assembling text whose length is
// open until the end.
std::string GetBuffer();
void PutBuffer(std::string&& b);

}  // namespace nimbra::pool
