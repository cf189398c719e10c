// The Sudoku obfuscated connection over a carrier stream: every byte written
// leaves as four clue bytes of the hint table with padding drawn at random
// between them; reading skips every non-clue byte and rebuilds a byte from
// each four clue bytes. The packed downlink codes the server-to-client
// direction in 6-bit groups instead (four bytes per three). Neither keeps
// engine state; closing one closes its carrier.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/net/wrapper.h"
#include "transport/sudoku/obfs/table.h"

namespace nimbra::sudoku::obfs {

// xorshift64*, one per connection side; its draws never need to match a peer's.
class Rand {
  static constexpr uint64_t kMul = 0x2545F4914F6CDD1Dull;

 public:
  Rand();
  explicit Rand(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Uint64() {
    have_ = false;
    return Step();
  }
  uint32_t Uint32() {
    if (have_) {
      have_ = false;
      return cached_;
    }
    const uint64_t x = Step();
    cached_ = uint32_t(x);
    have_ = true;
    return uint32_t(x >> 32);
  }
  size_t Intn(size_t n) { return n < 2 ? 0 : size_t((uint64_t(n) * Uint32()) >> 32); }
  // The draws Uint32() would give, produced ahead of a loop that takes a
  // varying number of them without a branch per draw (padding is taken at
  // random, and a branch on each missed often). The generator's steps are
  // one serial chain; produced a few per byte beside the loop's own work,
  // they overlap with it instead of running before it. Commit leaves the
  // generator where as many Uint32() calls as were taken would have.
  class Ahead {
   public:
    // Step j's two draws sit at places 2j and 2j + 1 counted from the start
    // (j from 1), the held half, if any, at place 1 before them.
    explicit Ahead(Rand& r) : rng_(r), s0_(r.state_), s_(r.state_), tail_(r.have_ ? 1 : 2) {
      draws_[1] = r.cached_;
    }
    size_t Waiting() const { return head_ - tail_; }
    void Produce(int steps) {
      if (head_ + 2 * size_t(steps) > kRoom) Compact();
      for (int i = 0; i < steps; ++i) Step();
    }
    void Ensure(size_t n) {
      while (Waiting() < n) Produce(1);
    }
    uint32_t Next() const { return draws_[tail_]; }
    void Skip(size_t n) { tail_ += n; }
    uint32_t Take() { return draws_[tail_++]; }
    void Commit() {
      const size_t at = tail_ + dropped_, step = (at - 1) / 2;
      if (step == 0) {
        rng_.state_ = s0_;
      } else {
        // A step's state from its output: the multiplier is odd, so the
        // product is undone by its inverse.
        const size_t i = 2 * step - dropped_;
        rng_.state_ = (uint64_t(draws_[i]) << 32 | draws_[i + 1]) * kMulInverse;
      }
      // The held half is always the low half of the last step's output.
      rng_.have_ = at % 2 == 1;
      rng_.cached_ = rng_.have_ ? uint32_t(rng_.state_ * kMul) : 0;
    }

    // A caller produces only while fewer draws than this wait, and tops up
    // at most a byte's worth, so what Compact moves stays small.
    static constexpr size_t kMaxWaiting = 256;

   private:
    static constexpr size_t kRoom = 1024;
    static constexpr uint64_t kMulInverse = [] {
      uint64_t v = kMul;  // Newton's iteration doubles the correct low bits
      for (int i = 0; i < 6; ++i) v *= 2 - kMul * v;
      return v;
    }();
    static_assert(kMul * kMulInverse == 1);
    void Step() {
      s_ = Rand::Next(s_);
      // Both halves in one store, the high one first as Uint32() hands them.
      const uint64_t x = std::rotl(s_ * kMul, 32);
      std::memcpy(&draws_[head_], &x, sizeof x);
      head_ += 2;
    }
    // Moves the waiting draws to the front, with the step that Commit may
    // need (the one holding the last draw taken); an even shift keeps each
    // step's pair aligned.
    void Compact() {
      const size_t from = (tail_ - 1) & ~size_t(1);
      std::memmove(draws_, draws_ + from, (head_ - from) * sizeof draws_[0]);
      dropped_ += from;
      tail_ -= from;
      head_ -= from;
    }
    Rand& rng_;
    uint64_t s0_, s_;
    size_t head_ = 2, tail_, dropped_ = 0;
    uint32_t draws_[kRoom];
  };

 private:
  static uint64_t Next(uint64_t x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x;
  }
  uint64_t Step() {
    state_ = Next(state_);
    return state_ * kMul;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_ = false;
};

// A fixed padding probability between the bounds (percent), as a threshold
// for 32-bit draws: 0 never pads, 2^32 always.
uint64_t PickPaddingThreshold(Rand& rng, int min, int max);

// The most bytes the clue-set coding of n payload bytes takes: each byte's
// four clues with a pad before each of them and one before the byte, and a
// pad after the last.
inline size_t MaxEncodedSize(size_t n) { return 9 * n + 1; }
// Writes the clue-set coding of payload at out (room for MaxEncodedSize);
// the bytes written.
size_t EncodeSudokuPayload(uint8_t* out, const Table& t, Rand& rng, uint64_t threshold, net::ConstBytes payload);
// The same, appended to out.
void EncodeSudokuPayload(std::vector<uint8_t>& out, const Table& t, Rand& rng, uint64_t threshold,
                         net::ConstBytes payload);

// Decoded bytes that did not fit the caller's buffer.
struct Pending {
  std::vector<uint8_t> data;
  size_t off = 0;
  bool Empty() const { return off >= data.size(); }
  size_t Take(net::MutableBytes p);
};

class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr carrier, const Table& table, int padding_min, int padding_max, bool record);

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

