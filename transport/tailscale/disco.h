// Path discovery between tailnet nodes: boxed messages (ping, pong,
// call-me-maybe) sent over the shared UDP socket or over a relay, and the
// per-peer path state they feed: which UDP address a peer answers on,
// how long that path is trusted, when to ping again.
//
// A disco packet: magic 6 · sender disco key 32 · nonce 24 · NaCl box of
// (type u8 · version u8 · body). Only senders whose disco key the current
// map names are opened; everything else is dropped unread.
//
// The path rules: a UDP path is used alone while a pong on it is younger
// than kTrust; once that lapses packets go both ways (UDP and relay) and a
// new round of pings starts; without any pong-proven path packets go over
// the relay only. Time is always given by the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/net/addr.h"
#include "transport/wireguard/noise.h"

namespace nimbra::tailscale::disco {

using Key = wireguard::Key;
using Clock = std::chrono::steady_clock;

inline const ErrorKind ErrDisco{"tailscale disco"};

inline constexpr uint8_t kMagic[6] = {0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t kOverhead = 6 + 32 + 24 + 16;
inline constexpr size_t kMaxMessage = 1500;
inline constexpr size_t kMaxCallMeMaybe = 64;  // endpoints taken from one message

inline constexpr auto kTrust = std::chrono::milliseconds(6500);
inline constexpr auto kHeartbeat = std::chrono::seconds(3);
inline constexpr auto kPingInterval = std::chrono::seconds(5);  // per endpoint
inline constexpr auto kPingTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxCandidates = 64;
inline constexpr size_t kMaxPending = 64;

enum Type : uint8_t { kPing = 1, kPong = 2, kCallMeMaybe = 3 };

using TxID = std::array<uint8_t, 12>;

struct Message {
  Type type = kPing;
  TxID tx{};
  std::optional<Key> node_key;         // ping: the sender's node key, when given
  net::AddrPort src;                   // pong: where the pinger was seen
  std::vector<net::AddrPort> endpoints;  // call-me-maybe
};

bool LooksLikeDisco(std::span<const uint8_t> pkt);
// The sender's disco key of a packet that looks like disco.
Key Sender(std::span<const uint8_t> pkt);

// The plaintext of a message and its parse (a body longer than needed is
// accepted; unknown types fail for that packet only).
std::vector<uint8_t> Encode(const Message& m);
Result<Message> Decode(std::span<const uint8_t> plain);

// Seals a message from us to a peer / opens one from a peer; `shared` is
// crypto_box_beforenm of our private and their public disco key.
using Shared = std::array<uint8_t, 32>;
Shared Precompute(const Key& our_priv, const Key& their_pub);
std::vector<uint8_t> Seal(const Key& our_pub, const Shared& shared, const Message& m);
Result<Message> Open(const Shared& shared, std::span<const uint8_t> pkt);

TxID NewTxID();

// The paths to one peer.
class PeerPaths {
 public:
  // What to do with a packet for the peer now.
  struct Route {
    std::optional<net::AddrPort> udp;
    bool relay = false;
    bool ping = false;  // start a round of pings (and a call-me-maybe)
  };
  Route Send(Clock::time_point now);

  // Candidate UDP endpoints: the map's, the last call-me-maybe's, ping
  // sources; bounded.
  void SetMapEndpoints(const std::vector<net::AddrPort>& eps);
  void SetCallMeMaybe(const std::vector<net::AddrPort>& eps);
  void AddPingSource(const net::AddrPort& ep);

  // The endpoints due for a ping now (each at most once per kPingInterval),
  // each with the transaction it is sent under.
  std::vector<std::pair<net::AddrPort, TxID>> DuePings(Clock::time_point now, bool all = false);
  // A ping to the best path, when a heartbeat is due.
  std::optional<std::pair<net::AddrPort, TxID>> Heartbeat(Clock::time_point now);
  // A pong that came over UDP from `from`; true when it made a new best path.
  bool OnPong(const TxID& tx, const net::AddrPort& from, Clock::time_point now);

  std::optional<net::AddrPort> Best() const { return best_; }
  bool Trusted(Clock::time_point now) const { return best_ && now < trust_until_; }

 private:
  void Rebuild();
  TxID Record(const net::AddrPort& to, Clock::time_point now);

  struct Pending {
    net::AddrPort to;
    Clock::time_point sent;
  };
  std::vector<net::AddrPort> map_eps_, cmm_eps_, ping_src_, candidates_;
  std::vector<std::pair<net::AddrPort, Clock::time_point>> last_ping_;
  std::map<TxID, Pending> pending_;
  std::optional<net::AddrPort> best_;
  Clock::duration best_rtt_{};
  Clock::time_point trust_until_{};
  Clock::time_point last_heartbeat_{};
};

}  // namespace nimbra::tailscale::disco
