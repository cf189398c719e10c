// Batched I/O on a kernel UDP socket. Sending: the datagrams one flush builds
// leave in as few system calls as the kernel allows: one sendmsg per run of
// equal-sized datagrams with UDP segmentation offload (UDP_SEGMENT), else
// one sendmmsg for the whole batch. A kernel socket counts as such under
// layers that hand out its descriptor (NativeHandle); packet connections
// that are no kernel socket (a proxy's, an obfuscating wrapper's) are not
// batched: their own WriteTo carries each datagram.
// Receiving: recvmmsg, and with UDP_GRO the kernel hands runs of datagrams
// from one sender over as one buffer, split here at the segment size.
// A disguise over a kernel socket (disguise.h) is batched through the
// socket below it, covering and uncovering each datagram in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/asio/asio.h"
#include "common/net/conn.h"
#include "transport/quic/disguise.h"

namespace nimbra::quic::detail {

// ECN codepoints: the low two bits of the IPv4 TOS and IPv6 traffic class.
inline constexpr uint8_t kNotEct = 0, kEct1 = 1, kEct0 = 2, kEcnCe = 3;

class UdpBatch {
 public:
  static constexpr size_t kMaxDatagrams = 32;
  static constexpr size_t kSlot = 1500;  // the largest datagram we build

  // Absent when pc is not a kernel UDP socket. offload: try UDP_SEGMENT;
  // false forces the sendmmsg path. pc must outlive the batch (or Close it).
  static std::unique_ptr<UdpBatch> For(net::PacketConn& pc, bool offload);

  // Room for the next datagram (kSlot bytes), or null when the batch is full.
  uint8_t* Next() {
    if (count_ == room_) Grow();
    return count_ < room_ ? buf_.get() + used_ + front_ : nullptr;
  }
  // ecn: the codepoint the datagram leaves with (0: not ECN-capable);
  // alone: never segmented with others (a path MTU probe, whose size the
  // device may refuse).
  void Commit(size_t n, uint8_t ecn = 0, bool alone = false);
  size_t Count() const { return count_; }
  // Sends and empties the batch. The system calls never block: what a full
  // socket buffer refuses waits for room (marked datagrams keep their
  // marks). False when the socket failed (the datagrams are dropped, as a
  // lost packet would be).
  Task<bool> Send(const net::AddrPort& to);
  // Sends and empties the batch without waiting: what a full socket buffer
  // refuses is dropped, as a lost packet would be (for owners that cannot
  // wait, such as a device's output). False when the socket failed.
  bool SendNow(const net::AddrPort& to);
  void Close();
  ~UdpBatch();

  bool Offloading() const { return gso_; }
  // The smallest datagram (not sent alone) the device refused as larger
  // than its MTU since the last call; 0: none. Datagrams are never
  // fragmented: the socket sends with DF set and ignores ICMP's sizes.
  size_t TakeRefused() { return std::exchange(refused_, 0); }
  // System calls made so far (what the tests look at).
  uint64_t SendCalls() const { return calls_; }

 private:
  UdpBatch(net::PacketConn& pc, bool v6, bool gso, const DatagramDisguise* disguise);
  struct Dest;
  // to as a socket address of the socket's family; false: not reachable.
  bool Address(const net::AddrPort& to, Dest& d) const;
  // Sends datagrams done.. until all went (0) or a call failed (its errno).
  int Push(int fd, const Dest& d, size_t& done);
  int SendGso(int fd, const Dest& d, size_t from, size_t to_index, size_t& sent);
  int SendMmsg(int fd, const Dest& d, size_t from, size_t& sent);
  Task<bool> WaitWritable(int fd);

  net::PacketConn* pc_;
  bool v6_;
  bool gso_;
  // A disguise's bytes go in front of each datagram: slots are that much larger.
  const DatagramDisguise* disguise_;
  size_t front_, slot_;
  // Slots are added as a connection fills them: most connections (a
  // handshake, a few requests) never need more than the first few, and a
  // stranger's should cost what it uses.
  static constexpr size_t kFirstDatagrams = 4;
  void Grow();
  std::unique_ptr<uint8_t[]> buf_;
  size_t room_ = kFirstDatagrams;
  size_t used_ = 0, count_ = 0;
  uint16_t len_[kMaxDatagrams] = {};
  uint8_t ecn_[kMaxDatagrams] = {};
  bool alone_[kMaxDatagrams] = {};
  size_t refused_ = 0;
  uint64_t calls_ = 0;
  // Made the first time the socket buffer is full: our own descriptor of
  // the socket, whose writability we wait for.
  std::unique_ptr<asio::ip::udp::socket> wait_;
};

class UdpReader {
 public:
  // ecn: the datagram's ECN codepoint (0 when not read).
  using Sink = std::function<void(uint8_t* data, size_t len, const net::AddrPort& from, uint8_t ecn)>;
  // Absent when pc is not a kernel UDP socket. The socket must be read
  // through this reader only from now on: with offload (UDP_GRO) a plain
  // read would see coalesced datagrams as one. ecn: the kernel hands over
  // each datagram's ECN codepoint (IP_RECVTOS, IPV6_RECVTCLASS).
  static std::unique_ptr<UdpReader> For(const net::PacketConn& pc, const Executor& ex, bool offload,
                                        bool ecn = false);
  ~UdpReader();
  // Waits for datagrams and hands each of those waiting to sink, in order.
  // False once the socket is closed or failed.
  Task<bool> ReadSome(const Sink& sink);
  void Close();
  bool Offloading() const { return gro_; }

 private:
  UdpReader(int fd, bool v6, const Executor& ex, bool gro, const DatagramDisguise* disguise);
  int fd_;
  bool gro_;
  const DatagramDisguise* disguise_;
  size_t slots_, slot_size_;
  asio::ip::udp::socket wait_;
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace nimbra::quic::detail
