// A WireGuard (or AmneziaWG) device in user space: the peers with their
// keys, endpoints and allowed addresses (cryptokey routing), the sessions
// and the protocol's timers, configured through the text configuration
// protocol ("key=value" lines, keys in hexadecimal). It turns IP packets
// into WireGuard messages and back; it never opens a socket: the owner
// hands it the messages that arrive (Receive) and a function that sends.
//
// Roles: the device initiates handshakes when it has a packet to send and
// answers initiations from its peers (so the peer may rekey as well). It
// sends no cookie replies of its own (it never claims to be under load)
// and answers the peer's cookie replies with mac2 on later initiations.
//
// Timers follow the protocol's constants: rekey after 120 s or 2^60
// messages, reject after 180 s, handshake retries every 5 s (with jitter)
// for 90 s, keepalive 10 s after data received when nothing went back,
// a new handshake 15 s after data sent without an answer, persistent
// keepalive, key material zeroed after 540 s. The owner calls Tick
// periodically (a few times a second); time comes from the injected clock.
//
// Threads: Send may be called from any thread; Receive from one task at a
// time; state is behind one mutex, sealing and opening run outside it.
// What a peer can make us hold: at most kMaxStaged packets per peer wait
// for a handshake; nothing else is buffered.
//
// AmneziaWG: junk packets before each initiation (jc of sizes jmin..jmax,
// after the i1..i5 templates), random padding of s1..s4 bytes before the
// four message kinds, message types h1..h4 (a number or a range "a-b"
// from which each message draws). j1..j3 and itime are accepted and have
// no effect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/net/addr.h"
#include "common/pool/pool.h"
#include "transport/wireguard/noise.h"

namespace nimbra::wireguard {

inline const ErrorKind ErrIpc{"invalid configuration"};

using Clock = std::chrono::steady_clock;

inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr size_t kMaxStaged = 128;

struct DeviceOptions {
  // Sends one message to an endpoint (the binding may rewrite it in place).
  std::function<void(std::span<uint8_t> msg, const net::AddrPort& to)> send;
  // One decrypted IP packet for the IP stack (valid during the call).
  std::function<void(std::span<uint8_t> packet)> deliver;
  // Device log lines.
  std::function<void(bool error, const std::string& line)> log;
  bool amnezia = false;  // accept the AmneziaWG keys
  uint32_t mtu = 1408;
  std::function<Clock::time_point()> now;  // steady clock when empty
  // The endpoint a peer gets when an authenticated message of it arrives
  // from `from` (runs under the device's lock: must not call back into
  // it); none: `from` itself, so the peer roams.
  std::function<net::AddrPort(const Key& peer_pub, const net::AddrPort& from)> endpoint_of;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> New(DeviceOptions o);
  ~Device();

  // Applies a configuration text ("set" operation); on error nothing of
  // the failing line or later lines is applied.
  Result<> IpcSet(std::string_view text);
  // One IP packet from the stack, routed by its destination.
  void Send(std::span<const uint8_t> packet);
  // One message as it arrived from `from` (decrypted in place).
  void Receive(std::span<uint8_t> msg, const net::AddrPort& from);
  // Runs the timers that are due.
  void Tick();
  // Forgets every peer and key; later calls do nothing.
  void Close();

  // Introspection for tests and logs.
  size_t PeerCount() const;
  bool HasSession(const Key& peer_pub) const;
  Key PublicKey() const;

  struct Peer;
  struct Keypair;
  struct Obfuscation;
  class Routes;

 private:
  explicit Device(DeviceOptions o);
  Clock::time_point Now() const;
  void Log(bool error, const std::string& line) const;
  Peer* Route(std::span<const uint8_t> packet);
  uint32_t NewIndex();
  void SendHandshake(Peer& p, std::span<uint8_t> msg, uint32_t kind, const char* what, Clock::time_point now);
  void SendInitiation(Peer& p, bool retry, Clock::time_point now);
  void SendStaged(Peer& p, Clock::time_point now);
  void SendKeepalive(Peer& p, Clock::time_point now);
  void SendMessage(Peer& p, std::span<uint8_t> msg, uint32_t kind);
  void Encrypt(Peer& p, const std::shared_ptr<Keypair>& kp, std::span<const uint8_t> packet, Clock::time_point now);
  void HandleInitiation(std::span<uint8_t> msg, const net::AddrPort& from);
  void HandleResponse(std::span<uint8_t> msg, const net::AddrPort& from);
  void HandleCookie(std::span<uint8_t> msg);
  void HandleTransport(std::span<uint8_t> msg, const net::AddrPort& from);
  void DropPeer(Peer& p);
  net::AddrPort Roamed(const Peer& p, const net::AddrPort& from) const;
  void ClearKeys(Peer& p);
  uint32_t Header(uint32_t kind);
  int Classify(std::span<uint8_t> msg, size_t& skip) const;

  DeviceOptions o_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool has_key_ = false;
  StaticKeys self_{};
  std::vector<std::unique_ptr<Peer>> peers_;
  // Peers by public key, and the allowed addresses routed to them.
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);  // keys are uniformly random
      return h;
    }
  };
  std::unordered_map<Key, Peer*, KeyHash> by_key_;
  std::unique_ptr<Routes> routes_;
  // Our receiving indices: a handshake in progress or a session.
  struct IndexEntry {
    Peer* peer = nullptr;
    std::shared_ptr<Keypair> keypair;  // null for a handshake
  };
  std::unordered_map<uint32_t, IndexEntry> index_;
  std::unique_ptr<Obfuscation> obf_;
};

}  // namespace nimbra::wireguard
