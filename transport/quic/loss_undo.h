// Undoing a window cut that reordering caused: a loss-based sender keeps
// what it had before its latest cut, counts the losses charged to that cut,
// and when every one of them turns out to have been acknowledged after all
// (the packets were late, not lost), takes its state back. A cut that an
// ECN mark caused, or any real loss among its packets, stays.
#pragma once

#include <optional>

#include "transport/quic/congestion.h"

namespace nimbra::quic {

template <class State>
class LossUndo {
 public:
  // A cut for a loss, from `before`; `first` is the lowest packet number
  // that can be charged to it (the first sent after the cut before).
  void Cut(PacketNumber first, const State& before) {
    before_ = before;
    first_ = first;
    losses_ = 1;
    spurious_ = 0;
  }
  // A cut that no later acknowledgement may undo (ECN).
  void Final() { before_.reset(); }
  // A loss the latest cut already covers.
  void Charged() { ++losses_; }
  // A packet declared lost was acknowledged after all: the state to take
  // back once that clears every loss of the latest cut.
  std::optional<State> Spurious(PacketNumber pn) {
    if (!before_ || pn < first_) return std::nullopt;
    if (++spurious_ < losses_) return std::nullopt;
    std::optional<State> s = std::move(before_);
    before_.reset();
    return s;
  }

 private:
  std::optional<State> before_;
  PacketNumber first_ = 0;
  int losses_ = 0, spurious_ = 0;
};

}  // namespace nimbra::quic
