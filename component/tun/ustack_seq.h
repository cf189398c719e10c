// Sequence space and what one connection of the user-space stack keeps in
// it: the bytes of each direction, ranges of sequence space (data past a
// hole, SACKed data) and the sender's scoreboard of segments in flight.
// Inline throughout: every segment in or out goes through them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/pool/pool.h"

namespace nimbra::tun::ustack {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each direction holds its bytes in pooled 64 KiB chunks, borrowed as bytes
// arrive and given back as they are consumed, so an idle connection holds
// none.
constexpr size_t kChunk = pool::kMaxSize;

inline bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLT(a, b) ? b : a; }

inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Bytes of one direction: position i of the content lies in chunk
// (head_ + i) / kChunk at (head_ + i) % kChunk. Bytes may be written past
// the content's end (data received beyond a hole) and join it by Extend.
class Ring {
 public:
  size_t Size() const { return size_; }
  // Whether nothing was written past the content's end.
  bool Flat() const { return extent_ == size_; }
  void Write(size_t off, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
      const size_t at = head_ + off + i;
      if (chunks_.empty()) chunks_.reserve(8);
      while (at / kChunk >= chunks_.size()) chunks_.emplace_back(kChunk);
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      std::memcpy(Data(at / kChunk) + at % kChunk, p + i, run);
      i += run;
    }
    extent_ = std::max(extent_, off + n);
  }
  void Push(const uint8_t* p, size_t n) {
    Write(size_, p, n);
    size_ += n;
  }
  // The next n bytes past the end, written before, join the content.
  void Extend(size_t n) { size_ = std::min(size_ + n, extent_); }
  // Copies n bytes starting `off` bytes into the content.
  void Peek(size_t off, uint8_t* out, size_t n) const {
    for (size_t i = 0; i < n;) {
      const size_t at = head_ + off + i;
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      std::memcpy(out + i, Data(at / kChunk) + at % kChunk, run);
      i += run;
    }
  }
  // Where n bytes starting `off` bytes into the content are stored, in at
  // most out.size() pieces; 0 when they take more.
  size_t Spans(size_t off, size_t n, std::span<std::span<const uint8_t>> out) const {
    size_t k = 0;
    for (size_t i = 0; i < n; k++) {
      if (k == out.size()) return 0;
      const size_t at = head_ + off + i;
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      out[k] = {Data(at / kChunk) + at % kChunk, run};
      i += run;
    }
    return k;
  }
  void Drop(size_t n) {
    n = std::min(n, size_);
    head_ += n;
    size_ -= n;
    extent_ -= n;
    if (extent_ == 0) return Clear();
    const size_t spent = head_ / kChunk;
    if (spent == 0) return;
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<long>(spent));
    head_ %= kChunk;
  }
  void Clear() {
    head_ = size_ = extent_ = 0;
    std::vector<pool::Buffer>().swap(chunks_);
  }

 private:
  uint8_t* Data(size_t chunk) const { return reinterpret_cast<uint8_t*>(chunks_[chunk].Data()); }
  std::vector<pool::Buffer> chunks_;
  size_t head_ = 0, size_ = 0, extent_ = 0;
};

// Received bytes behind the ring's content kept in the buffers they arrived
// in, in order: a payload that fills half the pooled buffer the device read
// it into is taken as it lies, without a copy. Smaller payloads that follow
// are copied into the last buffer's free room and then into chunks of their
// own.
class Pieces {
 public:
  bool Empty() const { return bytes_ == 0; }
  size_t Bytes() const { return bytes_; }
  size_t Count() const { return v_.size() - head_; }
  const pool::Buffer& operator[](size_t i) const { return v_[head_ + i]; }
  void Push(pool::Buffer b) {
    bytes_ += b.Len();
    v_.push_back(std::move(b));
  }
  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (v_.size() == head_ || v_.back().Free().empty()) {
        pool::Buffer b(kChunk);
        b.Reset();
        v_.push_back(std::move(b));
      }
      auto room = v_.back().Free();
      const size_t k = std::min(n, room.size());
      std::memcpy(room.data(), p, k);
      v_.back().Extend(k);
      bytes_ += k;
      p += k;
      n -= k;
    }
  }
  void Drop(size_t n) {
    n = std::min(n, bytes_);
    bytes_ -= n;
    while (n > 0) {
      auto& b = v_[head_];
      const size_t k = std::min(n, b.Len());
      b.Advance(k);
      n -= k;
      if (b.Empty()) v_[head_++].Release();
    }
    if (bytes_ == 0) return Clear();
    // Spent buffers leave the front now and then, so a stream that never
    // drains keeps a bounded list.
    if (head_ > 16 && head_ * 2 > v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<long>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    std::vector<pool::Buffer>().swap(v_);
    head_ = bytes_ = 0;
  }

 private:
  std::vector<pool::Buffer> v_;
  size_t head_ = 0, bytes_ = 0;
};

