// Packet headers (RFC 9000 section 17): the invariant fields any receiver
// can read before removing protection, long and short header layouts, and
// packet-number truncation.
#pragma once

#include <algorithm>
#include <array>
#include <optional>

#include "common/errors/error.h"
#include "transport/quic/wire.h"

namespace nimbra::quic {

inline constexpr size_t kMaxCidLen = 20;
inline constexpr size_t kMinInitialDatagram = 1200;

enum class PacketType : uint8_t { kInitial, kZeroRtt, kHandshake, kRetry, kVersionNegotiation, kOneRtt };

// A connection ID held by value.
struct ConnectionId {
  uint8_t len = 0;
  std::array<uint8_t, kMaxCidLen> b{};
  ConnectionId() = default;
  explicit ConnectionId(ByteView v) : len(static_cast<uint8_t>(v.size())) {
    std::copy(v.begin(), v.end(), b.begin());
  }
  ByteView View() const { return {b.data(), len}; }
  std::string_view Key() const { return {reinterpret_cast<const char*>(b.data()), len}; }
  static ConnectionId Random(size_t len);
  friend bool operator==(const ConnectionId& a, const ConnectionId& c) { return a.Key() == c.Key(); }
};

// What the header says before protection is removed. Views point into the
// datagram.
struct Header {
  PacketType type = PacketType::kOneRtt;
  uint32_t version = 0;
  ByteView dcid, scid;
  ByteView token;      // Initial: the token; Retry: the retry token
  ByteView versions;   // Version Negotiation: the list
  size_t pn_offset = 0;   // the protected packet number's offset
  size_t packet_len = 0;  // bytes of this packet in the datagram
};

// Parses the packet at the front of a datagram. short_dcid_len is the
// length of our connection IDs (short headers do not carry it). Long
// headers of an unknown version yield the invariant fields only (type
// Version Negotiation when version is 0, otherwise kInitial with
// packet_len the whole datagram and pn_offset 0).
Result<Header> ParseHeader(ByteView datagram, size_t short_dcid_len);
inline bool IsLongHeader(uint8_t first) { return (first & 0x80) != 0; }

// The packet type from the long header's type bits for a version.
PacketType LongType(uint8_t first, uint32_t version);
uint8_t LongTypeBits(PacketType t, uint32_t version);

// The full packet number from its truncated form (RFC 9000 A.3).
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t pn_len);
// Bytes needed to send `pn` while `largest_acked` is acknowledged (none: -1).
size_t PacketNumberLen(uint64_t pn, int64_t largest_acked);

// Writes a long header up to and including the packet number; the Length
// field takes a 2-byte form filled in by FinishLongHeader. Answers the
// packet number offset, or 0 when out of room.
size_t WriteLongHeader(Writer& w, PacketType t, uint32_t version, ByteView dcid, ByteView scid, ByteView token,
                       uint64_t pn, size_t pn_len);
// Fills the Length field once the payload length (with the tag) is known.
void FinishLongHeader(uint8_t* packet, size_t pn_offset, size_t pn_len, size_t payload_with_tag);
size_t WriteShortHeader(Writer& w, ByteView dcid, uint64_t pn, size_t pn_len, bool key_phase, bool spin);

// A Version Negotiation packet answering dcid/scid of a client's packet.
Bytes VersionNegotiation(ByteView client_dcid, ByteView client_scid, std::span<const uint32_t> versions);

bool IsSupportedVersion(uint32_t v);

}  // namespace nimbra::quic
