/*
 * Carries TCP and UDP connections as IP packets through one shared tunnel, over HTTP/3 or, when
 * asked, HTTP/2. NewMasque only prepares keys, TLS settings and a user-space IP stack; the first
 * dial connects through Run and Open, and a later dial replaces a session that ended. The stack's
 * packets wait in a queue for DeviceToTunnel, while TunnelToDevice feeds arriving ones back to the
 * stack. Both loops and the stack share the known packet sizes in PathMtus. Either loop's exit or
 * Close ends the session's context, whose callback closes the connections and clears running_.
 */
#include "adapter/outbound/masque.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/queued.h"
#include "adapter/outbound/stack_tunnel.h"
#include "adapter/outbound/wireguard.h"
#include "common/http2/http2.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/http3/http3.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::outbound {

// One tunnel session: the IP-packet connection, what carries it, and the
// context whose end tears it down.
struct MasqueSession {
  masque::IpConnPtr conn;
  // Set only for a tunnel over QUIC; `h2` is set instead for one over TLS. The teardown closes
  // whichever is there.
  std::shared_ptr<http3::Session> h3;
  std::shared_ptr<http2::Session> h2;
  task::Context ctx;
  task::CancelFunc cancel;
  // Wakes DeviceToTunnel out of its wait on the queue, which the end of the context alone would
  // not interrupt.
  task::Event ended;
  task::Registration after;
  // A copy, because the loops log it and may outlive the adapter.
  std::string name;
};

namespace {

// Tells the loops which errors are final. After any other error they log, give up that packet and
// go on.
bool ClosedLike(const Error& e) { return e.Is(ErrClosed) || e.Errno() == EPIPE; }

masque::Address ToAddress(const net::IP& ip) {
  auto u = net::Unmap(ip);
  if (u.is_v4()) {
    auto b = u.to_v4().to_bytes();
    return masque::AddressOf(masque::ByteView(b.data(), 4), false);
  }
  auto b = u.to_v6().to_bytes();
  return masque::AddressOf(masque::ByteView(b.data(), 16), true);
}

// A writable view of the buffer's own bytes, not a copy: ClampToPath changes the packet through
// it. It is valid only while the buffer lives.
std::span<uint8_t> Span(const pool::Buffer& b) { return {reinterpret_cast<uint8_t*>(b.Content().data()), b.Len()}; }

// TCP segments of the stack's connections must fit the tunnel's datagrams
// and what the path beyond reported: the MSS of SYNs either way is lowered
// to that. `outgoing`: the far end is the destination, else the source.
void ClampToPath(std::span<uint8_t> p, size_t room, const PathMtus& mtus, bool outgoing) {
  // Only SYNs carry the MSS option, so other packets are spared the locked lookup.
  if (!mtus.Empty() && masque::IsTcpSyn(p)) {
    auto e = masque::EndpointsOf(p);
    room = mtus.Room(outgoing ? e.dst : e.src, room);
  }
  // Zero means that neither the carrier nor the path gave a limit, and the packet is left as it
  // is.
  if (room) masque::ClampMss(p, room);
}

}  // namespace

// Keeps the smallest size reported for a peer: after 1400 and 1300, a later 1350 changes nothing.
void PathMtus::Lower(const masque::Address& peer, uint32_t mtu) {
  std::lock_guard lk(mu_);
  // A new peer that finds the table full empties it entirely. This bounds memory at the price of
  // forgetting sizes, which are learned again from later reports.
  if (mtus_.size() >= kMaxEntries && !mtus_.contains(peer)) mtus_.clear();
  auto [it, fresh] = mtus_.try_emplace(peer, mtu);
  if (!fresh) it->second = std::min(it->second, mtu);
  // Relaxed order is enough: the flag only hints that a lookup is worthwhile, and the entries
  // themselves are read under the mutex.
  empty_.store(false, std::memory_order_relaxed);
}

