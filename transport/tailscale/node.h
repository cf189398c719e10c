// The core as a node of a tailnet. The node keeps its machine and node
// keys in its state directory (files 0600), talks to the coordination
// server over the Noise channel, takes its addresses and its peers from
// the streamed map, and runs our WireGuard device to the node keys the
// current map names (the device has no other peers), over a UDP socket
// and an IP stack its owner hands in (the proxy adapter builds both: they
// are the tunnel proxies' own pieces, which this floor cannot reach).
//
// Paths to peers: WireGuard knows each peer by a placeholder endpoint; each
// message goes over the UDP path a disco pong proved (alone while it is
// trusted), else over the relay of the peer's home region (and UDP both,
// while a round of pings and a call-me-maybe looks for a direct path).
// STUN from the same socket (every 20-30 s) learns the public endpoint
// and each region's round trip: the home relay is the nearest region that
// may be a home (the map's first such until one answers). It stays
// connected; endpoints and home go to the server with lite map updates;
// other regions are dialled when a peer there is first used.
// Disco, relay packets and WireGuard are taken only from keys of the map.
// The map is asked for zstd-compressed; a poll (or a relay) silent for
// 120 s, its handshakes included, is dropped and dialled again.
//
// Subnet routes are taken with `accept_routes`, the default routes only
// from the chosen exit node; with LAN access the host's own subnets stay
// off the exit node (KeepsOffExitNode). For DNS the node answers MagicDNS
// from the map, names the map's resolvers and dials them through itself
// where the tailnet routes them (the "tailscale://" transport in dns/ asks
// it). A new self address from the map (the server renumbered the node)
// gets a new stack on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/dnsmsg/msg.h"
#include "common/task/sync.h"
#include "constant/adapters.h"
#include "transport/tailscale/control.h"
#include "transport/tailscale/derp.h"
#include "transport/tailscale/disco.h"
#include "transport/tailscale/stun.h"
#include "transport/wireguard/device.h"

namespace nimbra::tailscale {

// A relay or the map poll that sends nothing (not even a keep-alive) for
// this long is taken as dead.
inline constexpr auto kSilence = std::chrono::seconds(120);
// The device's and the stack's MTU.
inline constexpr uint32_t kTunnelMtu = 1280;

// The control URL as host, port, TLS and path prefix.
struct ControlURL {
  std::string host;
  std::string port;
  bool tls = true;
  std::string prefix;
};

Result<ControlURL> ParseControlURL(const std::string& url);

// The UDP socket WireGuard, disco and STUN share (told apart as they
// arrive). Send never waits; what arrives goes to the receiver the
// socket was made with.
class NodeSocket {
 public:
  using Receiver = std::function<void(std::span<uint8_t>, const net::AddrPort&)>;
  virtual ~NodeSocket() = default;
  virtual Task<Result<>> Open(task::Context ctx) = 0;
  virtual void Send(std::span<uint8_t> m, const net::AddrPort& to) = 0;
  // Invalid while none is open.
  virtual net::AddrPort LocalAddr() = 0;
  virtual void Close() = 0;
};

// The IP stack over the node's addresses: it takes what WireGuard
// decrypted and puts out what the device seals. The node dials resolvers
// in it; its owner carries the proxied connections in it.
class NodeStack {
 public:
  virtual ~NodeStack() = default;
  virtual void Input(std::span<uint8_t> packet) = 0;
  virtual Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) = 0;
  virtual void Close() = 0;
};

class TailnetNode : public std::enable_shared_from_this<TailnetNode> {
 public:
  using StackOutput = std::function<void(std::span<const uint8_t>)>;
  struct Settings {
    std::string name, hostname, auth_key, state_dir;
    ControlURL control;
    bool ephemeral = false;
    bool accept_routes = false;
    // A peer's StableID, name or address; or "auto:<expr>".
    std::string exit_node;
    bool exit_node_allow_lan_access = false;
    std::shared_ptr<constant::Dialer> dialer;
    // How long a relay connection or the map poll may send nothing before
    // it is taken as dead; tests shorten it (no profile key sets it).
    std::chrono::steady_clock::duration silence = kSilence;
    // The shared UDP socket (opened once, before the first map), through
    // `dialer`.
    std::function<std::shared_ptr<NodeSocket>(NodeSocket::Receiver)> new_socket;
    // A stack on `addresses` that sends through `output`: one for the
    // first map, another whenever the map renumbers the node.
    std::function<std::shared_ptr<NodeStack>(const std::vector<net::IP>& addresses, StackOutput output)> new_stack;
    // Runs the device's timers until it is gone or stop is set.
    std::function<Task<void>(std::weak_ptr<wireguard::Device>, std::shared_ptr<std::atomic<bool>> stop)>
        device_timers;
  };
  explicit TailnetNode(Settings s) : s_(std::move(s)) {}

