// The user-space stack around its TCP machine (ustack_tcp.h): packets from
// the device are reassembled and demultiplexed to connections by their
// addresses and ports, a SYN opens a passive connection, a segment for no
// connection is refused, a packet-too-big reaches the connection it quotes,
// and everything else (UDP, ICMP) goes to the `other` callback.
#include "component/tun/ustack.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/maphash/maphash.h"
#include "common/pool/pool.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/tun/ipfrag.h"
#include "component/tun/stack.h"
#include "component/tun/tun_io.h"
#include "component/tun/ustack_tcp.h"

namespace nimbra::tun {

namespace ustack {
namespace {

Tuple MakeTuple(const net::AddrPort& local, const net::AddrPort& remote) {
  Tuple t;
  auto put = [](const net::IP& ip, std::array<uint8_t, 16>& out) {
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      std::memcpy(out.data(), b.data(), 4);
    } else {
      auto b = ip.to_v6().to_bytes();
      std::memcpy(out.data(), b.data(), 16);
    }
  };
  put(local.addr, t.local);
  put(remote.addr, t.remote);
  t.lport = local.port;
  t.rport = remote.port;
  return t;
}

// An ICMP "fragmentation needed" (IPv4) or "packet too big" (IPv6) message
// about a TCP segment one of our connections sent: the connection's
// endpoints, the quoted sequence and the MTU the path reported.
struct TcpTooBig {
  net::AddrPort local, remote;
  uint32_t seq = 0, mtu = 0;
};
// The least path MTU a report may bring a connection to (RFC 1191 takes 576
// as what every IPv4 path carries; IPv6's own minimum).
constexpr uint32_t kMinPathMtu4 = 576, kMinPathMtu6 = 1280;

std::optional<TcpTooBig> ParseTcpTooBig(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const int v = b[0] >> 4;
  size_t ih = 40, qih = 40;
  uint32_t mtu = 0;
  if (v == 4) {
    if (b.size() < 20) return std::nullopt;
    ih = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (ih < 20 || b[9] != ip::kICMP || (Get16(&b[6]) & 0x3fff) != 0) return std::nullopt;
    if (b.size() < ih + 8 + 20 || b[ih] != 3 || b[ih + 1] != 4) return std::nullopt;
    mtu = Get16(&b[ih + 6]);
    const uint8_t* q = &b[ih + 8];
    if ((q[0] >> 4) != 4 || q[9] != ip::kTCP) return std::nullopt;
    qih = static_cast<size_t>(q[0] & 0x0f) * 4;
  } else if (v == 6) {
    if (b.size() < 40 + 8 + 40 || b[6] != ip::kICMPv6 || b[40] != 2) return std::nullopt;
    mtu = Get32(&b[44]);
    const uint8_t* q = &b[48];
    if ((q[0] >> 4) != 6 || q[6] != ip::kTCP) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The quote holds at least the ports and the sequence (RFC 792: the
  // header and 8 bytes of its payload).
  const size_t q0 = ih + 8;
  if (qih < 20 || b.size() < q0 + qih + 8) return std::nullopt;
  const size_t alen = v == 4 ? 4 : 16, src_at = v == 4 ? 12 : 8, dst_at = v == 4 ? 16 : 24;
  // About a packet sent from where this message is addressed.
  if (std::memcmp(&b[dst_at], &b[q0 + src_at], alen) != 0) return std::nullopt;
  auto addr = [&](size_t at) {
    if (v == 4) {
      asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), &b[at], 4);
      return net::IP(asio::ip::address_v4(a));
    }
    asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), &b[at], 16);
    return net::IP(asio::ip::address_v6(a));
  };
  const uint8_t* t = &b[q0 + qih];
  TcpTooBig r;
  r.local = net::AddrPort(addr(q0 + src_at), Get16(t));
  r.remote = net::AddrPort(addr(q0 + dst_at), Get16(t + 2));
  r.seq = Get32(t + 4);
  r.mtu = mtu;
  return r;
}

class NetStackImpl final : public NetStack, public TcpHost, public std::enable_shared_from_this<NetStackImpl> {
 public:
  explicit NetStackImpl(Options o) : TcpHost(std::move(o)) {}

  void Input(std::span<uint8_t> raw) override { Demux(raw, nullptr); }
  void InputStored(std::span<uint8_t> raw, pool::Buffer& storage) override { Demux(raw, &storage); }

