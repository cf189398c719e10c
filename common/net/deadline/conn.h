// Read deadlines that hold whether or not the wrapped connection honours
// them. A read that must respect a deadline runs in a background task while
// the caller waits for the first of its result and the deadline; a result that
// comes after the deadline is kept and handed to the next read, so nothing is
// lost at a time-out. Reads with no deadline go straight to the wrapped
// connection. Only read deadlines are emulated.
//
// Reads (and ReaderReplaceable) run on the connection's executor, one reader at
// a time; SetReadDeadline may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/task/sync.h"

namespace nimbra::net::deadline {

// The read side's result slot: idle, reading (a background read runs), or
// pending (a result not yet delivered in full). Data is handed out before an
// error that came with it, and that error is handed out once.
struct ReadSlot {
  enum class State { kIdle, kReading, kPending };
  State state = State::kIdle;
  pool::Buffer data;            // content not yet delivered
  bool has_datagram = false;    // packet results: a datagram (maybe empty) is pending
  AddrPort from;                // packet results: the sender
  std::optional<Error> err;     // delivered after the data
  task::Event ready;            // set when the running background read finishes

  bool Idle() const { return state == State::kIdle; }
  void Fill(pool::Buffer d, bool datagram, AddrPort sender, std::optional<Error> e) {
    data = std::move(d);
    has_datagram = datagram;
    from = std::move(sender);
    err = std::move(e);
    state = (data.Empty() && !err && !has_datagram) ? State::kIdle : State::kPending;
  }
  // After the data has been handed out: pending with the error alone, or idle.
  void Consumed() {
    data.Release();
    has_datagram = false;
    state = err ? State::kPending : State::kIdle;
  }
  // The kept error, handed out once.
  Error TakeError() {
    Error e = std::move(*err);
    err.reset();
    state = State::kIdle;
    return e;
  }
};

// The shared state machine of the emulated read.
class Emulation {
 public:
  // Stores t for the emulation; true when t must go to the wrapped
  // connection instead (pass-through, or a direct read is in progress, which
  // only the wrapped connection's own deadline can interrupt).
  bool SetReadDeadline(TimePoint t);
  // Marks a direct read; false (and unmarked) when the read must run in the
  // background because a deadline is set.
  bool BeginDirectRead();
  void EndDirectRead() { in_read_.store(false); }
  bool ReaderReplaceable() const;
  bool PassThrough() const { return disable_pipe_.load(std::memory_order_acquire); }
  bool HasDeadline() const { return deadline_.load(std::memory_order_acquire) != kNoDeadline; }

  // Waits for the running background read or the deadline; false on the
  // deadline.
  Task<bool> WaitResult();
  bool DeadlinePassed() const { return pd_.Passed(); }

  ReadSlot slot;

 private:
  std::atomic<bool> in_read_{false};
  std::atomic<TimePoint> deadline_{kNoDeadline};
  std::atomic<bool> disable_pipe_{false};
  PipeDeadline pd_;
};

class Conn final : public WrapperConn {
 public:
  explicit Conn(ConnPtr c) : WrapperConn(std::move(c)) {}

  Task<Result<size_t>> Read(MutableBytes buf) override;
  Result<> SetReadDeadline(TimePoint t) override;

  bool ReaderReplaceable() const override { return em_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

  // True once a SetReadDeadline met a direct read in progress: from then on
  // reads and read deadlines go to the wrapped connection.
  bool PassThrough() const { return em_.PassThrough(); }

 private:
  static Task<void> BackgroundRead(std::shared_ptr<Conn> self, size_t n, task::Event ready);

  Emulation em_;
};

// Wraps c (the relay's NewDeadlineConn decides when that is needed).
std::shared_ptr<Conn> NewConn(ConnPtr c);

// The packet wrapper: ReadFrom and WaitReadFrom share one result slot, and a
// result of either kind is delivered to a read of the other kind (a datagram
// is cut to the caller's area), so mixing them never spins.
class NetPacketConn final : public PacketConn {
 public:
  explicit NetPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override;
  Task<Result<LentPacket>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override { return pc_->WriteTo(buf, to); }
  Result<> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(TimePoint t) override;
  Result<> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  PacketConn* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return em_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  // Tells connection helpers that no further read-deadline wrapper is needed.
  bool NeedAdditionalReadDeadline() const { return false; }
  bool PassThrough() const { return em_.PassThrough(); }

 private:
  enum class Kind { kReadFrom, kWaitReadFrom };
  // Waits until the slot holds a result or the read may go to the wrapped
  // connection: nullopt = read directly, true = pending result, false = timeout.
  Task<std::optional<bool>> Acquire(Kind kind, size_t len);
  static Task<void> BackgroundRead(std::shared_ptr<NetPacketConn> self, Kind kind, size_t n, task::Event ready);

  PacketConnPtr pc_;
  Emulation em_;
};

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr pc);
// Every engine packet connection lends datagrams (WaitReadFrom), so the
// enhanced form is the same wrapper.
inline std::shared_ptr<NetPacketConn> NewEnhancePacketConn(PacketConnPtr pc) { return NewNetPacketConn(std::move(pc)); }

}  // namespace nimbra::net::deadline
