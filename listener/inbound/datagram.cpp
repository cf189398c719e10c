/*
 * Runs a UDP inbound from bind to close. Listen opens the socket, gathers all the read task needs
 * in a State and spawns the task. Each datagram gets its target from the route, fixed or chosen by
 * its open callback, and goes to the tunnel as a packet whose WriteBack returns answers to the
 * sender. Close sets the closed flag before it closes the socket, which is how the read loop tells
 * shutdown from a failed read.
 */
#include "listener/inbound/datagram.h"

#include "common/buf/buf.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"

namespace nimbra::inbound {

// Owned jointly by the inbound and its read task, so the socket and route outlive whichever lets
// go first. The flag is atomic because the two may run on different threads.
struct DatagramInbound::State {
  packet::EnhancePacketConnPtr pc;
  net::PacketConnPtr socket;  // the kernel socket under pc
  std::atomic<bool> closed{false};
  net::Addr local;
  DatagramRoute route;
};

namespace {

const ErrorKind ErrDatagramCut{"datagram longer than the read buffer"};

// One received datagram; the payload is its pooled buffer (past any header
// the inbound stripped).
class InboundDatagram final : public constant::UDPPacketInAddr {
 public:
  InboundDatagram(packet::EnhancePacketConnPtr pc, net::AddrPort from, pool::Buffer buffer, net::Addr local,
                  DatagramRoute::Reply reply, uint64_t association)
      : pc_(std::move(pc)),
        from_(std::move(from)),
        buffer_(std::move(buffer)),
        local_(std::move(local)),
        reply_(reply),
        association_(association) {}

  net::ConstBytes Data() const override { return buffer_.Content(); }
  void Drop() override { buffer_.Release(); }
  // The client's address counts as local here; the address of the socket it arrived on is InAddr.
  net::Addr LocalAddr() const override { return net::Addr::Udp(from_); }
  net::Addr InAddr() const override { return local_; }
  uint64_t Association() const override { return association_; }
  // The answer always goes to the sender, whoever it claims to come from.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    if (reply_) return reply_(pc_, from_, b, from);
    return pc_->WriteTo(b, from_);
  }

 private:
  packet::EnhancePacketConnPtr pc_;
  net::AddrPort from_;
  pool::Buffer buffer_;
  net::Addr local_;
  DatagramRoute::Reply reply_;
  uint64_t association_;
};

// A datagram of any size arrives whole; one that fits a packet buffer moves
// into one, so the large buffer stays with the loop.
Task<Result<net::LentPacket>> ReadWhole(net::PacketConn& pc, pool::Buffer& big) {
  // Allocates on the first call, and again after a large datagram has taken the buffer away.
  if (big.Cap() == 0) big = pool::Buffer(pool::kMaxSize);
  auto r = co_await pc.ReadFrom(big.Storage());
  if (!r) co_return Fail(r.error());
  if (r->cut) co_return Fail(ErrDatagramCut);
  // A 100-byte datagram costs a small copy, and big is reused for the next read.
  if (r->n <= buf::kPacketSize) {
    pool::Buffer b = buf::NewPacket();
    b.Write(big.Storage().first(r->n));
    co_return net::LentPacket{std::move(b), r->from};
  }
  // Too large for a packet buffer, so the big one is given away uncopied; Reset and Extend make
  // its content the n bytes already read.
  pool::Buffer b = std::move(big);
  b.Reset();
  b.Extend(r->n);
  co_return net::LentPacket{std::move(b), r->from};
}

void Deliver(const DatagramRoute& route, const packet::EnhancePacketConnPtr& pc, const net::Addr& local,
             net::LentPacket datagram, socks5::AddrView target, uint64_t association, std::string user) {
  auto p = std::make_shared<InboundDatagram>(pc, datagram.from, std::move(datagram.buffer), local, route.reply,
                                             association);
  auto [pkt, m] = NewPacket(target, std::move(p), route.type, route.additions);
  // An empty user leaves the metadata as NewPacket built it.
  if (!user.empty()) m->InUser = std::move(user);
  route.tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
}

Task<void> ReadDatagrams(std::shared_ptr<DatagramInbound::State> s) {
  // The reference stays valid because the coroutine frame holds s.
  const DatagramRoute& route = s->route;
  pool::Buffer big;
  for (;;) {
    Result<net::LentPacket> r;
    if (route.whole) {
      r = co_await ReadWhole(*s->pc, big);
    } else {
      r = co_await s->pc->WaitReadFrom();
    }
    if (!r) {
      // Only the flag ends the task. Any other failure, such as a datagram that was cut, is
      // skipped and reading goes on.
      if (s->closed.load()) co_return;
      continue;
    }
    if (!route.open) {
      Deliver(route, s->pc, s->local, std::move(*r), route.target.View(), 0, {});
      continue;
    }
    // Must run before the buffer is moved on, since it strips the header in place. No result means
    // the datagram is discarded here.
    std::optional<Opened> opened = route.open(r->from, s->local, r->buffer);
    if (opened) HandOver(route, s->pc, s->local, std::move(*r), std::move(*opened));
  }
}

}  // namespace

void HandOver(const DatagramRoute& route, const packet::EnhancePacketConnPtr& pc, const net::Addr& local,
              net::LentPacket datagram, Opened opened) {
  // The view points into the by-value opened, which lives until Deliver returns; only its user is
  // moved out.
  Deliver(route, pc, local, std::move(datagram), opened.target.View(), opened.association, std::move(opened.user));
}

Result<> DatagramInbound::Listen(std::string_view addr, Result<DatagramRoute> route, std::string_view name) {
  // The socket and its read task share this one executor.
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto pc, ListenPacketContext(task::Context::Background(), ex, "udp", addr));
  // Checked only after the bind, so a bind error is reported ahead of a route error.
  if (!route) {
    ReleaseAddress(pc->NativeHandle());
    (void)pc->Close();
    return Fail(route.error());
  }
  auto s = std::make_shared<State>();
  s->local = pc->LocalAddr();
  // The address and this copy must be taken before pc is moved into the wrapper below; Close needs
  // the kernel socket's handle.
  s->socket = pc;
  s->pc = packet::NewThreadSafePacketConn(std::move(pc));
  s->route = std::move(*route);
  state_ = s;
  addr_ = std::string(addr);
  task::Spawn(ex, ReadDatagrams(std::move(s)), name);
  return Ok();
}

// Needs a Listen that succeeded, as state_ is null until then; Closed() alone allows for that.
std::string DatagramInbound::Address() const { return state_->local.String(); }

bool DatagramInbound::Closed() const { return !state_ || state_->closed.load(); }

const net::Addr& DatagramInbound::Local() const { return state_->local; }

// The exchange lets only the first call release the address, while a repeated call still reaches
// the wrapper's Close.
Result<> DatagramInbound::Close() {
  // The socket closes on its executor; its port is free when Close returns.
  if (!state_->closed.exchange(true)) ReleaseAddress(state_->socket->NativeHandle());
  return state_->pc->Close();
}

}  // namespace nimbra::inbound
