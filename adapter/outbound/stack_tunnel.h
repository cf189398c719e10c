// The user-space IP side of the tunnel adapters (WireGuard, OpenVPN): our
// TCP/IP stack over the tunnel's addresses, its UDP sockets with their
// bounded queues, and the tunnel's own resolver. The adapter feeds the
// stack the packets that come out of its tunnel and sends what the stack
// puts out; TCP connections are the stack's own (Dial).
//
// Memory a peer can make us hold: per UDP socket at most kUdpQueue
// datagrams wait to be read (later ones are dropped); TCP is bounded by
// the stack's windows.
#pragma once

#include <sodium.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "adapter/outbound/queued.h"
#include "common/pool/pool.h"
#include "common/task/sync.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "component/tun/ip.h"
#include "component/tun/ustack.h"

namespace nimbra::outbound {

inline constexpr size_t kUdpQueue = 256;

// ---------------------------------------------------------------------------
// The user-space IP side: the stack and its UDP sockets

struct Datagram {
  pool::Buffer data;
  net::AddrPort from;
};

// One UDP socket in the stack; the queue is filled from the tunnel's read
// task, read on the socket's executor.
struct UdpFlow {
  explicit UdpFlow(const Executor& ex) : queue(ex, kUdpQueue) {}
  // As with every flow here the channel is never closed, only reset (Asio's
  // channel confuses a waiting sender on a closed channel with a receiver).
  void Close() {
    if (closing.exchange(true)) return;
    closed.Set();
    asio::post(queue.get_executor(), [this, keep = self.lock()] { queue.reset(); });
  }
  task::Channel<Datagram> queue;
  task::Event closed;
  std::atomic<bool> closing{false};
  std::weak_ptr<UdpFlow> self;
};

class StackTunnel : public std::enable_shared_from_this<StackTunnel> {
 public:
  std::shared_ptr<tun::NetStack> stack;
  std::vector<net::IP> addrs;

  void Other(tun::ip::Packet& p) {
    if (p.proto != tun::ip::kUDP || p.l4_len < 8) return;
    std::shared_ptr<UdpFlow> f;
    {
      std::lock_guard lk(mu_);
      auto it = udp_.find(p.DstPort());
      if (it == udp_.end()) return;
      f = it->second.lock();
    }
    if (!f || f->closing.load()) return;
    size_t n = p.l4_len - 8;
    pool::Buffer b(std::max<size_t>(n, 1));
    if (n) b.Write(std::as_bytes(std::span<const uint8_t>(p.L4() + 8, n)));
    f->queue.try_send(boost::system::error_code{}, Datagram{std::move(b), net::AddrPort(p.Src(), p.SrcPort())});
  }

  Result<std::pair<std::shared_ptr<UdpFlow>, uint16_t>> OpenUdp(const Executor& ex) {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    for (int tries = 0; tries < 1024; tries++) {
      uint16_t port = static_cast<uint16_t>(49152 + randombytes_uniform(16384));
      auto it = udp_.find(port);
      if (it != udp_.end() && !it->second.expired()) continue;
      auto f = std::make_shared<UdpFlow>(ex);
      f->self = f;
      udp_[port] = f;
      return std::make_pair(f, port);
    }
    return Fail(Error::New("no free UDP port in the tunnel"));
  }
  void ReleaseUdp(uint16_t port, const UdpFlow* f) {
    std::lock_guard lk(mu_);
    auto it = udp_.find(port);
    if (it != udp_.end() && (it->second.expired() || it->second.lock().get() == f)) udp_.erase(it);
  }
  void Close() {
    std::unordered_map<uint16_t, std::weak_ptr<UdpFlow>> flows;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      flows.swap(udp_);
    }
    for (auto& [_, w] : flows)
      if (auto f = w.lock()) f->Close();
    stack->Close();
  }
  // The device's own address of the family of dst.
  std::optional<net::IP> LocalFor(const net::IP& dst) const {
    bool v4 = net::Unmap(dst).is_v4();
    for (const auto& a : addrs)
      if (net::Unmap(a).is_v4() == v4) return net::Unmap(a);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<uint16_t, std::weak_ptr<UdpFlow>> udp_;
};

class StackPacketConn final : public net::PacketConn {
 public:
  StackPacketConn(std::shared_ptr<StackTunnel> t, std::shared_ptr<UdpFlow> f, net::AddrPort local, Executor ex)
      : tun_(std::move(t)), flow_(std::move(f)), local_(std::move(local)), ex_(std::move(ex)) {}
  ~StackPacketConn() override { (void)Close(); }

  Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await Receive();
    if (!p) co_return Fail(p.error());
    auto c = p->data.Content();
    size_t n = std::min(buf.size(), c.size());
    if (n) std::memcpy(buf.data(), c.data(), n);
    co_return net::ReadFromResult{n, p->from};
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto p = co_await Receive();
    if (!p) co_return Fail(p.error());
    co_return net::LentPacket{std::move(p->data), p->from};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    if (flow_->closing.load()) co_return Fail(ErrClosed);
    auto dst = to.Unmapped();
    if (dst.addr.is_v4() != local_.addr.is_v4())
      co_return Fail(Error::New("no tunnel address of the family of " + dst.String()));
    auto r = tun_->stack->SendUDP(local_, dst,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
  Result<> Close() override {
    if (flow_->closing.load()) return Ok();
    flow_->Close();
    tun_->ReleaseUdp(local_.port, flow_.get());
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(local_); }
  // Read deadlines are emulated by the layer NewPacketConn adds.
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Task<Result<Datagram>> Receive() { return ReceiveQueued<Datagram>(flow_->queue, flow_->closed); }

  std::shared_ptr<StackTunnel> tun_;
  std::shared_ptr<UdpFlow> flow_;
  net::AddrPort local_;
  Executor ex_;
};

// The tunnel's own resolver: answers of the IPv6 family only when the
// tunnel has an IPv6 address.
class TunnelResolver final : public resolver::Resolver {
 public:
  TunnelResolver(resolver::ResolverPtr r, bool ipv6) : r_(std::move(r)), ipv6_(ipv6) {}
  void ClearCache() override { r_->ClearCache(); }
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context ctx, const dns::msg::Msg& m) override {
    return r_->ExchangeContext(std::move(ctx), m);
  }
  bool Invalid() const override { return r_->Invalid(); }
  Task<Result<resolver::IPs>> LookupIP(task::Context ctx, std::string host) override {
    if (ipv6_) co_return co_await r_->LookupIP(std::move(ctx), std::move(host));
    co_return co_await r_->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv4(task::Context ctx, std::string host) override {
    return r_->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv6(task::Context ctx, std::string host) override {
    if (!ipv6_) co_return Fail(Error(dialer::ErrNoIPAddress).WithText("no IPv6 address in the tunnel"));
    co_return co_await r_->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override { r_->ResetConnection(); }
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context ctx, std::string host) override {
    return r_->ResolveECH(std::move(ctx), std::move(host));
  }

 private:
  resolver::ResolverPtr r_;
  bool ipv6_;
};


}  // namespace nimbra::outbound
