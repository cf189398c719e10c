/*
 * Joins several UDP sockets into one packet connection, for a client that changes sockets and for
 * a server that listens on many ports. In both classes a background reader per socket feeds one
 * channel, in_, from which WaitReadFrom and ReadFrom take packets. HopPacketConn sends through its
 * current socket, which Hop replaces under mu_; PortSet answers through the socket recorded for
 * the peer. The background tasks hold weak references while they wait, so dropping the last
 * outside reference runs the destructor, whose Close ends them. Both objects must be owned by a
 * shared_ptr before reading starts.
 */
#include "transport/hysteria2/hop.h"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"
#include "transport/hysteria2/packet_conn.h"

namespace nimbra::hysteria2 {

using namespace boost::asio::experimental::awaitable_operators;

// An empty port list is refused here because PickPort would otherwise divide by zero. remote_
// stays at the first listed port for good, while target_ is drawn: with three ports and a pick of
// 1, packets go to the second port but are reported as coming from the first.
Task<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::Open(HopOptions o) {
  if (o.ports.empty() || !o.open) co_return Fail(Error::New("hysteria2: port hopping needs ports"));
  auto first = co_await o.open();
  if (!first) co_return Fail(first.error());
  std::shared_ptr<HopPacketConn> h(new HopPacketConn((*first)->GetExecutor(), std::move(o)));
  h->remote_ = net::AddrPort(h->o_.ip, h->o_.ports.front());
  {
    std::lock_guard lock(h->mu_);
    h->cur_ = *first;
    h->target_ = net::AddrPort(h->o_.ip, h->PickPort());
  }
  h->StartReading(*first);
  task::Spawn(h->ex_, HopLoop(h), "hysteria2 hop");
  co_return h;
}

HopPacketConn::~HopPacketConn() { (void)Close(); }

// Runs with mu_ held, so a caller's pick must not call back into methods that lock it. Its result
// is taken modulo n: 4 with three ports gives index 1. The same port may be drawn twice in a row.
uint16_t HopPacketConn::PickPort() {
  size_t n = o_.ports.size();
  size_t i = o_.pick ? o_.pick(n) % n : randombytes_uniform(static_cast<uint32_t>(n));
  return o_.ports[i];
}

net::AddrPort HopPacketConn::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

void HopPacketConn::StartReading(net::PacketConnPtr pc) {
  std::weak_ptr<HopPacketConn> weak = std::static_pointer_cast<HopPacketConn>(shared_from_this());
  auto ex = pc->GetExecutor();
  task::Spawn(ex, ReadLoop(std::move(weak), std::move(pc)), "hysteria2 hop read");
}

// The strong reference lasts only for the handling of one packet; during the wait there is just
// the weak one, so an idle reader cannot keep the connection alive.
Task<void> HopPacketConn::ReadLoop(std::weak_ptr<HopPacketConn> weak, net::PacketConnPtr pc) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    auto self = weak.lock();
    if (!self) co_return;
    if (!r) {
      if (r.error().Is(ErrClosed)) {
        // The socket a hop retired ends quietly; the current one ending
        // ends the connection.
        std::lock_guard lock(self->mu_);
        // After a hop cur_ is another socket, and after Close it is null, so this closes the
        // channel only when the socket in use ended by itself. Waiting readers then get ErrClosed.
        if (self->cur_ == pc) self->in_.close();
        co_return;
      }
      continue;  // an ICMP error on the socket
    }
    // QUIC sees one steady peer address whichever port the reply came from. The send below does
    // not wait: when the channel is full the datagram is dropped, as UDP may do anyway.
    r->from = self->remote_;
    (void)self->in_.try_send(boost::system::error_code{}, std::move(*r));
  }
}

// Holds no reference to the connection, and ends at its Close rather than
// keeping it (and the executor's work) for the rest of the interval.
Task<bool> HopPacketConn::WaitInterval(Executor ex, std::chrono::milliseconds lo_ms, std::chrono::milliseconds hi_ms,
                                       task::Event closed) {
  // An upper bound below the lower one is raised to it. For 10000 and 30000 the draw is below
  // 20001, so the delay runs from 10000 to 30000 ms inclusive.
  auto lo = lo_ms.count(), hi = std::max(hi_ms.count(), lo);
  auto d = std::chrono::milliseconds(lo + (hi > lo ? randombytes_uniform(static_cast<uint32_t>(hi - lo + 1)) : 0));
  asio::steady_timer t(ex, d);
  auto w = closed.Wait();
  co_await (t.async_wait(use_nothrow) || std::move(w));
  // Asks the event and not which wait ended first, so a Close that coincides with the timer still
  // stops hopping.
  co_return !closed.IsSet();
}