// Disjoint, ordered ranges [start, end) of sequence space.
struct SeqRange {
  uint32_t start = 0, end = 0;
};
class RangeSet {
 public:
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  const SeqRange& operator[](size_t i) const { return r_[i]; }
  const SeqRange& Front() const { return r_.front(); }
  // Adds [s, e), merging what it touches; refuses (false) a range that
  // would make more than max ranges.
  bool Add(uint32_t s, uint32_t e, size_t max) {
    size_t i = 0;
    while (i < r_.size() && SeqLT(r_[i].end, s)) i++;
    size_t j = i;
    while (j < r_.size() && SeqLE(r_[j].start, e)) j++;
    if (i == j) {
      if (r_.size() >= max) return false;
      if (r_.capacity() == 0) r_.reserve(max);
      r_.insert(r_.begin() + static_cast<long>(i), SeqRange{s, e});
      return true;
    }
    r_[i].start = SeqLT(s, r_[i].start) ? s : r_[i].start;
    r_[i].end = SeqMax(e, r_[j - 1].end);
    r_.erase(r_.begin() + static_cast<long>(i) + 1, r_.begin() + static_cast<long>(j));
    return true;
  }
  // Forgets everything below seq.
  void TrimBelow(uint32_t seq) {
    size_t n = 0;
    while (n < r_.size() && SeqLE(r_[n].end, seq)) n++;
    r_.erase(r_.begin(), r_.begin() + static_cast<long>(n));
    if (!r_.empty() && SeqLT(r_[0].start, seq)) r_[0].start = seq;
  }
  void PopFront() { r_.erase(r_.begin()); }
  // The range holding seq, or -1.
  int Find(uint32_t seq) const {
    for (size_t i = 0; i < r_.size(); i++) {
      if (SeqLT(seq, r_[i].start)) return -1;
      if (SeqLT(seq, r_[i].end)) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() { r_.clear(); }

 private:
  std::vector<SeqRange> r_;
};

// One segment in flight, as the scoreboard keeps it.
struct SentSeg {
  static constexpr uint8_t kSacked = 1, kLost = 2, kRetrans = 4, kFin = 8;
  uint32_t seq = 0, end = 0;
  Clock::time_point at;  // its last transmission
  uint8_t state = 0;
  uint32_t Len() const { return end - seq; }
};

// The segments in flight in sequence order: a ring that grows by doubling
// and keeps its storage, so sending allocates nothing once warm.
class SentSegs {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  SentSeg& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  SentSeg& Back() { return (*this)[size_ - 1]; }
  void PushBack(const SentSeg& s) {
    if (size_ == buf_.size()) Grow();
    (*this)[size_++] = s;
  }
  void PopFront() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    size_--;
  }
  // Index of the first segment ending after seq.
  size_t EndingAfter(uint32_t seq) {
    size_t lo = 0, hi = size_;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (SeqLE((*this)[mid].end, seq)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  void Clear() {
    head_ = size_ = 0;
    if (buf_.size() > 256) std::vector<SentSeg>().swap(buf_);
  }

 private:
  void Grow() {
    std::vector<SentSeg> next(std::max<size_t>(16, buf_.size() * 2));
    for (size_t i = 0; i < size_; i++) next[i] = (*this)[i];
    buf_.swap(next);
    head_ = 0;
  }
  std::vector<SentSeg> buf_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace nimbra::tun::ustack
