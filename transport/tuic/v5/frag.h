// Version 5 fragmentation: one UDP packet split over several Packet
// commands with the same association and packet id, each carrying its
// index and the piece count; only the first carries the address. The
// reassembler is bounded per association (open sets, buffered bytes, age)
// because every piece it holds comes from the peer.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "transport/tuic/types/protocol.h"

namespace nimbra::tuic::v5 {

// The pieces of p (its data cut in `piece`-byte parts); p itself when it
// fits one. A piece size below 1 and a packet that would need more than
// 255 pieces are refused.
Result<std::vector<Packet>> Fragment(const Packet& p, int64_t piece);

class Defragger {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t max_sets = 16;              // packet ids being reassembled at once
    size_t max_bytes = 256 * 1024;     // data held over all open sets
    Clock::duration max_age = std::chrono::seconds(10);  // since a set's last piece
  };
  Defragger() = default;
  explicit Defragger(Limits l) : limits_(l) {}

  // The whole packet when p completes one (or was never split); nullopt
  // while pieces are missing or when p is dropped.
  std::optional<Packet> Feed(Packet p, Clock::time_point now);
  size_t OpenSets() const { return sets_.size(); }
  size_t BufferedBytes() const { return bytes_; }

 private:
  struct Set {
    std::vector<std::optional<Packet>> slots;
    size_t count = 0;
    size_t bytes = 0;
    Clock::time_point last;
  };
  void Drop(std::map<uint16_t, Set>::iterator it);
  void Expire(Clock::time_point now);

  Limits limits_;
  std::map<uint16_t, Set> sets_;
  size_t bytes_ = 0;
};

}  // namespace nimbra::tuic::v5
