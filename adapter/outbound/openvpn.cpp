/*
 * Carries proxied TCP connections and UDP sockets through one shared OpenVPN tunnel. Each dial
 * first calls Run, which returns the live session or waits for BringUp to connect, shake hands and
 * build the network stack. The packet loops then move data both ways, send pings and watch for
 * silence, and the first loop to end tears the session down through Stop. The one-slot run lock
 * orders Run against that removal and guards pending_, while session_mu_ guards the session and
 * resolver pointers. Bring-ups and sessions descend from run_ctx_, so cancelling it in Close
 * reaches them.
 */
#include "adapter/outbound/openvpn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter/outbound/stack_tunnel.h"
#include "adapter/outbound/wireguard.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/upstream.h"
#include "log/log.h"

namespace nimbra::outbound {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kOutQueue = 256;
// One budget for the whole bring-up: connecting to the server and the OpenVPN handshake share
// these 30 seconds, so a slow connect leaves less time for the handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// Errors that an orderly end of the session also produces. The loops use this to keep warnings for
// real failures.
bool IsShutdown(const Error& e) { return e.Is(ErrCanceled) || e.Is(ErrClosed) || e.Is(ErrEOF); }

// Appended piece by piece: a literal put in front of a temporary string
// (operator+, an insert) reads to g++ 12 at -O3 as a copy of unbounded
// length (-Wstringop-overflow), and costs a move besides.
std::string List(const std::vector<cidr::Prefix>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += v[i].String();
  }
  return s + "]";
}
std::string List(const std::vector<net::IP>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += v[i].to_string();
  }
  return s + "]";
}
std::string Seconds(std::chrono::nanoseconds d) {
  // Rounds to the nearest second, with ties going to the even one: 1.4 s prints as 1s, 1.5 s as 2s
  // and 2.5 s also as 2s. For log text only.
  return std::to_string(std::chrono::round<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// One tunnel: the client, the stack over the pushed addresses, the queue
// from the stack to the link, and the loops' context.
struct OpenVPNSession {
  explicit OpenVPNSession(const Executor& ex) : out(ex, kOutQueue) {}
  std::shared_ptr<openvpn::Client> client;
  std::shared_ptr<StackTunnel> tun;
  task::Channel<pool::Buffer> out;
  // Set once the session is being torn down. It wakes the loops that wait on the queue or on a
  // timer rather than on the link.
  task::Event closed;
  task::Context ctx;
  task::CancelFunc cancel;
  // Atomic because the stack's output callback reads it while a teardown may be setting it. Its
  // first setter also decides which loop performs Stop.
  std::atomic<bool> stopping{false};
};

// Binds the keys of a proxy entry to the option fields. The text after proxy: is what users write
// in their configuration, so renaming a key here breaks existing entries even though the field
// name stays.
void OpenVPNOption::Describe(structure::Fields<OpenVPNOption>& f) {
  DescribeServerKeys(f);
  f("Proto", &OpenVPNOption::Proto, R"(proxy:"proto,omitempty")");
  f("Dev", &OpenVPNOption::Dev, R"(proxy:"dev,omitempty")");
  f("Cipher", &OpenVPNOption::Cipher, R"(proxy:"cipher,omitempty")");
  f("Auth", &OpenVPNOption::Auth, R"(proxy:"auth,omitempty")");
  f("CompLZO", &OpenVPNOption::CompLZO, R"(proxy:"comp-lzo,omitempty")");
  f("CA", &OpenVPNOption::CA, R"(proxy:"ca")");
  f("Cert", &OpenVPNOption::Cert, R"(proxy:"cert,omitempty")");
  f("Key", &OpenVPNOption::Key, R"(proxy:"key,omitempty")");
  f("TLSCrypt", &OpenVPNOption::TLSCrypt, R"(proxy:"tls-crypt,omitempty")");
  f("Username", &OpenVPNOption::Username, R"(proxy:"username,omitempty")");
  f("Password", &OpenVPNOption::Password, R"(proxy:"password,omitempty")");
  f("Ping", &OpenVPNOption::Ping, R"(proxy:"ping,omitempty")");
  f("PingRestart", &OpenVPNOption::PingRestart, R"(proxy:"ping-restart,omitempty")");
  f("MTU", &OpenVPNOption::MTU, R"(proxy:"mtu,omitempty")");
  f("UDP", &OpenVPNOption::UDP, R"(proxy:"udp,omitempty")");
  f("RemoteDnsResolve", &OpenVPNOption::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  f("Dns", &OpenVPNOption::Dns, R"(proxy:"dns,omitempty")");
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption o) {
  openvpn::ClientConfig cfg;
  cfg.RemoteHost = o.Server;
  // Checked before the cast to 16 bits, which would otherwise wrap silently: 70000 would turn into
  // port 4464.
  if (o.Port < 0 || o.Port > 65535) return Failf("invalid port {}", o.Port);
  cfg.RemotePort = static_cast<uint16_t>(o.Port);
  cfg.Proto = o.Proto, cfg.Dev = o.Dev, cfg.Cipher = o.Cipher, cfg.Auth = o.Auth, cfg.CompLZO = o.CompLZO;
  cfg.CA = o.CA, cfg.Cert = o.Cert, cfg.Key = o.Key, cfg.TLSCrypt = o.TLSCrypt;
  cfg.Username = o.Username, cfg.Password = o.Password;
  cfg.PingInterval = std::chrono::seconds(o.Ping);
  cfg.PingRestart = std::chrono::seconds(o.PingRestart);
  NIMBRA_TRY_VOID(cfg.Prepare());
  // Zero means unset and becomes 1500 in BringUp; any other value must lie in 576..65535.
  if (o.MTU < 0 || (o.MTU > 0 && (o.MTU < 576 || o.MTU > 65535)))
    return Failf("create OpenVPN stack device: invalid mtu {}", o.MTU);
  auto s = o.Basic.Settings(o.Name, cfg.RemoteAddress(), constant::AdapterType::OpenVPN);
  s.UDP = true;
  // Parsed here only to report a bad list when the proxy is built. BringUp parses it again,
  // because its name server entries need a pointer to the finished adapter.
  if (o.RemoteDnsResolve && !o.Dns.empty()) NIMBRA_TRY_VOID(dns::ParseNameServerList(o.Dns));
  return std::make_shared<OpenVPN>(s, std::move(o), std::move(cfg));
}

OpenVPN::OpenVPN(const BaseSettings& s, OpenVPNOption o, openvpn::ClientConfig cfg)
    : Base(s),
      option_(std::move(o)),
      config_(std::move(cfg)),
      run_lock_(std::make_unique<task::Channel<bool>>(task::TimerExecutor(), 1)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  // Root of the adapter's lifetime. It hangs off no caller's context, so a dial that times out
  // cannot end a tunnel other dials use.
  std::tie(run_ctx_, run_cancel_) = task::Context::WithCancel(task::Context::Background());
}

OpenVPN::~OpenVPN() { (void)Close(); }

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// Reports the caller's own error ahead of the adapter's, so a dial that ran out of time says so
// even if the adapter was closed meanwhile.
std::optional<Error> OpenVPN::ContextErr(const task::Context& ctx) const {
  if (auto e = ctx.Err()) return e;
  return run_ctx_.Err();
}

Task<bool> OpenVPN::LockRun(task::Context ctx) {
  // The channel of capacity one serves as a lock that a coroutine can hold across suspension: a
  // send succeeds while the slot is empty and otherwise waits until UnlockRun takes the value out.
  // Racing it against both contexts lets a waiter leave when its dial ends or the adapter closes.
  // Index 0 means the send finished first.
  auto send = run_lock_->async_send(boost::system::error_code{}, true, use_nothrow);
  auto ended = ctx.Wait();
  auto gone = run_ctx_.Wait();
  auto r = co_await (std::move(send) || std::move(ended) || std::move(gone));
  if (r.index() != 0) co_return false;
  auto [ec] = std::get<0>(r);
  co_return !ec;
}
// Empties the slot without waiting. Only the holder may call it, since a stray call would release
// another holder's lock.
void OpenVPN::UnlockRun() { run_lock_->try_receive([](boost::system::error_code, bool) {}); }

Task<Result<openvpn::PacketIOPtr>> OpenVPN::OpenPacketIO(task::Context ctx) {
  // Any protocol other than exactly "tcp" takes the datagram path. There the server name is
  // resolved up front, because the packet socket and the packet layer above it both need a
  // concrete address.
  if (config_.Proto == "tcp") {
    auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
    if (!c) co_return Fail(c.error());
    co_return openvpn::NewTCPPacketIO(std::move(*c));
  }
  auto raddr = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!raddr) co_return Fail(raddr.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *raddr);
  if (!pc) co_return Fail(pc.error());
  co_return openvpn::NewDatagramPacketIO(std::move(*pc), *raddr);
}

// What a bring-up ends with, for every caller that waits for it.
struct OpenVPN::Pending {
  task::Event done;
  // Readers look at this only after done is set; the closed error is just what it holds until
  // then.
  Result<Up> result = Fail(ErrClosed);
};

// The tunnel comes up on a task of its own under the adapter's limit, not
// the caller's: a dial that stops waiting (the tunnel gives it 5 s, which a
// handshake over a lossy link may need more than) leaves the handshake
// going for the dials after it. One bring-up runs at a time.
Task<Result<OpenVPN::Up>> OpenVPN::Run(task::Context ctx) {
  // The slot stays held for the whole call, including the wait for a bring-up. Other dials queue
  // here meanwhile, each leaving when its own context ends.
  bool locked = co_await LockRun(ctx);
  if (!locked) {
    if (auto e = ContextErr(ctx)) co_return Fail(*e);
    co_return Fail(ErrClosed);
  }
  // Frees the slot on every return below. It is declared after the failed-lock exit, as releasing
  // there would free a slot this call never got.
  struct Unlock {
    OpenVPN* self;
    ~Unlock() { self->UnlockRun(); }
  } unlock{this};
  Up up;
  {
    // The run lock alone is not enough here, because BringUp and Close use these pointers without
    // holding it. Copying both in one go keeps a session paired with its resolver.
    std::lock_guard l(session_mu_);
    up = Up{session_, resolver_};
  }
  if (up.session) {
    if (!up.session->tun) co_return Fail(ErrClosed);
    co_return up;
  }
  if (auto e = run_ctx_.Err()) co_return Fail(*e);
  // One that ended while nobody waited failed (a success left a session).
  if (pending_ && pending_->done.IsSet()) pending_.reset();
  // A caller that finds a bring-up already under way joins it instead of starting a second
  // handshake. The task holds a shared pointer to the adapter, so it outlives the dial that
  // spawned it.
  if (!pending_) {
    pending_ = std::make_shared<Pending>();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, BringUpTask(std::static_pointer_cast<OpenVPN>(shared_from_this()), pending_),
                "openvpn bring-up");
  }
  auto p = pending_;
  auto done = p->done.Wait();
  auto ended = ctx.Wait();
  co_await (std::move(done) || std::move(ended));
  // This caller gave up first. pending_ stays in place, so the next one to get the slot picks up
  // the same handshake.
  if (!p->done.IsSet()) {
    if (auto e = ContextErr(ctx)) co_return Fail(*e);
    co_return Fail(ErrCanceled);
  }
  // Consumed results are dropped, so after a failure the next dial tries again rather than
  // receiving the old error.
  if (pending_ == p) pending_.reset();
  co_return p->result;
}

Task<void> OpenVPN::BringUpTask(std::shared_ptr<OpenVPN> self, std::shared_ptr<Pending> p) {
  auto r = co_await self->BringUp();
  // The result must be complete before done is set, because waiters copy it as soon as they wake.
  p->result = std::move(r);
  p->done.Set();
}

Task<Result<OpenVPN::Up>> OpenVPN::BringUp() {
  auto [hctx0, hstop0] = task::Context::WithTimeout(run_ctx_, kHandshakeLimit);
  task::Context hctx = hctx0;
  task::CancelFunc hstop = hstop0;
  // Cancels the timed context on every exit, success included, so it does not linger for the rest
  // of the 30 seconds.
  struct StopHandshake {
    task::CancelFunc f;
    ~StopHandshake() { f(); }
  } stop_hs{hstop};

  auto io = co_await OpenPacketIO(hctx);
  if (!io) {
    // When the adapter itself was closed, that error is returned as it is and not dressed up as a
    // failure to connect.
    if (auto e = run_ctx_.Err()) co_return Fail(*e);
    co_return Fail(io.error().WithText("connect OpenVPN server: " + io.error().Message()));
  }
  auto client = openvpn::Client::New(&config_, *io);
  if (!client) {
    (void)(*io)->Close();
    co_return Fail(client.error());
  }
  auto reply = co_await (*client)->Handshake(hctx);
  if (!reply) {
    (void)(*client)->Close();
    if (auto e = run_ctx_.Err()) co_return Fail(*e);
    co_return Fail(reply.error().WithText("OpenVPN handshake: " + reply.error().Message()));
  }
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%s routes=%s peer-id=%d dns=%s redirect=%t block-ipv6=%t",
               name_, List(reply->Prefixes), List(reply->Routes), reply->PeerID, List(reply->DNS), reply->Redirect,
               reply->BlockIPv6);

  auto s = std::make_shared<OpenVPNSession>((*client)->GetExecutor());
  s->client = *client;
  auto tun = std::make_shared<StackTunnel>();
  bool ipv6 = false;
  for (const auto& p : reply->Prefixes) {
    auto a = net::Unmap(p.addr);
    tun->addrs.push_back(a);
    if (!a.is_v4()) ipv6 = true;
  }
  tun::NetStack::Options so;
  so.mtu = option_.MTU > 0 ? static_cast<uint32_t>(option_.MTU) : 1500;
  so.addresses = tun->addrs;
  // The session owns the tunnel, which owns the stack, which owns this callback. A strong pointer
  // here would close the circle and none of them would ever be freed; the callback for other
  // packets uses a weak one for the same reason.
  std::weak_ptr<OpenVPNSession> ws = s;
  so.output = [ws](std::span<const uint8_t> pkt) {
    auto sp = ws.lock();
    if (!sp || sp->stopping.load() || pkt.empty()) return;
    // The span belongs to the caller, so the packet is copied before it is queued. try_send then
    // never blocks the stack: with 256 packets already waiting, the next is dropped.
    pool::Buffer b(pkt.size());
    b.Reset();
    b.Write(std::as_bytes(pkt));
    sp->out.try_send(boost::system::error_code{}, std::move(b));
  };
  std::weak_ptr<StackTunnel> wtun = tun;
  so.other = [wtun](tun::ip::Packet& p) {
    if (auto t = wtun.lock()) t->Other(p);
  };
  tun->stack = tun::NetStack::New(std::move(so));
  if (!tun->stack) {
    (void)(*client)->Close();
    co_return Fail(Error::New("create OpenVPN stack device: no stack"));
  }
  s->tun = tun;
  resolver::ResolverPtr resolver;
  {
    std::lock_guard l(session_mu_);
    resolver = resolver_;
  }
  // Built for the first session only; later ones find it in resolver_. Each name server entry
  // carries this adapter itself.
  if (option_.RemoteDnsResolve && !option_.Dns.empty() && !resolver) {
    auto parsed = dns::ParseNameServerList(option_.Dns);
    if (parsed) {
      dns::Config cfg;
      auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
      for (auto& n : *parsed)
        cfg.MainNameServer.push_back(dns::NameServer{n.net, n.addr, self, n.proxy_name, n.params, n.prefer_h3});
      auto set = dns::NewResolver(cfg);
      resolver = std::make_shared<TunnelResolver>(set->Main, ipv6);
    }
  }
  {
    // Published before the loops start. A loop that failed earlier would find no session to clear
    // in Stop, and the dead one would be stored after it.
    std::lock_guard l(session_mu_);
    resolver_ = resolver;
    session_ = s;
  }
  if (resolver) has_resolver_.store(true);
  StartPacketLoops(s);
  co_return Up{s, resolver};
}