  void Start();
  // Waits for the first map (or the context's end, or Close); the stack
  // is the owner's, as new_stack made it.
  Task<Result<std::shared_ptr<NodeStack>>> WaitReady(task::Context ctx);
  void Close();

  // Names of the map's nodes, full or short, to their addresses.
  std::optional<std::vector<net::IP>> Lookup(const std::string& host);
  // What MagicDNS answers from the map itself; none: forward it.
  std::optional<dns::msg::Msg> AnswerLocally(const dns::msg::Msg& q);
  // Where other names go (see UpstreamResolvers), and whether an exit
  // node is in use.
  std::pair<std::vector<Resolver>, bool> Upstreams();
  // Whether names the map does not know are resolved in the tailnet: it
  // names resolvers, or an exit node carries our traffic (whose user must
  // not have names asked outside). Otherwise the host resolves them, as it
  // would for any program beside the node.
  bool ResolvesInTailnet();
  // A connection to a resolver: through the node's stack when the address
  // lies in the tailnet or its routes (the exit node's default routes
  // included), else through the dialer.
  Task<Result<net::ConnPtr>> DialResolver(task::Context ctx, std::string network, std::string address);
  // Whether TCP to dst is dialled directly although an exit node is in
  // use: LAN access keeps the host's own subnets local.
  bool KeepsOffExitNode(const net::IP& dst) const;

 private:
  // The longest wait before a control session or a relay is dialled again.
  static constexpr auto kRetryMax = std::chrono::seconds(30);

  // ---- the node and its control session (node.cpp)
  struct Keys {
    Key machine{}, node{};
  };
  // Created once in the state directory, readable only by us.
  static Result<Keys> LoadOrCreateKeys(const std::string& dir);
  static Task<void> Run(std::shared_ptr<TailnetNode> self);
  Task<Result<>> Session(task::Context ctx);
  Task<Result<net::ConnPtr>> DialControl(task::Context ctx);
  static Task<void> Logout(std::shared_ptr<TailnetNode> self, std::shared_ptr<http2::Session> session);
  void ReportChange();
  static Task<void> Report(std::weak_ptr<TailnetNode> weak);
  void NoteFailure(std::string why);
  void TearDown();
  bool Closed();
  void FillEndpoints(MapParams& p);

  // ---- the map: exit node, the device's peers, the stack (node.cpp)
  int64_t PickExitNode(const NetMap& m);
  std::vector<cidr::Prefix> AllowedFor(const Node& p, bool exit) const;
  void ConfigurePeer(int64_t id, const Node* p, std::string& conf);
  void ApplyMap(const NetMap& m, const MapChange& change);

  // ---- paths to peers: the shared UDP socket, relays, disco (node_paths.cpp)
  struct PeerState {
    Key key{};
    std::string name;
    uint64_t index = 0;
    bool has_disco = false;
    Key disco{};
    disco::Shared shared{};
    disco::PeerPaths paths;
    int home_derp = 0;
    int heard_region = 0;  // the relay region we last heard it on
    std::optional<net::AddrPort> map_endpoint;
    bool direct_logged = false;
  };
  struct Relay {
    std::shared_ptr<derp::Client> client;
    bool running = false;
  };
  Task<Result<>> OpenData(task::Context ctx);
  void FromUdp(std::span<uint8_t> m, const net::AddrPort& from);
  void UdpWrite(std::span<uint8_t> m, const net::AddrPort& to);
  bool HasRelayRegion(int region);
  std::shared_ptr<derp::Client> EnsureRelay(int region);
  void RelayWrite(int region, const Key& dst, std::span<const uint8_t> m);
  void SendDisco(PeerState& ps, const disco::Message& msg, const net::AddrPort* udp, int region);
  void SendPings(PeerState& ps, const std::vector<std::pair<net::AddrPort, disco::TxID>>& pings);
  int RegionOf(const PeerState& ps) const { return ps.home_derp ? ps.home_derp : ps.heard_region; }
  void SendToPeer(std::span<uint8_t> m, const net::AddrPort& to);
  net::AddrPort EndpointOf(const Key& peer, const net::AddrPort& from);
  void HandleDisco(std::span<const uint8_t> pkt, const net::AddrPort& from, const Key* relay_src, int region);
  void FromRelay(int region, const Key& src, std::span<uint8_t> pkt);
  Task<Result<net::ConnPtr>> DialRelay(task::Context ctx, const DerpNode& n);
  static Task<void> RelayLoop(std::weak_ptr<TailnetNode> weak, int region);
  void UpdatePathLocked(int64_t id, const Node* p);
  void ErasePathLocked(const Key& key);
  void ApplyPaths(const NetMap& m, const MapChange& change);

