#include "adapter/outbound/tailscale.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sodium.h>

#include "adapter/outbound/stack_tunnel.h"
#include "adapter/outbound/wg_bind.h"
#include "adapter/outbound/wireguard.h"
#include "common/json/json.h"
#include "common/net/packet/packet.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "constant/path.h"
#include "dns/client.h"
#include "dns/doh.h"
#include "dns/tailscale.h"
#include "log/log.h"
#include "transport/tailscale/control.h"
#include "transport/tailscale/derp.h"
#include "transport/tailscale/disco.h"
#include "transport/tailscale/magicdns.h"
#include "transport/tailscale/stun.h"
#include "transport/wireguard/device.h"

namespace nimbra::outbound {

namespace ts = tailscale;

namespace {

constexpr uint32_t kTunnelMtu = 1280;
constexpr auto kRetryMax = std::chrono::seconds(30);
// A relay or the map poll that sends nothing (not even a keep-alive) for
// this long is taken as dead.
constexpr auto kSilence = std::chrono::seconds(120);
// STUN rounds: one every 20 to 30 s (the jitter keeps many nodes behind
// one relay from probing in step); an answer later than the next round
// counts as none.
constexpr auto kStunInterval = std::chrono::seconds(20);
constexpr uint32_t kStunJitterMs = 10000;
// A measured home gives way only to a region nearer by both of these, so
// that jitter between two close regions does not move it back and forth.
constexpr auto kHomeMargin = std::chrono::milliseconds(10);
constexpr int kHomeRatioNum = 2, kHomeRatioDen = 3;

// The endpoint WireGuard knows a peer by: an address of the discard
// prefix (100::/64) numbering the peer. The transport picks UDP or a relay
// for each message, so the device never holds a real address.
net::AddrPort PeerEndpoint(uint64_t index) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; i++) b[15 - i] = uint8_t(index >> (8 * i));
  return net::AddrPort(net::IP(asio::ip::address_v6(b)), 1);
}

uint64_t PeerIndex(const net::AddrPort& ep) {
  if (!ep.valid || !ep.addr.is_v6() || ep.port != 1) return 0;
  auto b = ep.addr.to_v6().to_bytes();
  if (b[0] != 0x01) return 0;
  for (int i = 1; i < 8; i++)
    if (b[i]) return 0;
  uint64_t n = 0;
  for (int i = 8; i < 16; i++) n = n << 8 | b[i];
  return n;
}

// The control URL as host, port, TLS and path prefix.
struct ControlURL {
  std::string host;
  std::string port;
  bool tls = true;
  std::string prefix;
};

Result<ControlURL> ParseControlURL(const std::string& url) {
  ControlURL u;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    u.tls = false;
  } else {
    return Fail(Error::New("control-url must be an http:// or https:// URL: " + url));
  }
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.prefix = std::string(rest.substr(slash));
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  if (hostport.empty()) return Fail(Error::New("control-url without a host: " + url));
  if (auto hp = net::SplitHostPort(hostport)) {
    u.host = hp->first, u.port = hp->second;
  } else {
    u.host = std::string(hostport);
    u.port = u.tls ? "443" : "80";
  }
  return u;
}

// The keys of the node, kept in the state directory: created once,
// readable only by us.
struct NodeKeys {
  ts::Key machine{}, node{};
};

Result<NodeKeys> LoadOrCreateKeys(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "create state-dir " + dir));
  std::string path = dir + "/node-keys.json";
  NodeKeys k;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    // Keys others can read are no secret: take the file back.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
      return Fail(Error::FromErrno(errno, "restrict " + path));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return Fail(Error::New("state file " + path + " is not JSON"));
    const auto& o = v.as_object();
    const auto* m = o.if_contains("MachinePrivate");
    const auto* n = o.if_contains("NodePrivate");
    if (!m || !n || !m->is_string() || !n->is_string()) return Fail(Error::New("state file " + path + " lacks keys"));
    auto mk = ts::ParseKeyText("privkey:", std::string_view(m->as_string()));
    auto nk = ts::ParseKeyText("privkey:", std::string_view(n->as_string()));
    if (!mk || !nk) return Fail(Error::New("state file " + path + " has a bad key"));
    k.machine = *mk, k.node = *nk;
    return k;
  }
  k.machine = wireguard::NewPrivateKey();
  k.node = wireguard::NewPrivateKey();
  json::Writer w;
  w.BeginObject();
  w.Key("MachinePrivate").String(ts::KeyText("privkey:", k.machine));
  w.Key("NodePrivate").String(ts::KeyText("privkey:", k.node));
  w.EndObject();
  std::string text = w.Take();
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "write " + tmp));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "write " + path));
  return k;
}

// The addresses of this host's interfaces (loopback last), for the
// endpoints the map hands to peers.
std::vector<net::IP> InterfaceAddresses() {
  std::vector<net::IP> out, loop;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* s4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s4->sin_addr, 4);
    net::IP ip = asio::ip::address_v4(b);
    (ip.to_v4().is_loopback() ? loop : out).push_back(ip);
  }
  freeifaddrs(list);
  out.insert(out.end(), loop.begin(), loop.end());
  return out;
}

