// IP fragments for the user-space stacks: reassembly of incoming IPv4
// fragments and IPv6 Fragment-header fragments, and fragmentation of what
// the stack sends beyond the device's MTU.
//
// Reassembly is bounded: at most max_pending datagrams wait for their
// pieces (a new one evicts the oldest), each of at most 64 KiB and at most
// kMaxPieces pieces, all of them together in at most max_bytes of pooled
// buffers; one not complete within `timeout` is dropped. Pieces that
// overlap abandon their datagram (RFC 5722); the key stays, absorbing its
// late pieces, until the timeout. An exact duplicate of a piece is ignored.
// Extension headers and IPv4 options before the fragmented part are not
// kept: the whole datagram comes out with the bare fixed header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/pool/pool.h"

namespace nimbra::tun::ip {

// One fragment's place in its datagram.
struct FragmentInfo {
  int version = 0;
  uint8_t proto = 0;       // of the datagram (IPv6: the Fragment header's next header)
  uint32_t id = 0;
  uint32_t offset = 0;     // of this piece in the fragmentable part
  bool more = false;       // more pieces follow
  size_t data_at = 0;      // where this piece's bytes begin in the packet
  size_t data_len = 0;
};

// Whether the packet is a fragment, and where; false for a whole packet
// and for anything malformed.
bool ParseFragment(std::span<const uint8_t> pkt, FragmentInfo& f);

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPieces = 128;
  static constexpr size_t kMaxDatagram = 65536;  // fixed header included
  struct Limits {
    size_t max_pending = 64;
    size_t max_bytes = 2 << 20;
    Clock::duration timeout = std::chrono::seconds(30);
  };
  explicit Reassembler(Limits l);
  Reassembler() : Reassembler(Limits{}) {}
  ~Reassembler();

  // Takes one fragment (ParseFragment said so). Returns the whole datagram
  // when this was its last missing piece (an IPv4 or IPv6 packet with no
  // fragment fields left), an empty buffer otherwise. An IPv6 atomic
  // fragment (offset 0, no more) comes back at once.
  pool::Buffer Add(std::span<const uint8_t> pkt, const FragmentInfo& f, Clock::time_point now);
  // Datagrams waiting for pieces (abandoned ones included until they expire).
  size_t Pending() const;
  size_t HeldBytes() const;

 private:
  struct Range {
    uint32_t begin, end;
  };
  struct Entry;
  Entry* Find(std::span<const uint8_t> pkt, const FragmentInfo& f, Clock::time_point now);
  void Drop(Entry& e);
  bool Hold(Entry& e, size_t need);

  Limits l_;
  mutable std::mutex mu_;
  std::unique_ptr<Entry[]> slots_;  // max_pending of them, made at the first fragment
  size_t pending_ = 0, bytes_ = 0;
};

// The headroom Fragment needs in front of an IPv6 packet (its Fragment
// header); IPv4 needs none.
inline constexpr size_t kFragmentHeadroom = 8;

// Sends the UDP or ICMP packet at buf[kFragmentHeadroom, +len) (an IPv4
// packet with a 20-byte header, or IPv6 without extension headers) in
// pieces of at most mtu bytes through out, clearing IPv4's don't-fragment
// flag. A packet within the MTU goes out whole. The packet's bytes are
// overwritten as its pieces leave. False when the MTU leaves no room.
bool Fragment(std::span<uint8_t> buf, size_t len, uint32_t mtu, uint32_t id,
              const std::function<void(std::span<const uint8_t>)>& out);

}  // namespace nimbra::tun::ip
