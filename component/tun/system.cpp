// The "system" stack. A client's TCP packet S:s -> D:d read from the device
// is rewritten to P:n -> T:l (P the address after the device's own T, n a
// port we allocate, l our listener's port) and written back; the kernel
// delivers it to the listener, whose answers T:l -> P:n come out of the
// device again and are rewritten to D:d -> S:s. The accepted peer's port n
// names the original pair. UDP and ICMP echo never reach a kernel socket:
// they are handled here.
//
// The device is read by one thread of its own (poll on the descriptor and
// an eventfd for Close); the NAT table is written by that thread only and
// read lock-free by the accept path through a per-entry published flag.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "common/maphash/maphash.h"
#include "common/netedge/listener.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"
#include "component/tun/ip.h"
#include "component/tun/stack.h"
#include "component/tun/tun_io.h"
#include "log/log.h"

namespace nimbra::tun {

namespace {

constexpr uint16_t kFirstPort = 10000;
constexpr int64_t kClosedLinger = 2;      // seconds after close before a port is reused
constexpr int64_t kIdleReuse = 2 * 3600;  // seconds without packets

struct NatKey {
  std::array<uint8_t, 16> s{}, d{};
  uint16_t sp = 0, dp = 0;
  friend bool operator==(const NatKey&, const NatKey&) = default;
};

struct Entry {
  std::atomic<uint8_t> state{0};  // 0 free, 1 published
  std::atomic<bool> closed{false};
  std::atomic<int64_t> last{0};
  net::AddrPort src, dst;  // written before state is published
  NatKey key;
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

NatKey KeyOf(const ip::Packet& p) {
  NatKey t;
  std::memcpy(t.s.data(), p.src, p.addr_len);
  std::memcpy(t.d.data(), p.dst, p.addr_len);
  t.sp = p.SrcPort();
  t.dp = p.DstPort();
  return t;
}

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions o) : o_(std::move(o)), io_(o_.device), table_(new std::array<Entry, 65536>()) {}
  ~SystemStack() override { (void)Close(); }

  Result<> Start() override {
    const auto& opts = o_.device->Opts();
    if (!opts.inet4_address.empty()) {
      t4_ = opts.inet4_address.front().addr;
      p4_ = Next(t4_);
      NIMBRA_TRY(l4_, Listen(t4_));
    }
    if (!opts.inet6_address.empty()) {
      t6_ = opts.inet6_address.front().addr;
      p6_ = Next(t6_);
      NIMBRA_TRY(l6_, Listen(t6_));
    }
    NIMBRA_TRY_VOID(io_.Start([this](Frame& f) { Handle(f); }));
    return Ok();
  }

  Result<> Close() override {
    if (closed_->exchange(true)) return Ok();
    io_.Stop();
    for (auto* l : {&l4_, &l6_})
      if (*l) (void)(*l)->Close();
    return Ok();
  }

 private:
  static net::IP Next(const net::IP& ip) {
    if (ip.is_v4()) return boost::asio::ip::address_v4(ip.to_v4().to_uint() + 1);
    auto b = ip.to_v6().to_bytes();
    for (int i = 15; i >= 0 && ++b[i] == 0; i--) {
    }
    return boost::asio::ip::address_v6(b);
  }

  Result<net::ListenerPtr> Listen(const net::IP& at) {
    auto ex = task::Workers().At(0);
    NIMBRA_TRY(auto l, inbound::ListenTcpPlain(ex, net::AddrPort(at, 0).String()));
    uint16_t port = l->LocalAddr().ip.port;
    (at.is_v4() ? port4_ : port6_) = port;
    std::weak_ptr<SystemStack> weak = shared_from_this();
    inbound::ServeConnections(
        ex, l, closed_,
        [weak](net::ConnPtr c) -> Task<void> {
          auto self = weak.lock();
          if (!self) co_return;
          co_await self->Serve(std::move(c));
        },
        "tun system");
    return l;
  }

  Task<void> Serve(net::ConnPtr c) {
    auto peer = c->RemoteAddr().ip;
    Entry& e = (*table_)[peer.port];
    if (e.state.load(std::memory_order_acquire) != 1 || e.closed.load(std::memory_order_relaxed)) {
      (void)c->Close();
      co_return;
    }
    net::AddrPort src = e.src, dst = e.dst;
    co_await o_.handler->NewConnection(std::move(c), src, dst);
    e.closed.store(true, std::memory_order_relaxed);
  }

