// Small stream-connection wrappers: cached bytes first (CachedConn), a first
// read that waits for a deferred response step (EarlyConn), an owner kept
// alive (RefConn), a packet connection bound to one peer used as a stream
// (BindPacketConn). Each follows the layer protocol so that the relay drops
// it once it has nothing left to add.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/wrapper.h"
#include "common/task/sync.h"

namespace nimbra::net {

class CachedConn final : public WrapperConn {
 public:
  CachedConn(ConnPtr c, pool::Buffer data) : WrapperConn(std::move(c)), data_(std::move(data)) {}

  Task<Result<size_t>> Read(MutableBytes buf) override;
  std::optional<pool::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return data_.Empty(); }
  bool WriterReplaceable() const override { return true; }

 private:
  pool::Buffer data_;
};

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, ConstBytes data);
std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, pool::Buffer data);

// The response step of an early connection (reading the server's answer that
// was put off so that the first write could go out at once).
using ResponseFunc = std::function<Task<Result<>>()>;

class EarlyConn final : public WrapperConn {
 public:
  EarlyConn(ConnPtr c, ResponseFunc fn) : WrapperConn(std::move(c)), fn_(std::move(fn)) {}

  // Runs the response step once (concurrent callers wait for that run) and
  // returns its kept error.
  Task<Result<>> Response();

  // Reads wait for the response step; writes go out at once.
  Task<Result<size_t>> Read(MutableBytes buf) override;
  bool ReaderReplaceable() const override;
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 private:
  ResponseFunc fn_;
  mutable std::mutex mu_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  std::optional<Error> err_;
  task::Event ran_;
};

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr c, ResponseFunc response);

// Keeps `ref` alive for as long as the wrapper exists and across every
// forwarded call (an owner whose end tears down a shared transport).
class RefConn final : public WrapperConn {
 public:
  RefConn(ConnPtr c, std::shared_ptr<void> ref) : WrapperConn(std::move(c)), ref_(std::move(ref)) {}

  Task<Result<size_t>> Read(MutableBytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

std::shared_ptr<RefConn> NewRefConn(ConnPtr c, std::shared_ptr<void> ref);

// A packet connection bound to one peer, used as a stream: each read is one
// datagram from any sender (cut to the area, as the packet connection cuts
// it), each write one datagram to the peer. Never skipped by the relay.
class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, AddrPort remote) : pc_(std::move(pc)), remote_(std::move(remote)) {}

  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<size_t>> Read(MutableBytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override { return pc_->WriteTo(buf, remote_); }
  Result<> Close() override { return pc_->Close(); }
  // The packet connection's, or udp 0.0.0.0:0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return Addr::Udp(remote_); }
  Result<> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) { return pc_->WriteTo(buf, to); }
  Task<Result<LentPacket>> WaitReadFrom() { return pc_->WaitReadFrom(); }
  // The wrapped packet connection (the stream layer chain ends here).
  PacketConn* PacketUpstream() const { return pc_.get(); }

 private:
  PacketConnPtr pc_;
  AddrPort remote_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPort remote);

}  // namespace nimbra::net
