// The node's data paths: the UDP socket it shares between WireGuard, disco
// and STUN, the WireGuard device on it, the relays, and the STUN rounds
// that learn the public endpoint and pick the home relay.
#include <ifaddrs.h>

#include <sodium.h>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/resolver/resolver.h"
#include "component/tls/client.h"
#include "log/log.h"
#include "transport/tailscale/node.h"

namespace nimbra::tailscale {

namespace {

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

disco::Clock::time_point Now() { return disco::Clock::now(); }

// Where one region takes STUN: its first node that has it on, at its
// IPv4 literal or its name (the socket speaks IPv4; "none" rules it out).
std::optional<DerpNode> StunNode(const DerpRegion& r) {
  for (const auto& n : r.nodes) {
    if (n.stun_port == 0) continue;
    if (n.ipv4 == "none") return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

// The UDP socket, the device and its timers: once, before the first map.
Task<Result<>> TailnetNode::OpenData(task::Context ctx) {
  {
    std::lock_guard lk(mu_);
    if (bind_) co_return Ok();
  }
  std::weak_ptr<TailnetNode> weak = shared_from_this();
  auto bind = s_.new_socket([weak](std::span<uint8_t> m, const net::AddrPort& from) {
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
  dopt.endpoint_of = [weak](const Key& peer, const net::AddrPort& from) {
    auto self = weak.lock();
    return self ? self->EndpointOf(peer, from) : from;
  };
  dopt.deliver = [weak](std::span<uint8_t> pkt) {
    if (auto self = weak.lock()) {
      std::shared_ptr<NodeStack> tun;
      {
        std::lock_guard lk(self->mu_);
        tun = self->tun_;
      }
      if (tun) tun->Input(pkt);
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
  task::Spawn(task::Workers().Next(), s_.device_timers(dev, stop), "tailscale timers");
  task::Spawn(task::Workers().Next(), StunLoop(weak), "tailscale stun");
  co_return Ok();
}

// One datagram of the shared socket: STUN first (answers to our
// probes), then disco, which never reaches WireGuard; peer-relay
// encapsulation is not ours.
void TailnetNode::FromUdp(std::span<uint8_t> m, const net::AddrPort& from) {
  if (stun::LooksLikeStun(m)) {
    OnStun(m);
    return;
  }
  if (disco::LooksLikeDisco(m)) {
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

void TailnetNode::UdpWrite(std::span<uint8_t> m, const net::AddrPort& to) {
  std::shared_ptr<NodeSocket> bind;
  {
    std::lock_guard lk(mu_);
    bind = bind_;
  }
  if (bind) bind->Send(m, to);
}

bool TailnetNode::HasRelayRegion(int region) {
  std::lock_guard lk(relay_mu_);
  return derp_map_.contains(region);
}

// The connection to the relay of `region`, when up; dials it otherwise.
std::shared_ptr<derp::Client> TailnetNode::EnsureRelay(int region) {
  if (region <= 0) return nullptr;
  std::shared_ptr<derp::Client> c;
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
void TailnetNode::RelayWrite(int region, const Key& dst, std::span<const uint8_t> m) {
  if (auto c = EnsureRelay(region)) c->Send(dst, m);
}

void TailnetNode::SendDisco(PeerState& ps, const disco::Message& msg, const net::AddrPort* udp, int region) {
  auto pkt = disco::Seal(disco_pub_, ps.shared, msg);
  if (udp) UdpWrite(pkt, *udp);
  else RelayWrite(region, ps.key, pkt);
}

void TailnetNode::SendPings(PeerState& ps, const std::vector<std::pair<net::AddrPort, disco::TxID>>& pings) {
  for (const auto& [ep, tx] : pings) {
    disco::Message m;
    m.type = disco::kPing;
    m.tx = tx;
    m.node_key = node_pub_;
    SendDisco(ps, m, &ep, 0);
  }
}

// One WireGuard message for the peer the device knows by `to`: over the
// trusted UDP path alone, else over the relay as well while pings look
// for a direct path (a call-me-maybe asks the peer to ping us too).
void TailnetNode::SendToPeer(std::span<uint8_t> m, const net::AddrPort& to) {
  uint64_t idx = PeerIndex(to);
  if (!idx) return;
  std::optional<net::AddrPort> udp;
  int region = 0;
  Key key{};
  {
    std::lock_guard lk(path_mu_);
    auto it = by_index_.find(idx);
    if (it == by_index_.end()) return;
    auto& ps = peer_state_.at(it->second);
    auto now = Now();
    // A peer without a disco key cannot prove a path: it is reached at
    // the first endpoint the map gives (a plain WireGuard peer) and over
    // its relay when it has one.
    auto route = ps.has_disco ? ps.paths.Send(now) : disco::PeerPaths::Route{ps.map_endpoint, true, false};
    udp = route.udp;
    key = ps.key;
    region = RegionOf(ps);
    if (route.relay) {
      if (route.ping) {
        auto due = ps.paths.DuePings(now);
        if (!due.empty()) {
          SendPings(ps, due);
          disco::Message cmm;
          cmm.type = disco::kCallMeMaybe;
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

net::AddrPort TailnetNode::EndpointOf(const Key& peer, const net::AddrPort& from) {
  std::lock_guard lk(path_mu_);
  auto it = peer_state_.find(peer);
  return it == peer_state_.end() ? from : PeerEndpoint(it->second.index);
}

// A disco message from the UDP address `from` or, when `relay_src` is
// set, from that node key over the relay of `region`.
void TailnetNode::HandleDisco(std::span<const uint8_t> pkt, const net::AddrPort& from, const Key* relay_src,
                              int region) {
  std::lock_guard lk(path_mu_);
  auto dk = by_disco_.find(disco::Sender(pkt));
  if (dk == by_disco_.end()) return;  // not a disco key of the map
  auto& ps = peer_state_.at(dk->second);
  // Over a relay a node speaks only for itself.
  if (relay_src && *relay_src != ps.key) return;
  auto msg = disco::Open(ps.shared, pkt);
  if (!msg) return;
  auto now = Now();
  switch (msg->type) {
    case disco::kPing: {
      if (msg->node_key && *msg->node_key != ps.key) return;
      disco::Message pong;
      pong.type = disco::kPong;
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
    case disco::kPong:
      if (relay_src) return;
      if (ps.paths.OnPong(msg->tx, from, now) || !ps.direct_logged) {
        if (ps.paths.Trusted(now) && ps.paths.Best()) {
          log::Infoln("[Tailscale](%s) direct path to %s: %s", s_.name, ps.name, ps.paths.Best()->String());
          ps.direct_logged = true;
        }
      }
      break;
    case disco::kCallMeMaybe:
      // Only a relay vouches for who sent it.
      if (!relay_src) return;
      ps.paths.SetCallMeMaybe(msg->endpoints);
      SendPings(ps, ps.paths.DuePings(now, true));
      break;
  }
}

// A frame's packet from a relay: only from node keys of the map.
void TailnetNode::FromRelay(int region, const Key& src, std::span<uint8_t> pkt) {
  if (disco::LooksLikeDisco(pkt)) {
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

Task<Result<net::ConnPtr>> TailnetNode::DialRelay(task::Context ctx, const DerpNode& n) {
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
Task<void> TailnetNode::RelayLoop(std::weak_ptr<TailnetNode> weak, int region) {
  Backoff backoff(std::chrono::seconds(1), kRetryMax);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto self = weak.lock();
    if (!self || self->Closed()) co_return;
    std::vector<DerpNode> nodes;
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
    std::shared_ptr<derp::Client> client;
    for (const auto& n : nodes) {
      if (n.stun_only) continue;
      auto c = co_await self->DialRelay(task::Context::Background(), n);
      if (!c) {
        why = c.error().Message();
        continue;
      }
      auto host = n.host_name + (n.port == 443 ? "" : ":" + std::to_string(n.port));
      auto cl = co_await derp::Client::Connect(*c, host, self->keys_->node);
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
      backoff.Up(Backoff::Clock::now());
      std::weak_ptr<TailnetNode> w = self;
      derp::Client::OnPacket on_packet = [w, region](const Key& src, std::span<uint8_t> pkt) {
        if (auto n = w.lock()) n->FromRelay(region, src, pkt);
      };
      derp::Client::OnGone on_gone = [](const Key&) {};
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
    auto wait = backoff.Failed(Backoff::Clock::now());
    log::Warnln("[Tailscale](%s) relay region %d: %s; retrying in %ds", self->s_.name, region, why,
                int(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    self.reset();
    asio::steady_timer t(ex);
    t.expires_after(wait);
    [[maybe_unused]] auto [ec] = co_await t.async_wait(use_nothrow);
  }
}

// One peer's path state from the map (none: it left or may not be used).
void TailnetNode::UpdatePathLocked(int64_t id, const Node* p) {
  bool usable = p && !p->expired && p->key != Key{} && p->key != node_pub_;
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
    ps.shared = disco::Precompute(disco_priv_, p->disco);
    by_disco_[p->disco] = p->key;
  }
  ps.has_disco = p->has_disco;
}

void TailnetNode::ErasePathLocked(const Key& key) {
  auto it = peer_state_.find(key);
  if (it == peer_state_.end()) return;
  if (it->second.has_disco) by_disco_.erase(it->second.disco);
  by_index_.erase(it->second.index);
  peer_state_.erase(it);
}

// The peers' path state and the relay map from a new map (of a delta,
// only the peers it touched); the home region by STUN round trip
// (PickHomeLocked). A new DERP map starts a STUN round.
void TailnetNode::ApplyPaths(const NetMap& m, const MapChange& change) {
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
  std::vector<std::shared_ptr<derp::Client>> stale;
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

// A region of the map not barred from being home, with a relay to keep
// connected (a STUN-only node is none).
bool TailnetNode::MayBeHomeLocked(int region) const {
  auto it = derp_map_.find(region);
  if (it == derp_map_.end() || it->second.no_home) return false;
  const auto& nodes = it->second.nodes;
  return std::any_of(nodes.begin(), nodes.end(), [](const DerpNode& n) { return !n.stun_only; });
}

// Without any answer the current home stays (at first: the map's first
// region that may be a home); an unmeasured home gives way to a measured
// region, a measured one only to a clearly nearer one.
int TailnetNode::PickHomeLocked() const {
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
void TailnetNode::ReHome() {
  int old = 0, now = 0;
  std::shared_ptr<derp::Client> old_client;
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
void TailnetNode::FillEndpoints(MapParams& p) {
  std::lock_guard lk(mu_);
  p.endpoints = local_endpoints_;
  p.endpoint_types.assign(p.endpoints.size(), 1);
  if (stun_endpoint_) {
    p.endpoints.push_back(*stun_endpoint_);
    p.endpoint_types.push_back(2);
  }
}

// A new round: what the last one left unanswered counts as unmeasured
// (and a round with no answer at all takes the learnt endpoint back).
std::vector<std::pair<int, DerpNode>> TailnetNode::StartStunRound() {
  std::vector<std::pair<int, DerpNode>> out;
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

void TailnetNode::SendStun(int region, const net::AddrPort& to) {
  auto tx = stun::NewTxID();
  {
    std::lock_guard lk(relay_mu_);
    stun_pending_[tx] = StunProbe{region, net::Clock::now()};
  }
  auto req = stun::Request(tx);
  UdpWrite(req, to);
}

// An answer on the shared socket: the region's round trip, and (from
// the round's first answer) our public address, unless it is one of
// the interfaces' already.
void TailnetNode::OnStun(std::span<const uint8_t> m) {
  auto r = stun::ParseResponse(m);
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
Task<void> TailnetNode::StunLoop(std::weak_ptr<TailnetNode> weak) {
  for (;;) {
    task::Event wake;
    std::vector<std::pair<int, DerpNode>> targets;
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

}  // namespace nimbra::tailscale
