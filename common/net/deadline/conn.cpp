/*
 * Drives stream and packet reads through one shared order of steps: take what the slot holds, else
 * wait for a background read still running, else read directly, else start a background read and
 * loop back to wait for it. The background coroutine fills the slot and then sets its event, and
 * the waiting read judges the outcome by the slot's state. A timed-out read leaves the slot in
 * kReading, so the next call joins the same background read instead of starting a second one.
 */
#include "common/net/deadline/conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"

namespace nimbra::net::deadline {

using namespace asio::experimental::awaitable_operators;
using State = ReadSlot::State;

// The store comes before the look at the reader (and the reader marks itself
// before it looks at the deadline), so a deadline set while a read starts is
// seen by one of the two.
bool Emulation::SetReadDeadline(TimePoint t) {
  // Pass-through is never switched off here, so from then on deadline_ and pd_ keep their last
  // values and no longer decide anything.
  if (disable_pipe_.load()) return true;
  deadline_.store(t);
  pd_.Set(t);
  if (in_read_.load()) {
    disable_pipe_.store(true);
    return true;
  }
  return false;
}

bool Emulation::BeginDirectRead() {
  in_read_.store(true);
  // Pass-through is accepted even with a deadline stored, since the wrapped connection enforces it
  // by then.
  if (deadline_.load() == kNoDeadline || disable_pipe_.load()) return true;
  in_read_.store(false);
  return false;
}

bool Emulation::ReaderReplaceable() const {
  // Bypassing this wrapper while a result is held or being read would lose that data.
  if (!slot.Idle()) return false;
  return disable_pipe_.load() || deadline_.load() == kNoDeadline;
}

Task<bool> Emulation::WaitResult() {
  if (slot.state != State::kReading) co_return true;
  auto sig = pd_.Wait();
  // A deadline already passed ends the wait at once; the background read is not touched.
  if (sig.IsSet()) co_return false;
  auto ready = slot.ready;
  auto on_result = ready.Wait();
  auto on_deadline = sig.Wait();
  // The operator cancels only the losing wait. The background read was spawned on its own and runs
  // on.
  co_await (std::move(on_result) || std::move(on_deadline));
  // When both came at once the result wins: it is already here.
  co_return slot.state != State::kReading;
}

// --- stream --------------------------------------------------------------

std::shared_ptr<Conn> NewConn(ConnPtr c) { return std::make_shared<Conn>(std::move(c)); }

Result<> Conn::SetReadDeadline(TimePoint t) {
  if (em_.SetReadDeadline(t)) return conn_->SetReadDeadline(t);
  return Ok();
}

Task<Result<size_t>> Conn::Read(MutableBytes buf) {
  auto& s = em_.slot;
  for (;;) {
    // Looked at before any deadline, so a held result is delivered even after the time has passed.
    // With 10 bytes held, reads of 4 return 4, 4 and 2, and the last one frees the slot.
    if (s.state == State::kPending) {
      if (s.data.Empty()) co_return Fail(s.TakeError());
      size_t n = std::min(buf.size(), s.data.Len());
      std::memcpy(buf.data(), s.data.Content().data(), n);
      s.data.Advance(n);
      if (s.data.Empty()) s.Consumed();
      co_return n;
    }
    if (s.state == State::kReading) {
      bool got = co_await em_.WaitResult();
      if (!got) co_return Fail(ErrTimeout);
      continue;
    }
    if (em_.BeginDirectRead()) {
      auto r = co_await conn_->Read(buf);
      em_.EndDirectRead();
      co_return r;
    }
    // Without this check a caller already out of time would still start a read on the connection.
    if (em_.DeadlinePassed()) co_return Fail(ErrTimeout);
    s.state = State::kReading;
    // A new event for each background read: the previous one is already set and would end the wait
    // at once.
    s.ready = task::Event();
    auto ex = co_await asio::this_coro::executor;
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    task::Spawn(ex, BackgroundRead(std::move(self), buf.size(), s.ready), "deadline read");
  }
}

// Reads into its own buffer and holds self, because the caller may have timed out and dropped both
// its buffer and the connection.
Task<void> Conn::BackgroundRead(std::shared_ptr<Conn> self, size_t n, task::Event ready) {
  pool::Buffer b(n);
  auto r = co_await self->conn_->Read(b.Storage().first(n));
  if (r) {
    b.Reset();
    b.Extend(*r);
    self->em_.slot.Fill(std::move(b), false, {}, std::nullopt);
  } else {
    self->em_.slot.Fill({}, false, {}, r.error());
  }
  // Must follow Fill: a waiter woken earlier would still find kReading and report a time-out.
  ready.Set();
}

// --- packets -------------------------------------------------------------

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr pc) {
  return std::make_shared<NetPacketConn>(std::move(pc));
}

