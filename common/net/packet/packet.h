// Packet connections that lend every received datagram in a pooled buffer.
//
// EnhancePacketConn is the packet connection every UDP path of the engine
// moves datagrams through. WaitReadFrom lends one datagram: the receiver owns
// the LentPacket's buffer until it drops it, which hands the storage back to
// the pool exactly once. An empty datagram is no error and comes back as a
// buffer that holds no storage at all (nothing to give back).
//
// Two wrappers build on it: the reference-holding connection keeps an owner
// object alive for as long as the connection (and each call on it) lives, and
// the thread-safe connection lets any number of tasks on any executors write
// at once, one datagram at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/net/conn.h"

namespace nimbra::packet {

// A datagram peer as protocols carry it: an IP address or a domain name,
// and a port.
struct Socksaddr {
  std::optional<net::IP> addr;  // set when the peer is an IP address
  std::string fqdn;             // set when the peer is a domain name
  uint16_t port = 0;

  static Socksaddr From(const net::AddrPort& a) {
    Socksaddr s;
    if (a.IsValid()) s.addr = a.addr;
    s.port = a.port;
    return s;
  }
  static Socksaddr Domain(std::string name, uint16_t port) {
    Socksaddr s;
    s.fqdn = std::move(name);
    s.port = port;
    return s;
  }
  bool IsFqdn() const { return !fqdn.empty(); }
  bool IsIP() const { return !IsFqdn() && addr.has_value(); }
  bool IsValid() const { return IsFqdn() || IsIP(); }
  // The IP form; invalid for a domain name or an empty address.
  net::AddrPort AddrPort() const { return IsIP() ? net::AddrPort(*addr, port) : net::AddrPort(); }
  // "host:port" ("[v6]:port" for IPv6 addresses).
  std::string String() const;

  friend bool operator==(const Socksaddr& a, const Socksaddr& b) {
    return a.addr == b.addr && a.fqdn == b.fqdn && a.port == b.port;
  }
};

// One lent datagram with a sender that may be a domain name.
struct SocksPacket {
  pool::Buffer buffer;  // Content() is the datagram; no storage when it was empty
  Socksaddr from;
};

class EnhancePacketConn : public net::PacketConn {
 public:
  // WaitReadFrom (of PacketConn) lends one datagram; its `from` is invalid
  // when the sender is a domain name (WaitReadPacket keeps the name).

  // One lent datagram with its sender as the layer below reported it.
  virtual Task<Result<SocksPacket>> WaitReadPacket();

  // Layer protocol: whether a packet copy loop may read from / write to
  // the connection below instead of this one.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
};

using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// --- buffer packet connections ---------------------------------------------

// How a read waiter lays out the buffers it hands out.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;  // 0: no size limit of the waiter's own
};

// Hands out one filled buffer per datagram (a protocol's own zero-copy read).
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  virtual void InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<SocksPacket>> WaitReadPacket() = 0;
};

// Offered beside PacketConn by packet connections of protocols that read and
// write whole pooled buffers and whose peers may be domain names. Query with
// AsBufferPacketConn.
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // Reads one datagram into buffer's free space (extending its content) and
  // returns its sender.
  virtual Task<Result<Socksaddr>> ReadPacket(pool::Buffer& buffer) = 0;
  // Sends buffer's content as one datagram; the buffer is consumed.
  virtual Task<Result<>> WritePacket(pool::Buffer buffer, const Socksaddr& to) = 0;
  // A read waiter for this connection, when it can make one.
  virtual std::unique_ptr<PacketReadWaiter> CreatePacketReadWaiter() { return nullptr; }
};

inline BufferPacketConn* AsBufferPacketConn(net::PacketConn* pc) { return dynamic_cast<BufferPacketConn*>(pc); }

// --- constructors -----------------------------------------------------------

// Makes any packet connection enhanced, choosing its fastest read path:
//   a kernel UDP socket reads each datagram straight into a pooled buffer
//   (and keeps offering its descriptor);
//   an EnhancePacketConn is returned as it is;
//   a buffer packet connection reads through its read waiter when it has
//   one, else through ReadPacket, and keeps domain-name senders;
//   any other connection lends through its own WaitReadFrom.
EnhancePacketConnPtr NewEnhancePacketConn(net::PacketConnPtr pc);

// Keeps `ref` alive for as long as the returned connection lives, and during
// every call on it. Offers BufferPacketConn when `pc` does.
EnhancePacketConnPtr NewRefPacketConn(net::PacketConnPtr pc, std::shared_ptr<const void> ref);

// Serialises writes: WriteTo (and WritePacket, when `pc` is a buffer packet
// connection) may be called from any number of tasks on any executors; each
// runs on the connection's executor, one at a time and in arrival order.
// Reads, Close and the deadlines are not serialised. A packet copy loop never
// writes past this layer (WriterReplaceable is false).
EnhancePacketConnPtr NewThreadSafePacketConn(net::PacketConnPtr pc);

// True for a kernel datagram socket not wrapped by any layer.
bool IsKernelUdp(const net::PacketConn& pc);

}  // namespace nimbra::packet
