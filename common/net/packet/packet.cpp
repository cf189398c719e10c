#include "common/net/packet/packet.h"

#include <sys/socket.h>

#include <deque>
#include <mutex>

#include "common/buf/buf.h"

namespace nimbra::packet {

using net::AddrPort;
using net::ConstBytes;
using net::LentPacket;
using net::MutableBytes;
using net::PacketConnPtr;
using net::ReadFromResult;
using net::TimePoint;

std::string Socksaddr::String() const {
  if (IsFqdn()) return net::JoinHostPort(fqdn, std::to_string(port));
  if (addr) return AddrPort().String();
  return net::JoinHostPort("", std::to_string(port));
}

Task<Result<SocksPacket>> EnhancePacketConn::WaitReadPacket() {
  auto r = co_await WaitReadFrom();
  if (!r) co_return Fail(r.error());
  co_return SocksPacket{std::move(r->buffer), Socksaddr::From(r->from)};
}

bool IsKernelUdp(const net::PacketConn& pc) {
  if (pc.Upstream() != nullptr) return false;
  int fd = pc.NativeHandle();
  if (fd < 0) return false;
  int type = 0;
  socklen_t len = sizeof(type);
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

namespace {

// An empty datagram owes nothing back: its buffer returns to the pool at once.
void DropIfEmpty(pool::Buffer& b) {
  if (b.Empty()) b.Release();
}

// Forwards every packet operation to `inner`.
template <typename Inner>
class Forwarding : public EnhancePacketConn {
 public:
  explicit Forwarding(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override { return inner_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override { return inner_->WriteTo(buf, to); }
  Result<> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return inner_.get(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> inner_;
};

// Any packet connection: lends through its own WaitReadFrom, which reads
// into a fresh packet buffer unless the connection has a better way.
class EnhancedConn final : public Forwarding<net::PacketConn> {
 public:
  using Forwarding::Forwarding;
  Task<Result<LentPacket>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r) DropIfEmpty(r->buffer);
    co_return std::move(r);
  }
};

// A kernel UDP socket: the socket's receive (readiness-based in the
// reactor, so a pending read holds no thread) fills a pooled packet buffer.
class EnhancedUdpConn final : public Forwarding<net::PacketConn> {
 public:
  using Forwarding::Forwarding;
  Task<Result<LentPacket>> WaitReadFrom() override {
    pool::Buffer b = buf::NewPacket();
    for (;;) {
      auto r = co_await inner_->ReadFrom(b.Free());
      if (!r) co_return Fail(r.error());
      if (r->cut) continue;  // a datagram is handed on whole or not at all
      b.Extend(r->n);
      DropIfEmpty(b);
      co_return LentPacket{std::move(b), r->from};
    }
  }
};

// Forwards the buffer operations to `bc`.
class BufferForwarding : public BufferPacketConn {
 public:
  explicit BufferForwarding(BufferPacketConn* bc) : bc_(bc) {}
  Task<Result<Socksaddr>> ReadPacket(pool::Buffer& buffer) override { return bc_->ReadPacket(buffer); }
  Task<Result<>> WritePacket(pool::Buffer buffer, const Socksaddr& to) override {
    return bc_->WritePacket(std::move(buffer), to);
  }
  std::unique_ptr<PacketReadWaiter> CreatePacketReadWaiter() override { return bc_->CreatePacketReadWaiter(); }

 protected:
  BufferPacketConn* bc_;
};

// A buffer packet connection: reads through its read waiter when it offers
// one, else through ReadPacket; domain-name senders stay names.
class EnhancedBufferConn final : public Forwarding<net::PacketConn>, public BufferForwarding {
 public:
  EnhancedBufferConn(PacketConnPtr inner, BufferPacketConn* bc)
      : Forwarding(std::move(inner)), BufferForwarding(bc), waiter_(bc->CreatePacketReadWaiter()) {
    if (waiter_) waiter_->InitializeReadWaiter(ReadWaitOptions{});
  }

  Task<Result<SocksPacket>> WaitReadPacket() override {
    SocksPacket p;
    if (waiter_) {
      auto r = co_await waiter_->WaitReadPacket();
      if (!r) co_return Fail(r.error());
      p = std::move(*r);
    } else {
      p.buffer = buf::NewPacket();
      auto from = co_await bc_->ReadPacket(p.buffer);
      if (!from) co_return Fail(from.error());
      p.from = std::move(*from);
    }
    DropIfEmpty(p.buffer);
    co_return std::move(p);
  }

  Task<Result<LentPacket>> WaitReadFrom() override {
    auto r = co_await WaitReadPacket();
    if (!r) co_return Fail(r.error());
    co_return LentPacket{std::move(r->buffer), r->from.AddrPort()};
  }

 private:
  std::unique_ptr<PacketReadWaiter> waiter_;
};

// Keeps `ref` alive while it lives and through every call, even when the
// last other holder drops the connection during a pending operation.
class RefConn : public Forwarding<EnhancePacketConn> {
 public:
  RefConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref) : Forwarding(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override {
    auto keep = Keep();
    auto r = co_await inner_->ReadFrom(buf);
    co_return r;
  }
  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override {
    auto keep = Keep();
    auto r = co_await inner_->WriteTo(buf, to);
    co_return r;
  }
  Task<Result<LentPacket>> WaitReadFrom() override {
    auto keep = Keep();
    auto r = co_await inner_->WaitReadFrom();
    co_return std::move(r);
  }
  Task<Result<SocksPacket>> WaitReadPacket() override {
    auto keep = Keep();
    auto r = co_await inner_->WaitReadPacket();
    co_return std::move(r);
  }

 protected:
  struct Hold {
    std::shared_ptr<net::PacketConn> self;
    std::shared_ptr<const void> ref;
  };
  Hold Keep() { return {shared_from_this(), ref_}; }
  std::shared_ptr<const void> ref_;
};

class RefBufferConn final : public RefConn, public BufferPacketConn {
 public:
  RefBufferConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref, PacketConnPtr owner, BufferPacketConn* bc)
      : RefConn(std::move(pc), std::move(ref)), owner_(std::move(owner)), bc_(bc) {}

  Task<Result<Socksaddr>> ReadPacket(pool::Buffer& buffer) override {
    auto keep = Keep();
    auto r = co_await bc_->ReadPacket(buffer);
    co_return r;
  }
  Task<Result<>> WritePacket(pool::Buffer buffer, const Socksaddr& to) override {
    auto keep = Keep();
    auto r = co_await bc_->WritePacket(std::move(buffer), to);
    co_return r;
  }

 private:
  PacketConnPtr owner_;  // keeps bc_ alive
  BufferPacketConn* bc_;
};

// An asynchronous FIFO lock. Holders keep it across suspensions; no thread
// lock is held while anyone waits.
class WriteGate {
 public:
  // False when the waiting operation was cancelled before it got the gate.
  Task<bool> Lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (!busy_) {
        busy_ = true;
        co_return true;
      }
      w = std::make_shared<Waiter>(ex);
      waiters_.push_back(w);
    }
    co_await w->timer.async_wait(use_nothrow);
    std::lock_guard lock(mu_);
    if (w->granted) co_return true;
    std::erase(waiters_, w);
    co_return false;
  }

  // Hands the gate to the oldest waiter, else opens it.
  void Unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        busy_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

 private:
  struct Waiter {
    explicit Waiter(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;  // under mu_
  };
  std::mutex mu_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class ThreadSafeConn : public Forwarding<EnhancePacketConn> {
 public:
  using Forwarding::Forwarding;

  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override {
    auto op = [inner = inner_, buf, to] { return inner->WriteTo(buf, to); };
    auto r = co_await Serialised<Result<size_t>>(std::move(op));
    co_return r;
  }
  Task<Result<LentPacket>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Result<SocksPacket>> WaitReadPacket() override { return inner_->WaitReadPacket(); }
  bool WriterReplaceable() const override { return false; }

 protected:
  // Runs make() on the connection's executor while holding the gate. `make`
  // is a plain callable returning the write's awaitable; it lives in the
  // frame of the serialised run until the write completes.
  template <typename R, typename Make>
  Task<R> Serialised(Make make) {
    auto self = std::static_pointer_cast<ThreadSafeConn>(shared_from_this());
    auto ex = co_await asio::this_coro::executor;
    auto conn_ex = inner_->GetExecutor();
    if (ex == conn_ex) {
      R r = co_await Gated<R, Make>(self, std::move(make));
      co_return r;
    }
    Task<R> job = Gated<R, Make>(self, std::move(make));
    R r = co_await asio::co_spawn(conn_ex, std::move(job), asio::use_awaitable);
    co_return r;
  }

 private:
  template <typename R, typename Make>
  static Task<R> Gated(std::shared_ptr<ThreadSafeConn> self, Make make) {
    bool got = co_await self->gate_.Lock();
    if (!got) co_return Fail(ErrCanceled);
    struct Unlocker {
      WriteGate* g;
      ~Unlocker() { g->Unlock(); }
    } unlocker{&self->gate_};
    R r = co_await make();
    co_return r;
  }

  WriteGate gate_;
};

class ThreadSafeBufferConn final : public ThreadSafeConn, public BufferPacketConn {
 public:
  ThreadSafeBufferConn(EnhancePacketConnPtr pc, PacketConnPtr owner, BufferPacketConn* bc)
      : ThreadSafeConn(std::move(pc)), owner_(std::move(owner)), bc_(bc) {}

  Task<Result<Socksaddr>> ReadPacket(pool::Buffer& buffer) override { return bc_->ReadPacket(buffer); }
  Task<Result<>> WritePacket(pool::Buffer buffer, const Socksaddr& to) override {
    // The buffer moves into the callable, which outlives the write.
    auto op = [owner = owner_, bc = bc_, b = std::move(buffer), to]() mutable {
      return bc->WritePacket(std::move(b), to);
    };
    auto r = co_await Serialised<Result<>>(std::move(op));
    co_return r;
  }

 private:
  PacketConnPtr owner_;  // keeps bc_ alive
  BufferPacketConn* bc_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  if (IsKernelUdp(*pc)) return std::make_shared<EnhancedUdpConn>(std::move(pc));
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (auto* bc = AsBufferPacketConn(pc.get())) return std::make_shared<EnhancedBufferConn>(std::move(pc), bc);
  return std::make_shared<EnhancedConn>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  auto e = NewEnhancePacketConn(pc);
  if (!e) return nullptr;
  if (auto* bc = AsBufferPacketConn(pc.get()))
    return std::make_shared<RefBufferConn>(std::move(e), std::move(ref), std::move(pc), bc);
  return std::make_shared<RefConn>(std::move(e), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  auto e = NewEnhancePacketConn(pc);
  if (!e) return nullptr;
  if (auto* bc = AsBufferPacketConn(pc.get()))
    return std::make_shared<ThreadSafeBufferConn>(std::move(e), std::move(pc), bc);
  return std::make_shared<ThreadSafeConn>(std::move(e));
}

}  // namespace nimbra::packet