Result<> NetPacketConn::SetReadDeadline(TimePoint t) {
  if (em_.SetReadDeadline(t)) return pc_->SetReadDeadline(t);
  return Ok();
}

// On nullopt the direct-read mark is still set, so the caller must call EndDirectRead after its
// read. kind and len matter only when a new background read starts; one already running keeps its
// own.
Task<std::optional<bool>> NetPacketConn::Acquire(Kind kind, size_t len) {
  auto& s = em_.slot;
  for (;;) {
    if (s.state == State::kPending) co_return true;
    if (s.state == State::kReading) {
      bool got = co_await em_.WaitResult();
      if (!got) co_return false;
      continue;
    }
    if (em_.BeginDirectRead()) co_return std::nullopt;
    if (em_.DeadlinePassed()) co_return false;
    s.state = State::kReading;
    s.ready = task::Event();
    auto ex = co_await asio::this_coro::executor;
    auto self = std::static_pointer_cast<NetPacketConn>(shared_from_this());
    task::Spawn(ex, BackgroundRead(std::move(self), kind, len, s.ready), "deadline read");
  }
}

Task<Result<ReadFromResult>> NetPacketConn::ReadFrom(MutableBytes buf) {
  auto got = co_await Acquire(Kind::kReadFrom, buf.size());
  if (!got) {
    auto r = co_await pc_->ReadFrom(buf);
    em_.EndDirectRead();
    co_return r;
  }
  if (!*got) co_return Fail(ErrTimeout);
  auto& s = em_.slot;
  // has_datagram, not the data length, tells an empty datagram from an error.
  if (!s.has_datagram) co_return Fail(s.TakeError());
  // The rest of a longer datagram is dropped, as a socket would cut it.
  size_t n = std::min(buf.size(), s.data.Len());
  if (n) std::memcpy(buf.data(), s.data.Content().data(), n);
  ReadFromResult out{n, s.from};
  s.Consumed();
  co_return out;
}

Task<Result<LentPacket>> NetPacketConn::WaitReadFrom() {
  auto got = co_await Acquire(Kind::kWaitReadFrom, 0);
  if (!got) {
    auto r = co_await pc_->WaitReadFrom();
    em_.EndDirectRead();
    co_return r;
  }
  if (!*got) co_return Fail(ErrTimeout);
  auto& s = em_.slot;
  if (!s.has_datagram) co_return Fail(s.TakeError());
  // The buffer itself moves to the caller, so nothing is copied or cut here.
  LentPacket out{std::move(s.data), s.from};
  s.Consumed();
  co_return out;
}

Task<void> NetPacketConn::BackgroundRead(std::shared_ptr<NetPacketConn> self, Kind kind, size_t n,
                                         task::Event ready) {
  auto& s = self->em_.slot;
  if (kind == Kind::kWaitReadFrom) {
    auto r = co_await self->pc_->WaitReadFrom();
    if (r)
      s.Fill(std::move(r->buffer), true, r->from, std::nullopt);
    else
      s.Fill({}, false, {}, r.error());
  } else {
    // The area has the size asked for by the read that started this one, so a later read with a
    // larger buffer still gets at most n bytes.
    pool::Buffer b(n);
    auto r = co_await self->pc_->ReadFrom(b.Storage().first(n));
    if (r) {
      b.Reset();
      b.Extend(r->n);
      s.Fill(std::move(b), true, r->from, std::nullopt);
    } else {
      s.Fill({}, false, {}, r.error());
    }
  }
  ready.Set();
}

}  // namespace nimbra::net::deadline
