#include <mutex>

#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"
#include "listener/inbound/access.h"
#include "listener/socks/socks.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

namespace {

const ErrorKind ErrDatagramCut{"datagram longer than the read buffer"};

// One received SOCKS5 datagram; the payload is a view into its pooled buffer.
class Packet final : public constant::UDPPacketInAddr {
 public:
  Packet(packet::EnhancePacketConnPtr pc, net::AddrPort from, pool::Buffer buffer, net::Addr local)
      : pc_(std::move(pc)), from_(std::move(from)), buffer_(std::move(buffer)), local_(std::move(local)) {}

  net::ConstBytes Data() const override { return buffer_.Content(); }
  void Drop() override { buffer_.Release(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(from_); }
  net::Addr InAddr() const override { return local_; }

  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    auto src = socks5::ParseAddrToSocksAddr(net::Addr::Udp(from));
    if (src.Empty()) co_return Fail(socks5::ErrInvalidAddress);
    auto framed = socks5::EncodeUDPPacket(src, b);
    if (!framed) co_return Fail(framed.error());
    co_return co_await pc_->WriteTo(framed->Content(), from_);
  }

 private:
  packet::EnhancePacketConnPtr pc_;
  net::AddrPort from_;
  pool::Buffer buffer_;
  net::Addr local_;
};

}  // namespace

struct UDPListener::State {
  packet::EnhancePacketConnPtr pc;
  net::PacketConnPtr socket;  // the kernel socket under pc
  std::atomic<bool> closed{false};
  constant::Tunnel* tunnel = nullptr;
  inbound::Additions additions;
  bool is_default = false;
  net::Addr local;
};

namespace {

// A client's datagram arrives whole whatever its size (up to the 64 KiB a
// datagram can hold); one that fits a packet buffer moves into one, so the
// large buffer stays with the loop.
Task<Result<net::LentPacket>> ReadWhole(net::PacketConn& pc, pool::Buffer& big) {
  if (big.Cap() == 0) big = pool::Buffer(pool::kMaxSize);
  auto r = co_await pc.ReadFrom(big.Storage());
  if (!r) co_return Fail(r.error());
  if (r->cut) co_return Fail(ErrDatagramCut);
  if (r->n <= buf::kPacketSize) {
    pool::Buffer b = buf::NewPacket();
    b.Write(big.Storage().first(r->n));
    co_return net::LentPacket{std::move(b), r->from};
  }
  pool::Buffer b = std::move(big);
  b.Reset();
  b.Extend(r->n);
  co_return net::LentPacket{std::move(b), r->from};
}

Task<void> ReadLoop(std::shared_ptr<UDPListener::State> s) {
  const uint16_t port = s->local.ip.port;
  pool::Buffer big;
  for (;;) {
    auto r = co_await ReadWhole(*s->pc, big);
    if (!r) {
      if (s->closed.load()) co_return;
      continue;
    }
    auto from = r->from;
    // An open relay would forward anyone's datagrams: serve only a client
    // with a live association on this port.
    if (!from.IsValid() || !Association::Live(from.addr, port)) continue;
    if (s->is_default && !inbound::IsRemoteAddrDisAllowed(net::Addr::Udp(from))) continue;
    auto target = socks5::DecodeUDPPacketInPlace(r->buffer);
    if (!target) continue;
    auto p = std::make_shared<Packet>(s->pc, from, std::move(r->buffer), s->local);
    auto [pkt, m] = inbound::NewPacket(*target, std::move(p), constant::Type::SOCKS5, s->additions);
    s->tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
  }
}

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  auto s = std::make_shared<UDPListener::State>();
  s->additions = DefaultAdditions(std::move(additions), "DEFAULT-SOCKS", &s->is_default);
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto pc, inbound::ListenPacketContext(task::Context::Background(), ex, "udp", addr));
  s->local = pc->LocalAddr();
  s->socket = pc;
  s->pc = packet::NewThreadSafePacketConn(std::move(pc));
  s->tunnel = &tunnel;
  auto out = std::make_shared<UDPListener>();
  out->state_ = s;
  out->addr_ = std::string(addr);
  task::Spawn(ex, ReadLoop(s), "socks udp read");
  return out;
}

std::string UDPListener::Address() const { return state_->local.String(); }

Result<> UDPListener::Close() {
  // The socket closes on its executor; its port is free when Close returns.
  if (!state_->closed.exchange(true)) inbound::ReleaseAddress(state_->socket->NativeHandle());
  return state_->pc->Close();
}

}  // namespace nimbra::socks
