/*
 * Builds and runs a WireGuard tunnel whose TCP and UDP traffic lives in a user-space IP stack.
 * NewWireGuard checks the options, turns the keys into hexadecimal and joins stack, device and
 * binding by callbacks, while endpoint names wait for the first dial. That dial passes through
 * Init, which has GenIpcConf write the configuration text, opens the binding, and only then gives
 * the text to the device. Outgoing packets go from stack to device to binding, and received
 * messages take the opposite way. Later dials reuse this state and may refresh endpoint addresses.
 * The free functions take stack and resolver as arguments, so they do not depend on the WireGuard
 * class.
 */
#include "adapter/outbound/wireguard.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sodium.h>

#include <charconv>
#include <deque>
#include <unordered_map>

#include "adapter/outbound/http.h"
#include "adapter/outbound/stack_tunnel.h"
#include "adapter/outbound/wg_bind.h"
#include "common/net/packet/packet.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/slowdown/slowdown.h"
#include "component/tun/ip.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/upstream.h"
#include "log/log.h"
#include "transport/quic/io.h"

namespace nimbra::outbound {

namespace {

// Timer work can be late by up to this long, and a stopped ticker may linger for the same time
// before it notices.
constexpr auto kTickEvery = std::chrono::milliseconds(250);

// The text is put on the cause itself instead of on a fresh error, and the old message follows the
// colon.
Error WithCause(std::string_view text, const Error& cause) { return cause.WithText(std::string(text) + ": " + cause.Message()); }

std::string HexOf(const wireguard::Key& k) { return wireguard::KeyToHex(k); }

// An empty key is refused before decoding. Callers with an optional key, such as the pre-shared
// one, must therefore test for emptiness first.
Result<std::string> Base64KeyToHex(const std::string& b64) {
  if (b64.empty()) return Fail(Error(wireguard::ErrBadKey).WithText("empty key"));
  NIMBRA_TRY(auto k, wireguard::KeyFromBase64(b64));
  return HexOf(k);
}

// The brackets keep the port apart from the colons of an IPv6 address: 2001:db8::1 with port 51820
// gives [2001:db8::1]:51820.
std::string EndpointText(const net::AddrPort& a) {
  return a.addr.is_v6() ? "[" + a.addr.to_string() + "]:" + std::to_string(a.port)
                        : a.addr.to_string() + ":" + std::to_string(a.port);
}

}  // namespace

// The presence of this group, not its values, switches the device to AmneziaWG: NewWireGuard only
// tests whether the optional is set.
void AmneziaWGOption::Describe(structure::Fields<AmneziaWGOption>& f) {
  f("JC", &AmneziaWGOption::JC, R"(proxy:"jc,omitempty")");
  f("JMin", &AmneziaWGOption::JMin, R"(proxy:"jmin,omitempty")");
  f("JMax", &AmneziaWGOption::JMax, R"(proxy:"jmax,omitempty")");
  f("S1", &AmneziaWGOption::S1, R"(proxy:"s1,omitempty")");
  f("S2", &AmneziaWGOption::S2, R"(proxy:"s2,omitempty")");
  f("S3", &AmneziaWGOption::S3, R"(proxy:"s3,omitempty")");
  f("S4", &AmneziaWGOption::S4, R"(proxy:"s4,omitempty")");
  f("H1", &AmneziaWGOption::H1, R"(proxy:"h1,omitempty")");
  f("H2", &AmneziaWGOption::H2, R"(proxy:"h2,omitempty")");
  f("H3", &AmneziaWGOption::H3, R"(proxy:"h3,omitempty")");
  f("H4", &AmneziaWGOption::H4, R"(proxy:"h4,omitempty")");
  f("I1", &AmneziaWGOption::I1, R"(proxy:"i1,omitempty")");
  f("I2", &AmneziaWGOption::I2, R"(proxy:"i2,omitempty")");
  f("I3", &AmneziaWGOption::I3, R"(proxy:"i3,omitempty")");
  f("I4", &AmneziaWGOption::I4, R"(proxy:"i4,omitempty")");
  f("I5", &AmneziaWGOption::I5, R"(proxy:"i5,omitempty")");
  f("J1", &AmneziaWGOption::J1, R"(proxy:"j1,omitempty")");
  f("J2", &AmneziaWGOption::J2, R"(proxy:"j2,omitempty")");
  f("J3", &AmneziaWGOption::J3, R"(proxy:"j3,omitempty")");
  f("ITime", &AmneziaWGOption::ITime, R"(proxy:"itime,omitempty")");
}

// Used in two places: embedded in the main options for the form without a peer list, and as the
// element type of that list.
void WireGuardPeerOption::Describe(structure::Fields<WireGuardPeerOption>& f) {
  f("Server", &WireGuardPeerOption::Server, R"(proxy:"server")");
  f("Port", &WireGuardPeerOption::Port, R"(proxy:"port")");
  f("PublicKey", &WireGuardPeerOption::PublicKey, R"(proxy:"public-key,omitempty")");
  f("PreSharedKey", &WireGuardPeerOption::PreSharedKey, R"(proxy:"pre-shared-key,omitempty")");
  f("Reserved", &WireGuardPeerOption::Reserved, R"(proxy:"reserved,omitempty")");
  f("AllowedIPs", &WireGuardPeerOption::AllowedIPs, R"(proxy:"allowed-ips,omitempty")");
}

// Once the peer list is filled, the embedded peer still gives the adapter's displayed server
// address and the default reserved bytes, but its keys no longer reach the device.
void WireGuardOption::Describe(structure::Fields<WireGuardOption>& f) {
  f.Embed("BasicOption", &WireGuardOption::Basic);
  f.Embed("WireGuardPeerOption", &WireGuardOption::Peer);
  f("Name", &WireGuardOption::Name, R"(proxy:"name")");
  f("Ip", &WireGuardOption::IP, R"(proxy:"ip,omitempty")");
  f("Ipv6", &WireGuardOption::IPv6, R"(proxy:"ipv6,omitempty")");
  f("PrivateKey", &WireGuardOption::PrivateKey, R"(proxy:"private-key")");
  f("Workers", &WireGuardOption::Workers, R"(proxy:"workers,omitempty")");
  f("MTU", &WireGuardOption::MTU, R"(proxy:"mtu,omitempty")");
  f("UDP", &WireGuardOption::UDP, R"(proxy:"udp,omitempty")");
  f("PersistentKeepalive", &WireGuardOption::PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")");
  f("AmneziaWGOption", &WireGuardOption::AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")");
  f("Peers", &WireGuardOption::Peers, R"(proxy:"peers,omitempty")");
  f("RemoteDnsResolve", &WireGuardOption::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  f("Dns", &WireGuardOption::Dns, R"(proxy:"dns,omitempty")");
  f("RefreshServerIPInterval", &WireGuardOption::RefreshServerIPInterval,
    R"(proxy:"refresh-server-ip-interval,omitempty")");
}

// Either address may be missing, but not both, so a successful result has one or two entries with
// the one from ip first.
Result<std::vector<cidr::Prefix>> TunnelPrefixes(const std::string& ip, const std::string& ipv6) {
  std::vector<cidr::Prefix> out;
  if (!ip.empty()) {
    std::string s = ip.find('/') == std::string::npos ? ip + "/32" : ip;
    auto p = cidr::ParsePrefix(s);
    if (!p) return Fail(WithCause("ip address parse error", p.error()));
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    std::string s = ipv6.find('/') == std::string::npos ? ipv6 + "/128" : ipv6;
    auto p = cidr::ParsePrefix(s);
    if (!p) return Fail(WithCause("ipv6 address parse error", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail(ErrMissingLocalAddress);
  return out;
}

Result<std::vector<cidr::Prefix>> WireGuardOption::Prefixes() const { return TunnelPrefixes(IP, IPv6); }

// All server strings are parsed first, so one bad entry fails the whole call. The ipv6 flag is
// handed to the wrapper around the main resolver; the WireGuard adapter sets it when it has a
// local IPv6 address.
Result<resolver::ResolverPtr> NewTunnelResolver(const std::vector<std::string>& servers, ProxyAdapterPtr via,
                                                bool ipv6) {
  NIMBRA_TRY(auto parsed, dns::ParseNameServerList(servers));
  dns::Config cfg;
  for (auto& n : parsed) {
    // Queries travel through the tunnel: the nameservers' adapter is the
    // tunnel's own (its Close breaks the cycle).
    cfg.MainNameServer.push_back(dns::NameServer{n.net, n.addr, via, n.proxy_name, n.params, n.prefer_h3});
  }
  auto set = dns::NewResolver(cfg);
  return resolver::ResolverPtr(std::make_shared<TunnelResolver>(set->Main, ipv6));
}

Task<Result<constant::ConnPtr>> DialInStack(task::Context ctx, const constant::Metadata& m, const Base& a,
                                            std::shared_ptr<tun::NetStack> stack, resolver::ResolverPtr own) {
  Result<net::ConnPtr> c = Fail(ErrConnIsNil);
  // A tunnel resolver sends the dial down this path even when DstIP is known, so that any lookup
  // RemoteAddress needs is answered through the tunnel.
  if (!m.DstIP || own) {
    auto opts = a.DialOptions();
    opts.push_back(dialer::WithResolver(own ? own : resolver::MainResolver()));
    // The dialer does the name lookup and this object opens the connection inside the stack.
    // WgNetDialer accepts only an IP host, so the lookup has to come before it.
    opts.push_back(dialer::WithNetDialer(std::make_shared<WgNetDialer>(stack)));
    c = co_await dialer::DialContext(ctx, "tcp", m.RemoteAddress(), std::move(opts));
  } else {
    c = co_await stack->Dial(ctx, net::AddrPort(net::Unmap(*m.DstIP), m.DstPort));
  }
  if (!c) co_return Fail(c.error());
  // A successful result can still hold a null pointer. It becomes an error here so that NewConn is
  // not given one.
  if (!*c) co_return Fail(ErrConnIsNil);
  co_return NewConn(std::move(*c), a);
}

// Writes the answer into m.DstIP, replacing a known address when the tunnel has its own resolver.
// With an empty Host it succeeds without a lookup and DstIP may stay unset, so callers must check
// it, as ListenInStack does.
Task<Result<>> ResolveInTunnel(task::Context ctx, constant::Metadata& m, constant::DNSPrefer prefer,
                               resolver::ResolverPtr own) {
  if ((!m.DstIP || own) && !m.Host.empty()) {
    // Named first: g++ 12 destroys a temporary of a conditional expression
    // inside a co_await twice (the resolver lost a reference each time).
    resolver::ResolverPtr r = own ? own : resolver::MainResolver();
    auto ip = co_await ResolveIPWithResolver(ctx, m.Host, prefer, r);
    if (!ip) co_return Fail(ip.error().WithText("can't resolve ip: " + ip.error().Message()));
    m.DstIP = *ip;
  }
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> ListenInStack(task::Context ctx, const constant::Metadata& md, Base& a,
                                                    std::shared_ptr<StackTunnel> tun, resolver::ResolverPtr own) {
  // Resolving writes DstIP, so it works on a copy and the caller's metadata stays as it was.
  constant::Metadata m = md;
  auto rr = co_await ResolveInTunnel(ctx, m, a.Prefer(), own);
  if (!rr) co_return Fail(rr.error());
  if (!m.DstIP) co_return Fail(Error::New("can't resolve ip: no address for " + m.RemoteAddress()));
  // The socket needs a local address of the destination's family. A tunnel with only an IPv4
  // address cannot open one towards an IPv6 target and fails below.
  auto local = tun->LocalFor(*m.DstIP);
  if (!local) co_return Fail(Error::New("no tunnel address of the family of " + m.RemoteAddress()));
  auto ex = co_await asio::this_coro::executor;
  auto f = tun->OpenUdp(ex);
  if (!f) co_return Fail(f.error());
  auto pc = std::make_shared<StackPacketConn>(tun, f->first, net::AddrPort(*local, f->second), ex);
  co_return NewPacketConn(std::move(pc), a.shared_from_this());
}

// The network argument is ignored, because the stack's Dial is the only kind of connection made
// here. The host must already be an IP address.
Task<Result<net::ConnPtr>> WgNetDialer::DialContext(task::Context ctx, std::string, std::string address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ip = net::ParseIP(hp->first);
  if (!ip) co_return Fail(ip.error());
  int port = 0;
  auto [ptr, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The range is checked before the narrowing cast, which would otherwise turn 65536 into port 0.
  if (ec != std::errc() || port < 0 || port > 65535) co_return Fail(Error::New("invalid port " + hp->second));
  auto c = co_await stack_->Dial(std::move(ctx), net::AddrPort(net::Unmap(*ip), static_cast<uint16_t>(port)));
  co_return c;
}

// Runs the device's timers until the device is gone or closed.
Task<void> DeviceTicker(std::weak_ptr<wireguard::Device> dev, std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  while (!stop->load()) {
    t.expires_after(kTickEvery);
    [[maybe_unused]] auto [ec] = co_await t.async_wait(use_nothrow);
    // The device is locked only after the sleep and released at the end of the round, so a waiting
    // ticker does not keep it alive. Stop is read again because it may have been set during the
    // wait.
    auto d = dev.lock();
    if (!d || stop->load()) co_return;
    d->Tick();
  }
}

// ---------------------------------------------------------------------------
// The adapter

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption o) {
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Peer.Server, o.Peer.Port), constant::AdapterType::WireGuard);
  s.UDP = o.UDP;
  auto w = std::make_shared<WireGuard>(s, o);
  // The options now live in the adapter. The key rewriting below changes that copy, which
  // GenIpcConf reads later.
  auto& opt = w->option_;
  if (!opt.Peer.Reserved.empty() && opt.Peer.Reserved.size() != 3)
    return Fail(Error::New("invalid reserved value, required 3 bytes, got " + std::to_string(opt.Peer.Reserved.size())));
  // With two or more list entries the connect host stays empty, and GenIpcConf takes each address
  // from its own entry.
  w->single_ = opt.Peers.size() <= 1;
  if (opt.Peers.size() == 1) {
    w->connect_host_ = opt.Peers[0].Server, w->connect_port_ = opt.Peers[0].Port;
  } else if (opt.Peers.empty()) {
    w->connect_host_ = opt.Peer.Server, w->connect_port_ = opt.Peer.Port;
  }
  std::optional<WgBind::Reserved> def;
  if (opt.Peer.Reserved.size() == 3) def = WgBind::Reserved{opt.Peer.Reserved[0], opt.Peer.Reserved[1], opt.Peer.Reserved[2]};
  // The socket dials through a slow-down gate (inside the binding).
  w->bind_ = std::make_shared<WgBind>(opt.Name, w->dialer_, w->single_, def);
  // A literal address can be given to the binding at once. A host name is left to GenIpcConf,
  // which sets the address after resolving it.
  if (w->single_) {
    auto ip = net::ParseIP(w->connect_host_);
    if (ip) w->bind_->SetConnectAddr(net::AddrPort(net::Unmap(*ip), static_cast<uint16_t>(w->connect_port_)));
  }
  NIMBRA_TRY(w->local_prefixes_, opt.Prefixes());
  {
    // The device text carries keys in hexadecimal, so the base64 form is replaced in place. Doing
    // it here makes a bad key fail at construction and not at the first dial.
    auto k = Base64KeyToHex(opt.PrivateKey);
    if (!k) return Fail(WithCause("decode private key", k.error()));
    opt.PrivateKey = *k;
  }
  if (!opt.Peers.empty()) {
    for (size_t i = 0; i < opt.Peers.size(); i++) {
      auto& p = opt.Peers[i];
      auto k = Base64KeyToHex(p.PublicKey);
      if (!k) return Fail(WithCause("decode public key for peer " + std::to_string(i), k.error()));
      p.PublicKey = *k;
      if (!p.PreSharedKey.empty()) {
        auto psk = Base64KeyToHex(p.PreSharedKey);
        if (!psk) return Fail(WithCause("decode pre shared key for peer " + std::to_string(i), psk.error()));
        p.PreSharedKey = *psk;
      }
      // With a peer list the allowed addresses decide which peer gets a packet, so no default is
      // made up. The form without a list derives them from the local addresses in GenIpcConf.
      if (p.AllowedIPs.empty()) return Fail(Error::New("missing allowed_ips for peer " + std::to_string(i)));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Fail(Error::New("invalid reserved value for peer " + std::to_string(i) + ", required 3 bytes, got " +
                               std::to_string(p.Reserved.size())));
    }
  } else {
    auto k = Base64KeyToHex(opt.Peer.PublicKey);
    if (!k) return Fail(WithCause("decode peer public key", k.error()));
    opt.Peer.PublicKey = *k;
    if (!opt.Peer.PreSharedKey.empty()) {
      auto psk = Base64KeyToHex(opt.Peer.PreSharedKey);
      if (!psk) return Fail(WithCause("decode pre shared key", psk.error()));
      opt.Peer.PreSharedKey = *psk;
    }
  }
  // The IP device: our stack over the local addresses.
  uint32_t mtu = opt.MTU > 0 ? static_cast<uint32_t>(opt.MTU) : 1408;
  // A zero or negative option has become 1408 by now and passes, while an explicit 500 or 70000 is
  // refused, not clamped.
  if (mtu < 576 || mtu > 65535) return Fail(Error::New("create WireGuard device: invalid mtu " + std::to_string(mtu)));
  auto tun = std::make_shared<StackTunnel>();
  for (const auto& p : w->local_prefixes_) tun->addrs.push_back(net::Unmap(p.addr));
  // The stack and the device point at each other; the device is set below,
  // before the adapter is handed out and any packet can flow.
  auto wdev = std::make_shared<std::weak_ptr<wireguard::Device>>();
  tun::NetStack::Options so;
  so.mtu = mtu;
  so.addresses = tun->addrs;
  // The holder is still empty when the stack takes this callback, and a packet sent without a live
  // device is dropped silently. This callback and those below hold weak pointers, so stack, device
  // and binding form no ownership cycle.
  so.output = [wdev](std::span<const uint8_t> pkt) {
    if (auto d = wdev->lock()) d->Send(pkt);
  };
  std::weak_ptr<StackTunnel> wtun = tun;
  so.other = [wtun](tun::ip::Packet& p) {
    if (auto t = wtun.lock()) t->Other(p);
  };
  tun->stack = tun::NetStack::New(std::move(so));
  w->tun_ = tun;
  // The device, with its log lines in the engine's log.
  wireguard::DeviceOptions dopt;
  dopt.mtu = mtu;
  dopt.amnezia = opt.AmneziaWG.has_value();
  std::weak_ptr<WgBind> wbind = w->bind_;
  dopt.send = [wbind](std::span<uint8_t> m, const net::AddrPort& to) {
    if (auto b = wbind.lock()) b->Send(m, to);
  };
  // Packets coming out of the device enter the stack here. They are dropped once the tunnel object
  // is gone.
  dopt.deliver = [wtun](std::span<uint8_t> pkt) {
    if (auto t = wtun.lock()) t->stack->Input(pkt);
  };
  dopt.log = [name = opt.Name](bool error, const std::string& line) {
    if (error) {
      log::Errorln("[WG](%s) %s", name, line);
    } else {
      log::Debugln("[WG](%s) %s", name, line);
    }
  };
  // Having AmneziaWG options turns this off in the binding even when reserved bytes were
  // configured.
  if (opt.AmneziaWG) w->bind_->reserved_on = false;
  w->device_ = wireguard::Device::New(std::move(dopt));
  *wdev = w->device_;
  std::weak_ptr<wireguard::Device> wd = w->device_;
  w->bind_->SetReceiver([wd](std::span<uint8_t> m, const net::AddrPort& from) {
    if (auto d = wd.lock()) d->Receive(m, from);
  });
  for (const auto& p : w->local_prefixes_)
    if (!net::Unmap(p.addr).is_v4()) w->ipv6_ = true;
  // Both settings are needed. Without a server list resolver_ stays null and names go to the
  // engine's main resolver.
  if (opt.RemoteDnsResolve && !opt.Dns.empty()) {
    // The adapter hands itself to the resolver that it then stores, so dropping outside references
    // does not destroy it. Close has to be called to break this cycle.
    NIMBRA_TRY(auto r, NewTunnelResolver(opt.Dns, w, w->ipv6_));
    w->resolver_.store(std::move(r));
  }
  return w;
}

// The channel of capacity 1 serves as a mutex that coroutines can wait for without blocking a
// thread.
WireGuard::WireGuard(const BaseSettings& s, WireGuardOption o)
    : Base(s), option_(std::move(o)), init_mutex_(std::make_unique<task::Channel<bool>>(task::TimerExecutor(), 1)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

// Close can run twice on one adapter, once by its owner and once here, so each step added to it
// must bear repeating.
WireGuard::~WireGuard() { (void)Close(); }

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// The null checks matter because NewWireGuard can give up halfway: after a bad private key the
// binding exists, but device and stack do not. The ticker flag exists only after a successful
// Init0.
Result<> WireGuard::Close() {
  if (device_) device_->Close();
  if (bind_) bind_->Close();
  if (tun_) tun_->Close();
  if (ticker_stop_) ticker_stop_->store(true);
  resolver_.store(nullptr);
  return Ok();
}

// A literal address skips the lookup. The tunnel's own resolver is not used for a name, since its
// queries would need the very tunnel this address is meant to open.
Task<Result<net::AddrPort>> WireGuard::Resolve(task::Context ctx, std::string host, int port) {
  auto ip = net::ParseIP(host);
  if (ip) co_return net::AddrPort(net::Unmap(*ip), static_cast<uint16_t>(port));
  auto r = co_await ResolveUDPAddr(ctx, "udp", net::JoinHostPort(host, std::to_string(port)), prefer_);
  if (!r) co_return Fail(r.error());
  co_return r->Unmapped();
}

// The full form holds the private key and complete peers; the update form names only peers whose
// address changed and is empty when none did. Besides returning text it records addresses in
// server_addr_map_ and sets connect address and reserved bytes on the binding, so a call is not a
// mere read.
Task<Result<std::string>> WireGuard::GenIpcConf(task::Context ctx, bool update) {
  std::string s;
  if (!update) {
    s += "private_key=" + option_.PrivateKey + "\n";
    if (const auto& a = option_.AmneziaWG) {
      // Zero numbers and empty strings are left out, so an explicit 0 in the configuration acts
      // like a missing key.
      auto num = [&s](const char* k, int64_t v) {
        if (v != 0) s += std::string(k) + "=" + std::to_string(v) + "\n";
      };
      auto text = [&s](const char* k, const std::string& v) {
        if (!v.empty()) s += std::string(k) + "=" + v + "\n";
      };
      num("jc", a->JC), num("jmin", a->JMin), num("jmax", a->JMax);
      num("s1", a->S1), num("s2", a->S2), num("s3", a->S3), num("s4", a->S4);
      text("h1", a->H1), text("h2", a->H2), text("h3", a->H3), text("h4", a->H4);
      text("i1", a->I1), text("i2", a->I2), text("i3", a->I3), text("i4", a->I4), text("i5", a->I5);
      text("j1", a->J1), text("j2", a->J2), text("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  // The line applies to the peer named last, so this must be called after that peer's public_key
  // line.
  auto keepalive = [&] {
    if (option_.PersistentKeepalive != 0)
      s += "persistent_keepalive_interval=" + std::to_string(option_.PersistentKeepalive) + "\n";
  };
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); i++) {
      const auto& p = option_.Peers[i];
      auto key = net::JoinHostPort(p.Server, std::to_string(p.Port));
      auto ep = co_await Resolve(ctx, p.Server, p.Port);
      if (!ep) co_return Fail(WithCause("resolve endpoint domain for peer " + std::to_string(i), ep.error()));
      auto it = server_addr_map_.find(key);
      // With two peers of which one moved, the update text has just three lines, all for the moved
      // one: public_key, update_only and endpoint.
      if (update && it != server_addr_map_.end() && it->second == *ep) continue;
      server_addr_map_[key] = *ep;
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      // In the device's text protocol public_key opens a peer section and the following lines
      // belong to it, so it has to come first.
      s += "public_key=" + p.PublicKey + "\n";
      // Makes the device change an existing peer only, and not add a new one.
      if (update) s += "update_only=true\n";
      s += "endpoint=" + EndpointText(*ep) + "\n";
      // Reserved bytes are stored per endpoint address, so a moved peer needs them set again. This
      // must stay above the update shortcut below.
      if (!p.Reserved.empty()) bind_->SetReserved(*ep, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      // Pre-shared key, allowed addresses and keepalive do not depend on the endpoint, so an
      // update does not repeat them.
      if (update) continue;
      if (!p.PreSharedKey.empty()) s += "preshared_key=" + p.PreSharedKey + "\n";
      for (const auto& a : p.AllowedIPs) s += "allowed_ip=" + a + "\n";
      keepalive();
    }
    co_return s;
  }
  // Same steps for the form without a peer list. Its reserved bytes need no call here, because the
  // binding got them as its default at construction.
  auto key = net::JoinHostPort(connect_host_, std::to_string(connect_port_));
  auto ep = co_await Resolve(ctx, connect_host_, connect_port_);
  if (!ep) co_return Fail(WithCause("resolve endpoint domain", ep.error()));
  auto it = server_addr_map_.find(key);
  if (update && it != server_addr_map_.end() && it->second == *ep) co_return std::string();
  server_addr_map_[key] = *ep;
  bind_->SetConnectAddr(*ep);
  s += "public_key=" + option_.Peer.PublicKey + "\n";
  if (update) s += "update_only=true\n";
  s += "endpoint=" + EndpointText(*ep) + "\n";
  if (update) co_return s;
  if (!option_.Peer.PreSharedKey.empty()) s += "preshared_key=" + option_.Peer.PreSharedKey + "\n";
  bool v4 = false, v6 = false;
  for (const auto& p : local_prefixes_) (net::Unmap(p.addr).is_v4() ? v4 : v6) = true;
  if (v4) s += "allowed_ip=0.0.0.0/0\n";
  if (v6) s += "allowed_ip=::/0\n";
  keepalive();
  co_return s;
}

// Brings the tunnel up once, with later callers leaving at the first check. Failing to resolve or
// to open the socket is not remembered, so the next dial tries again, but a text the device
// rejects is kept in init_err_ and returned from then on.
Task<Result<>> WireGuard::Init0(task::Context ctx) {
  if (init_ok_.load()) co_return Ok();
  // Sending fills the single slot and takes the lock; a second caller waits here until the slot is
  // emptied.
  auto [lock_ec] = co_await init_mutex_->async_send(boost::system::error_code{}, true, use_nothrow);
  if (lock_ec) co_return Fail(ErrClosed);
  // Empties the slot on whichever co_return is taken, so a failed attempt does not block the
  // callers waiting behind it.
  struct Unlock {
    task::Channel<bool>* mu;
    ~Unlock() { mu->try_receive([](boost::system::error_code, bool) {}); }
  } unlock{init_mutex_.get()};
  // Another caller may have finished or failed for good while this one waited, so both results are
  // checked again under the lock.
  if (init_ok_.load()) co_return Ok();
  if (init_err_) co_return Fail(*init_err_);
  // An earlier attempt may have stopped after GenIpcConf recorded addresses. Clearing both places
  // lets this attempt start from fresh lookups.
  bind_->ResetReserved();
  server_addr_map_.clear();
  auto conf = co_await GenIpcConf(ctx, false);
  if (!conf) co_return Fail(conf.error());
  // The socket opens before the text reaches the device, whose first
  // keepalive may go out at once.
  auto opened = co_await bind_->Open(ctx);
  if (!opened) co_return Fail(opened.error());
  auto dev = device_;
  auto set = dev->IpcSet(*conf);
  if (!set) {
    init_err_ = WithCause("setup wireguard", set.error());
    co_return Fail(*init_err_);
  }
  // Stored before init_ok_ is set. A caller that saw the flag first would find time 0 and could
  // start a needless refresh.
  server_addr_time_.store(wireguard::Clock::now().time_since_epoch().count());
  ticker_stop_ = std::make_shared<std::atomic<bool>>(false);
  // The ticker receives the device as a weak pointer, so it does not extend the device's life, and
  // shares the flag that Close sets.
  task::Spawn(task::Workers().Next(), DeviceTicker(dev, ticker_stop_), "wireguard timers");
  init_ok_.store(true);
  co_return Ok();
}

// Runs inside a dial, so the dial that triggers it waits for the lookups. Failures are only logged
// and leave the time unchanged, which lets the next dial try again.
Task<void> WireGuard::UpdateServerAddr(task::Context ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  auto since = wireguard::Clock::now().time_since_epoch() - wireguard::Clock::duration(server_addr_time_.load());
  // With an interval of 300, nothing happens until more than 300 seconds have passed since the
  // last success.
  if (since <= std::chrono::seconds(option_.RefreshServerIPInterval)) co_return;
  // One refresh runs at a time. Other dials go on with the present endpoint and do not wait for
  // it.
  if (server_addr_busy_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>* b;
    ~Release() { b->store(false); }
  } release{&server_addr_busy_};
  auto conf = co_await GenIpcConf(ctx, true);
  if (!conf) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", name_, conf.error().Message());
    co_return;
  }
  // The text may be empty when no address changed. If the device accepts it, the time below is
  // still renewed and the next check is a full interval away.
  auto set = device_->IpcSet(*conf);
  if (!set) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", name_, set.error().Message());
    co_return;
  }
  server_addr_time_.store(wireguard::Clock::now().time_since_epoch().count());
}

// Only a failed start fails the dial. A failed refresh does not, because the last known endpoint
// may still work.
Task<Result<>> WireGuard::Init(task::Context ctx) {
  auto r = co_await Init0(ctx);
  if (!r) co_return r;
  co_await UpdateServerAddr(ctx);
  co_return Ok();
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto in = co_await Init(ctx);
  if (!in) co_return Fail(in.error());
  // The resolver is loaded once and held for the whole dial, so a Close in between cannot take it
  // away midway.
  co_return co_await DialInStack(ctx, m, *this, tun_->stack, resolver_.load());
}

// Hands back the inner task without being a coroutine itself, so m must live until that task ends.
// Init is not called here: queries of the tunnel's own resolver dial through this adapter and
// start it themselves.
Task<Result<>> WireGuard::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  return ResolveInTunnel(std::move(ctx), m, prefer_, resolver_.load());
}

// The tunnel must be up before the socket is opened, and the same resolver choice applies as for
// TCP.
Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  auto in = co_await Init(ctx);
  if (!in) co_return Fail(in.error());
  co_return co_await ListenInStack(ctx, md, *this, tun_, resolver_.load());
}

}  // namespace nimbra::outbound
