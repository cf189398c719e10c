#include "listener/tunnel/tunnel.h"

#include <atomic>

#include "common/net/packet/packet.h"
#include "common/socks5/addr.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"

namespace nimbra::fixedtunnel {
namespace {

Result<socks5::Addr> Target(std::string_view target) {
  auto a = socks5::ParseAddr(target);
  if (a.Empty()) return Fail(Error(ErrInvalidTarget, fmt::format("invalid target address {}", target)));
  return a;
}

inbound::Additions WithProxy(std::string_view proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(std::string(proxy))};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// One received datagram; the payload is its pooled buffer.
class Packet final : public constant::UDPPacketInAddr {
 public:
  Packet(packet::EnhancePacketConnPtr pc, net::AddrPort from, pool::Buffer buffer, net::Addr local)
      : pc_(std::move(pc)), from_(std::move(from)), buffer_(std::move(buffer)), local_(std::move(local)) {}

  net::ConstBytes Data() const override { return buffer_.Content(); }
  void Drop() override { buffer_.Release(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(from_); }
  net::Addr InAddr() const override { return local_; }
  // The answer always goes to the sender, whoever it claims to come from.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort) override { return pc_->WriteTo(b, from_); }

 private:
  packet::EnhancePacketConnPtr pc_;
  net::AddrPort from_;
  pool::Buffer buffer_;
  net::Addr local_;
};

}  // namespace

struct PacketConn::State {
  packet::EnhancePacketConnPtr pc;
  net::PacketConnPtr socket;  // the kernel socket under pc
  std::atomic<bool> closed{false};
  constant::Tunnel* tunnel = nullptr;
  socks5::Addr target;
  inbound::Additions additions;
  net::Addr local;
};

namespace {

struct Route {
  constant::Tunnel* tunnel = nullptr;
  socks5::Addr target;
  inbound::Additions additions;
};

Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const Route> s) {
  auto [c, m] = inbound::NewSocket(s->target, std::move(conn), constant::Type::TUNNEL, s->additions);
  co_await s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}


Task<void> ReadLoop(std::shared_ptr<PacketConn::State> s) {
  for (;;) {
    auto r = co_await s->pc->WaitReadFrom();
    if (!r) {
      if (s->closed.load()) co_return;
      continue;
    }
    auto p = std::make_shared<Packet>(s->pc, r->from, std::move(r->buffer), s->local);
    auto [pkt, m] = inbound::NewPacket(s->target, std::move(p), constant::Type::TUNNEL, s->additions);
    s->tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
  }
}

}  // namespace

Result<ListenerPtr> Listener::New(std::string_view addr, std::string_view target, std::string_view proxy,
                                  constant::Tunnel& tunnel, inbound::Additions additions) {
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto l, inbound::ListenContext(task::Context::Background(), ex, "tcp", addr));
  auto t = Target(target);
  if (!t) {
    (void)l->Close();
    return Fail(t.error());
  }
  auto s = std::make_shared<const Route>(Route{&tunnel, std::move(*t), WithProxy(proxy, std::move(additions))});
  auto out = std::make_shared<Listener>();
  out->Start(ex, std::move(l), addr, [s](net::ConnPtr c) { return Serve(std::move(c), s); }, "tunnel");
  return out;
}

Result<PacketConnPtr> PacketConn::NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                                         constant::Tunnel& tunnel, inbound::Additions additions) {
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto pc, inbound::ListenPacketContext(task::Context::Background(), ex, "udp", addr));
  auto t = Target(target);
  if (!t) {
    inbound::ReleaseAddress(pc->NativeHandle());
    (void)pc->Close();
    return Fail(t.error());
  }
  auto s = std::make_shared<State>();
  s->local = pc->LocalAddr();
  s->socket = pc;
  s->pc = packet::NewThreadSafePacketConn(std::move(pc));
  s->tunnel = &tunnel;
  s->target = std::move(*t);
  s->additions = WithProxy(proxy, std::move(additions));
  auto out = std::make_shared<PacketConn>();
  out->state_ = s;
  out->addr_ = std::string(addr);
  task::Spawn(ex, ReadLoop(s), "tunnel udp read");
  return out;
}

std::string PacketConn::Address() const { return state_->local.String(); }

Result<> PacketConn::Close() {
  // The socket closes on its executor; its port is free when Close returns.
  if (!state_->closed.exchange(true)) inbound::ReleaseAddress(state_->socket->NativeHandle());
  return state_->pc->Close();
}

}  // namespace nimbra::fixedtunnel