  // Runs on the device thread only.
  void Handle(Frame& f) {
    ip::Packet p;
    if (!ip::Parse(f.packet, p)) return;
    switch (p.proto) {
      case ip::kTCP:
        return HandleTCP(f, p);
      default:
        return io_.HandleUserSpace(p, *o_.handler);
    }
  }

  // A super-packet (GSO) is rewritten and written back whole: the kernel
  // takes it as one, so the NAT costs one read and one write per 64 KiB.
  void HandleTCP(const Frame& f, ip::Packet& p) {
    const bool partial = f.off.Partial();
    const bool v4 = p.version == 4;
    const net::IP& t = v4 ? t4_ : t6_;
    const uint16_t lport = v4 ? port4_ : port6_;
    if (lport == 0) return;
    const net::IP src = p.Src();
    if (src == t && p.SrcPort() == lport) {
      Entry& e = (*table_)[p.DstPort()];
      if (e.state.load(std::memory_order_relaxed) != 1) return;
      e.last.store(NowSeconds(), std::memory_order_relaxed);
      ip::Rewrite(p, e.dst.addr, e.dst.port, e.src.addr, e.src.port, partial);
      io_.WriteBack(f, p.bytes.size());
      return;
    }
    NatKey key = KeyOf(p);
    auto it = by_tuple_.find(key);
    uint16_t n = 0;
    if (it != by_tuple_.end()) {
      n = it->second;
    } else {
      const uint8_t flags = p.L4()[13];
      if (!(flags & 0x02) || (flags & 0x10)) return;  // only a SYN opens an entry
      n = Allocate();
      if (n == 0) return;
      Entry& e = (*table_)[n];
      e.src = net::AddrPort(src, p.SrcPort());
      e.dst = net::AddrPort(p.Dst(), p.DstPort());
      e.key = key;
      e.closed.store(false, std::memory_order_relaxed);
      e.state.store(1, std::memory_order_release);
      by_tuple_.emplace(key, n);
    }
    Entry& e = (*table_)[n];
    e.last.store(NowSeconds(), std::memory_order_relaxed);
    ip::Rewrite(p, v4 ? p4_ : p6_, n, t, lport, partial);
    io_.WriteBack(f, p.bytes.size());
  }

  uint16_t Allocate() {
    const int64_t now = NowSeconds();
    for (uint32_t i = 0; i < 65536 - kFirstPort; i++) {
      uint16_t n = next_port_;
      next_port_ = next_port_ == 65535 ? kFirstPort : static_cast<uint16_t>(next_port_ + 1);
      Entry& e = (*table_)[n];
      if (e.state.load(std::memory_order_relaxed) == 0) return n;
      int64_t idle = now - e.last.load(std::memory_order_relaxed);
      if ((e.closed.load(std::memory_order_relaxed) && idle > kClosedLinger) || idle > kIdleReuse) {
        by_tuple_.erase(e.key);
        e.state.store(0, std::memory_order_relaxed);
        return n;
      }
    }
    return 0;
  }

  StackOptions o_;
  DeviceIO io_;
  std::unique_ptr<std::array<Entry, 65536>> table_;
  std::unordered_map<NatKey, uint16_t, maphash::Hasher<NatKey>> by_tuple_;
  uint16_t next_port_ = kFirstPort;
  net::IP t4_, p4_, t6_, p6_;
  uint16_t port4_ = 0, port6_ = 0;
  net::ListenerPtr l4_, l6_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<Stack> NewSystemStack(StackOptions o) { return std::make_shared<SystemStack>(std::move(o)); }

Result<std::shared_ptr<Stack>> NewStack(std::string_view kind, StackOptions o) {
  std::string k(kind);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (k == "system" || k == "mixed") return NewSystemStack(std::move(o));
  if (k == "gvisor") return NewUserStack(std::move(o));
  return Fail(Error(ErrUnknownStack, "unknown stack: " + k));
}

}  // namespace nimbra::tun
