// The node's life and its control session: keys, the Noise channel, the
// map poll and the lite updates beside it, and what a map sets up (the
// exit node, the device's peers, the stack, the views DNS answers from).
#include "transport/tailscale/node.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sodium.h>

#include "common/json/json.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/client.h"
#include "log/log.h"
#include "transport/tailscale/magicdns.h"

namespace nimbra::tailscale {

namespace {

bool InPrefix(const cidr::Prefix& p, const net::IP& ip) {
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
  return a.is_v4() ? cmp(a.to_v4().to_bytes(), ip.to_v4().to_bytes())
                   : cmp(a.to_v6().to_bytes(), ip.to_v6().to_bytes());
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

bool IsDefaultRoute(const cidr::Prefix& p) { return p.bits == 0; }
bool OffersExit(const Node& n) {
  bool v4 = false, v6 = false;
  for (const auto& a : n.allowed_ips)
    if (IsDefaultRoute(a)) (net::Unmap(a.addr).is_v4() ? v4 : v6) = true;
  return v4 && v6;
}

}  // namespace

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

void TailnetNode::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  // Outside the lock: the task may begin on this thread before Spawn returns.
  task::Spawn(task::Workers().Next(), Run(shared_from_this()), "tailscale node");
}

Task<Result<std::shared_ptr<NodeStack>>> TailnetNode::WaitReady(task::Context ctx) {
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

std::optional<std::vector<net::IP>> TailnetNode::Lookup(const std::string& host) {
  std::lock_guard lk(mu_);
  const Node* n = FindNodeByName(map_, host);
  if (!n) return std::nullopt;
  std::vector<net::IP> out;
  for (const auto& p : n->addresses) out.push_back(net::Unmap(p.addr));
  return out;
}

std::optional<dns::msg::Msg> TailnetNode::AnswerLocally(const dns::msg::Msg& q) {
  std::lock_guard lk(mu_);
  return AnswerFromMap(map_, q);
}

std::pair<std::vector<Resolver>, bool> TailnetNode::Upstreams() {
  std::lock_guard lk(mu_);
  const Node* exit = nullptr;
  if (auto it = map_.peers.find(dns_exit_id_); dns_exit_id_ && it != map_.peers.end()) exit = &it->second;
  return {UpstreamResolvers(map_, exit), exit != nullptr};
}

bool TailnetNode::ResolvesInTailnet() {
  auto [ups, exit] = Upstreams();
  return exit || !ups.empty();
}

Task<Result<net::ConnPtr>> TailnetNode::DialResolver(task::Context ctx, std::string network, std::string address) {
  auto ap = net::AddrPort::Parse(address);
  std::shared_ptr<NodeStack> tun;
  bool inside = false;
  if (ap) {
    std::lock_guard lk(mu_);
    tun = tun_;
    net::IP ip = net::Unmap(ap->addr);
    inside = InTailnetRange(ip);
    for (const auto& [_, prefixes] : routed_)
      for (const auto& p : prefixes) inside = inside || InPrefix(p, ip);
  }
  if (inside && tun && network.starts_with("tcp")) {
    net::AddrPort dst = ap->Unmapped();
    auto c = co_await tun->Dial(ctx, dst);
    if (!c) co_return Fail(c.error().WithText("dial " + address + " in the tailnet: " + c.error().Message()));
    co_return c;
  }
  if (inside)
    co_return Fail(Error::New("dial " + network + " " + address + ": the tailnet carries only TCP to resolvers"));
  co_return co_await s_.dialer->DialContext(ctx, network, address);
}

bool TailnetNode::KeepsOffExitNode(const net::IP& dst) const {
  return s_.exit_node_allow_lan_access && exit_in_use_.load() && OnLocalNetwork(dst);
}

void TailnetNode::Close() {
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

Task<void> TailnetNode::Logout(std::shared_ptr<TailnetNode> self, std::shared_ptr<http2::Session> session) {
  RegisterParams p;
  p.node_pub = wireguard::PublicKey(self->keys_->node);
  p.hostname = self->s_.hostname;
  p.logout = true;
  ControlTarget t{self->s_.control.host, self->s_.control.prefix};
  auto r = co_await Register(*session, t, p);
  if (!r) log::Warnln("[Tailscale](%s) logout failed: %s", self->s_.name, r.error().Message());
  else log::Infoln("[Tailscale](%s) logged out", self->s_.name);
  session->Close();
}

void TailnetNode::TearDown() {
  std::shared_ptr<wireguard::Device> dev;
  std::shared_ptr<NodeStack> tun;
  std::shared_ptr<NodeSocket> bind;
  {
    std::lock_guard lk(mu_);
    dev = device_, tun = tun_, bind = bind_;
  }
  std::vector<std::shared_ptr<derp::Client>> relays;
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

bool TailnetNode::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

Task<Result<net::ConnPtr>> TailnetNode::DialControl(task::Context ctx) {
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

// The peer that carries traffic for the internet, if any: a fixed choice
// by StableID, name or address, or for "auto:<expr>" one of the peers
// that offer themselves (the previous pick while it stays a candidate).
int64_t TailnetNode::PickExitNode(const NetMap& m) {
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
std::vector<cidr::Prefix> TailnetNode::AllowedFor(const Node& p, bool exit) const {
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
void TailnetNode::ConfigurePeer(int64_t id, const Node* p, std::string& conf) {
  auto old = configured_.find(id);
  bool usable = p && !p->expired && p->key != Key{} && p->key != node_pub_;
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
  for (const auto& a : allowed)
    ips += "allowed_ip=" + net::Unmap(a.addr).to_string() + "/" + std::to_string(a.bits) + "\n";
  if (old != configured_.end() && old->second.endpoint == ep && old->second.allowed == ips) return;
  conf += "public_key=" + wireguard::KeyToHex(p->key) + "\n";
  if (old == configured_.end() || old->second.endpoint != ep) conf += "endpoint=" + ep + "\n";
  conf += "replace_allowed_ips=true\n" + ips;
  configured_[id] = Configured{p->key, ep, ips};
}

// The device's peers and the stack's addresses from a new map: of a
// delta only the peers it touched (and the exit node, when that moved)
// are configured again, so a patch costs what it changes.
void TailnetNode::ApplyMap(const NetMap& m, const MapChange& change) {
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
      log::Warnln("[Tailscale](%s) set exit node failed: %s", s_.name, "no peer matches exit-node " + s_.exit_node);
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
  std::shared_ptr<NodeStack> old_tun;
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
    if (!tun_ || tun_addrs_ != addrs) {
      old_tun = tun_;
      std::weak_ptr<wireguard::Device> wd = dev;
      tun_ = s_.new_stack(addrs, [wd](std::span<const uint8_t> pkt) {
        if (auto d = wd.lock()) d->Send(pkt);
      });
      tun_addrs_ = addrs;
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

// One session: key, channel, register, map poll until it ends.
Task<Result<>> TailnetNode::Session(task::Context ctx) {
  ControlTarget target{s_.control.host, s_.control.prefix};
  auto kc = co_await DialControl(ctx);
  if (!kc) co_return Fail(kc.error());
  auto server_key = co_await FetchServerKey(*kc, target);
  if (!server_key) co_return Fail(server_key.error());
  auto cc = co_await DialControl(ctx);
  if (!cc) co_return Fail(cc.error());
  auto session = co_await OpenChannel(*cc, target, keys_->machine, *server_key);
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
  RegisterParams rp;
  rp.node_pub = wireguard::PublicKey(keys_->node);
  rp.hostname = s_.hostname;
  rp.auth_key = s_.auth_key;
  rp.ephemeral = s_.ephemeral;
  auto reg = co_await Register(**session, target, rp);
  if (!reg) co_return Fail(reg.error());
  auto data = co_await OpenData(ctx);
  if (!data) co_return Fail(data.error());
  MapParams mp;
  mp.node_pub = rp.node_pub;
  mp.disco_pub = disco_pub_;
  mp.hostname = s_.hostname;
  FillEndpoints(mp);
  {
    std::lock_guard lk(relay_mu_);
    mp.home_derp = home_region_;
  }
  auto st = co_await PostStream(**session, target, "/machine/map", mp.node_pub, MapBody(mp));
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
  MapFrameReader frames;
  NetMap map;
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
      auto msg = DecodeMapMessage(*f, mp.zstd);
      if (!msg) {
        (void)(*st)->Close();
        co_return Fail(msg.error());
      }
      bool keep_alive = false;
      MapChange change;
      auto a = ApplyMapResponse(map, *msg, &keep_alive, &change);
      if (!a) {
        (void)(*st)->Close();
        co_return Fail(a.error());
      }
      if (keep_alive) continue;
      if (first) {
        log::Infoln("[Tailscale](%s) map received: %d peers", s_.name, int(map.peers.size()));
        mapped_at_ = Backoff::Clock::now();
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
void TailnetNode::ReportChange() {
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

Task<void> TailnetNode::Report(std::weak_ptr<TailnetNode> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    MapParams lite;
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
    ControlTarget target{self->s_.control.host, self->s_.control.prefix};
    auto deadline = net::Clock::now() + self->s_.silence;
    std::string name = self->s_.name;
    self.reset();
    auto u = co_await Post(*session, target, "/machine/map", lite.node_pub, MapBody(lite), 64 * 1024, deadline);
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

// The keys of the node, kept in the state directory: created once,
// readable only by us.
Result<TailnetNode::Keys> TailnetNode::LoadOrCreateKeys(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno(errno, "create state-dir " + dir));
  std::string path = dir + "/node-keys.json";
  Keys k;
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
    auto mk = ParseKeyText("privkey:", std::string_view(m->as_string()));
    auto nk = ParseKeyText("privkey:", std::string_view(n->as_string()));
    if (!mk || !nk) return Fail(Error::New("state file " + path + " has a bad key"));
    k.machine = *mk, k.node = *nk;
    return k;
  }
  k.machine = wireguard::NewPrivateKey();
  k.node = wireguard::NewPrivateKey();
  json::Writer w;
  w.BeginObject();
  w.Key("MachinePrivate").String(KeyText("privkey:", k.machine));
  w.Key("NodePrivate").String(KeyText("privkey:", k.node));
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

Task<void> TailnetNode::Run(std::shared_ptr<TailnetNode> self) {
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
  Backoff backoff(std::chrono::seconds(1), kRetryMax);
  auto ex = co_await asio::this_coro::executor;
  while (!self->Closed()) {
    self->mapped_at_.reset();
    auto r = co_await self->Session(task::Context::Background());
    if (self->Closed()) break;
    // A session counts from its first map: one that lived a while starts
    // the backoff afresh, one that died at once does not.
    if (self->mapped_at_) backoff.Up(*self->mapped_at_);
    auto wait = backoff.Failed(Backoff::Clock::now());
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
void TailnetNode::NoteFailure(std::string why) {
  std::vector<task::Event> waiters;
  {
    std::lock_guard lk(mu_);
    last_error_ = std::move(why);
    if (tun_) return;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w.Set();
}

}  // namespace nimbra::tailscale
