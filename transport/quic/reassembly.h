// Bytes of one ordered byte stream (a CRYPTO level or a stream) that arrived
// ahead of the next byte to deliver, held as coalesced ranges.
//
// A peer chooses how its data is cut: one-byte pieces at every other offset
// would cost a container node each. Pieces that touch or overlap join into
// one range as they arrive, and the ranges held are bounded per byte stream
// and per connection, so what a peer can pin is a few KiB per connection
// plus the bytes actually buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/quic/wire.h"

namespace nimbra::quic {

// Ranges held by every reassembly of one connection, against one bound.
struct RangeBudget {
  size_t used = 0;
  size_t limit = 0;
};

class Reassembly {
 public:
  enum class Put {
    kStored,     // held, or already held
    kTooMany,    // it needs a new range past a bound: nothing was kept
  };

  // max_ranges bounds this byte stream's ranges; budget, when given, is
  // shared with the connection's other byte streams.
  explicit Reassembly(size_t max_ranges, std::shared_ptr<RangeBudget> budget = nullptr);
  ~Reassembly();
  Reassembly(const Reassembly&) = delete;
  Reassembly& operator=(const Reassembly&) = delete;

  // Keeps [off, off + data.size()), less whatever lies below floor (the
  // next byte to deliver). Bytes already held stay as they are: a peer must
  // resend the same bytes at the same offsets.
  Put Insert(uint64_t floor, uint64_t off, ByteView data);

  // Hands sink the bytes that continue floor, in order, and returns the new
  // floor. sink is called as sink(ByteView).
  template <class Sink>
  uint64_t Drain(uint64_t floor, Sink&& sink) {
    while (!ranges_.empty() && ranges_.front().off <= floor) {
      Range& r = ranges_.front();
      uint64_t end = r.off + r.Size();
      if (end > floor) {
        sink(r.View().subspan(static_cast<size_t>(floor - r.off)));
        floor = end;
      }
      Erase(0, 1);
    }
    return floor;
  }

  // Counts this reassembly's runs against budget from now on (none: against
  // no budget), dropping what it held.
  void Share(std::shared_ptr<RangeBudget> budget);
  void Clear();
  size_t Held() const { return bytes_; }
  size_t Ranges() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  // Heap bytes this reassembly holds (its ranges' storage and their table).
  size_t Footprint() const;

 private:
  // One contiguous run: buf[head, end) are the bytes from off on. The room
  // before head lets a piece that precedes the run join it without moving
  // the run.
  struct Range {
    uint64_t off = 0;
    size_t head = 0;
    std::vector<uint8_t> buf;
    size_t Size() const { return buf.size() - head; }
    ByteView View() const { return ByteView(buf.data() + head, Size()); }
    void Prepend(ByteView d);
    void Append(ByteView d) { buf.insert(buf.end(), d.begin(), d.end()); }
  };

  void Erase(size_t first, size_t count);

  std::vector<Range> ranges_;  // sorted, neither touching nor overlapping
  size_t bytes_ = 0;
  size_t max_ranges_;
  std::shared_ptr<RangeBudget> budget_;
};

}  // namespace nimbra::quic
