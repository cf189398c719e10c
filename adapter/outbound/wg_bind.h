// The UDP socket of the WireGuard devices (the wireguard proxy's and the
// tailnet node's): opened through the adapter's dialer (behind a slow-down
// gate), reopened on the next message after it fails, optionally connected
// to a single server. On a kernel socket a burst of messages leaves in few
// system calls (segmentation offload for runs of equal sizes, else
// sendmmsg) by a send that never waits, and arrivals are read many at a
// time (recvmmsg with GRO); a socket of a proxy chain takes one write per
// message. The three reserved bytes of WireGuard's header are written and
// cleared where the owner asks for them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/packet/packet.h"
#include "common/pool/pool.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "log/log.h"
#include "transport/quic/io.h"

namespace nimbra::outbound {

namespace wg_bind_detail {

inline constexpr size_t kPendingMessages = 16;
inline constexpr int kSocketBuffer = 4 << 20;

inline bool IsClosedLike(const Error& e) {
  return e.Is(ErrClosed) || e.Is(ErrCanceled) || e.Is(ErrTimeout) || e.Is(ErrEOF) || e.Errno() == ECONNRESET ||
         e.Errno() == ECONNREFUSED || e.Errno() == ETIMEDOUT || e.Errno() == ECANCELED;
}

}  // namespace wg_bind_detail

class WgBind : public std::enable_shared_from_this<WgBind> {
 public:
  using Reserved = std::array<uint8_t, 3>;
  WgBind(std::string name, std::shared_ptr<constant::Dialer> d, bool connect, std::optional<Reserved> def)
      : name_(std::move(name)), dialer_(std::move(d)), connect_(connect), default_(def), sd_(slowdown::New()) {}

  std::atomic<bool> reserved_on{true};

  void SetReceiver(std::function<void(std::span<uint8_t>, const net::AddrPort&)> r) { receiver_ = std::move(r); }

  void SetConnectAddr(const net::AddrPort& a) {
    std::lock_guard lk(mu_);
    if (connect_addr_ == a) return;
    connect_addr_ = a;
    // A connected binding that moves reconnects on the next message.
    if (connect_) CloseSocketLocked();
  }
  void ResetReserved() {
    std::lock_guard lk(mu_);
    reserved_.clear();
  }
  void SetReserved(const net::AddrPort& a, Reserved r) {
    std::lock_guard lk(mu_);
    for (auto& e : reserved_)
      if (e.first == a) {
        e.second = r;
        return;
      }
    reserved_.emplace_back(a, r);
  }

