/*
 * Reads and writes the unencrypted parts of QUIC packets; sealing and header protection are left
 * to the callers. ParseHeader finds where a packet's number starts and where the packet ends,
 * without decoding the number, which DecodePacketNumber later rebuilds from its truncated form. On
 * the sending side, PacketNumberLen picks the size, WriteLongHeader leaves a gap for the length,
 * and FinishLongHeader fills it once the payload size is known.
 */
#include "transport/quic/packet.h"

#include "component/tlsengine/crypto.h"
#include "transport/quic/protection.h"

namespace nimbra::quic {

ConnectionId ConnectionId::Random(size_t len) {
  ConnectionId c;
  c.len = static_cast<uint8_t>(std::min(len, kMaxCidLen));
  tlsengine::RandomBytes(c.b.data(), c.len);
  return c;
}

bool IsSupportedVersion(uint32_t v) { return v == kVersion1 || v == kVersion2; }

PacketType LongType(uint8_t first, uint32_t version) {
  uint8_t bits = (first >> 4) & 0x03;
  if (version == kVersion2) {
    static constexpr PacketType kV2[] = {PacketType::kRetry, PacketType::kInitial, PacketType::kZeroRtt,
                                         PacketType::kHandshake};
    return kV2[bits];
  }
  static constexpr PacketType kV1[] = {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake,
                                       PacketType::kRetry};
  return kV1[bits];
}

uint8_t LongTypeBits(PacketType t, uint32_t version) {
  uint8_t v1 = t == PacketType::kInitial ? 0 : t == PacketType::kZeroRtt ? 1 : t == PacketType::kHandshake ? 2 : 3;
  // Version 2 shifts each type up by one, wrapping Retry from 3 to 0; this must stay the inverse
  // of the tables in LongType.
  return version == kVersion2 ? static_cast<uint8_t>((v1 + 1) & 3) : v1;
}

Result<Header> ParseHeader(ByteView d, size_t short_dcid_len) {
  Reader r(d);
  Header h;
  uint8_t first = r.U8();
  if (!r.Ok()) return Failf("quic: empty packet");
  if (!IsLongHeader(first)) {
    if (!(first & 0x40)) return Failf("quic: fixed bit clear");
    h.type = PacketType::kOneRtt;
    // A short header carries no ID length, so the caller must pass the length it gives its own
    // IDs. A wrong one shifts pn_offset as well.
    h.dcid = r.Take(short_dcid_len);
    if (!r.Ok()) return Failf("quic: short header truncated");
    h.pn_offset = 1 + short_dcid_len;
    h.packet_len = d.size();
    return h;
  }
  h.version = r.U32();
  uint8_t dl = r.U8();
  h.dcid = r.Take(dl);
  uint8_t sl = r.U8();
  h.scid = r.Take(sl);
  if (!r.Ok()) return Failf("quic: long header truncated");
  // Tested ahead of the fixed bit and the ID length limit, which are enforced only for supported
  // versions.
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.versions = r.Rest();
    h.packet_len = d.size();
    return h;
  }
  if (!IsSupportedVersion(h.version)) {
    // Only the invariants are known; the caller may negotiate.
    h.type = PacketType::kInitial;
    // The type above is a placeholder, not read from the packet, and token and pn_offset are not
    // filled in; check the version before using them.
    h.packet_len = d.size();
    return h;
  }
  if (dl > kMaxCidLen || sl > kMaxCidLen) return Failf("quic: connection ID too long");
  if (!(first & 0x40)) return Failf("quic: fixed bit clear");
  h.type = LongType(first, h.version);
  if (h.type == PacketType::kRetry) {
    if (r.Left() < kTagLen) return Failf("quic: retry truncated");
    // Retry has no length field: the token is whatever lies between the IDs and the closing tag.
    h.token = r.Take(r.Left() - kTagLen);
    h.packet_len = d.size();
    return h;
  }
  if (h.type == PacketType::kInitial) {
    uint64_t tl = r.Varint();
    if (!r.Ok() || tl > r.Left()) return Failf("quic: token length beyond the packet");
    h.token = r.Take(tl);
  }
  uint64_t len = r.Varint();
  if (!r.Ok() || len > r.Left()) return Failf("quic: length beyond the datagram");
  h.pn_offset = r.Pos();
  // The length counts from the packet number on, so packet_len can be less than the datagram, with
  // another packet following.
  h.packet_len = h.pn_offset + len;
  return h;
}