void OpenVPN::StartPacketLoops(const std::shared_ptr<OpenVPNSession>& s) {
  // A child of the adapter's context: Close ends the loops through the parent, while Stop ends
  // this session alone. Every loop holds the adapter and the session, so both live until the last
  // loop returns.
  std::tie(s->ctx, s->cancel) = task::Context::WithCancel(run_ctx_);
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto ex = s->client->GetExecutor();
  task::Spawn(ex, DeviceToLink(self, s), "openvpn device to link");
  task::Spawn(ex, LinkToDevice(self, s), "openvpn link to device");
  if (config_.PingInterval.count() > 0) task::Spawn(ex, PingLoop(self, s), "openvpn ping");
  if (config_.PingRestart.count() > 0) task::Spawn(ex, Watchdog(self, s), "openvpn ping-restart");
}

Task<void> OpenVPN::Stop(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s) {
  // All loops end here, but only the first to flip the flag does the teardown; the rest return at
  // once.
  if (s->stopping.exchange(true)) co_return;
  // Cancelled before closed is set, because Tick wakes on closed and then judges by the context.
  s->cancel();
  s->closed.Set();
  (void)s->client->Close();
  s->tun->Close();
  // Waits with no context of its own, since the session must be removed even when everything
  // around it is cancelled. The comparison below spares a newer session that has taken its place.
  auto [ec] = co_await self->run_lock_->async_send(boost::system::error_code{}, true, use_nothrow);
  if (ec) co_return;
  {
    std::lock_guard l(self->session_mu_);
    if (self->session_ == s) self->session_.reset();
  }
  self->UnlockRun();
}