  Task<Result<>> Open(task::Context ctx) {
    net::AddrPort raddr;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrClosed);
      if (pc_) co_return Ok();
      raddr = connect_ ? connect_addr_ : net::AddrPort();
    }
    auto d = dialer_;
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice, and this one holds a context.
    std::function<Task<Result<net::PacketConnPtr>>()> listen = [d, ctx, raddr]() {
      return d->ListenPacket(ctx, "udp", "", raddr);
    };
    auto pc = co_await slowdown::Do<net::PacketConnPtr>(*sd_, ctx, std::move(listen));
    if (!pc) {
      Report(pc.error());
      co_return Fail(pc.error());
    }
    Adopt(*pc);
    co_return Ok();
  }

  void Send(std::span<uint8_t> msg, const net::AddrPort& to) {
    std::unique_lock lk(mu_);
    if (closed_) return;
    net::AddrPort dst = connect_ ? connect_addr_ : to;
    if (!dst.valid) return;
    if (reserved_on.load(std::memory_order_relaxed) && msg.size() > 3) {
      const Reserved* r = default_ ? &*default_ : nullptr;
      for (const auto& e : reserved_)
        if (e.first == dst) r = &e.second;
      if (r) std::memcpy(msg.data() + 1, r->data(), 3);
    }
    if (!pc_) {
      if (pending_.size() < wg_bind_detail::kPendingMessages) {
        pool::Buffer b(msg.size());
        b.Write(std::as_bytes(msg));
        pending_.emplace_back(std::move(b), dst);
      }
      if (!opening_) {
        opening_ = true;
        task::Spawn(task::Workers().Next(), Reopen(shared_from_this()), "wireguard bind open");
      }
      return;
    }
    SendLocked(msg, dst);
  }

  // The socket's local address (invalid while none is open).
  net::AddrPort LocalAddr() {
    std::lock_guard lk(mu_);
    return pc_ ? pc_->LocalAddr().ip : net::AddrPort();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    pending_.clear();
    CloseSocketLocked();
  }

 private:
  static Task<void> Reopen(std::shared_ptr<WgBind> self) {
    auto r = co_await self->Open(task::Context::Background());
    std::lock_guard lk(self->mu_);
    self->opening_ = false;
    if (!r) self->pending_.clear();
  }

  void Adopt(net::PacketConnPtr pc) {
    std::lock_guard lk(mu_);
    if (closed_ || pc_) {
      (void)pc->Close();
      return;
    }
    pc_ = pc;
    fd_ = pc->NativeHandle();
    family_ = AF_INET;
    std::shared_ptr<quic::detail::UdpReader> reader;
    if (fd_ >= 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family_ = ss.ss_family;
      // What the stack puts out in one go leaves in few system calls
      // (segmentation offload for a run of full-sized messages), and what
      // arrives is read many at a time. Made before the buffers are forced:
      // both ask for buffers of their own, which the kernel caps lower.
      batch_ = quic::detail::UdpBatch::For(*pc, true);
      reader = quic::detail::UdpReader::For(*pc, pc->GetExecutor(), true);
      reader_ = reader;
      // The batch turns fragmenting off (QUIC searches its path MTU); a
      // tunnel's messages fragment on a narrower path as they always did.
      int want = IP_PMTUDISC_WANT, want6 = IPV6_PMTUDISC_WANT;
      (void)setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &want, sizeof want);
      if (family_ == AF_INET6) (void)setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &want6, sizeof want6);
      // A tunnel's bursts outrun the default buffers: a full send buffer
      // drops a message (EAGAIN), and the stack behind pays with a retry.
      int size = wg_bind_detail::kSocketBuffer;
      for (auto [force, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}})
        if (setsockopt(fd_, SOL_SOCKET, force, &size, sizeof size) != 0)
          (void)setsockopt(fd_, SOL_SOCKET, plain, &size, sizeof size);
    } else {
      safe_ = packet::NewThreadSafePacketConn(pc);
    }
    task::Spawn(pc->GetExecutor(), ReadLoop(shared_from_this(), pc, std::move(reader)), "wireguard bind read");
    while (!pending_.empty()) {
      auto [b, dst] = std::move(pending_.front());
      pending_.pop_front();
      auto c = b.Content();
      SendLocked(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()), dst);
    }
  }

  void SendLocked(std::span<uint8_t> msg, const net::AddrPort& dst) {
    if (batch_) {
      if (msg.size() <= quic::detail::UdpBatch::kSlot) {
        if (batch_->Count() > 0 && !(batch_to_ == dst)) FlushLocked();
        uint8_t* slot = batch_->Next();
        if (!slot) {
          FlushLocked();
          slot = batch_->Next();
        }
        std::memcpy(slot, msg.data(), msg.size());
        batch_->Commit(msg.size());
        batch_to_ = dst;
        // The batch leaves once the burst it belongs to is over: when the
        // socket's executor next gets to run.
        if (!flush_posted_) {
          flush_posted_ = true;
          asio::post(pc_->GetExecutor(), [w = weak_from_this()] {
            if (auto self = w.lock()) {
              std::lock_guard lk(self->mu_);
              self->flush_posted_ = false;
              self->FlushLocked();
            }
          });
        }
        return;
      }
      FlushLocked();  // what came first leaves first
    }
    if (fd_ >= 0) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      net::IP ip = net::Unmap(dst.addr);
      if (family_ == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(dst.port);
        auto b = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes()
                            : ip.to_v6().to_bytes();
        std::memcpy(&s6->sin6_addr, b.data(), 16);
        len = sizeof *s6;
      } else {
        if (!ip.is_v4()) return;
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(dst.port);
        auto b = ip.to_v4().to_bytes();
        std::memcpy(&s4->sin_addr, b.data(), 4);
        len = sizeof *s4;
      }
      if (::sendto(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                   len) < 0) {
        int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) Report(Error::FromErrno(e, "write udp"));
      }
      return;
    }
    pool::Buffer b(msg.size());
    b.Write(std::as_bytes(msg));
    task::Spawn(safe_->GetExecutor(), WriteOne(safe_, std::move(b), dst, shared_from_this()), "wireguard bind write");
  }

  void FlushLocked() {
    if (batch_ && batch_->Count() > 0) (void)batch_->SendNow(batch_to_);
  }

  static Task<void> WriteOne(net::PacketConnPtr pc, pool::Buffer b, net::AddrPort to, std::shared_ptr<WgBind> self) {
    auto r = co_await pc->WriteTo(b.Content(), to);
    if (!r) self->Report(r.error());
  }

  static Task<void> ReadLoop(std::shared_ptr<WgBind> self, net::PacketConnPtr pc,
                             std::shared_ptr<quic::detail::UdpReader> reader) {
    if (reader) {
      quic::detail::UdpReader::Sink sink = [&self](uint8_t* d, size_t n, const net::AddrPort& from, uint8_t) {
        self->Deliver(std::span<uint8_t>(d, n), from.Unmapped());
      };
      while (co_await reader->ReadSome(sink)) {
      }
      self->ReadEnded(pc, Error(ErrClosed).WithText("read udp: socket closed"));
      co_return;
    }
    for (;;) {
      auto r = co_await pc->WaitReadFrom();
      if (!r) {
        self->ReadEnded(pc, r.error());
        co_return;
      }
      auto c = r->buffer.Content();
      self->Deliver(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()), r->from.Unmapped());
    }
  }

  void Deliver(std::span<uint8_t> m, const net::AddrPort& from) {
    if (reserved_on.load(std::memory_order_relaxed) && m.size() > 3) m[1] = m[2] = m[3] = 0;
    if (receiver_) receiver_(m, from);
  }

  void ReadEnded(const net::PacketConnPtr& pc, const Error& e) {
    bool ours = false;
    {
      std::lock_guard lk(mu_);
      ours = closed_ || pc_ != pc;
      if (pc_ == pc) CloseSocketLocked();
    }
    if (!ours) Report(e);
  }

  void CloseSocketLocked() {
    if (!pc_) return;
    FlushLocked();
    batch_.reset();
    // The reader waits on a descriptor of its own, closed where it waits.
    if (auto r = std::move(reader_)) asio::post(pc_->GetExecutor(), [r] { r->Close(); });
    (void)pc_->Close();
    pc_.reset();
    safe_.reset();
    fd_ = -1;
  }

  void Report(const Error& e) {
    if (wg_bind_detail::IsClosedLike(e)) {
      log::Debugln("[WG](%s) connection closed: %s", name_, e.Message());
    } else {
      log::Errorln("[WG](%s) %s", name_, e.Message());
    }
  }

  std::string name_;
  std::shared_ptr<constant::Dialer> dialer_;
  bool connect_;
  std::optional<Reserved> default_;
  slowdown::SlowDownPtr sd_;
  std::function<void(std::span<uint8_t>, const net::AddrPort&)> receiver_;
  std::mutex mu_;  // the socket, the addresses, the reserved table
  bool closed_ = false, opening_ = false;
  net::AddrPort connect_addr_;
  std::vector<std::pair<net::AddrPort, Reserved>> reserved_;
  net::PacketConnPtr pc_;
  net::PacketConnPtr safe_;
  int fd_ = -1;
  int family_ = AF_INET;
  std::unique_ptr<quic::detail::UdpBatch> batch_;  // kernel sockets: the burst being gathered
  net::AddrPort batch_to_;
  bool flush_posted_ = false;
  std::shared_ptr<quic::detail::UdpReader> reader_;
  std::deque<std::pair<pool::Buffer, net::AddrPort>> pending_;
};


}  // namespace nimbra::outbound