Task<void> HopPacketConn::HopLoop(std::weak_ptr<HopPacketConn> weak) {
  for (;;) {
    bool go = false;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->o_.wait) {
        // Copied out first, because the reset may destroy the connection and its options with it.
        // Close does not wake a caller's wait function; the loop notices only once that returns.
        auto w = self->o_.wait;
        self.reset();  // a waiting hop task does not keep the connection
        go = co_await w();
      } else {
        auto ex = self->ex_;
        auto lo = self->o_.min_interval, hi = self->o_.max_interval;
        auto closed = self->closed_event_;
        self.reset();
        go = co_await WaitInterval(ex, lo, hi, closed);
      }
    }
    auto self = weak.lock();
    if (!go || !self) co_return;
    {
      // Spares opening a socket for a closed connection. The result of the hop below is ignored:
      // if it fails, the old socket stays in use and the next interval tries again.
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
    }
    (void)co_await self->Hop();
  }
}

// Opens the new socket before touching any state, so a failure leaves the connection as it was.
Task<Result<>> HopPacketConn::Hop() {
  auto next = co_await o_.open();
  if (!next) co_return Fail(next.error().Wrap("hysteria2 hop"));
  net::PacketConnPtr retired;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the socket was being opened. It could not know of this one, so it
    // has to be closed here.
    if (closed_) {
      (void)(*next)->Close();
      co_return Fail(ErrClosed);
    }
    // Two sockets stay open at a time. With A, B and C opened in turn, the second hop makes C
    // current, keeps B for late replies and retires A.
    retired = std::move(prev_);
    prev_ = std::move(cur_);
    cur_ = *next;
    target_ = net::AddrPort(o_.ip, PickPort());
  }
  StartReading(*next);
  if (retired) (void)retired->Close();
  co_return Ok();
}

Task<Result<net::LentPacket>> HopPacketConn::WaitReadFrom() {
  // The deadline is read once on entry, so a later SetReadDeadline does not affect a wait already
  // in progress.
  auto dl = net::TimePoint(net::TimePoint::duration(deadline_.load()));
  if (dl == net::kNoDeadline) {
    auto [ec, p] = co_await in_.async_receive(use_nothrow);
    if (ec) co_return Fail(ErrClosed);
    co_return std::move(p);
  }
  asio::steady_timer t(co_await asio::this_coro::executor, dl);
  auto r = co_await (in_.async_receive(use_nothrow) || t.async_wait(use_nothrow));
  // Index 1 means the timer finished first; a deadline already past fires at once.
  if (r.index() == 1) co_return Fail(ErrTimeout);
  auto [ec, p] = std::move(std::get<0>(r));
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(p);
}

Task<Result<net::ReadFromResult>> HopPacketConn::ReadFrom(net::MutableBytes buf) {
  auto p = co_await WaitReadFrom();
  if (!p) co_return Fail(p.error());
  co_return CopyOut(*p, buf);
}

Task<Result<size_t>> HopPacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort&) {
  net::PacketConnPtr pc;
  net::AddrPort to;
  {
    // Socket and target are copied as a pair, so a hop cannot mix old and new. The lock is
    // released before the await, and the copied pointer keeps the socket object alive if a hop
    // retires it meanwhile.
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrClosed);
    pc = cur_;
    to = target_;
  }
  co_return co_await pc->WriteTo(buf, to);
}

Result<> HopPacketConn::Close() {
  net::PacketConnPtr a, b;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    // Set under the lock, so a second Close does nothing and a Hop in progress sees it before
    // installing its socket.
    closed_ = true;
    a = std::move(cur_);
    b = std::move(prev_);
  }
  closed_event_.Set();
  in_.close();
  if (a) (void)a->Close();
  if (b) (void)b->Close();
  return Ok();
}

