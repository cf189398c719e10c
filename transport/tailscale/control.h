// The tailnet node's control plane: key text forms, the Noise IK channel
// to the coordination server (the HTTP/1.1 upgrade, big-endian record
// nonces, the optional early payload), the register and map requests it
// carries over HTTP/2, and the map: its little-endian length frames and the
// full and delta responses applied to a network map.
//
// Nothing here keeps engine state or opens sockets: the caller gives the
// connection (already dialled) and owns what it gets back.
//
// Bounds on what the server can make us hold: a response head 16 KiB, a
// key or register answer 1 MiB, one Noise record 4096 bytes, the early
// payload 64 KiB, one map frame kMaxMapFrame; at most kMaxPeers peers with
// at most kMaxListItems addresses and endpoints each.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/cidr/ipcidr_set.h"
#include "transport/wireguard/noise.h"

namespace nimbra::tailscale {

using Key = wireguard::Key;

// The capability version we announce: below the peer-relay obligations,
// at or above what common servers require.
inline constexpr uint16_t kCapVersion = 115;
inline constexpr size_t kMaxRecord = 4096;
inline constexpr size_t kMaxMapFrame = 4 << 20;
inline constexpr size_t kMaxPeers = 4096;
inline constexpr size_t kMaxListItems = 256;

inline const ErrorKind ErrControl{"tailscale control"};
inline const ErrorKind ErrNoise{"tailscale noise"};
inline const ErrorKind ErrMapFrame{"tailscale map"};

// "nodekey:" + 64 hex; parsing takes either case of hex.
std::string KeyText(std::string_view prefix, const Key& k);
Result<Key> ParseKeyText(std::string_view prefix, std::string_view text);
Key ClampedPrivateKey();

// ---------------------------------------------------------------------------
// Noise IK, initiator side

struct NoiseKeys {
  Key send{}, recv{};
};

class NoiseInitiator {
 public:
  NoiseInitiator(const Key& machine_priv, const Key& server_pub, uint16_t version = kCapVersion);
  // The 101-byte initiation.
  Result<std::array<uint8_t, 101>> Initiation();
  // The 51-byte response (an error message 0x03 gives its text as error).
  Result<NoiseKeys> Consume(std::span<const uint8_t> msg);

 private:
  Key machine_priv_, server_pub_;
  uint16_t version_;
  Key ck_{}, h_{}, e_priv_{};
};

// The transport records of an established channel over `c`.
class NoiseConn final : public net::Conn {
 public:
  NoiseConn(net::ConnPtr c, NoiseKeys k) : c_(std::move(c)), k_(k) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  NoiseKeys k_;
  uint64_t send_n_ = 0, recv_n_ = 0;
  std::vector<uint8_t> plain_;
  size_t off_ = 0;
};

// Opens one record (header included) into plaintext; for tests and fuzzing.
Result<std::vector<uint8_t>> OpenRecord(const Key& key, uint64_t counter, std::span<const uint8_t> record);
std::vector<uint8_t> SealRecord(const Key& key, uint64_t counter, std::span<const uint8_t> plain);

// ---------------------------------------------------------------------------
// The control channel: GET /key, the upgrade, HTTP/2

struct ControlTarget {
  std::string host;  // Host header and :authority
  std::string path_prefix;  // of the URL, without the trailing "/"
};

// Parses the server's answer to GET /key (the JSON form or bare hex).
Result<Key> ParseServerKey(std::string_view body);
Task<Result<Key>> FetchServerKey(net::ConnPtr c, const ControlTarget& t);
// The upgrade and the handshake over c; the HTTP/2 session over the channel.
Task<Result<std::shared_ptr<http2::Session>>> OpenChannel(net::ConnPtr c, const ControlTarget& t,
                                                          const Key& machine_priv, const Key& server_pub);

// ---------------------------------------------------------------------------
// The network map

struct Node {
  int64_t id = 0;
  std::string stable_id, name;
  Key key{}, disco{};
  bool has_disco = false;
  std::vector<cidr::Prefix> addresses, allowed_ips;
  std::vector<net::AddrPort> endpoints;
  int home_derp = 0;
  bool expired = false;
  bool online = false;
  bool suggest_exit = false;
  bool cap_magicdns_aaaa = false;
  // Its peer API (Hostinfo.Services), where it serves DNS over HTTP to the
  // nodes using it as exit node; 0 when it offers none.
  uint16_t peerapi4 = 0, peerapi6 = 0;
  bool dns_proxy = false;
};

// A resolver of the map: an IP (port 53), "ip:port", or a DNS-over-HTTPS
// URL, as the server gave it.
struct Resolver {
  std::string addr;
  std::vector<std::string> bootstrap;  // addresses for a URL's host name
  bool use_with_exit = false;          // also while an exit node is in use
  friend bool operator==(const Resolver&, const Resolver&) = default;
};

struct DNSConfig {
  bool proxied = false;
  std::vector<std::string> domains;
  std::vector<Resolver> resolvers, fallbacks;
};

// A relay of the map's DERP regions (the first of a region is preferred).
struct DerpNode {
  std::string name, host_name, cert_name;
  std::string ipv4, ipv6;  // literals, "none" or empty
  int port = 443;
  int stun_port = 3478;  // 0 when the map disables STUN on it
  bool stun_only = false;
  friend bool operator==(const DerpNode&, const DerpNode&) = default;
};
struct DerpRegion {
  int id = 0;
  std::string code;
  bool no_home = false;  // never picked as home
  std::vector<DerpNode> nodes;
  friend bool operator==(const DerpRegion&, const DerpRegion&) = default;
};
inline constexpr size_t kMaxDerpRegions = 256;

struct NetMap {
  std::optional<Node> self;
  std::map<int, DerpRegion> derp;
  std::map<int64_t, Node> peers;
  DNSConfig dns;
  std::string domain;
};

// What one map response changed: self, the relay map, the DNS settings,
// the whole peer set, or the peers of a delta (by ID: changed, added or
// removed).
struct MapChange {
  bool self = false, derp = false, dns = false, all = false;
  std::vector<int64_t> peers;
};

// Applies one map response (JSON) in the delta order of the protocol, in
// place; `keep_alive` tells a bare keep-alive apart, `change` says what
// moved. The map is unchanged on error.
Result<> ApplyMapResponse(NetMap& m, std::string_view json, bool* keep_alive = nullptr, MapChange* change = nullptr);

// One map message as sent: a zstd frame when compression was asked for
// (decoded to at most `max` bytes), else the JSON itself.
Result<std::string> DecodeMapMessage(std::string_view payload, bool zstd, size_t max = kMaxMapFrame);

// The client version the host information reports: engine name and version.
std::string ClientVersion();

// Splits a stream of [u32 little-endian length][payload] frames, which may
// end anywhere in the reads that carry them.
class MapFrameReader {
 public:
  explicit MapFrameReader(size_t max_frame = kMaxMapFrame) : max_(max_frame) {}
  // Appends bytes; fails when a frame announces more than the bound.
  Result<> Feed(std::span<const uint8_t> data);
  // The next whole frame, if any.
  std::optional<std::string> Next();
  // Bytes kept: at most one frame (header included) and one read.
  size_t Held() const { return buf_.size(); }

