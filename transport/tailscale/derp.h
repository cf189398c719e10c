// The relay protocol a tailnet node falls back on when no direct UDP path
// to a peer works: after an HTTP upgrade on a TLS connection, frames of
// type u8 · length u32 (big-endian) · payload. The relay names itself with
// its key; we introduce our node key with a box sealed to that key, then
// send packets to peers by their node key and receive theirs with the
// sender's key.
//
// Bounds on what a relay can make us hold: one frame kMaxFrame (the frame
// buffer is allocated once per connection, not per packet), the response
// head 16 KiB; a packet we send is at most kMaxPacket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/sync.h"
#include "transport/wireguard/noise.h"

namespace nimbra::tailscale::derp {

using Key = wireguard::Key;

inline const ErrorKind ErrDerp{"tailscale relay"};

inline constexpr size_t kHeader = 5;
inline constexpr size_t kMaxFrame = 1 << 20;
inline constexpr size_t kMaxPacket = 64 << 10;
inline constexpr size_t kMaxServerKeyFrame = 1024;
inline constexpr uint8_t kMagic[8] = {'D', 'E', 'R', 'P', 0xF0, 0x9F, 0x94, 0x91};
inline constexpr int kProtocolVersion = 2;

enum Type : uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
  kNotePreferred = 0x07,
  kPeerGone = 0x08,
  kPeerPresent = 0x09,
  kForwardPacket = 0x0a,
  kPing = 0x12,
  kPong = 0x13,
  kHealth = 0x14,
  kRestarting = 0x15,
};

// Type and payload length of a frame header; a length past `max` fails.
struct Header {
  uint8_t type = 0;
  uint32_t len = 0;
};
Result<Header> ParseHeader(std::span<const uint8_t> h, size_t max = kMaxFrame);
// Writes a header for a payload of n bytes.
void PutHeader(uint8_t* out, uint8_t type, uint32_t n);

// The server's key from a ServerKey payload (magic, key, ignored rest).
Result<Key> ParseServerKey(std::span<const uint8_t> payload);
// ClientInfo payload: our public key, a random nonce, the JSON boxed to
// the server's key. A key no box can be sealed to (a low-order point) fails.
Result<std::vector<uint8_t>> ClientInfo(const Key& node_priv, const Key& server_pub);
// The JSON inside a ServerInfo payload.
Result<std::string> OpenServerInfo(const Key& node_priv, const Key& server_pub, std::span<const uint8_t> payload);

// What one frame from the relay means to a client.
struct Event {
  enum Kind { kPacket, kPeerGone, kPing, kKeepAlive, kHealth, kRestarting, kIgnored } kind = kIgnored;
  Key peer{};                       // packet source or the peer gone
  std::span<const uint8_t> data;    // packet, ping bytes or health text
  uint8_t reason = 0;               // peer gone: 0 disconnected, 1 not here
  uint32_t reconnect_ms = 0, try_for_ms = 0;
};
Result<Event> ParseFrame(uint8_t type, std::span<const uint8_t> payload);

// One connection to a relay, after the handshake. Sends are queued (a
// full queue drops, as UDP would) and written by one task; Run reads until
// the connection fails, answering pings.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using OnPacket = std::function<void(const Key& src, std::span<uint8_t> packet)>;
  using OnGone = std::function<void(const Key& peer)>;

  // The upgrade on `c` (TLS already done) and the handshake.
  static Task<Result<std::shared_ptr<Client>>> Connect(net::ConnPtr c, std::string host, const Key& node_priv);
  ~Client();

  Key ServerKey() const { return server_; }
  // Queues a packet for the peer; false when it was not queued.
  bool Send(const Key& dst, std::span<const uint8_t> packet);
  // Tells the relay whether this is our home relay.
  bool NotePreferred(bool home);
  // Reads frames until the connection fails or is closed; the callbacks
  // run on the reading task. `idle` bounds the wait for any frame.
  Task<Result<>> Run(OnPacket on_packet, OnGone on_gone, std::chrono::steady_clock::duration idle);
  void Close();

 private:
  Client(net::ConnPtr c, Key server);
  bool Queue(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
  static Task<void> Writer(std::shared_ptr<Client> self);

  net::ConnPtr c_;
  Key server_;
  std::unique_ptr<task::Channel<pool::Buffer>> out_;
  std::vector<uint8_t> frame_;  // the read buffer, kMaxFrame once
  std::mutex mu_;
  bool closed_ = false;
  bool writer_started_ = false;
};

}  // namespace nimbra::tailscale::derp