  void Demux(std::span<uint8_t> raw, pool::Buffer* storage) {
    if (closed_.load(std::memory_order_relaxed)) return;
    ip::FragmentInfo fi;
    pool::Buffer whole;
    if (ip::ParseFragment(raw, fi)) {
      whole = frag_.Add(raw, fi, Now());
      if (whole.Empty()) return;
      raw = std::span<uint8_t>(reinterpret_cast<uint8_t*>(whole.Content().data()), whole.Len());
      storage = nullptr;
    }
    ip::Packet p;
    if (!ip::Parse(raw, p)) {
      // Parse takes no ICMP error; a packet-too-big about one of our TCP
      // segments lowers its connection's MSS.
      if (auto big = ParseTcpTooBig(raw)) TooBig(*big);
      return;
    }
    if (p.proto != ip::kTCP) {
      if (o_.other) o_.other(p);
      return;
    }
    net::AddrPort src(p.Src(), p.SrcPort()), dst(p.Dst(), p.DstPort());
    Tuple key = MakeTuple(dst, src);
    std::shared_ptr<TcpConn> c;
    {
      std::shared_lock lock(mu_);
      auto it = conns_.find(key);
      if (it != conns_.end()) c = it->second;
    }
    if (c) return c->Segment(p, storage);
    const uint8_t flags = p.L4()[13];
    if (flags & RST) return;
    if ((flags & SYN) && !(flags & ACK) && o_.accept) {
      auto conn = std::make_shared<TcpConn>(shared_from_this(), task::Workers().Next(), dst, src, Mss(dst, src));
      conn->key = key;
      {
        // A SYN that passed the check above while Close ran must not leave
        // a connection Close never saw, answering through a closed device.
        std::unique_lock lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) return;
        conns_.emplace(key, conn);
      }
      conn->StartPassive(p);
      return;
    }
    RefuseLike(p, dst, src);
  }

  Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) override {
    auto local_ip = OwnAddress(dst.addr.is_v4());
    if (!local_ip) co_return Fail(Error::New("no local address of the destination's family"));
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<TcpConn> conn;
    {
      std::unique_lock lock(mu_);
      if (closed_.load(std::memory_order_relaxed)) co_return Fail(Error(ErrStackClosed));
      for (int i = 0; i < 30000 && !conn; i++) {
        uint16_t port = static_cast<uint16_t>(next_port_++ % 28000 + 32768);
        net::AddrPort local(*local_ip, port);
        Tuple key = MakeTuple(local, dst);
        if (conns_.contains(key)) continue;
        conn = std::make_shared<TcpConn>(shared_from_this(), ex, local, dst, Mss(local, dst));
        conn->key = key;
        conns_.emplace(key, conn);
      }
    }
    if (!conn) co_return Fail(Error::New("no free local port"));
    conn->StartActive();
    auto r = co_await conn->WaitEstablished(ctx);
    if (!r) {
      conn->Abort(r.error());
      co_return Fail(r.error());
    }
    co_return net::ConnPtr(conn);
  }

  Result<> SendUDP(const net::AddrPort& from, const net::AddrPort& to, std::span<const uint8_t> payload) override {
    if (closed_.load(std::memory_order_relaxed)) return Fail(ErrStackClosed);
    pool::Buffer buf(payload.size() + 48 + ip::kFragmentHeadroom);
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.Data()), buf.Cap());
    size_t n = ip::BuildUDP(out.subspan(ip::kFragmentHeadroom), from, to, payload);
    if (n == 0) return Fail(ErrInvalidArgument);
    // Beyond the MTU in pieces, as a kernel's interface would send it.
    auto send = [this](std::span<const uint8_t> pkt) { Output(pkt); };
    if (!ip::Fragment(out, n, PathMtu(to.addr), frag_id_.fetch_add(1, std::memory_order_relaxed), send))
      return Fail(ErrInvalidArgument);
    return Ok();
  }

  void Close() override {
    std::vector<std::shared_ptr<TcpConn>> all;
    {
      // Set under the table's lock: a connection is either added before
      // and aborted below, or never added.
      std::unique_lock lock(mu_);
      closed_.store(true);
      for (auto& [k, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->Abort(Error(ErrStackClosed));
  }

  size_t Connections() const override {
    std::shared_lock lock(mu_);
    return conns_.size();
  }

  void RunTimers() override {
    std::vector<std::shared_ptr<TcpConn>> all;
    {
      std::shared_lock lock(mu_);
      for (auto& [k, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->OnTimer();
  }
  void Flush() override { FlushAcks(); }
  void Remove(const Tuple& key) override {
    std::unique_lock lock(mu_);
    conns_.erase(key);
  }

 private:
  uint32_t PathMtu(const net::IP& dst) const {
    if (!o_.path_mtu) return o_.mtu;
    uint32_t p = o_.path_mtu(dst);
    return p ? std::min(p, o_.mtu) : o_.mtu;
  }
  uint32_t Mss(const net::AddrPort& local, const net::AddrPort& remote) const {
    const uint32_t hdr = local.addr.is_v4() ? 40 : 60;
    const uint32_t mtu = PathMtu(remote.addr);
    return mtu > hdr + 64 ? mtu - hdr : 536;
  }
  void TooBig(const TcpTooBig& big) {
    std::shared_ptr<TcpConn> c;
    {
      std::shared_lock lock(mu_);
      auto it = conns_.find(MakeTuple(big.local, big.remote));
      if (it != conns_.end()) c = it->second;
    }
    if (!c) return;
    // The report is raised to the family's floor, so a forged one cannot
    // shrink segments to nothing; what the device knows of the path (a
    // tunnel whose carrier is narrower still) may go below it.
    const uint32_t floor = big.local.addr.is_v4() ? kMinPathMtu4 : kMinPathMtu6;
    c->PathTooBig(std::min(std::max(big.mtu, floor), PathMtu(big.remote.addr)), big.seq);
  }
  std::optional<net::IP> OwnAddress(bool v4) const {
    for (const auto& a : o_.addresses)
      if (a.is_v4() == v4) return a;
    return std::nullopt;
  }
  // A segment for no connection: RST (RFC 793 "reset generation").
  void RefuseLike(const ip::Packet& p, const net::AddrPort& local, const net::AddrPort& remote);

  mutable std::shared_mutex mu_;
  std::unordered_map<Tuple, std::shared_ptr<TcpConn>, maphash::Hasher<Tuple>> conns_;
  std::atomic<bool> closed_{false};
  uint32_t next_port_ = RandomISS();
  ip::Reassembler frag_;
  std::atomic<uint32_t> frag_id_{RandomISS()};
};

void NetStackImpl::RefuseLike(const ip::Packet& p, const net::AddrPort& local, const net::AddrPort& remote) {
  const uint8_t* t = p.L4();
  const uint8_t flags = t[13];
  uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  uint32_t ack = static_cast<uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
  size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  uint32_t len = static_cast<uint32_t>(p.l4_len - hl) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
  std::vector<uint8_t> out;
  if (flags & ACK)
    BuildSegment(out, local, remote, RST, ack, 0, 0, {}, {});
  else
    BuildSegment(out, local, remote, RST | ACK, 0, seq + len, 0, {}, {});
  Output(out);
}

}  // namespace
}  // namespace ustack

std::shared_ptr<NetStack> NetStack::New(Options o) { return std::make_shared<ustack::NetStackImpl>(std::move(o)); }

// --- the TUN side ----------------------------------------------------------------

namespace {

// The user-space stack behind a TUN device: TCP through NetStack, UDP and
// echo as the system stack handles them.
class UserStack final : public Stack {
 public:
  explicit UserStack(StackOptions o) : o_(std::move(o)), io_(o_.device) {}
  ~UserStack() override { (void)Close(); }

  Result<> Start() override {
    NetStack::Options so;
    so.mtu = o_.device->MTU();
    so.defer_acks = true;
    auto handler = o_.handler;
    DeviceIO* io = &io_;
    so.output = [io](std::span<const uint8_t> pkt) { io->Write(pkt); };
    if (o_.device->Opts().gso) {
      so.output_offload = [io](const ip::Offload& off, std::span<const uint8_t> pkt) { io->Shared()->Write(off, pkt); };
      so.gso_max = o_.gso_max_size;
    }
    so.accept = [handler](net::ConnPtr c, net::AddrPort src, net::AddrPort dst) {
      auto ex = c->GetExecutor();
      task::Spawn(ex, handler->NewConnection(std::move(c), src, dst), "tun user conn");
    };
    so.other = [this](ip::Packet& p) { Other(p); };
    net_ = NetStack::New(std::move(so));
    auto stack = net_;
    auto input = [stack](Frame& f) {
      if (f.storage) stack->InputStored(f.packet, *f.storage);
      else stack->Input(f.packet);
    };
    return io_.Start(input, [stack] { stack->Flush(); });
  }

  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    io_.Stop();
    if (net_) net_->Close();
    return Ok();
  }

 private:
  void Other(ip::Packet& p) { io_.HandleUserSpace(p, *o_.handler); }

  StackOptions o_;
  DeviceIO io_;
  std::shared_ptr<NetStack> net_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Stack> NewUserStack(StackOptions o) { return std::make_shared<UserStack>(std::move(o)); }

}  // namespace nimbra::tun
