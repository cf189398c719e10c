// Realms: what both ends do on their UDP socket before QUIC starts. STUN
// binding requests learn the socket's public addresses; punch packets
// (masked with SHA-256 of the attempt's key and a salt) open the way
// through address translation. A RealmSocket sits under QUIC (and under
// Salamander or Gecko, which never cover punch packets) and takes STUN
// answers and punch packets out of the stream QUIC reads.
//
// Threading: a RealmSocket may be read by one task (QUIC's) and used for
// STUN and punching by others at the same time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/wrapper.h"
#include "common/task/sync.h"

namespace nimbra::hysteria2::realm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kPunchHello = 1;
inline constexpr uint8_t kPunchAck = 2;
inline constexpr size_t kPunchMin = 33, kPunchMax = 1057;

struct PunchMeta {
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> obfs{};
  // Fresh random values; as the hexadecimal texts of the connect exchange.
  static PunchMeta Random();
  std::string NonceHex() const;
  std::string ObfsHex() const;
  static std::optional<PunchMeta> FromHex(std::string_view nonce, std::string_view obfs);
};

// salt[8] || (magic || type || nonce || padding) XOR SHA-256(obfs || salt).
Bytes EncodePunch(const PunchMeta& m, uint8_t type, ByteView salt, size_t padding);
// The packet's type when it is a punch packet of this attempt.
std::optional<uint8_t> DecodePunch(const PunchMeta& m, ByteView wire);

// RFC 5389 Binding Request with the transaction ID, and the mapped address
// of a Binding Success answer to it (XOR-MAPPED-ADDRESS, else
// MAPPED-ADDRESS).
Bytes StunRequest(const std::array<uint8_t, 12>& txid);
std::optional<net::AddrPort> StunMapped(ByteView answer, const std::array<uint8_t, 12>& txid);
bool LooksLikeStun(ByteView b);

// The candidates of the peer's addresses: duplicates removed, and for an
// IPv4 host with two or more ports whose gaps are all at most 4, every port
// from the lowest to the highest + 4 (at most 32 extra), sorted by text.
std::vector<net::AddrPort> Candidates(const std::vector<net::AddrPort>& peer);

class RealmSocket final : public net::WrapperPacketConn {
 public:
  // Starts reading pc at once (STUN and punching need answers before QUIC
  // reads anything).
  static std::shared_ptr<RealmSocket> New(net::PacketConnPtr pc);
  // QUIC's datagrams; STUN answers and punch packets of an attempt in
  // progress are taken out.
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Result<> Close() override;

  // The public addresses the STUN servers see (deduplicated, sorted); at
  // least one answer is needed within `timeout`.
  Task<Result<std::vector<net::AddrPort>>> Stun(std::vector<net::AddrPort> servers, std::chrono::milliseconds timeout);
  // HELLO to every candidate now and each 100 ms; the first valid packet
  // from anywhere ends it (a HELLO is answered with one ACK): the address
  // it came from.
  Task<Result<net::AddrPort>> Punch(PunchMeta meta, std::vector<net::AddrPort> candidates,
                                    std::chrono::milliseconds timeout);

 private:
  struct Wait {
    std::function<bool(ByteView, const net::AddrPort&)> take;  // under mu_
  };
  explicit RealmSocket(net::PacketConnPtr pc);
  static Task<void> Pump(std::weak_ptr<RealmSocket> weak, net::PacketConnPtr pc);
  // Offers a datagram to the waiters; true when one took it.
  bool Divert(ByteView b, const net::AddrPort& from);
  std::mutex mu_;
  std::vector<std::shared_ptr<Wait>> waits_;
  task::Channel<net::LentPacket> in_;
};

}  // namespace nimbra::hysteria2::realm
