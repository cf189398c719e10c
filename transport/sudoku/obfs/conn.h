// The Sudoku obfuscated connection over a carrier stream: every byte written
// leaves as four clue bytes of the hint table with padding drawn at random
// between them; reading skips every non-clue byte and rebuilds a byte from
// each four clue bytes. The packed downlink codes the server-to-client
// direction in 6-bit groups instead (four bytes per three). Neither keeps
// engine state; closing one closes its carrier.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/wrapper.h"
#include "transport/sudoku/obfs/table.h"

namespace nimbra::sudoku::obfs {

// xorshift64*, one per connection side; its draws never need to match a peer's.
class Rand {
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

 private:
  uint64_t Step() {
    uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    return x * 0x2545F4914F6CDD1Dull;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_ = false;
};

// A fixed padding probability between the bounds (percent), as a threshold
// for 32-bit draws: 0 never pads, 2^32 always.
uint64_t PickPaddingThreshold(Rand& rng, int min, int max);

// Appends the clue-set coding of payload to out.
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
  std::vector<uint8_t> raw_;
  Pending pending_;
  uint8_t hint_buf_[4] = {};
  int hint_count_ = 0;
  bool broken_ = false;
  std::vector<uint8_t> write_buf_;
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