 private:
  size_t max_;
  std::string buf_;
  size_t off_ = 0;
};

// How long to wait before dialling the coordination server or a relay
// again: doubling from `min` up to `max`, and back to `min` only once a
// connection has lived `stable`. A server that fails right after each
// connect (a map it cannot send, a relay that drops us after the
// handshake) so sees the whole backoff, not a redial every second.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Backoff(Clock::duration min = std::chrono::seconds(1), Clock::duration max = std::chrono::seconds(30),
                   Clock::duration stable = std::chrono::minutes(1))
      : min_(min), max_(max), stable_(stable), next_(min) {}
  // The connection worked from `since` (a map or a relay handshake).
  void Up(Clock::time_point since) { up_ = since; }
  // The connection ended at `now` (or a dial failed): the wait before the
  // next one.
  Clock::duration Failed(Clock::time_point now) {
    if (up_ && now - *up_ >= stable_) next_ = min_;
    up_.reset();
    auto d = next_;
    next_ = std::min(next_ * 2, max_);
    return d;
  }

 private:
  Clock::duration min_, max_, stable_, next_;
  std::optional<Clock::time_point> up_;
};

// The JSON bodies of the requests (auth_key is only ever put here).
struct RegisterParams {
  Key node_pub{};
  std::string hostname;
  std::string auth_key;
  bool ephemeral = false;
  bool logout = false;
};
std::string RegisterBody(const RegisterParams& p);
struct MapParams {
  Key node_pub{}, disco_pub{};
  std::string hostname;
  std::vector<net::AddrPort> endpoints;
  // Parallel to endpoints (1 local, 2 learnt by STUN); 1 where it is short.
  std::vector<int> endpoint_types;
  int home_derp = 0;  // our home relay region, 0 when none yet
  bool stream = true;
  bool zstd = true;  // ask for compressed map messages
};
std::string MapBody(const MapParams& p);

// POST over the session; the whole answer body (at most limit bytes, all
// of it by `deadline`) or the streamed body as a connection (map).
Task<Result<std::string>> Post(http2::Session& s, const ControlTarget& t, std::string path, const Key& node_pub,
                               std::string body, size_t limit = 1 << 20,
                               net::Clock::time_point deadline = net::kNoDeadline);
Task<Result<http2::StreamPtr>> PostStream(http2::Session& s, const ControlTarget& t, std::string path,
                                          const Key& node_pub, std::string body);
// Registers; fails with the server's Error text or when the machine is not
// authorised (an interactive login is not supported).
Task<Result<>> Register(http2::Session& s, const ControlTarget& t, const RegisterParams& p);

}  // namespace nimbra::tailscale