net::Addr HopPacketConn::LocalAddr() const {
  std::lock_guard lock(mu_);
  return cur_ ? cur_->LocalAddr() : net::Addr{};
}

Result<> HopPacketConn::SetReadDeadline(net::TimePoint t) {
  deadline_.store(t.time_since_epoch().count());
  return Ok();
}

}  // namespace nimbra::hysteria2

namespace nimbra::hysteria2 {

PortSet::PortSet(net::PacketConnPtr first) : ex_(first->GetExecutor()), first_(first), in_(ex_, 512) {}

// Add needs shared_from_this, which does not work inside the constructor, hence the two steps.
std::shared_ptr<PortSet> PortSet::New(net::PacketConnPtr first) {
  std::shared_ptr<PortSet> s(new PortSet(first));
  s->Add(std::move(first));
  return s;
}

PortSet::~PortSet() { (void)Close(); }

void PortSet::Add(net::PacketConnPtr pc) {
  {
    std::lock_guard lock(mu_);
    socks_.push_back(pc);
  }
  std::weak_ptr<PortSet> weak = std::static_pointer_cast<PortSet>(shared_from_this());
  auto ex = pc->GetExecutor();
  task::Spawn(ex, Pump(std::move(weak), std::move(pc)), "hysteria2 port set");
}

Task<void> PortSet::Pump(std::weak_ptr<PortSet> weak, net::PacketConnPtr pc) {
  // The map keys a peer by its address text; a peer that moves on (a
  // hop) gets a new entry, and the set of entries is bounded below.
  constexpr size_t kMaxPeers = 65536;
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    auto self = weak.lock();
    if (!self) co_return;
    if (!r) {
      if (r.error().Is(ErrClosed)) co_return;
      continue;
    }
    {
      auto key = KeyOf(r->from);
      std::lock_guard lock(self->mu_);
      auto it = self->via_.find(key);
      if (it == self->via_.end()) {
        // When full, the whole map is emptied. Each peer is entered again by its next datagram;
        // until then its replies leave from first_.
        if (self->via_.size() >= kMaxPeers) self->via_.clear();
        self->via_.emplace(key, pc);
      } else if (it->second != pc) {
        // The same peer address now sends to another port of the set, so replies must follow it
        // there.
        it->second = pc;
      }
    }
    (void)self->in_.try_send(boost::system::error_code{}, std::move(*r));
  }
}

Task<Result<net::LentPacket>> PortSet::WaitReadFrom() {
  auto [ec, p] = co_await in_.async_receive(use_nothrow);
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(p);
}

Task<Result<net::ReadFromResult>> PortSet::ReadFrom(net::MutableBytes buf) {
  auto p = co_await WaitReadFrom();
  if (!p) co_return Fail(p.error());
  co_return CopyOut(*p, buf);
}

// IPv4 is mapped into IPv6, so a peer has the same key in either form. The port fills the last two
// bytes, high byte first: 443 becomes 0x01, 0xbb.
PortSet::PeerKey PortSet::KeyOf(const net::AddrPort& a) {
  PeerKey k{};
  auto ip = a.addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.addr.to_v4()).to_bytes()
                           : a.addr.to_v6().to_bytes();
  std::copy(ip.begin(), ip.end(), k.begin());
  k[16] = static_cast<uint8_t>(a.port >> 8);
  k[17] = static_cast<uint8_t>(a.port);
  return k;
}

Task<Result<size_t>> PortSet::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  net::PacketConnPtr pc = first_;
  {
    auto key = KeyOf(to);
    std::lock_guard lock(mu_);
    if (auto it = via_.find(key); it != via_.end()) pc = it->second;
  }
  co_return co_await pc->WriteTo(buf, to);
}

Result<> PortSet::Close() {
  std::vector<net::PacketConnPtr> all;
  {
    std::lock_guard lock(mu_);
    // Swapping the list out lets the sockets be closed without the lock and leaves nothing for a
    // second Close. first_ is kept, so LocalAddr still has a socket to ask.
    all.swap(socks_);
    via_.clear();
  }
  in_.close();
  for (auto& s : all) (void)s->Close();
  return Ok();
}

}  // namespace nimbra::hysteria2