// Whether ip lies in a subnet of one of this host's interfaces (loopback
// included): the local network an exit node may leave alone.
bool OnLocalNetwork(const net::IP& ip) {
  net::IP dst = net::Unmap(ip);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (a->ifa_addr->sa_family == AF_INET && dst.is_v4()) {
      uint32_t addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      uint32_t mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      auto b = dst.to_v4().to_bytes();
      uint32_t d = 0;
      std::memcpy(&d, b.data(), 4);
      found = (addr & mask) == (d & mask);
    } else if (a->ifa_addr->sa_family == AF_INET6 && dst.is_v6()) {
      const auto* addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
      const auto* mask = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
      auto b = dst.to_v6().to_bytes();
      bool same = true;
      for (int i = 0; i < 16; i++) same = same && (addr[i] & mask[i]) == (b[i] & mask[i]);
      found = same;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The node

class TailnetNode : public std::enable_shared_from_this<TailnetNode> {
 public:
  struct Settings {
    std::string name, hostname, auth_key, state_dir;
    ControlURL control;
    bool ephemeral = false;
    bool accept_routes = false;
    // A peer's StableID, name or address; or "auto:<expr>".
    std::string exit_node;
    std::shared_ptr<constant::Dialer> dialer;
    // How long a relay connection or the map poll may send nothing before
    // it is taken as dead; tests shorten it (no profile key sets it).
    std::chrono::steady_clock::duration silence = kSilence;
  };
  explicit TailnetNode(Settings s) : s_(std::move(s)) {}

  // Before Start only: the tasks read the settings unlocked.
  void SetSilenceForTesting(std::chrono::steady_clock::duration d) { s_.silence = d; }

  void Start() {
    {
      std::lock_guard lk(mu_);
      if (started_ || closed_) return;
      started_ = true;
    }
    // Outside the lock: the task may begin on this thread before Spawn returns.
    task::Spawn(task::Workers().Next(), Run(shared_from_this()), "tailscale node");
  }

  // Waits for the first map (or the context's end, or Close).
  Task<Result<std::shared_ptr<StackTunnel>>> WaitReady(task::Context ctx) {
    task::Event ev;
    {
      std::lock_guard lk(mu_);
      if (tun_) co_return tun_;
      if (closed_) co_return Fail(Error::New("tailscale outbound closed"));
      waiters_.push_back(ev);
    }
    auto reg = ctx.AfterFunc([ev]() mutable { ev.Set(); });
    co_await ev.Wait();
    std::lock_guard lk(mu_);
    if (tun_) co_return tun_;
    if (closed_) co_return Fail(Error::New("tailscale outbound closed"));
    std::string why = last_error_.empty() ? "" : ": " + last_error_;
    auto e = ctx.Err();
    co_return Fail(Error::New("tailscale node not running" + why + (e ? " (" + e->Message() + ")" : "")));
  }

  // Names of the map's nodes, full or short, to their addresses.
  std::optional<std::vector<net::IP>> Lookup(const std::string& host) {
    std::lock_guard lk(mu_);
    const ts::Node* n = ts::FindNodeByName(map_, host);
    if (!n) return std::nullopt;
    std::vector<net::IP> out;
    for (const auto& p : n->addresses) out.push_back(net::Unmap(p.addr));
    return out;
  }

  // What MagicDNS answers from the map itself; none: forward it.
  std::optional<dns::msg::Msg> AnswerLocally(const dns::msg::Msg& q) {
    std::lock_guard lk(mu_);
    return ts::AnswerFromMap(map_, q);
  }

  // Where other names go (see UpstreamResolvers), and whether an exit
  // node is in use.
  std::pair<std::vector<ts::Resolver>, bool> Upstreams() {
    std::lock_guard lk(mu_);
    const ts::Node* exit = nullptr;
    if (auto it = map_.peers.find(dns_exit_id_); dns_exit_id_ && it != map_.peers.end()) exit = &it->second;
    return {ts::UpstreamResolvers(map_, exit), exit != nullptr};
  }

  // Whether names the map does not know are resolved in the tailnet: it
  // names resolvers, or an exit node carries our traffic (whose user must
  // not have names asked outside). Otherwise the host resolves them, as it
  // would for any program beside the node.
  bool ResolvesInTailnet() {
    auto [ups, exit] = Upstreams();
    return exit || !ups.empty();
  }

  // A connection to a resolver: through the node's stack when the address
  // lies in the tailnet or its routes (the exit node's default routes
  // included), else through the adapter's dialer.
  Task<Result<net::ConnPtr>> DialResolver(task::Context ctx, std::string network, std::string address) {
    auto ap = net::AddrPort::Parse(address);
    std::shared_ptr<StackTunnel> tun;
    bool inside = false;
    if (ap) {
      std::lock_guard lk(mu_);
      tun = tun_;
      net::IP ip = net::Unmap(ap->addr);
      inside = ts::InTailnetRange(ip);
      for (const auto& [_, prefixes] : routed_)
        for (const auto& p : prefixes) inside = inside || InPrefix(p, ip);
    }
    if (inside && tun && network.starts_with("tcp")) {
      net::AddrPort dst = ap->Unmapped();
      auto c = co_await tun->stack->Dial(ctx, dst);
      if (!c) co_return Fail(c.error().WithText("dial " + address + " in the tailnet: " + c.error().Message()));
      co_return c;
    }
    if (inside) co_return Fail(Error::New("dial " + network + " " + address + ": the tailnet carries only TCP to resolvers"));
    co_return co_await s_.dialer->DialContext(ctx, network, address);
  }

  std::shared_ptr<constant::Dialer> Dialer() const { return s_.dialer; }
  bool ExitNodeInUse() const { return exit_in_use_.load(); }

  static bool InPrefix(const cidr::Prefix& p, const net::IP& ip) {
    net::IP a = net::Unmap(p.addr);
    if (a.is_v4() != ip.is_v4()) return false;
    auto cmp = [&](const auto& x, const auto& y) {
      int bits = p.bits;
      for (size_t i = 0; i < x.size() && bits > 0; i++, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
        if ((x[i] & mask) != (y[i] & mask)) return false;
      }
      return true;
    };
    return a.is_v4() ? cmp(a.to_v4().to_bytes(), ip.to_v4().to_bytes()) : cmp(a.to_v6().to_bytes(), ip.to_v6().to_bytes());
  }

  void Close() {
    std::vector<task::Event> waiters;
    std::shared_ptr<http2::Session> session;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      waiters.swap(waiters_);
      session = session_;
      if (ticker_stop_) ticker_stop_->store(true);
      stun_wake_.Set();
    }
    for (auto& w : waiters) w.Set();
    if (s_.ephemeral && session && keys_) {
      // The node leaves the tailnet at once instead of lingering until the
      // server's inactivity timeout; the channel closes after the answer.
      task::Spawn(task::Workers().Next(), Logout(shared_from_this(), session), "tailscale logout");
    } else if (session) {
      session->Close();
    }
    TearDown();
  }

 private:
  static Task<void> Logout(std::shared_ptr<TailnetNode> self, std::shared_ptr<http2::Session> session) {
    ts::RegisterParams p;
    p.node_pub = wireguard::PublicKey(self->keys_->node);
    p.hostname = self->s_.hostname;
    p.logout = true;
    ts::ControlTarget t{self->s_.control.host, self->s_.control.prefix};
    auto r = co_await ts::Register(*session, t, p);
    if (!r) log::Warnln("[Tailscale](%s) logout failed: %s", self->s_.name, r.error().Message());
    else log::Infoln("[Tailscale](%s) logged out", self->s_.name);
    session->Close();
  }

  void TearDown() {
    std::shared_ptr<wireguard::Device> dev;
    std::shared_ptr<StackTunnel> tun;
    std::shared_ptr<WgBind> bind;
    {
      std::lock_guard lk(mu_);
      dev = device_, tun = tun_, bind = bind_;
    }
    std::vector<std::shared_ptr<ts::derp::Client>> relays;
    {
      std::lock_guard lk(relay_mu_);
      closed_relays_ = true;
      for (auto& [_, r] : relays_)
        if (r.client) relays.push_back(r.client);
    }
    for (auto& c : relays) c->Close();
    if (dev) dev->Close();
    if (bind) bind->Close();
    if (tun) tun->Close();
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  Task<Result<net::ConnPtr>> DialControl(task::Context ctx) {
    auto addr = net::JoinHostPort(s_.control.host, s_.control.port);
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", s_.name, "tcp", addr);
    auto c = co_await s_.dialer->DialContext(ctx, "tcp", addr);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %s", s_.name, "tcp", addr,
                 c ? std::string("<nil>") : c.error().Message());
    if (!c) co_return c;
    // TLS and what follows up to the map's answer have one silence to
    // finish (Session lifts the deadline then): a server that stops
    // answering in them is left like a silent poll.
    (void)(*c)->SetReadDeadline(net::Clock::now() + s_.silence);
    if (!s_.control.tls) co_return c;
    // The server is checked against the engine's certificate pool.
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = s_.control.host;
    cfg->RootCAs = ca::GetCertPool()->Store();
    auto t = co_await tls::Client(ctx, *c, cfg);
    if (!t) co_return Fail(t.error().WithText("tls to control: " + t.error().Message()));
    co_return net::ConnPtr(*t);
  }

  // The UDP socket, the device and its timers: once, before the first map.
  Task<Result<>> OpenData(task::Context ctx) {
    {
      std::lock_guard lk(mu_);
      if (bind_) co_return Ok();
    }
    // The WireGuard proxy's binding: its batched sends and reads serve the
    // node's WireGuard, disco and STUN alike (told apart as they arrive).
    auto bind = std::make_shared<WgBind>(s_.name, s_.dialer, false, std::nullopt);
    bind->reserved_on.store(false);
    std::weak_ptr<TailnetNode> weak = shared_from_this();
    bind->SetReceiver([weak](std::span<uint8_t> m, const net::AddrPort& from) {
      if (auto self = weak.lock()) self->FromUdp(m, from);
    });
    log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", s_.name, "udp", "");
    auto opened = co_await bind->Open(ctx);
    log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %s", s_.name, "udp", "",
                 opened ? std::string("<nil>") : opened.error().Message());
    if (!opened) {
      bind->Close();
      co_return Fail(opened.error());
    }
    wireguard::DeviceOptions dopt;
    dopt.mtu = kTunnelMtu;
    dopt.send = [weak](std::span<uint8_t> m, const net::AddrPort& to) {
      if (auto self = weak.lock()) self->SendToPeer(m, to);
    };
    dopt.endpoint_of = [weak](const ts::Key& peer, const net::AddrPort& from) {
      auto self = weak.lock();
      return self ? self->EndpointOf(peer, from) : from;
    };
    dopt.deliver = [weak](std::span<uint8_t> pkt) {
      if (auto self = weak.lock()) {
        std::shared_ptr<StackTunnel> tun;
        {
          std::lock_guard lk(self->mu_);
          tun = self->tun_;
        }
        if (tun) tun->stack->Input(pkt);
      }
    };
    dopt.log = [name = s_.name](bool error, const std::string& line) {
      if (error) log::Warnln("[Tailscale](%s) %s", name, line);
      else log::Debugln("[Tailscale](%s) %s", name, line);
    };
    auto dev = wireguard::Device::New(std::move(dopt));
    auto set = dev->IpcSet("private_key=" + wireguard::KeyToHex(keys_->node) + "\n");
    if (!set) {
      bind->Close();
      co_return Fail(set.error());
    }
    uint16_t port = bind->LocalAddr().port;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        dev->Close();
        bind->Close();
        co_return Fail(Error::New("tailscale outbound closed"));
      }
      bind_ = bind;
      device_ = dev;
      local_endpoints_.clear();
      for (const auto& ip : InterfaceAddresses()) local_endpoints_.emplace_back(ip, port);
      ticker_stop_ = stop;
    }
    task::Spawn(task::Workers().Next(), DeviceTicker(dev, stop), "tailscale timers");
    task::Spawn(task::Workers().Next(), StunLoop(weak), "tailscale stun");
    co_return Ok();
  }

  // One datagram of the shared socket: STUN first (answers to our
  // probes), then disco, which never reaches WireGuard; peer-relay
  // encapsulation is not ours.
  void FromUdp(std::span<uint8_t> m, const net::AddrPort& from) {
    if (ts::stun::LooksLikeStun(m)) {
      OnStun(m);
      return;
    }
    if (ts::disco::LooksLikeDisco(m)) {
      HandleDisco(m, from, nullptr, 0);
      return;
    }
    std::shared_ptr<wireguard::Device> dev;
    {
      std::lock_guard lk(mu_);
      dev = device_;
    }
    if (dev) dev->Receive(m, from);
  }

  // ---- paths to peers: the shared UDP socket, relays, disco

  struct PeerState {
    ts::Key key{};
    std::string name;
    uint64_t index = 0;
    bool has_disco = false;
    ts::Key disco{};
    ts::disco::Shared shared{};
    ts::disco::PeerPaths paths;
    int home_derp = 0;
    int heard_region = 0;  // the relay region we last heard it on
    std::optional<net::AddrPort> map_endpoint;
    bool direct_logged = false;
  };

  struct Relay {
    std::shared_ptr<ts::derp::Client> client;
    bool running = false;
  };

  static ts::disco::Clock::time_point Now() { return ts::disco::Clock::now(); }

  void UdpWrite(std::span<uint8_t> m, const net::AddrPort& to) {
    std::shared_ptr<WgBind> bind;
    {
      std::lock_guard lk(mu_);
      bind = bind_;
    }
    if (bind) bind->Send(m, to);
  }

  bool HasRelayRegion(int region) {
    std::lock_guard lk(relay_mu_);
    return derp_map_.contains(region);
  }

  // The connection to the relay of `region`, when up; dials it otherwise.
  std::shared_ptr<ts::derp::Client> EnsureRelay(int region) {
    if (region <= 0) return nullptr;
    std::shared_ptr<ts::derp::Client> c;
    bool start = false;
    {
      std::lock_guard lk(relay_mu_);
      if (closed_relays_ || !derp_map_.contains(region)) return nullptr;
      auto& r = relays_[region];
      c = r.client;
      start = !r.running;
      r.running = true;
    }
    if (start) task::Spawn(task::Workers().Next(), RelayLoop(weak_from_this(), region), "tailscale relay");
    return c;
  }

  // A packet to a peer over the relay of `region` (dropped while that
  // relay is not connected yet, as a lost datagram would be).
  void RelayWrite(int region, const ts::Key& dst, std::span<const uint8_t> m) {
    if (auto c = EnsureRelay(region)) c->Send(dst, m);
  }

  void SendDisco(PeerState& ps, const ts::disco::Message& msg, const net::AddrPort* udp, int region) {
    auto pkt = ts::disco::Seal(disco_pub_, ps.shared, msg);
    if (udp) UdpWrite(pkt, *udp);
    else RelayWrite(region, ps.key, pkt);
  }

  void SendPings(PeerState& ps, const std::vector<std::pair<net::AddrPort, ts::disco::TxID>>& pings) {
    for (const auto& [ep, tx] : pings) {
      ts::disco::Message m;
      m.type = ts::disco::kPing;
      m.tx = tx;
      m.node_key = node_pub_;
      SendDisco(ps, m, &ep, 0);
    }
  }

  int RegionOf(const PeerState& ps) const { return ps.home_derp ? ps.home_derp : ps.heard_region; }

  // One WireGuard message for the peer the device knows by `to`: over the
  // trusted UDP path alone, else over the relay as well while pings look
  // for a direct path (a call-me-maybe asks the peer to ping us too).
  void SendToPeer(std::span<uint8_t> m, const net::AddrPort& to) {
    uint64_t idx = PeerIndex(to);
    if (!idx) return;
    std::optional<net::AddrPort> udp;
    int region = 0;
    ts::Key key{};
    {
      std::lock_guard lk(path_mu_);
      auto it = by_index_.find(idx);
      if (it == by_index_.end()) return;
      auto& ps = peer_state_.at(it->second);
      auto now = Now();
      // A peer without a disco key cannot prove a path: it is reached at
      // the first endpoint the map gives (a plain WireGuard peer) and over
      // its relay when it has one.
      auto route = ps.has_disco ? ps.paths.Send(now) : ts::disco::PeerPaths::Route{ps.map_endpoint, true, false};
      udp = route.udp;
      key = ps.key;
      region = RegionOf(ps);
      if (route.relay) {
        if (route.ping) {
          auto due = ps.paths.DuePings(now);
          if (!due.empty()) {
            SendPings(ps, due);
            ts::disco::Message cmm;
            cmm.type = ts::disco::kCallMeMaybe;
            {
              std::lock_guard lk2(mu_);
              cmm.endpoints = local_endpoints_;
              if (stun_endpoint_) cmm.endpoints.push_back(*stun_endpoint_);
            }
            SendDisco(ps, cmm, nullptr, region);
          }
        }
      } else if (auto hb = ps.paths.Heartbeat(now)) {
        SendPings(ps, {*hb});
      }
      if (!route.relay) region = 0;
      // Without a relay to fall back on, the map's endpoint is the best guess.
      if (route.relay && !udp && (!region || !HasRelayRegion(region))) udp = ps.map_endpoint;
    }
    if (udp) UdpWrite(m, *udp);
    if (region) RelayWrite(region, key, m);
  }

  net::AddrPort EndpointOf(const ts::Key& peer, const net::AddrPort& from) {
    std::lock_guard lk(path_mu_);
    auto it = peer_state_.find(peer);
    return it == peer_state_.end() ? from : PeerEndpoint(it->second.index);
  }

  // A disco message from the UDP address `from` or, when `relay_src` is
  // set, from that node key over the relay of `region`.
  void HandleDisco(std::span<const uint8_t> pkt, const net::AddrPort& from, const ts::Key* relay_src, int region) {
    std::lock_guard lk(path_mu_);
    auto dk = by_disco_.find(ts::disco::Sender(pkt));
    if (dk == by_disco_.end()) return;  // not a disco key of the map
    auto& ps = peer_state_.at(dk->second);
    // Over a relay a node speaks only for itself.
    if (relay_src && *relay_src != ps.key) return;
    auto msg = ts::disco::Open(ps.shared, pkt);
    if (!msg) return;
    auto now = Now();
    switch (msg->type) {
      case ts::disco::kPing: {
        if (msg->node_key && *msg->node_key != ps.key) return;
        ts::disco::Message pong;
        pong.type = ts::disco::kPong;
        pong.tx = msg->tx;
        if (relay_src) {
          // Relay sources have no address; the conventional one names the region.
          pong.src = net::AddrPort(net::IP(asio::ip::make_address_v4("127.3.3.40")), uint16_t(region));
          SendDisco(ps, pong, nullptr, region);
        } else {
          pong.src = from;
          ps.paths.AddPingSource(from);
          SendDisco(ps, pong, &from, 0);
        }
        break;
      }
      case ts::disco::kPong:
        if (relay_src) return;
        if (ps.paths.OnPong(msg->tx, from, now) || !ps.direct_logged) {
          if (ps.paths.Trusted(now) && ps.paths.Best()) {
            log::Infoln("[Tailscale](%s) direct path to %s: %s", s_.name, ps.name, ps.paths.Best()->String());
            ps.direct_logged = true;
          }
        }
        break;
      case ts::disco::kCallMeMaybe:
        // Only a relay vouches for who sent it.
        if (!relay_src) return;
        ps.paths.SetCallMeMaybe(msg->endpoints);
        SendPings(ps, ps.paths.DuePings(now, true));
        break;
    }
  }

  // A frame's packet from a relay: only from node keys of the map.
  void FromRelay(int region, const ts::Key& src, std::span<uint8_t> pkt) {
    if (ts::disco::LooksLikeDisco(pkt)) {
      HandleDisco(pkt, net::AddrPort(), &src, region);
      return;
    }
    uint64_t idx = 0;
    {
      std::lock_guard lk(path_mu_);
      auto it = peer_state_.find(src);
      if (it == peer_state_.end()) return;
      it->second.heard_region = region;
      idx = it->second.index;
    }
    std::shared_ptr<wireguard::Device> dev;
    {
      std::lock_guard lk(mu_);
      dev = device_;
    }
    if (dev) dev->Receive(pkt, PeerEndpoint(idx));
  }

  Task<Result<net::ConnPtr>> DialRelay(task::Context ctx, const ts::DerpNode& n) {
    std::string host = !n.ipv4.empty() && n.ipv4 != "none" ? n.ipv4 : n.host_name;
    auto addr = net::JoinHostPort(host, std::to_string(n.port));
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", s_.name, "tcp", addr);
    auto c = co_await s_.dialer->DialContext(ctx, "tcp", addr);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %s", s_.name, "tcp", addr,
                 c ? std::string("<nil>") : c.error().Message());
    if (!c) co_return Fail(c.error());
    // TLS and the relay's handshake have one silence to finish (Run then
    // renews the deadline at every frame): a relay that stops answering in
    // them is dialled again like one that goes silent later.
    (void)(*c)->SetReadDeadline(net::Clock::now() + s_.silence);
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = n.host_name;
    static constexpr std::string_view kPin = "sha256-raw:";
    if (n.cert_name.starts_with(kPin)) {
      // The map pins the relay's (self-signed) certificate by its hash.
      std::string want = n.cert_name.substr(kPin.size());
      for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      cfg->InsecureSkipVerify = true;
      cfg->VerifyConnection = [want](const tls::ConnectionState& st) -> Result<> {
        if (st.PeerCertificates.empty()) return Fail(Error::New("relay sent no certificate"));
        const auto& der = st.PeerCertificates.front();
        uint8_t h[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(h, der.data(), der.size());
        std::string got;
        static constexpr char kHex[] = "0123456789abcdef";
        for (uint8_t x : h) got += kHex[x >> 4], got += kHex[x & 15];
        if (got != want) return Fail(Error::New("relay certificate does not match the map's pin"));
        return Ok();
      };
    } else {
      // Checked like every other server, against the engine's pool (also
      // for relays the map marks as insecure: we do not skip the check).
      if (!n.cert_name.empty()) cfg->ServerName = n.cert_name;
      cfg->RootCAs = ca::GetCertPool()->Store();
    }
    auto t = co_await tls::Client(ctx, *c, cfg);
    if (!t) co_return Fail(t.error().WithText("tls to relay " + n.name + ": " + t.error().Message()));
    co_return net::ConnPtr(*t);
  }

  // Keeps the connection to one relay region up while the node runs,
  // reconnecting with backoff.
  static Task<void> RelayLoop(std::weak_ptr<TailnetNode> weak, int region) {
    ts::Backoff backoff(std::chrono::seconds(1), kRetryMax);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto self = weak.lock();
      if (!self || self->Closed()) co_return;
      std::vector<ts::DerpNode> nodes;
      bool home = false;
      {
        std::lock_guard lk(self->relay_mu_);
        auto it = self->derp_map_.find(region);
        if (it != self->derp_map_.end()) nodes = it->second.nodes;
        home = region == self->home_region_;
      }
      if (nodes.empty()) {
        std::lock_guard lk(self->relay_mu_);
        self->relays_.erase(region);
        co_return;
      }
      std::string why = "no relay of region " + std::to_string(region) + " answered";
      std::shared_ptr<ts::derp::Client> client;
      for (const auto& n : nodes) {
        if (n.stun_only) continue;
        auto c = co_await self->DialRelay(task::Context::Background(), n);
        if (!c) {
          why = c.error().Message();
          continue;
        }
        auto host = n.host_name + (n.port == 443 ? "" : ":" + std::to_string(n.port));
        auto cl = co_await ts::derp::Client::Connect(*c, host, self->keys_->node);
        if (!cl) {
          why = cl.error().Message();
          continue;
        }
        client = *cl;
        break;
      }
      if (client) {
        {
          std::lock_guard lk(self->relay_mu_);
          self->relays_[region].client = client;
          // STUN may have moved the home while we dialled.
          home = region == self->home_region_;
        }
        if (self->Closed()) client->Close();
        if (home) client->NotePreferred(true);
        log::Infoln("[Tailscale](%s) relay region %d connected", self->s_.name, region);
        backoff.Up(ts::Backoff::Clock::now());
        std::weak_ptr<TailnetNode> w = self;
        ts::derp::Client::OnPacket on_packet = [w, region](const ts::Key& src, std::span<uint8_t> pkt) {
          if (auto n = w.lock()) n->FromRelay(region, src, pkt);
        };
        ts::derp::Client::OnGone on_gone = [](const ts::Key&) {};
        auto silence = self->s_.silence;
        self.reset();
        auto r = co_await client->Run(on_packet, on_gone, silence);
        self = weak.lock();
        if (!self) co_return;
        {
          std::lock_guard lk(self->relay_mu_);
          self->relays_[region].client.reset();
        }
        if (self->Closed()) co_return;
        why = r ? std::string("closed") : r.error().Message();
        {
          std::lock_guard lk(self->relay_mu_);
          if (!self->derp_map_.contains(region)) {
            self->relays_.erase(region);
            co_return;
          }
        }
      }
      auto wait = backoff.Failed(ts::Backoff::Clock::now());
      log::Warnln("[Tailscale](%s) relay region %d: %s; retrying in %ds", self->s_.name, region, why,
                  int(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      self.reset();
      asio::steady_timer t(ex);
      t.expires_after(wait);
      [[maybe_unused]] auto [ec] = co_await t.async_wait(use_nothrow);
    }
  }

  // One peer's path state from the map (none: it left or may not be used).
  void UpdatePathLocked(int64_t id, const ts::Node* p) {
    bool usable = p && !p->expired && p->key != ts::Key{} && p->key != node_pub_;
    if (auto old = path_ids_.find(id); old != path_ids_.end() && (!usable || old->second != p->key)) {
      ErasePathLocked(old->second);
      path_ids_.erase(old);
    }
    if (!usable) return;
    path_ids_[id] = p->key;
    auto [it, fresh] = peer_state_.try_emplace(p->key);
    auto& ps = it->second;
    if (fresh) {
      ps.key = p->key;
      ps.index = next_index_++;
      by_index_[ps.index] = p->key;
    }
    ps.name = p->name;
    ps.home_derp = p->home_derp;
    ps.paths.SetMapEndpoints(p->endpoints);
    ps.map_endpoint.reset();
    if (!p->endpoints.empty()) ps.map_endpoint = p->endpoints.front();
    if (ps.has_disco && (!p->has_disco || ps.disco != p->disco)) by_disco_.erase(ps.disco);
    if (p->has_disco && (!ps.has_disco || ps.disco != p->disco)) {
      ps.disco = p->disco;
      ps.shared = ts::disco::Precompute(disco_priv_, p->disco);
      by_disco_[p->disco] = p->key;
    }
    ps.has_disco = p->has_disco;
  }

  void ErasePathLocked(const ts::Key& key) {
    auto it = peer_state_.find(key);
    if (it == peer_state_.end()) return;
    if (it->second.has_disco) by_disco_.erase(it->second.disco);
    by_index_.erase(it->second.index);
    peer_state_.erase(it);
  }

  // The peers' path state and the relay map from a new map (of a delta,
  // only the peers it touched); the home region by STUN round trip
  // (PickHomeLocked). A new DERP map starts a STUN round.
  void ApplyPaths(const ts::NetMap& m, const ts::MapChange& change) {
    {
      std::lock_guard lk(path_mu_);
      if (change.all) {
        for (auto it = path_ids_.begin(); it != path_ids_.end();) {
          if (m.peers.contains(it->first)) {
            ++it;
            continue;
          }
          ErasePathLocked(it->second);
          it = path_ids_.erase(it);
        }
        for (const auto& [id, p] : m.peers) UpdatePathLocked(id, &p);
      } else {
        for (int64_t id : change.peers) {
          auto it = m.peers.find(id);
          UpdatePathLocked(id, it == m.peers.end() ? nullptr : &it->second);
        }
      }
    }
    if (!change.all && !change.derp) return;
    std::vector<std::shared_ptr<ts::derp::Client>> stale;
    bool derp_changed = false;
    {
      std::lock_guard lk(relay_mu_);
      derp_changed = derp_map_ != m.derp;
      derp_map_ = m.derp;
      for (auto& [id, r] : relays_)
        if (!derp_map_.contains(id) && r.client) stale.push_back(r.client);
      std::erase_if(stun_rtt_, [&](const auto& e) { return !derp_map_.contains(e.first); });
    }
    for (auto& c : stale) c->Close();
    ReHome();
    if (derp_changed) {
      std::lock_guard lk(mu_);
      stun_wake_.Set();
    }
  }

  // ---- STUN: our address as the internet sees it, the home by latency

  struct StunProbe {
    int region = 0;
    net::Clock::time_point sent;
  };

  // A region of the map not barred from being home, with a relay to keep
  // connected (a STUN-only node is none).
  bool MayBeHomeLocked(int region) const {
    auto it = derp_map_.find(region);
    if (it == derp_map_.end() || it->second.no_home) return false;
    const auto& nodes = it->second.nodes;
    return std::any_of(nodes.begin(), nodes.end(), [](const ts::DerpNode& n) { return !n.stun_only; });
  }

  // Without any answer the current home stays (at first: the map's first
  // region that may be a home); an unmeasured home gives way to a measured
  // region, a measured one only to a clearly nearer one.
  int PickHomeLocked() const {
    int first = 0;
    for (const auto& [id, _] : derp_map_)
      if (MayBeHomeLocked(id)) {
        first = id;
        break;
      }
    if (!first) return 0;
    int best = 0;
    std::chrono::nanoseconds best_rtt{};
    for (const auto& [id, rtt] : stun_rtt_)
      if (MayBeHomeLocked(id) && (!best || rtt < best_rtt)) best = id, best_rtt = rtt;
    int cur = MayBeHomeLocked(home_region_) ? home_region_ : 0;
    if (!best) return cur ? cur : first;
    auto c = stun_rtt_.find(cur);
    if (!cur || c == stun_rtt_.end()) return best;
    bool clearly = best_rtt + kHomeMargin < c->second && best_rtt * kHomeRatioDen < c->second * kHomeRatioNum;
    return clearly ? best : cur;
  }

  // Moves the home to what PickHomeLocked says: the relay is told, and
  // the server (and so the peers) through a map update.
  void ReHome() {
    int old = 0, now = 0;
    std::shared_ptr<ts::derp::Client> old_client;
    {
      std::lock_guard lk(relay_mu_);
      now = PickHomeLocked();
      if (now == home_region_) return;
      old = home_region_;
      home_region_ = now;
      if (auto it = relays_.find(old); it != relays_.end()) old_client = it->second.client;
    }
    if (old) log::Infoln("[Tailscale](%s) home relay region %d (was %d)", s_.name, now, old);
    if (old_client) old_client->NotePreferred(false);
    // The home relay stays connected for as long as the node runs.
    if (auto c = EnsureRelay(now)) c->NotePreferred(true);
    ReportChange();
  }

  // The endpoints to hand out: the interfaces' (type 1), then the one
  // STUN learnt (type 2).
  void FillEndpoints(ts::MapParams& p) {
    std::lock_guard lk(mu_);
    p.endpoints = local_endpoints_;
    p.endpoint_types.assign(p.endpoints.size(), 1);
    if (stun_endpoint_) {
      p.endpoints.push_back(*stun_endpoint_);
      p.endpoint_types.push_back(2);
    }
  }

  // Where one region takes STUN: its first node that has it on, at its
  // IPv4 literal or its name (the socket speaks IPv4; "none" rules it out).
  static std::optional<ts::DerpNode> StunNode(const ts::DerpRegion& r) {
    for (const auto& n : r.nodes) {
      if (n.stun_port == 0) continue;
      if (n.ipv4 == "none") return std::nullopt;
      return n;
    }
    return std::nullopt;
  }

  // A new round: what the last one left unanswered counts as unmeasured
  // (and a round with no answer at all takes the learnt endpoint back).
  std::vector<std::pair<int, ts::DerpNode>> StartStunRound() {
    std::vector<std::pair<int, ts::DerpNode>> out;
    bool forget = false;
    {
      std::lock_guard lk(relay_mu_);
      for (const auto& [_, p] : stun_pending_) stun_rtt_.erase(p.region);
      forget = !stun_pending_.empty() && !stun_round_answered_;
      stun_pending_.clear();
      stun_round_answered_ = false;
      for (const auto& [id, r] : derp_map_)
        if (!r.no_home)
          if (auto n = StunNode(r)) out.emplace_back(id, *n);
    }
    bool changed = false;
    if (forget) {
      std::lock_guard lk(mu_);
      changed = stun_endpoint_.has_value();
      stun_endpoint_.reset();
    }
    ReHome();
    if (changed) ReportChange();
    return out;
  }

  void SendStun(int region, const net::AddrPort& to) {
    auto tx = ts::stun::NewTxID();
    {
      std::lock_guard lk(relay_mu_);
      stun_pending_[tx] = StunProbe{region, net::Clock::now()};
    }
    auto req = ts::stun::Request(tx);
    UdpWrite(req, to);
  }

  // An answer on the shared socket: the region's round trip, and (from
  // the round's first answer) our public address, unless it is one of
  // the interfaces' already.
  void OnStun(std::span<const uint8_t> m) {
    auto r = ts::stun::ParseResponse(m);
    if (!r) return;
    bool first = false;
    {
      std::lock_guard lk(relay_mu_);
      auto it = stun_pending_.find(r->tx);
      if (it == stun_pending_.end()) return;
      stun_rtt_[it->second.region] = net::Clock::now() - it->second.sent;
      stun_pending_.erase(it);
      first = !stun_round_answered_;
      stun_round_answered_ = true;
    }
    bool changed = false;
    std::optional<net::AddrPort> mapped;
    if (first) {
      std::lock_guard lk(mu_);
      if (std::find(local_endpoints_.begin(), local_endpoints_.end(), r->mapped) == local_endpoints_.end())
        mapped = r->mapped;
      changed = mapped != stun_endpoint_;
      stun_endpoint_ = mapped;
    }
    if (changed && mapped) log::Infoln("[Tailscale](%s) endpoint learnt by STUN: %s", s_.name, mapped->String());
    ReHome();
    if (changed) ReportChange();
  }

  // Probes every region's STUN port from the shared socket (so the port
  // learnt is the one peers must use) each round, until Close.
  static Task<void> StunLoop(std::weak_ptr<TailnetNode> weak) {
    for (;;) {
      task::Event wake;
      std::vector<std::pair<int, ts::DerpNode>> targets;
      std::string name;
      {
        auto self = weak.lock();
        if (!self) co_return;
        {
          std::lock_guard lk(self->mu_);
          if (self->closed_) co_return;
          self->stun_wake_ = wake;
        }
        targets = self->StartStunRound();
        name = self->s_.name;
      }
      for (const auto& [region, n] : targets) {
        std::optional<net::IP> ip;
        if (auto lit = net::ParseIP(n.ipv4); lit && lit->is_v4()) {
          ip = *lit;
        } else {
          auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
          auto got = co_await resolver::ResolveIPv4WithResolver(ctx, n.host_name, resolver::MainResolver());
          cancel();
          if (got) ip = *got;
          else log::Debugln("[Tailscale](%s) STUN of region %d: %s", name, region, got.error().Message());
        }
        auto self = weak.lock();
        if (!self || self->Closed()) co_return;
        if (ip) self->SendStun(region, net::AddrPort(*ip, uint16_t(n.stun_port)));
      }
      auto wait = kStunInterval + std::chrono::milliseconds(randombytes_uniform(kStunJitterMs));
      auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), wait);
      {
        auto reg = ctx.AfterFunc([wake]() mutable { wake.Set(); });
        co_await wake.Wait();
      }
      cancel();
    }
  }

  static bool IsDefaultRoute(const cidr::Prefix& p) { return p.bits == 0; }
  static bool OffersExit(const ts::Node& n) {
    bool v4 = false, v6 = false;
    for (const auto& a : n.allowed_ips)
      if (IsDefaultRoute(a)) (net::Unmap(a.addr).is_v4() ? v4 : v6) = true;
    return v4 && v6;
  }

  // The peer that carries traffic for the internet, if any: a fixed choice
  // by StableID, name or address, or for "auto:<expr>" one of the peers
  // that offer themselves (the previous pick while it stays a candidate).
  int64_t PickExitNode(const ts::NetMap& m) {
    const std::string& want = s_.exit_node;
    if (want.empty()) return 0;
    if (want.starts_with("auto:") && want.size() > 5) {
      std::vector<int64_t> candidates;
      for (const auto& [id, p] : m.peers)
        if (!p.expired && p.suggest_exit && OffersExit(p)) candidates.push_back(id);
      if (candidates.empty()) return 0;
      if (std::find(candidates.begin(), candidates.end(), exit_id_) != candidates.end()) return exit_id_;
      return candidates[randombytes_uniform(static_cast<uint32_t>(candidates.size()))];
    }
    auto lower = [](std::string x) {
      for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!x.empty() && x.back() == '.') x.pop_back();
      return x;
    };
    std::string w = lower(want);
    auto ip = net::ParseIP(want);
    for (const auto& [id, p] : m.peers) {
      std::string name = lower(p.name);
      if (p.stable_id == want || name == w || name.substr(0, name.find('.')) == w) return id;
      if (ip)
        for (const auto& a : p.addresses)
          if (net::Unmap(a.addr) == net::Unmap(*ip)) return id;
    }
    return 0;
  }

  // What the device routes to one peer: its own addresses always; its
  // subnet routes when we accept routes; the default routes only of the
  // chosen exit node.
  std::vector<cidr::Prefix> AllowedFor(const ts::Node& p, bool exit) const {
    std::vector<cidr::Prefix> allowed = p.addresses;
    for (const auto& a : p.allowed_ips) {
      bool own = std::any_of(p.addresses.begin(), p.addresses.end(), [&](const cidr::Prefix& x) {
        return x.bits == a.bits && net::Unmap(x.addr) == net::Unmap(a.addr);
      });
      if (own) continue;
      if (IsDefaultRoute(a) ? exit : s_.accept_routes) allowed.push_back(a);
    }
    return allowed;
  }

  // The device's configuration of one peer, appended to `conf` where it
  // differs from what the device has (none: the peer goes).
  void ConfigurePeer(int64_t id, const ts::Node* p, std::string& conf) {
    auto old = configured_.find(id);
    bool usable = p && !p->expired && p->key != ts::Key{} && p->key != node_pub_;
    if (old != configured_.end() && (!usable || old->second.key != p->key)) {
      conf += "public_key=" + wireguard::KeyToHex(old->second.key) + "\nremove=true\n";
      configured_.erase(old);
      old = configured_.end();
    }
    std::vector<cidr::Prefix> allowed;
    if (usable) allowed = AllowedFor(*p, id == exit_id_);
    {
      std::lock_guard lk(mu_);
      if (usable) routed_[id] = allowed;
      else routed_.erase(id);
    }
    if (!usable) return;
    std::string ep = EndpointOf(p->key, net::AddrPort()).String();
    std::string ips;
    for (const auto& a : allowed) ips += "allowed_ip=" + net::Unmap(a.addr).to_string() + "/" + std::to_string(a.bits) + "\n";
    if (old != configured_.end() && old->second.endpoint == ep && old->second.allowed == ips) return;
    conf += "public_key=" + wireguard::KeyToHex(p->key) + "\n";
    if (old == configured_.end() || old->second.endpoint != ep) conf += "endpoint=" + ep + "\n";
    conf += "replace_allowed_ips=true\n" + ips;
    configured_[id] = Configured{p->key, ep, ips};
  }

  // The device's peers and the stack's addresses from a new map: of a
  // delta only the peers it touched (and the exit node, when that moved)
  // are configured again, so a patch costs what it changes.
  void ApplyMap(const ts::NetMap& m, const ts::MapChange& change) {
    std::string conf;
    bool exit_may_move = change.all || !s_.exit_node.empty();
    int64_t exit_id = exit_id_;
    if (exit_may_move) {
      bool touched_exit = std::find(change.peers.begin(), change.peers.end(), exit_id_) != change.peers.end();
      if (change.all || touched_exit || !exit_id_ || !m.peers.contains(exit_id_)) exit_id = PickExitNode(m);
    }
    int64_t old_exit = exit_id_;
    if (exit_id != exit_id_) {
      if (exit_id) {
        log::Infoln("[Tailscale](%s) exit node: %s", s_.name, m.peers.at(exit_id).name);
      } else if (!s_.exit_node.empty()) {
        log::Warnln("[Tailscale](%s) set exit node failed: %s", s_.name,
                    "no peer matches exit-node " + s_.exit_node);
      }
      exit_id_ = exit_id;
      exit_in_use_.store(exit_id != 0);
    } else if (!exit_id && !s_.exit_node.empty() && !exit_warned_) {
      log::Warnln("[Tailscale](%s) set exit node failed: %s", s_.name, "no peer matches exit-node " + s_.exit_node);
    }
    exit_warned_ = !s_.exit_node.empty() && !exit_id;
    auto configure = [&](int64_t id) {
      auto it = m.peers.find(id);
      ConfigurePeer(id, it == m.peers.end() ? nullptr : &it->second, conf);
    };
    if (change.all) {
      std::vector<int64_t> gone;
      for (const auto& [id, _] : configured_)
        if (!m.peers.contains(id)) gone.push_back(id);
      for (int64_t id : gone) configure(id);
      for (const auto& [id, _] : m.peers) configure(id);
    } else {
      for (int64_t id : change.peers) configure(id);
      if (exit_id != old_exit) {
        if (old_exit) configure(old_exit);
        if (exit_id) configure(exit_id);
      }
    }
    std::shared_ptr<wireguard::Device> dev;
    std::vector<task::Event> waiters;
    std::shared_ptr<StackTunnel> old_tun;
    {
      std::lock_guard lk(mu_);
      // MagicDNS's view: of a delta, only what it touched is copied.
      if (change.all) {
        map_.peers = m.peers;
      } else {
        for (int64_t id : change.peers) {
          auto it = m.peers.find(id);
          if (it == m.peers.end()) map_.peers.erase(id);
          else map_.peers.insert_or_assign(id, it->second);
        }
      }
      map_.self = m.self;
      map_.dns = m.dns;
      map_.domain = m.domain;
      if (change.all || change.derp) map_.derp = m.derp;
      dns_exit_id_ = exit_id;
      dev = device_;
      std::vector<net::IP> addrs;
      for (const auto& a : m.self->addresses) addrs.push_back(net::Unmap(a.addr));
      // A map that gives us new addresses (the server renumbered the node)
      // gets a new stack on them: connections from the old ones could no
      // longer be answered, and new ones must leave from what peers now
      // accept from us.
      if (!tun_ || tun_->addrs != addrs) {
        old_tun = tun_;
        tun_ = NewTunnel(addrs, dev);
        if (!old_tun) waiters.swap(waiters_);
        std::string text;
        for (const auto& a : addrs) text += (text.empty() ? "" : ", ") + a.to_string();
        if (old_tun) log::Infoln("[Tailscale](%s) node %s has new addresses: %s", s_.name, m.self->name, text);
        else log::Infoln("[Tailscale](%s) node %s is up with %s", s_.name, m.self->name, text);
      }
    }
    if (old_tun) old_tun->Close();
    if (dev && !conf.empty()) {
      auto r = dev->IpcSet(conf);
      if (!r) log::Warnln("[Tailscale](%s) apply map: %s", s_.name, r.error().Message());
    }
    for (auto& w : waiters) w.Set();
  }

  static std::shared_ptr<StackTunnel> NewTunnel(const std::vector<net::IP>& addrs,
                                                const std::shared_ptr<wireguard::Device>& dev) {
    auto tun = std::make_shared<StackTunnel>();
    tun->addrs = addrs;
    tun::NetStack::Options so;
    so.mtu = kTunnelMtu;
    so.addresses = addrs;
    std::weak_ptr<wireguard::Device> wd = dev;
    so.output = [wd](std::span<const uint8_t> pkt) {
      if (auto d = wd.lock()) d->Send(pkt);
    };
    std::weak_ptr<StackTunnel> wt = tun;
    so.other = [wt](tun::ip::Packet& p) {
      if (auto t = wt.lock()) t->Other(p);
    };
    tun->stack = tun::NetStack::New(std::move(so));
    return tun;
  }

  // One session: key, channel, register, map poll until it ends.
  Task<Result<>> Session(task::Context ctx) {
    ts::ControlTarget target{s_.control.host, s_.control.prefix};
    auto kc = co_await DialControl(ctx);
    if (!kc) co_return Fail(kc.error());
    auto server_key = co_await ts::FetchServerKey(*kc, target);
    if (!server_key) co_return Fail(server_key.error());
    auto cc = co_await DialControl(ctx);
    if (!cc) co_return Fail(cc.error());
    auto session = co_await ts::OpenChannel(*cc, target, keys_->machine, *server_key);
    if (!session) co_return Fail(session.error());
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (*session)->Close();
        co_return Fail(Error::New("tailscale outbound closed"));
      }
      session_ = *session;
    }
    struct Drop {
      TailnetNode* n;
      std::shared_ptr<http2::Session> s;
      ~Drop() {
        std::lock_guard lk(n->mu_);
        if (n->session_ == s) {
          n->session_.reset();
          n->report_base_.reset();
        }
        if (!n->closed_) s->Close();
      }
    } drop{this, *session};
    ts::RegisterParams rp;
    rp.node_pub = wireguard::PublicKey(keys_->node);
    rp.hostname = s_.hostname;
    rp.auth_key = s_.auth_key;
    rp.ephemeral = s_.ephemeral;
    auto reg = co_await ts::Register(**session, target, rp);
    if (!reg) co_return Fail(reg.error());
    auto data = co_await OpenData(ctx);
    if (!data) co_return Fail(data.error());
    ts::MapParams mp;
    mp.node_pub = rp.node_pub;
    mp.disco_pub = disco_pub_;
    mp.hostname = s_.hostname;
    FillEndpoints(mp);
    {
      std::lock_guard lk(relay_mu_);
      mp.home_derp = home_region_;
    }
    auto st = co_await ts::PostStream(**session, target, "/machine/map", mp.node_pub, ts::MapBody(mp));
    if (!st) co_return Fail(st.error());
    {
      // From here on a change of endpoints or home goes to this session.
      std::lock_guard lk(mu_);
      report_base_ = mp;
      report_ex_ = co_await asio::this_coro::executor;
    }
    // The poll answered: its own deadline watches it from here, and the
    // channel's pings the connection.
    (void)(*cc)->SetReadDeadline(net::kNoDeadline);
    ts::MapFrameReader frames;
    ts::NetMap map;
    bool first = true;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      // The server sends keep-alives well within this; silence means the
      // poll is dead and a new session starts.
      (void)(*st)->SetReadDeadline(net::Clock::now() + s_.silence);
      auto r = co_await (*st)->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      if (!r) {
        (void)(*st)->Close();
        co_return Fail(r.error().Is(ErrEOF) ? Error::New("map stream ended") : r.error());
      }
      auto fed = frames.Feed(std::span<const uint8_t>(buf.data(), *r));
      if (!fed) {
        (void)(*st)->Close();
        co_return Fail(fed.error());
      }
      while (auto f = frames.Next()) {
        auto msg = ts::DecodeMapMessage(*f, mp.zstd);
        if (!msg) {
          (void)(*st)->Close();
          co_return Fail(msg.error());
        }
        bool keep_alive = false;
        ts::MapChange change;
        auto a = ts::ApplyMapResponse(map, *msg, &keep_alive, &change);
        if (!a) {
          (void)(*st)->Close();
          co_return Fail(a.error());
        }
        if (keep_alive) continue;
        if (first) {
          log::Infoln("[Tailscale](%s) map received: %d peers", s_.name, int(map.peers.size()));
          mapped_at_ = ts::Backoff::Clock::now();
        }
        // A session's first map is all new to it, peers or none.
        if (first) change.all = true;
        first = false;
        ++maps_;
        ApplyPaths(map, change);
        ApplyMap(map, change);
      }
    }
  }

  // Peers learn our endpoints and home relay from the server: once the
  // poll runs (its request carried them so far), each change is a lite
  // update. One is in flight at a time, beside the poll (which must go on
  // being read) on the session's executor; changes meanwhile are sent
  // together after it. A server that never answers holds one stream for
  // one silence.
  void ReportChange() {
    std::optional<Executor> ex;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !report_base_) return;
      if (report_busy_) {
        report_again_ = true;
        return;
      }
      report_busy_ = true;
      ex = report_ex_;
    }
    task::Spawn(*ex, Report(weak_from_this()), "tailscale map report");
  }

  static Task<void> Report(std::weak_ptr<TailnetNode> weak) {
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      ts::MapParams lite;
      std::shared_ptr<http2::Session> session;
      {
        std::lock_guard lk(self->mu_);
        self->report_again_ = false;
        if (self->closed_ || !self->report_base_ || !self->session_) {
          self->report_busy_ = false;
          co_return;
        }
        lite = *self->report_base_;
        session = self->session_;
      }
      lite.stream = false;
      self->FillEndpoints(lite);
      {
        std::lock_guard lk(self->relay_mu_);
        lite.home_derp = self->home_region_;
      }
      ts::ControlTarget target{self->s_.control.host, self->s_.control.prefix};
      auto deadline = net::Clock::now() + self->s_.silence;
      std::string name = self->s_.name;
      self.reset();
      auto u = co_await ts::Post(*session, target, "/machine/map", lite.node_pub, ts::MapBody(lite), 64 * 1024,
                                 deadline);
      if (!u) log::Warnln("[Tailscale](%s) report endpoints and home relay: %s", name, u.error().Message());
      self = weak.lock();
      if (!self) co_return;
      std::lock_guard lk(self->mu_);
      if (!self->report_again_) {
        self->report_busy_ = false;
        co_return;
      }
    }
  }

  static Task<void> Run(std::shared_ptr<TailnetNode> self) {
    auto keys = LoadOrCreateKeys(self->s_.state_dir);
    if (!keys) {
      self->NoteFailure(keys.error().Message());
      co_return;
    }
    self->keys_ = *keys;
    self->node_pub_ = wireguard::PublicKey(keys->node);
    // A fresh disco key each run: it is never stored.
    self->disco_priv_ = wireguard::NewPrivateKey();
    self->disco_pub_ = wireguard::PublicKey(self->disco_priv_);
    ts::Backoff backoff(std::chrono::seconds(1), kRetryMax);
    auto ex = co_await asio::this_coro::executor;
    while (!self->Closed()) {
      self->mapped_at_.reset();
      auto r = co_await self->Session(task::Context::Background());
      if (self->Closed()) break;
      // A session counts from its first map: one that lived a while starts
      // the backoff afresh, one that died at once does not.
      if (self->mapped_at_) backoff.Up(*self->mapped_at_);
      auto wait = backoff.Failed(ts::Backoff::Clock::now());
      std::string why = r ? std::string("control session ended") : r.error().Message();
      log::Warnln("[Tailscale](%s) %s; retrying in %ds", self->s_.name, why,
                  int(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      self->NoteFailure(why);
      asio::steady_timer t(ex);
      t.expires_after(wait);
      [[maybe_unused]] auto [ec] = co_await t.async_wait(use_nothrow);
    }
  }

  // Records why the node is not up and lets the waiters see it.
  void NoteFailure(std::string why) {
    std::vector<task::Event> waiters;
    {
      std::lock_guard lk(mu_);
      last_error_ = std::move(why);
      if (tun_) return;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.Set();
  }

  Settings s_;
  std::optional<NodeKeys> keys_;
  ts::Key node_pub_{}, disco_priv_{}, disco_pub_{};
  // Lock order: path_mu_, then mu_ or relay_mu_; the device's lock comes
  // before all of them (its callbacks take them), none is held calling it.
  std::mutex path_mu_;
  std::map<ts::Key, PeerState> peer_state_;  // by node key
  std::map<uint64_t, ts::Key> by_index_;
  std::map<ts::Key, ts::Key> by_disco_;
  uint64_t next_index_ = 1;
  std::mutex relay_mu_;
  std::map<int, Relay> relays_;
  std::map<int, ts::DerpRegion> derp_map_;
  int home_region_ = 0;
  std::map<ts::stun::TxID, StunProbe> stun_pending_;  // this round's probes
  std::map<int, std::chrono::nanoseconds> stun_rtt_;    // by region, answered in the last round or this one
  bool stun_round_answered_ = false;
  bool closed_relays_ = false;
  // Session task only: what the device has of each peer, by ID.
  struct Configured {
    ts::Key key{};
    std::string endpoint, allowed;
  };
  std::map<int64_t, Configured> configured_;
  std::map<int64_t, ts::Key> path_ids_;  // under path_mu_: the peers with path state, by ID
  int64_t exit_id_ = 0;                   // session task only: the exit node in use
  std::atomic<bool> exit_in_use_{false};
  bool exit_warned_ = false;
  std::mutex mu_;
  bool started_ = false, closed_ = false;
  std::string last_error_;
  uint64_t maps_ = 0;  // maps applied; only the control task touches it
  std::optional<ts::Backoff::Clock::time_point> mapped_at_;  // the session's first map; control task only
  std::vector<task::Event> waiters_;
  std::shared_ptr<http2::Session> session_;
  std::shared_ptr<WgBind> bind_;  // the UDP socket, shared by WireGuard, disco and STUN
  std::shared_ptr<wireguard::Device> device_;
  std::shared_ptr<StackTunnel> tun_;
  std::vector<net::AddrPort> local_endpoints_;
  std::optional<net::AddrPort> stun_endpoint_;
  task::Event stun_wake_;  // ends the STUN loop's wait: a new DERP map, Close
  // The poll's request, while it runs, and its session's executor: what a
  // lite update starts from and where it runs.
  std::optional<ts::MapParams> report_base_;
  Executor report_ex_;
  bool report_busy_ = false, report_again_ = false;
  std::shared_ptr<std::atomic<bool>> ticker_stop_;
  ts::NetMap map_;
  std::map<int64_t, std::vector<cidr::Prefix>> routed_;  // what the device sends to each peer
  int64_t dns_exit_id_ = 0;           // the exit node in use, for DNS
};

namespace {

// The DNS transport "tailscale://<name>": MagicDNS answers from the map
// (node names, reverse names of the tailnet, NXDOMAIN under its domains);
// other names go to the resolvers UpstreamResolvers names, each tried in
// turn until one answers: addresses over TCP, URLs as DNS over HTTPS (or
// HTTP, for an exit node's peer API), dialled through the node wherever
// the tailnet routes them.
class TailnetDnsClient final : public dns::Client {
 public:
  TailnetDnsClient(std::string name, std::weak_ptr<TailnetNode> n) : name_(std::move(name)), node_(std::move(n)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {
    std::lock_guard lk(mu_);
    clients_.clear();
  }
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context ctx, const dns::msg::Msg& m) override {
    if (m.Question.empty()) co_return Fail(Error::New("should have one question at least"));
    auto node = node_.lock();
    if (!node) co_return Fail(Error::New("tailscale outbound closed"));
    node->Start();
    auto up = co_await node->WaitReady(ctx);
    if (!up) co_return Fail(up.error());
    const auto& q = m.Question.front();
    if (!dns::msg::IsKnownType(q.Qtype))
      co_return Fail(Error::New("unsupported query type: " + std::to_string(q.Qtype)));
    if (auto local = node->AnswerLocally(m)) co_return *local;
    auto [resolvers, exit] = node->Upstreams();
    if (resolvers.empty())
      co_return Fail(Error::New(exit ? "the tailnet's DNS configuration names no resolver to use with the exit node"
                                     : "the tailnet's DNS configuration names no resolver"));
    std::optional<Error> why;
    std::optional<dns::msg::Msg> refused;
    for (size_t i = 0; i < resolvers.size(); i++) {
      const auto& r = resolvers[i];
      // A URL's host name, asked through this very resolver, would wait on
      // itself: the name goes to the next one.
      if (r.bootstrap.empty() && UrlHost(r.addr) == ts::CanonicalName(q.Name)) continue;
      auto client = ClientFor(r);
      // Each resolver has its share of the time left: one that is down
      // must leave those after it room to answer.
      auto share = std::chrono::steady_clock::duration(dns::kExchangeTimeout);
      if (auto d = ctx.Deadline())
        share = std::min(share, (*d - std::chrono::steady_clock::now()) / int64_t(resolvers.size() - i));
      auto [rctx, cancel] = task::Context::WithTimeout(ctx, share);
      auto a = co_await client->ExchangeContext(rctx, m);
      cancel();
      if (a && a->Rcode != dns::msg::RcodeServerFailure && a->Rcode != dns::msg::RcodeRefused) {
        a->Id = m.Id;
        co_return *a;
      }
      if (a) {
        refused = *a;
        why = Error::New("resolver " + r.addr + " answered rcode " + std::to_string(a->Rcode));
      } else {
        why = a.error().WithText("resolver " + r.addr + ": " + a.error().Message());
        client->ResetConnection();
      }
      if (ctx.Err()) break;
    }
    if (refused) {
      refused->Id = m.Id;
      co_return *refused;
    }
    if (!why) co_return Fail(Error::New("no resolver of the tailnet can look up " + q.Name));
    co_return Fail(*why);
  }

  // The host of an http(s) URL, lower case; empty for an address.
  static std::string UrlHost(std::string_view url) {
    for (std::string_view scheme : {"https://", "http://"})
      if (url.starts_with(scheme)) {
        url.remove_prefix(scheme.size());
        url = url.substr(0, url.find('/'));
        if (auto hp = net::SplitHostPort(url)) return ts::CanonicalName(hp->first);
        return ts::CanonicalName(url);
      }
    return {};
  }

 private:
  // One client per resolver, kept for the connections DoH reuses.
  dns::ClientPtr ClientFor(const ts::Resolver& r) {
    std::lock_guard lk(mu_);
    auto& c = clients_[r.addr];
    if (c) return c;
    std::weak_ptr<TailnetNode> weak = node_;
    std::vector<std::string> bootstrap = r.bootstrap;
    dns::DialFunc dial = [weak, bootstrap](task::Context ctx, std::string network, std::string addr) {
      return Dial(weak, bootstrap, std::move(ctx), std::move(network), std::move(addr));
    };
    if (r.addr.starts_with("https://") || r.addr.starts_with("http://")) {
      c = dns::NewDoHClient(r.addr, std::move(dial));
    } else {
      std::string addr = r.addr;
      if (!net::AddrPort::Parse(addr)) addr = net::JoinHostPort(addr, "53");
      c = dns::NewPlainClient(addr, "tcp", std::move(dial));
    }
    return c;
  }

  static Task<Result<net::ConnPtr>> Dial(std::weak_ptr<TailnetNode> weak, std::vector<std::string> bootstrap,
                                         task::Context ctx, std::string network, std::string addr) {
    auto n = weak.lock();
    if (!n) co_return Fail(Error::New("tailscale outbound closed"));
    // A URL's host name goes to the address the map gives for it, so the
    // name is never looked up through this transport itself.
    if (auto hp = net::SplitHostPort(addr); hp && !net::ParseIP(hp->first) && !bootstrap.empty())
      addr = net::JoinHostPort(bootstrap.front(), hp->second);
    co_return co_await n->DialResolver(std::move(ctx), std::move(network), std::move(addr));
  }

  std::string name_;
  std::weak_ptr<TailnetNode> node_;
  std::mutex mu_;
  std::map<std::string, dns::ClientPtr> clients_;
};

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
  NIMBRA_TRY(auto url, ParseControlURL(o.ControlURL));
  auto& paths = constant::Paths();
  std::string dir = paths.Resolve(o.StateDir.empty() ? "tailscale" : o.StateDir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  o.StateDir = dir;
  auto s = o.Basic.Settings(o.Name, o.ControlURL, constant::AdapterType::Tailscale);
  s.UDP = o.UDP;
  auto a = std::make_shared<Tailscale>(s, o);
  TailnetNode::Settings ns;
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
  ns.dialer = a->dialer_;
  a->node_ = std::make_shared<TailnetNode>(std::move(ns));
  a->unregister_dns_ = dns::RegisterTailscaleDnsClient(o.Name, std::make_shared<TailnetDnsClient>(o.Name, a->node_));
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

void Tailscale::SetSilenceForTesting(std::chrono::steady_clock::duration d) { node_->SetSilenceForTesting(d); }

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
  if (option_.ExitNodeAllowLanAccess.value_or(false) && node_->ExitNodeInUse() && md.DstIP &&
      OnLocalNetwork(*md.DstIP)) {
    auto c = co_await dialer_->DialContext(ctx, "tcp", md.RemoteAddress());
    if (!c) co_return Fail(c.error());
    co_return NewConn(std::move(*c), *this);
  }
  co_return co_await DialInStack(ctx, md, *this, (*tun)->stack, nullptr);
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
  co_return co_await ListenInStack(ctx, m, *this, *tun, nullptr);
}

}  // namespace nimbra::outbound