// Picks the number nearest to the expected one that ends in the truncated bits. With largest 1000
// and one byte holding 5, the candidate 773 is more than half a window (128) below 1001, so the
// result is 1029. The extra bounds keep the shift from passing 2^62 or going below zero.
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t pn_len) {
  uint64_t expected = largest + 1;
  uint64_t win = uint64_t{1} << (pn_len * 8);
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t PacketNumberLen(uint64_t pn, int64_t largest_acked) {
  // Twice the unacknowledged span must fit, matching the half window in DecodePacketNumber: packet
  // 300 with 100 acknowledged gives 400, so two bytes. pn must be above largest_acked.
  uint64_t unacked = largest_acked < 0 ? pn + 1 : pn - static_cast<uint64_t>(largest_acked);
  uint64_t range = 2 * unacked;
  if (range < (uint64_t{1} << 8)) return 1;
  if (range < (uint64_t{1} << 16)) return 2;
  if (range < (uint64_t{1} << 24)) return 3;
  return 4;
}

size_t WriteLongHeader(Writer& w, PacketType t, uint32_t version, ByteView dcid, ByteView scid, ByteView token,
                       uint64_t pn, size_t pn_len) {
  w.U8(static_cast<uint8_t>(0xc0 | (LongTypeBits(t, version) << 4) | (pn_len - 1)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Put(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Put(scid);
  if (t == PacketType::kInitial) {
    w.Varint(token.size());
    w.Put(token);
  }
  // Always two bytes, even for small lengths, because FinishLongHeader patches exactly the two
  // before the packet number.
  w.VarintN(0, 2);
  size_t off = w.Len();
  w.Uint(pn, pn_len);
  // Zero can stand for failure because a real offset always lies past the first byte.
  return w.Ok() ? off : 0;
}

// Call it before sealing, since the header is authenticated with the payload. 0x40 marks a
// two-byte varint, so the length must stay below 16384: 2 + 1198 = 1200 is written as 0x44 0xb0.
void FinishLongHeader(uint8_t* p, size_t pn_offset, size_t pn_len, size_t payload_with_tag) {
  uint64_t len = pn_len + payload_with_tag;
  p[pn_offset - 2] = static_cast<uint8_t>(0x40 | ((len >> 8) & 0x3f));
  p[pn_offset - 1] = static_cast<uint8_t>(len);
}

size_t WriteShortHeader(Writer& w, ByteView dcid, uint64_t pn, size_t pn_len, bool key_phase, bool spin) {
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Put(dcid);
  size_t off = w.Len();
  w.Uint(pn, pn_len);
  return w.Ok() ? off : 0;
}

Bytes VersionNegotiation(ByteView client_dcid, ByteView client_scid, std::span<const uint32_t> versions) {
  // Seven bytes cover the first byte, the version and two ID lengths; the extra entry holds the
  // reserved version.
  Bytes out(7 + client_dcid.size() + client_scid.size() + 4 * (versions.size() + 1));
  Writer w(out);
  uint8_t first = 0;
  tlsengine::RandomBytes(&first, 1);
  w.U8(static_cast<uint8_t>(first | 0xc0));
  w.U32(0);
  // The client's SCID becomes our DCID and the other way round.
  w.U8(static_cast<uint8_t>(client_scid.size()));
  w.Put(client_scid);
  w.U8(static_cast<uint8_t>(client_dcid.size()));
  w.Put(client_dcid);
  for (uint32_t v : versions) w.U32(v);
  w.U32(0x1a2a3a4a);  // a reserved version, so clients keep handling unknown ones
  out.resize(w.Len());
  return out;
}

}  // namespace nimbra::quic