  void StopRecording() {
    recording_ = false;
    recorded_.clear();
    recorded_.shrink_to_fit();
  }
  // Every raw byte read while recording, in wire order.
  std::vector<uint8_t> GetBufferedAndRecorded() const { return recording_ ? recorded_ : std::vector<uint8_t>{}; }

 private:
  const Table& table_;
  // Reads land after kCarry bytes, where the clues of a byte cut by the last
  // read boundary wait (carry_ of them), so a read's clues are packed in
  // place and decoded four at a time.
  static constexpr size_t kCarry = 4;
  std::vector<uint8_t> raw_;
  size_t carry_ = 0;
  Pending pending_;
  bool broken_ = false;
  std::unique_ptr<uint8_t[]> write_buf_;
  size_t write_room_ = 0;
  Rand rng_;
  uint64_t threshold_;
  bool recording_;
  std::vector<uint8_t> recorded_;
};

// The packed downlink: the server writes through it, the client reads.
class PackedConn final : public net::WrapperConn {
 public:
  PackedConn(net::ConnPtr carrier, const Table& table, int padding_min, int padding_max);

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  void Pad(std::vector<uint8_t>& out, bool forced);
  void Group(std::vector<uint8_t>& out, uint32_t g);
  void Push(std::vector<uint8_t>& out, uint8_t b);

  const Table& table_;
  std::vector<uint8_t> raw_;
  Pending pending_;
  std::vector<uint8_t> write_buf_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  uint64_t read_bit_buf_ = 0;
  int read_bits_ = 0;
  Rand rng_;
  uint64_t threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
};

// Reads from one connection and writes to another over one raw carrier
// (the split uplink and downlink codings); closing closes the carrier.
class DirectionalConn final : public net::WrapperConn {
 public:
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, net::ConnPtr writer)
      : WrapperConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return reader_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return writer_->Write(buf); }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  void ReplaceWriter(net::ConnPtr w) { writer_ = std::move(w); }
  const net::ConnPtr& Reader() const { return reader_; }

 private:
  net::ConnPtr reader_, writer_;
};

}  // namespace nimbra::sudoku::obfs