Task<void> OpenVPN::DeviceToLink(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s) {
  while (!s->ctx.IsDone()) {
    auto p = co_await ReceiveQueued<pool::Buffer>(s->out, s->closed);
    if (!p) break;
    auto c = p->Content();
    auto w = co_await s->client->WriteIPPacket(s->ctx, openvpn::View(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    if (!w) {
      if (!IsShutdown(w.error()) && !s->ctx.IsDone())
        log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %s", self->name_, w.error().Message());
      break;
    }
  }
  co_await Stop(self, s);
}

Task<void> OpenVPN::LinkToDevice(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s) {
  while (!s->ctx.IsDone()) {
    auto p = co_await s->client->ReadIPPacket(s->ctx);
    if (!p) {
      // A cancelled context means the teardown is ours and stays silent. Otherwise a closed link
      // or end of stream came from the far side and is worth a warning.
      if (!s->ctx.IsDone()) {
        if (p.error().Is(ErrClosed) || p.error().Is(ErrEOF))
          log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %s", self->name_, p.error().Message());
        else if (!IsShutdown(p.error()))
          log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %s", self->name_, p.error().Message());
      }
      break;
    }
    auto c = p->Content();
    s->tun->stack->Input(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()));
  }
  co_await Stop(self, s);
}

// Waits one period of a session's ticker; false once the session ends.
Task<bool> Tick(asio::steady_timer& t, std::chrono::nanoseconds every, const std::shared_ptr<OpenVPNSession>& s) {
  t.expires_after(every);
  auto wait = t.async_wait(use_nothrow);
  auto ended = s->closed.Wait();
  co_await (std::move(wait) || std::move(ended));
  co_return !s->ctx.IsDone();
}

Task<void> OpenVPN::PingLoop(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto every = self->config_.PingInterval;
  while (co_await Tick(t, every, s)) {
    auto idle = s->client->SinceSend();
    // Ordinary traffic counts as a sign of life, so a ping goes out only after a full idle
    // interval. With 10 s, a packet sent 4 s before the tick skips it, and the next tick finds 14
    // s and pings.
    if (idle < every) continue;
    auto w = co_await s->client->WritePing(s->ctx);
    if (!w) {
      if (!IsShutdown(w.error())) log::Warnln("[OpenVPN](%s) error writing ping packet: %s", self->name_, w.error().Message());
      break;
    }
    log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", self->name_, Seconds(idle));
  }
  co_await Stop(self, s);
}

Task<void> OpenVPN::Watchdog(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto every = self->config_.PingRestart;
  while (co_await Tick(t, every, s)) {
    auto silent = s->client->SinceReceive();
    // Sampled once per period, so silence is noticed after one to two periods: with 60 s, a packet
    // that arrived 1 s after a tick reads as 59 s at the next and 119 s at the one after, which
    // ends the session.
    if (silent >= every) {
      log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", self->name_, Seconds(silent));
      break;
    }
  }
  co_await Stop(self, s);
}

Result<> OpenVPN::Close() {
  // Comes first so that dials waiting for the slot and a handshake under way stop, and no new
  // bring-up can begin.
  run_cancel_();
  // The slot may be held by a session start that the cancellation ends; the
  // loops' own stop clears the session, so closing what is there suffices.
  std::shared_ptr<OpenVPNSession> s;
  {
    std::lock_guard l(session_mu_);
    s = session_;
  }
  if (s) {
    s->stopping.store(true);
    s->closed.Set();
    if (s->cancel) s->cancel();
    (void)s->client->Close();
    s->tun->Close();
  }
  return Ok();
}

resolver::ResolverPtr OpenVPN::ResolverFor() const { return resolver::MainResolver(); }

Task<Result<constant::ConnPtr>> OpenVPN::DialContext(task::Context ctx, const constant::Metadata& m) {
  NIMBRA_CO_TRY(auto up, co_await Run(ctx));
  Result<net::ConnPtr> c = Fail(ErrConnIsNil);
  // A name, or the presence of a tunnel resolver, sends the dial through the general dialer, which
  // resolves with the given resolver but opens its connections inside the stack. A bare IP without
  // such a resolver is dialled on the stack directly.
  if (!m.DstIP || up.resolver) {
    auto opts = DialOptions();
    opts.push_back(dialer::WithResolver(up.resolver ? up.resolver : ResolverFor()));
    opts.push_back(dialer::WithNetDialer(std::make_shared<WgNetDialer>(up.session->tun->stack)));
    c = co_await dialer::DialContext(ctx, "tcp", m.RemoteAddress(), std::move(opts));
  } else {
    c = co_await up.session->tun->stack->Dial(ctx, net::AddrPort(net::Unmap(*m.DstIP), m.DstPort));
  }
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(ErrConnIsNil);
  co_return NewConn(std::move(*c), *this);
}

Task<Result<>> OpenVPN::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  NIMBRA_CO_TRY(auto up, co_await Run(ctx));
  // With a tunnel resolver the host is looked up again even if an IP is already known, and the
  // answer replaces it. Without a host the metadata stays as it came.
  if ((!m.DstIP || up.resolver) && !m.Host.empty()) {
    resolver::ResolverPtr r = up.resolver ? up.resolver : ResolverFor();
    auto ip = co_await ResolveIPWithResolver(ctx, m.Host, prefer_, r);
    if (!ip) co_return Fail(ip.error().WithText("can't resolve ip: " + ip.error().Message()));
    m.DstIP = *ip;
  }
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  NIMBRA_CO_TRY(auto up, co_await Run(ctx));
  // A copy, because ResolveUDP writes the resolved address into it and the caller's metadata is
  // const.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  if (!m.DstIP) co_return Fail(Error::New("can't resolve ip: no address for " + m.RemoteAddress()));
  auto tun = up.session->tun;
  // The socket needs a tunnel address of the destination's family; a server that pushed only IPv4
  // leaves IPv6 targets with this error.
  auto local = tun->LocalFor(*m.DstIP);
  if (!local) co_return Fail(Error::New("no tunnel address of the family of " + m.RemoteAddress()));
  auto ex = co_await asio::this_coro::executor;
  auto f = tun->OpenUdp(ex);
  if (!f) co_return Fail(f.error());
  auto pc = std::make_shared<StackPacketConn>(tun, f->first, net::AddrPort(*local, f->second), ex);
  co_return NewPacketConn(std::move(pc), shared_from_this());
}

}  // namespace nimbra::outbound
