// The stream and packet connection interfaces every protocol, wrapper and
// relay of the engine speaks.
//
// Threading: a connection belongs to one executor (GetExecutor) and its reads
// and writes run there; one task reads and one task writes at a time. Close,
// CloseWrite and the deadline setters may be called from any thread: they
// take effect on the connection's executor and interrupt a pending read or
// write, which then fails (ErrClosed after Close, ErrTimeout after a passed
// deadline).
//
// Layer protocol: a wrapper names the connection it wraps (Upstream) and says
// whether a reader or a writer may skip it; the relay copies between the
// innermost connections that the flags allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/pool/pool.h"

namespace nimbra::net {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// "No deadline" (Go's zero time).
inline constexpr TimePoint kNoDeadline = TimePoint::max();

using MutableBytes = std::span<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }
inline std::string_view AsText(ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Byte counters that statistics layers contribute; the relay gathers them
// from the layers it skips so that counting stays right.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void Count(size_t n) = 0;
};

// A layer may offer to answer its client when the first transfer fails
// before any byte has moved (an inbound protocol's failure reply).
class HandshakeFailure {
 public:
  virtual ~HandshakeFailure() = default;
  virtual Task<void> HandshakeFailed(const Error& err) = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  virtual Executor GetExecutor() const = 0;

  // Reads at least one byte into buf (buf is not empty). End of stream is
  // the error ErrEOF; success never reports 0 bytes.
  virtual Task<Result<size_t>> Read(MutableBytes buf) = 0;
  // Writes all of buf, or fails.
  virtual Task<Result<size_t>> Write(ConstBytes buf) = 0;

  // Idempotent; thread-safe; interrupts pending operations.
  virtual Result<> Close() = 0;
  // Half-close of the sending side; ErrNotSupported when this layer has none
  // (callers then look below, see CloseWrite in relay.h).
  virtual Result<> CloseWrite() { return Fail(ErrNotSupported); }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual Result<> SetReadDeadline(TimePoint t) = 0;
  virtual Result<> SetWriteDeadline(TimePoint t) = 0;
  Result<> SetDeadline(TimePoint t) {
    auto r = SetReadDeadline(t);
    auto w = SetWriteDeadline(t);
    return r ? w : r;
  }

  // --- layer protocol -----------------------------------------------------
  virtual Conn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // Bytes read ahead and not yet delivered, handed over once together with
  // their storage (the caller drops it when done); nullopt when there are none.
  virtual std::optional<pool::Buffer> ReadCached() { return std::nullopt; }
  // The early-connection query: true while the layer still owes its
  // handshake and sends it with the first bytes written.
  virtual bool NeedHandshake() const { return false; }
  virtual ByteCounter* ReadCounter() const { return nullptr; }
  virtual ByteCounter* WriteCounter() const { return nullptr; }
  virtual HandshakeFailure* HandshakeFailureHook() { return nullptr; }
  // A plain kernel socket's descriptor (for splice), else -1.
  virtual int NativeHandle() const { return -1; }
  // Readiness of the kernel socket behind NativeHandle, for copies that move
  // bytes with system calls of their own; honour Close and the deadlines of
  // the matching direction. ErrNotSupported for every other connection.
  virtual Task<Result<>> WaitReadable();
  virtual Task<Result<>> WaitWritable();
};

using ConnPtr = std::shared_ptr<Conn>;

// Follows Upstream from c until a layer of type T is found.
template <typename T>
T* CastConn(Conn* c) {
  for (; c; c = c->Upstream())
    if (auto* t = dynamic_cast<T*>(c)) return t;
  return nullptr;
}

// One datagram read with its sender.
struct ReadFromResult {
  size_t n = 0;
  AddrPort from;
  bool cut = false;  // the datagram was longer than the buffer (kernel sockets tell)
};

// A datagram lent from the pool: the receiver owns `buffer` until it drops it
// (which returns the storage exactly once).
struct LentPacket {
  pool::Buffer buffer;  // Content() is the datagram
  AddrPort from;
};

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;
  virtual Executor GetExecutor() const = 0;

  // One datagram; a datagram longer than buf is cut.
  virtual Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) = 0;
  virtual Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) = 0;
  // One datagram in a pooled buffer (the enhanced read of the packet layer).
  // The default reads into a fresh packet buffer.
  virtual Task<Result<LentPacket>> WaitReadFrom();

  virtual Result<> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Result<> SetReadDeadline(TimePoint t) = 0;
  virtual Result<> SetWriteDeadline(TimePoint t) = 0;
  Result<> SetDeadline(TimePoint t) {
    auto r = SetReadDeadline(t);
    auto w = SetWriteDeadline(t);
    return r ? w : r;
  }

  virtual PacketConn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual int NativeHandle() const { return -1; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads until buf is full; ErrUnexpectedEOF when the stream ends early
// (ErrEOF when it ends before the first byte).
Task<Result<>> ReadFull(Conn& c, MutableBytes buf);

}  // namespace nimbra::net
