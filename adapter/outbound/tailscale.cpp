#include "adapter/outbound/tailscale.h"

#include <unistd.h>

#include "adapter/outbound/stack_tunnel.h"
#include "adapter/outbound/wg_bind.h"
#include "adapter/outbound/wireguard.h"
#include "constant/path.h"
#include "dns/tailscale.h"
#include "transport/tailscale/node.h"

namespace nimbra::outbound {

namespace ts = tailscale;

namespace {

// The node's socket is the WireGuard proxy's binding: its batched sends
// and reads serve the node's WireGuard, disco and STUN alike.
class NodeBind final : public ts::NodeSocket {
 public:
  explicit NodeBind(std::shared_ptr<WgBind> b) : b_(std::move(b)) {}
  Task<Result<>> Open(task::Context ctx) override { return b_->Open(std::move(ctx)); }
  void Send(std::span<uint8_t> m, const net::AddrPort& to) override { b_->Send(m, to); }
  net::AddrPort LocalAddr() override { return b_->LocalAddr(); }
  void Close() override { b_->Close(); }

 private:
  std::shared_ptr<WgBind> b_;
};

// The node's stack is the tunnel adapters' user-space stack, whose UDP
// sockets ListenInStack opens.
class NodeTunnel final : public ts::NodeStack {
 public:
  explicit NodeTunnel(std::shared_ptr<StackTunnel> t) : tun(std::move(t)) {}
  void Input(std::span<uint8_t> packet) override { tun->stack->Input(packet); }
  Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) override {
    return tun->stack->Dial(std::move(ctx), std::move(dst));
  }
  void Close() override { tun->Close(); }

  std::shared_ptr<StackTunnel> tun;
};

std::shared_ptr<ts::NodeStack> NewNodeTunnel(const std::vector<net::IP>& addrs, ts::TailnetNode::StackOutput output) {
  auto tun = std::make_shared<StackTunnel>();
  tun->addrs = addrs;
  tun::NetStack::Options so;
  so.mtu = ts::kTunnelMtu;
  so.addresses = addrs;
  so.output = std::move(output);
  std::weak_ptr<StackTunnel> wt = tun;
  so.other = [wt](tun::ip::Packet& p) {
    if (auto t = wt.lock()) t->Other(p);
  };
  tun->stack = tun::NetStack::New(std::move(so));
  return std::make_shared<NodeTunnel>(std::move(tun));
}

// What the node's WaitReady hands back is what NewNodeTunnel made.
std::shared_ptr<StackTunnel> TunnelOf(const std::shared_ptr<ts::NodeStack>& s) {
  return static_cast<NodeTunnel&>(*s).tun;
}

}  // namespace

// ---------------------------------------------------------------------------
// The adapter