// A `room` of zero stands for "not known". With 1200 on record for the peer, a room of 1280 gives
// 1200 and a room of 0 also gives 1200; a peer without an entry gets `room` back unchanged.
size_t PathMtus::Room(const masque::Address& peer, size_t room) const {
  std::lock_guard lk(mu_);
  auto it = mtus_.find(peer);
  if (it == mtus_.end()) return room;
  return room ? std::min<size_t>(room, it->second) : it->second;
}

// Asked by the stack through its path_mtu option. The result is 0 when the carrier's room is 0 and
// nothing is on record for the destination.
uint32_t PathMtus::ForDestination(const net::IP& dst) const {
  size_t room = carrier_.load(std::memory_order_relaxed);
  if (!Empty()) room = Room(ToAddress(dst), room);
  return static_cast<uint32_t>(room);
}

// The first word in each tag is the key as a profile spells it; changing one breaks existing
// profiles.
void MasqueOption::Describe(structure::Fields<MasqueOption>& f) {
  using T = MasqueOption;
  f.Embed("BasicOption", &T::Basic);
  f("Name", &T::Name, R"(proxy:"name")");
  f("Server", &T::Server, R"(proxy:"server")");
  f("Port", &T::Port, R"(proxy:"port")");
  f("PrivateKey", &T::PrivateKey, R"(proxy:"private-key")");
  f("PublicKey", &T::PublicKey, R"(proxy:"public-key")");
  f("Ip", &T::Ip, R"(proxy:"ip,omitempty")");
  f("Ipv6", &T::Ipv6, R"(proxy:"ipv6,omitempty")");
  f("URI", &T::URI, R"(proxy:"uri,omitempty")");
  f("SNI", &T::SNI, R"(proxy:"sni,omitempty")");
  f("MTU", &T::MTU, R"(proxy:"mtu,omitempty")");
  f("UDP", &T::UDP, R"(proxy:"udp,omitempty")");
  f("SkipCertVerify", &T::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  f("Network", &T::Network, R"(proxy:"network,omitempty")");
  f("CongestionController", &T::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  f("CWND", &T::CWND, R"(proxy:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  f("RemoteDnsResolve", &T::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  f("Dns", &T::Dns, R"(proxy:"dns,omitempty")");
}

Result<std::vector<cidr::Prefix>> MasqueOption::Prefixes() const { return TunnelPrefixes(Ip, Ipv6); }

// Checks the options and builds the parts without touching the network. An early return destroys a
// half-built adapter, whose destructor calls Close, so Close has to cope with members not yet set.
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption o) {
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Masque);
  s.UDP = o.UDP;
  auto m = std::make_shared<Masque>(s, o);
  const auto& opt = m->option_;
  // Rooted in the background context, so the tunnel's life depends on Close and not on any single
  // dial.
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  m->run_ctx_ = ctx;
  m->run_cancel_ = cancel;

  auto key = masque::ParseEcPrivateKey(opt.PrivateKey);
  if (!key) return Fail(key.error());
  auto peer = masque::ParseEcPublicKey(opt.PublicKey);
  if (!peer) return Fail(peer.error());
  m->uri_ = opt.URI.empty() ? std::string(kDefaultMasqueUri) : opt.URI;
  std::string sni = opt.SNI.empty() ? std::string(kDefaultMasqueSni) : opt.SNI;
  auto cfg = masque::PrepareTlsConfig(*key, *peer, sni, opt.SkipCertVerify);
  if (!cfg) return Fail(cfg.error().WithText("failed to prepare TLS config: " + cfg.error().Message() + "\n"));
  m->tls_config_ = *cfg;
  // Any other value, misspelled ones included, selects QUIC.
  m->h2_ = opt.Network == "h2";
  if (m->h2_) m->tls_config_->NextProtos = {"h2"};
  // The tunnel's IP packets travel in QUIC datagrams. These settings are read only on the HTTP/3
  // path.
  m->quic_config_.enable_datagrams = true;
  m->quic_config_.initial_packet_size = 1242;
  m->quic_config_.keep_alive_period = std::chrono::seconds(30);

  NIMBRA_TRY(auto prefixes, opt.Prefixes());
  // Zero and negative values fall back to 1280, the least MTU that IPv6 demands of a link. An
  // explicit value is never adjusted: 500 is refused.
  uint32_t mtu = opt.MTU > 0 ? static_cast<uint32_t>(opt.MTU) : 1280;
  if (mtu < 576 || mtu > 65535) return Fail(Error::New("create device: invalid mtu " + std::to_string(mtu)));
  auto tun = std::make_shared<StackTunnel>();
  for (const auto& p : prefixes) {
    // The same addresses are kept twice: for the stack, and in the form the tunnel request takes
    // in Open.
    tun->addrs.push_back(net::Unmap(p.addr));
    m->local_.push_back(ToAddress(p.addr));
  }
  // The device: what the stack puts out waits here for the tunnel.
  m->device_ = std::make_shared<task::Channel<pool::Buffer>>(task::TimerExecutor(), kDeviceQueue);
  tun::NetStack::Options so;
  so.mtu = mtu;
  so.addresses = tun->addrs;
  // The tunnel's MTU is the smallest of `mtu`, the carrier's datagram room
  // and what the path reported: UDP beyond it leaves in fragments that fit,
  // where a whole packet would be refused by the carrier at every try.
  so.path_mtu = [mtus = m->path_mtus_](const net::IP& dst) { return mtus->ForDestination(dst); };
  // Weak, so that the stack's callback doesn't keep the queue alive after the adapter is gone.
  std::weak_ptr<task::Channel<pool::Buffer>> wdev = m->device_;
  so.output = [wdev](std::span<const uint8_t> pkt) {
    auto d = wdev.lock();
    if (!d) return;
    // The packet is copied because it waits in the queue after this callback has returned. The
    // send never waits: when the queue is full the packet is dropped, as on a busy link.
    pool::Buffer b(pkt.size());
    b.Write(std::as_bytes(pkt));
    (void)d->try_send(boost::system::error_code{}, std::move(b));
  };
  // The tunnel object owns the stack and the stack owns this callback; a strong pointer here would
  // close a cycle, and neither would ever be freed.
  std::weak_ptr<StackTunnel> wtun = tun;
  so.other = [wtun](tun::ip::Packet& p) {
    if (auto t = wtun.lock()) t->Other(p);
  };
  tun->stack = tun::NetStack::New(std::move(so));
  m->tun_ = tun;
  // The resolver is told whether the tunnel has an IPv6 address of its own.
  bool ipv6 = false;
  for (const auto& p : prefixes)
    if (!net::Unmap(p.addr).is_v4()) ipv6 = true;
  // Needs both the switch and at least one server; otherwise resolver_ stays null and is passed on
  // as null.
  if (opt.RemoteDnsResolve && !opt.Dns.empty()) {
    NIMBRA_TRY(auto r, NewTunnelResolver(opt.Dns, m, ipv6));
    m->resolver_.store(std::move(r));
  }
  return m;
}

// run_mutex_ is a channel with one slot used as a lock: sending fills the slot, and a second
// sender is suspended without blocking its thread until the slot is emptied.
Masque::Masque(const BaseSettings& s, MasqueOption o)
    : Base(s), option_(std::move(o)), run_mutex_(std::make_unique<task::Channel<bool>>(task::TimerExecutor(), 1)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Masque::~Masque() { (void)Close(); }

constant::ProxyInfo Masque::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// Closes no session directly: each session's context is a child of run_ctx_, so cancelling that
// runs the session's own teardown. The null checks serve an adapter whose construction failed
// early.
Result<> Masque::Close() {
  if (run_cancel_) run_cancel_();
  if (tun_) tun_->Close();
  resolver_.store(nullptr);
  return Ok();
}

// Used only for HTTP/2, through the dial function made in Open.
Task<Result<net::ConnPtr>> Masque::DialTls(task::Context ctx) {
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto t = co_await tls::Client(ctx, *c, tls_config_);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(*t);
}

// Makes sure a session is up before a dial uses the stack. Concurrent dials wait for one attempt
// instead of opening a tunnel each. A failed attempt leaves running_ false, so the next dial tries
// again.
Task<Result<>> Masque::Run(task::Context ctx) {
  if (running_.load()) co_return Ok();
  auto [lock_ec] = co_await run_mutex_->async_send(boost::system::error_code{}, true, use_nothrow);
  if (lock_ec) co_return Fail(ErrClosed);
  struct Unlock {
    task::Channel<bool>* mu;
    // Empties the slot on every way out, error returns included; otherwise the next dial would
    // wait forever.
    ~Unlock() { mu->try_receive([](boost::system::error_code, bool) {}); }
  } unlock{run_mutex_.get()};
  // Checked again because another dial may have opened the session while this one waited for the
  // lock.
  if (running_.load()) co_return Ok();
  // After Close the run context is over and no new session may start.
  if (auto e = run_ctx_.Err()) co_return Fail(*e);
  // Our stack needs no start; the flag keeps the device's one start in
  // the adapter's life visible.
  run_device_.store(true);
  auto opened = co_await Open(ctx);
  if (!opened) co_return Fail(opened.error());
  co_return Ok();
}

// Called with the run lock held. Nothing in the adapter's state changes until the tunnel is up, so
// an error on the way needs no undoing there.
Task<Result<>> Masque::Open(task::Context ctx) {
  auto s = std::make_shared<MasqueSession>();
  s->name = name_;
  masque::TunnelOptions topt;
  topt.local = local_;
  topt.log_name = name_;
  if (h2_) {
    // The dial function may be kept by the HTTP/2 side, so it must not hold the adapter alive.
    std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
    masque::StreamDial dial = [weak](task::Context c) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      // The lambda is no coroutine itself; a small one is called just to wrap the error in a task.
      if (!self) return [](task::Context) -> Task<Result<net::ConnPtr>> { co_return Fail(ErrClosed); }(c);
      return self->DialTls(std::move(c));
    };
    auto t = co_await masque::ConnectTunnelH2(ctx, dial, uri_, topt);
    if (!t) co_return Fail(t.error());
    s->conn = t->conn;
    s->h2 = t->session;
  } else {
    auto to = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
    if (!to) co_return Fail(to.error());
    auto d = dialer_;
    auto pc = co_await d->ListenPacket(ctx, "udp", "", *to);
    if (!pc) co_return Fail(pc.error());
    quic::ClientConfig cfg;
    // Each connection its own copy: nothing changes under a running handshake.
    cfg.tls = std::make_shared<tls::Config>(*tls_config_);
    cfg.transport = quic_config_;
    auto c = co_await quic::Dial(ctx, *pc, *to, cfg);
    if (!c) co_return Fail(c.error());
    tuic::SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
    auto t = co_await masque::ConnectTunnel(ctx, *c, uri_, topt);
    if (!t) {
      // The connection owns the UDP socket: closing it releases both.
      (void)(*c)->CloseWithError(0, "");
      co_return Fail(t.error());
    }
    s->conn = t->conn;
    s->h3 = t->session;
  }
  // Set before any packet flows, so the stack splits UDP to the right size from the first one.
  path_mtus_->SetCarrierRoom(s->conn->PacketRoom());
  running_.store(true);
  sessions_.fetch_add(1);
  // Derived from run_ctx_ and not from `ctx`, which belongs to the dial that happened to come
  // first: its timeout must not end a tunnel that others use.
  auto [sctx, scancel] = task::Context::WithCancel(run_ctx_);
  s->ctx = sctx;
  s->cancel = scancel;
  std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
  // Weak because the session itself holds this registration; a strong pointer would be a cycle.
  std::weak_ptr<MasqueSession> ws = s;
  s->after = sctx.AfterFunc([weak, ws] {
    // Cleared first, so that the next dial opens a new session instead of using this one. The rest
    // runs even when the adapter is already gone.
    if (auto self = weak.lock()) self->running_.store(false);
    auto sess = ws.lock();
    if (!sess) return;
    sess->ended.Set();
    (void)sess->conn->Close();
    if (sess->h3) (void)sess->h3->Close();
    if (sess->h2) sess->h2->Close();
  });
  // The loops get the parts they need and not the adapter, whose destructor could otherwise never
  // run to cancel them.
  task::Spawn(task::Workers().Next(), DeviceToTunnel(tun_, device_, s, path_mtus_), "masque device to tunnel");
  task::Spawn(task::Workers().Next(), TunnelToDevice(tun_, s, path_mtus_), "masque tunnel to device");
  co_return Ok();
}

Task<void> Masque::DeviceToTunnel(std::shared_ptr<StackTunnel> tun,
                                  std::shared_ptr<task::Channel<pool::Buffer>> device,
                                  std::shared_ptr<MasqueSession> s, std::shared_ptr<PathMtus> mtus) {
  while (!s->ctx.IsDone()) {
    // Returns with a packet or when the session ends. The queue belongs to the adapter, so packets
    // still in it are left for the next session.
    auto p = co_await ReceiveQueued<pool::Buffer>(*device, s->ended);
    if (!p) {
      if (!s->ctx.IsDone()) log::Errorln("[Masque](%s) error reading from TUN device: %s", s->name, p.error().Message());
      break;
    }
    // Read anew for each packet, so that the MSS limit and the stack's fragment size follow a
    // change in the carrier.
    const size_t room = s->conn->PacketRoom();
    mtus->SetCarrierRoom(room);
    ClampToPath(Span(*p), room, *mtus, true);
    auto w = co_await s->conn->WritePacket(Span(*p));
    if (!w) {
      if (ClosedLike(w.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %s", s->name,
                     w.error().Message());
        break;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %s, continuing...", s->name, w.error().Message());
      continue;
    }
    // The tunnel's answer to a packet it cannot carry.
    if (!w->empty()) {
      // The counter decides whether this drop is logged.
      if (mtus->CountTooBig())
        log::Warnln("[Masque](%s) a packet of %d bytes fits no datagram of the tunnel (room %d): such packets "
                    "are dropped",
                    s->name, p->Len(), s->conn->PacketRoom());
      // Goes into the stack as if it had arrived through the tunnel, so the sender inside learns
      // that its packet was too large.
      tun->stack->Input(*w);
    }
  }
  // Reached on every exit: it runs the teardown, which closes the connection and so ends the other
  // loop too.
  s->cancel();
}

Task<void> Masque::TunnelToDevice(std::shared_ptr<StackTunnel> tun, std::shared_ptr<MasqueSession> s,
                                  std::shared_ptr<PathMtus> mtus) {
  while (!s->ctx.IsDone()) {
    auto p = co_await s->conn->ReadPacket();
    if (!p) {
      if (ClosedLike(p.error())) {
        // An end that was asked for, through Close or the other loop, isn't logged as an error.
        if (!s->ctx.IsDone())
          log::Errorln("[Masque](%s) connection closed while reading from IP connection: %s", s->name,
                       p.error().Message());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %s, continuing...", s->name, p.error().Message());
      continue;
    }
    // The report is only noted here; the packet still goes on to the stack below.
    if (auto big = masque::ParsePacketTooBig(Span(*p))) {
      log::Debugln("[Masque](%s) path to %s takes packets of %d bytes", s->name, big->peer.String(), big->mtu);
      mtus->Lower(big->peer, big->mtu);
    }
    // For an arriving SYN the far end is the source. Lowering the MSS it announces limits the
    // segments our stack will send to it.
    ClampToPath(Span(*p), s->conn->PacketRoom(), *mtus, false);
    tun->stack->Input(Span(*p));
  }
  s->cancel();
}

Task<Result<constant::ConnPtr>> Masque::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto r = co_await Run(ctx);
  if (!r) co_return Fail(r.error());
  co_return co_await DialInStack(ctx, m, *this, tun_->stack, resolver_.load());
}

// Doesn't start the tunnel itself. `m` is passed by reference and has to outlive the returned
// task.
Task<Result<>> Masque::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  return ResolveInTunnel(std::move(ctx), m, prefer_, resolver_.load());
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  auto r = co_await Run(ctx);
  if (!r) co_return Fail(r.error());
  // Passes the whole tunnel object, where a TCP dial needs only its stack.
  co_return co_await ListenInStack(ctx, md, *this, tun_, resolver_.load());
}

}  // namespace nimbra::outbound
