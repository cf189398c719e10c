// One datagram being built: its send budget, the packets coalesced into it
// and their sealing.
//
// The budget is what the datagram may cost, fixed before anything is
// written: its size bounds every view the builder hands out and every pad
// it adds (the amplification allowance of an unproven address, an
// unvalidated path's allowance and the packet size all meet in it), and
// the congestion window and the pacer decide which packets may carry
// ack-eliciting data. A caller fills packets only through the builder's
// free room, so it cannot pass the budget, padding included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/quic/protection.h"
#include "transport/quic/wire.h"

namespace nimbra::quic::detail {

struct SendBudget {
  size_t bytes = 0;     // the datagram's size at most
  bool window = true;   // the congestion window admits ack-eliciting data
  bool pacing = true;   // the pacer lets it go now
};

class DatagramBuilder {
 public:
  // A packet placed in the datagram, to be sealed with its keys: offsets
  // are from the datagram's start; payload excludes the tag.
  struct Packet {
    int space;
    size_t start, pn_offset, pn_len, payload, payload_end;
    uint64_t pn;
    bool long_header;
    DirectionKeys* keys;
  };
  static constexpr int kMaxPackets = 3;  // one per packet number space

  // out holds at least budget.bytes.
  DatagramBuilder(uint8_t* out, SendBudget budget) : out_(out), budget_(budget) {}

  const SendBudget& Budget() const { return budget_; }
  size_t Used() const { return used_; }
  size_t Room() const { return budget_.bytes - used_; }
  // Where the next packet goes, and all it may fill.
  MutableView Free() const { return MutableView(out_ + used_, Room()); }
  uint8_t* Data() const { return out_; }

  // Probes and handshake data go regardless of the window; application
  // data waits for the window and the pacer.
  bool MayElicit(int space, bool probing) const {
    return (budget_.window && (budget_.pacing || space < 2)) || probing || space < 2;
  }

  // Takes a packet written into Free(): it ends at payload_end plus the tag.
  // False (and nothing taken) when it would pass the budget or a fourth
  // packet.
  bool Add(const Packet& p);
  int Count() const { return count_; }
  const Packet& operator[](int i) const { return packets_[i]; }
  const Packet& Last() const { return packets_[count_ - 1]; }

  // Zeros after the last packet's payload, as its padding, so the datagram
  // reaches size bytes. Answers the bytes added: none when it is that long
  // already, or the budget cannot pay for all of them.
  size_t PadTo(size_t size);

  // Fills the long headers' lengths, seals every payload and protects every
  // header. Answers the datagram's length.
  size_t Seal();

 private:
  uint8_t* out_;
  SendBudget budget_;
  size_t used_ = 0;
  Packet packets_[kMaxPackets];
  int count_ = 0;
};

}  // namespace nimbra::quic::detail