void TailscaleOption::Describe(structure::Fields<TailscaleOption>& f) {
  f.Embed("BasicOption", &TailscaleOption::Basic);
  f("Name", &TailscaleOption::Name, R"(proxy:"name")");
  f("Hostname", &TailscaleOption::Hostname, R"(proxy:"hostname,omitempty")");
  f("AuthKey", &TailscaleOption::AuthKey, R"(proxy:"auth-key,omitempty")");
  f("ControlURL", &TailscaleOption::ControlURL, R"(proxy:"control-url,omitempty")");
  f("StateDir", &TailscaleOption::StateDir, R"(proxy:"state-dir,omitempty")");
  f("Ephemeral", &TailscaleOption::Ephemeral, R"(proxy:"ephemeral,omitempty")");
  f("UDP", &TailscaleOption::UDP, R"(proxy:"udp,omitempty")");
  f("AcceptRoutes", &TailscaleOption::AcceptRoutes, R"(proxy:"accept-routes,omitempty")");
  f("ExitNode", &TailscaleOption::ExitNode, R"(proxy:"exit-node,omitempty")");
  f("ExitNodeAllowLanAccess", &TailscaleOption::ExitNodeAllowLanAccess,
    R"(proxy:"exit-node-allow-lan-access,omitempty")");
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o) {
  // Options the node cannot honour yet fail the load rather than be ignored.
  if (o.ControlURL.empty()) return Fail(ErrTailscaleNoControl);
  NIMBRA_TRY(auto url, ts::ParseControlURL(o.ControlURL));
  auto& paths = constant::Paths();
  std::string dir = paths.Resolve(o.StateDir.empty() ? "tailscale" : o.StateDir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  o.StateDir = dir;
  auto s = o.Basic.Settings(o.Name, o.ControlURL, constant::AdapterType::Tailscale);
  s.UDP = o.UDP;
  auto a = std::make_shared<Tailscale>(s, o);
  ts::TailnetNode::Settings ns;
  ns.name = o.Name;
  ns.hostname = o.Hostname;
  if (ns.hostname.empty()) {
    // The node's default, as for any other program on this machine.
    char host[256] = {};
    ns.hostname = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "nimbra";
  }
  ns.auth_key = o.AuthKey;
  ns.state_dir = dir;
  ns.control = url;
  ns.ephemeral = o.Ephemeral;
  ns.accept_routes = o.AcceptRoutes.value_or(false);
  ns.exit_node = o.ExitNode;
  ns.exit_node_allow_lan_access = o.ExitNodeAllowLanAccess.value_or(false);
  ns.dialer = a->dialer_;
  ns.new_socket = [name = o.Name, dialer = a->dialer_](ts::NodeSocket::Receiver receiver) {
    auto bind = std::make_shared<WgBind>(name, dialer, false, std::nullopt);
    bind->reserved_on.store(false);
    bind->SetReceiver(std::move(receiver));
    return std::make_shared<NodeBind>(std::move(bind));
  };
  ns.new_stack = NewNodeTunnel;
  ns.device_timers = DeviceTicker;
  a->node_ = std::make_shared<ts::TailnetNode>(std::move(ns));
  a->unregister_dns_ = dns::RegisterTailscaleDnsClient(o.Name, dns::NewTailnetNodeClient(o.Name, a->node_));
  // The proxied names' resolver: the transport above as its only nameserver.
  NIMBRA_TRY(a->dns_resolver_, NewTunnelResolver({"tailscale://" + o.Name}, nullptr, true));
  return a;
}

Tailscale::Tailscale(const BaseSettings& s, TailscaleOption o) : Base(s), option_(std::move(o)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Tailscale::~Tailscale() { (void)Close(); }

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<> Tailscale::Close() {
  if (closed_.exchange(true)) return Ok();
  if (unregister_dns_) unregister_dns_();
  if (node_) node_->Close();
  return Ok();
}

Task<Result<>> Tailscale::EnsureStarted(task::Context ctx) {
  if (closed_.load()) co_return Fail(Error::New("tailscale outbound closed"));
  node_->Start();
  auto r = co_await node_->WaitReady(ctx);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<constant::ConnPtr>> Tailscale::DialContext(task::Context ctx, const constant::Metadata& m) {
  node_->Start();
  auto tun = co_await node_->WaitReady(ctx);
  if (!tun) co_return Fail(tun.error());
  // Tailnet names always resolve in the tailnet, also for an IP already set.
  constant::Metadata md = m;
  if (!md.Host.empty()) {
    auto r = co_await ResolveTailnet(ctx, md);
    if (!r) co_return Fail(r.error());
  }
  // With LAN access, the local network stays local while an exit node
  // carries the rest.
  if (md.DstIP && node_->KeepsOffExitNode(*md.DstIP)) {
    auto c = co_await dialer_->DialContext(ctx, "tcp", md.RemoteAddress());
    if (!c) co_return Fail(c.error());
    co_return NewConn(std::move(*c), *this);
  }
  auto stack = TunnelOf(*tun)->stack;
  co_return co_await DialInStack(ctx, md, *this, stack, nullptr);
}

// The map's names to their tailnet address (of the preferred family);
// other names through the tailnet's DNS when it has resolvers or an exit
// node is in use (an exit node's user wants no name asked outside), else
// through the engine's resolver as for any program on this host.
Task<Result<>> Tailscale::ResolveTailnet(task::Context ctx, constant::Metadata& m) {
  if (auto ips = node_->Lookup(m.Host)) {
    std::optional<net::IP> v4, v6;
    for (const auto& ip : *ips) (ip.is_v4() ? v4 : v6) = ip;
    bool six = prefer_ == constant::DNSPrefer::IPv6Only || prefer_ == constant::DNSPrefer::IPv6Prefer;
    auto pick = six ? (v6 ? v6 : v4) : (v4 ? v4 : v6);
    if (prefer_ == constant::DNSPrefer::IPv4Only) pick = v4;
    if (prefer_ == constant::DNSPrefer::IPv6Only) pick = v6;
    if (!pick) co_return Fail(Error::New("can't resolve ip: no address of the wanted family for " + m.Host));
    m.DstIP = *pick;
    co_return Ok();
  }
  m.DstIP.reset();
  resolver::ResolverPtr r = node_->ResolvesInTailnet() ? dns_resolver_ : resolver::MainResolver();
  auto ip = co_await ResolveIPWithResolver(ctx, m.Host, prefer_, r);
  if (!ip) co_return Fail(ip.error().WithText("can't resolve ip: " + ip.error().Message()));
  m.DstIP = *ip;
  co_return Ok();
}

Task<Result<>> Tailscale::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  auto s = co_await EnsureStarted(ctx);
  if (!s) co_return Fail(s.error());
  if (m.Host.empty()) co_return Ok();
  co_return co_await ResolveTailnet(ctx, m);
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  node_->Start();
  auto tun = co_await node_->WaitReady(ctx);
  if (!tun) co_return Fail(tun.error());
  constant::Metadata m = md;
  if (!m.Host.empty()) {
    auto r = co_await ResolveTailnet(ctx, m);
    if (!r) co_return Fail(r.error());
  }
  auto stack_tun = TunnelOf(*tun);
  co_return co_await ListenInStack(ctx, m, *this, stack_tun, nullptr);
}

}  // namespace nimbra::outbound