  // ---- STUN: our address as the internet sees it, the home by latency (node_paths.cpp)
  struct StunProbe {
    int region = 0;
    net::Clock::time_point sent;
  };
  bool MayBeHomeLocked(int region) const;
  int PickHomeLocked() const;
  void ReHome();
  std::vector<std::pair<int, DerpNode>> StartStunRound();
  void SendStun(int region, const net::AddrPort& to);
  void OnStun(std::span<const uint8_t> m);
  static Task<void> StunLoop(std::weak_ptr<TailnetNode> weak);

  Settings s_;
  std::optional<Keys> keys_;
  Key node_pub_{}, disco_priv_{}, disco_pub_{};
  // Lock order: path_mu_, then mu_ or relay_mu_; the device's lock comes
  // before all of them (its callbacks take them), none is held calling it.
  std::mutex path_mu_;
  std::map<Key, PeerState> peer_state_;  // by node key
  std::map<uint64_t, Key> by_index_;
  std::map<Key, Key> by_disco_;
  uint64_t next_index_ = 1;
  std::mutex relay_mu_;
  std::map<int, Relay> relays_;
  std::map<int, DerpRegion> derp_map_;
  int home_region_ = 0;
  std::map<stun::TxID, StunProbe> stun_pending_;     // this round's probes
  std::map<int, std::chrono::nanoseconds> stun_rtt_;  // by region, answered in the last round or this one
  bool stun_round_answered_ = false;
  bool closed_relays_ = false;
  // Session task only: what the device has of each peer, by ID.
  struct Configured {
    Key key{};
    std::string endpoint, allowed;
  };
  std::map<int64_t, Configured> configured_;
  std::map<int64_t, Key> path_ids_;  // under path_mu_: the peers with path state, by ID
  int64_t exit_id_ = 0;              // session task only: the exit node in use
  std::atomic<bool> exit_in_use_{false};
  bool exit_warned_ = false;
  std::mutex mu_;
  bool started_ = false, closed_ = false;
  std::string last_error_;
  uint64_t maps_ = 0;  // maps applied; only the control task touches it
  std::optional<Backoff::Clock::time_point> mapped_at_;  // the session's first map; control task only
  std::vector<task::Event> waiters_;
  std::shared_ptr<http2::Session> session_;
  std::shared_ptr<NodeSocket> bind_;  // the UDP socket, shared by WireGuard, disco and STUN
  std::shared_ptr<wireguard::Device> device_;
  std::shared_ptr<NodeStack> tun_;
  std::vector<net::IP> tun_addrs_;  // what tun_ was made on
  std::vector<net::AddrPort> local_endpoints_;
  std::optional<net::AddrPort> stun_endpoint_;
  task::Event stun_wake_;  // ends the STUN loop's wait: a new DERP map, Close
  // The poll's request, while it runs, and its session's executor: what a
  // lite update starts from and where it runs.
  std::optional<MapParams> report_base_;
  Executor report_ex_;
  bool report_busy_ = false, report_again_ = false;
  std::shared_ptr<std::atomic<bool>> ticker_stop_;
  NetMap map_;
  std::map<int64_t, std::vector<cidr::Prefix>> routed_;  // what the device sends to each peer
  int64_t dns_exit_id_ = 0;                               // the exit node in use, for DNS
};

}  // namespace nimbra::tailscale
