// A packet connection that disguises each datagram it carries over a
// kernel UDP socket (an obfuscation) may hand the socket to QUIC's batched
// paths (io.h) and apply the disguise in place in their buffers: the
// connection keeps its segmentation offload and its multi-datagram reads,
// and no datagram is copied or sent alone for the disguise's sake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/net/conn.h"

namespace nimbra::quic {

class DatagramDisguise {
 public:
  virtual ~DatagramDisguise() = default;
  // The packet connection the disguised datagrams travel on.
  virtual net::PacketConn& Carrier() const = 0;
  // Bytes the disguise puts in front of each datagram.
  virtual size_t Overhead() const = 0;
  // at: Overhead() free bytes followed by a datagram of len bytes; leaves
  // the wire form (Overhead() + len bytes) in place.
  virtual void Cover(uint8_t* at, size_t len) const = 0;
  // at: a datagram of len bytes as it arrived. Uncovers it in place and
  // answers the length of what starts Overhead() bytes in; 0 drops it.
  virtual size_t Uncover(uint8_t* at, size_t len) const = 0;
};

}  // namespace nimbra::quic
