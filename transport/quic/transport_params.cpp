/*
 * Turns a TransportParameters record into a run of id, length and value entries and back, with ids
 * and lengths as QUIC varints. Marshal leaves out what equals the struct's default, so Parse
 * starts from a default record and overwrites just the fields the peer sent. Parse cuts out one
 * value at a time, checks its id, repetition and sender role, then lets the case for that id
 * decode it and check its range. The first bad entry ends Parse with an error, so no half-filled
 * record is returned.
 */
#include "transport/quic/transport_params.h"

#include <set>

namespace nimbra::quic {

namespace {

// The ids from kOdcid to kRscid run without a gap, which Parse relies on when it tests id <=
// kRscid. An id outside that run needs its own term there, as kDatagram has.
enum : uint64_t {
  kOdcid = 0x00,
  kIdle = 0x01,
  kResetToken = 0x02,
  kMaxUdp = 0x03,
  kMaxData = 0x04,
  kBidiLocal = 0x05,
  kBidiRemote = 0x06,
  kUni = 0x07,
  kStreamsBidi = 0x08,
  kStreamsUni = 0x09,
  kAckExp = 0x0a,
  kMaxAckDelay = 0x0b,
  kNoMigration = 0x0c,
  kPreferred = 0x0d,
  kCidLimit = 0x0e,
  kIscid = 0x0f,
  kRscid = 0x10,
  kDatagram = 0x20,
};

// The value is itself a varint, so the length field holds the size of its encoding: kMaxUdp with
// 1472 gives 03 02 45 c0. v must not exceed kMaxVarint.
void PutInt(Bytes& out, uint64_t id, uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}

// An empty v writes just the id and a zero length, which is how the kNoMigration flag is sent.
void PutBytes(Bytes& out, uint64_t id, ByteView v) {
  AppendVarint(out, id);
  AppendVarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

// Has no notion of which side it encodes for: a client must leave unset the four parameters that
// Parse refuses from clients.
Bytes TransportParameters::Marshal() const {
  Bytes out;
  if (original_destination_connection_id) PutBytes(out, kOdcid, original_destination_connection_id->View());
  if (max_idle_timeout_ms) PutInt(out, kIdle, max_idle_timeout_ms);
  if (stateless_reset_token) PutBytes(out, kResetToken, *stateless_reset_token);
  // The literals compared here and below (65527, 3, 25, 2) must match the field initialisers in
  // the header, or the receiver would assume another value for an omitted entry.
  if (max_udp_payload_size != 65527) PutInt(out, kMaxUdp, max_udp_payload_size);
  if (initial_max_data) PutInt(out, kMaxData, initial_max_data);
  if (initial_max_stream_data_bidi_local) PutInt(out, kBidiLocal, initial_max_stream_data_bidi_local);
  if (initial_max_stream_data_bidi_remote) PutInt(out, kBidiRemote, initial_max_stream_data_bidi_remote);
  if (initial_max_stream_data_uni) PutInt(out, kUni, initial_max_stream_data_uni);
  if (initial_max_streams_bidi) PutInt(out, kStreamsBidi, initial_max_streams_bidi);
  if (initial_max_streams_uni) PutInt(out, kStreamsUni, initial_max_streams_uni);
  if (ack_delay_exponent != 3) PutInt(out, kAckExp, ack_delay_exponent);
  if (max_ack_delay_ms != 25) PutInt(out, kMaxAckDelay, max_ack_delay_ms);
  if (disable_active_migration) PutBytes(out, kNoMigration, {});
  if (preferred_address) {
    const auto& p = *preferred_address;
    // Sized exactly, because Writer cannot grow its memory: 41 fixed bytes plus the connection ID,
    // so 49 for an 8-byte one.
    Bytes v(4 + 2 + 16 + 2 + 1 + p.cid.len + 16);
    Writer w(v);
    w.Put(p.ipv4);
    w.U16(p.ipv4_port);
    w.Put(p.ipv6);
    w.U16(p.ipv6_port);
    w.U8(p.cid.len);
    w.Put(p.cid.View());
    w.Put(p.reset_token);
    PutBytes(out, kPreferred, v);
  }
  if (active_connection_id_limit != 2) PutInt(out, kCidLimit, active_connection_id_limit);
  if (initial_source_connection_id) PutBytes(out, kIscid, initial_source_connection_id->View());
  if (retry_source_connection_id) PutBytes(out, kRscid, retry_source_connection_id->View());
  if (max_datagram_frame_size) PutInt(out, kDatagram, max_datagram_frame_size);
  return out;
}

Result<TransportParameters> TransportParameters::Parse(ByteView b, bool from_server) {
  TransportParameters p;
  Reader r(b);
  // IDs seen, so a repeated parameter is refused; only the known ones are
  // kept, so the set is bounded by their number.
  std::set<uint64_t> seen;
  while (!r.Empty()) {
    uint64_t id = r.Varint();
    uint64_t len = r.Varint();
    // Past this check Take(len) succeeds and v is exactly this entry's value, so a case below
    // cannot read into the next entry.
    if (!r.Ok() || len > r.Left()) return Failf("quic: transport parameter beyond the extension");
    ByteView v = r.Take(len);
    // Done() demands that the varint fills the value exactly: 40 19 reads as 25, while 19 00 is
    // refused for its spare byte and an empty value fails too.
    auto integer = [&](uint64_t& out) -> Result<> {
      Reader vr(v);
      out = vr.Varint();
      if (!vr.Done()) return Failf("quic: malformed transport parameter {:#x}", id);
      return Ok();
    };
    auto cid = [&](std::optional<ConnectionId>& out) -> Result<> {
      if (v.size() > kMaxCidLen) return Failf("quic: connection ID parameter too long");
      out = ConnectionId(v);
      return Ok();
    };
    bool known = id <= kRscid || id == kDatagram;
    // v has already been taken from r, so the reader stands at the next entry.
    if (!known) continue;
    if (!seen.insert(id).second) return Failf("quic: transport parameter {:#x} repeated", id);
    if (!from_server && (id == kOdcid || id == kResetToken || id == kPreferred || id == kRscid))
      return Failf("quic: client sent server-only transport parameter {:#x}", id);
    switch (id) {
      case kOdcid: NIMBRA_TRY_VOID(cid(p.original_destination_connection_id)); break;
      case kIdle: NIMBRA_TRY_VOID(integer(p.max_idle_timeout_ms)); break;
      case kResetToken:
        if (v.size() != 16) return Failf("quic: stateless_reset_token of {} bytes", v.size());
        p.stateless_reset_token.emplace();
        std::copy(v.begin(), v.end(), p.stateless_reset_token->begin());
        break;
      case kMaxUdp:
        NIMBRA_TRY_VOID(integer(p.max_udp_payload_size));
        if (p.max_udp_payload_size < 1200) return Failf("quic: max_udp_payload_size below 1200");
        break;
      case kMaxData: NIMBRA_TRY_VOID(integer(p.initial_max_data)); break;
      case kBidiLocal: NIMBRA_TRY_VOID(integer(p.initial_max_stream_data_bidi_local)); break;
      case kBidiRemote: NIMBRA_TRY_VOID(integer(p.initial_max_stream_data_bidi_remote)); break;
      case kUni: NIMBRA_TRY_VOID(integer(p.initial_max_stream_data_uni)); break;
      case kStreamsBidi:
        NIMBRA_TRY_VOID(integer(p.initial_max_streams_bidi));
        // A stream ID is a 62-bit varint whose low two bits give its type, which leaves room for
        // 2^60 streams of each type.
        if (p.initial_max_streams_bidi > (uint64_t{1} << 60)) return Failf("quic: initial_max_streams_bidi too large");
        break;
      case kStreamsUni:
        NIMBRA_TRY_VOID(integer(p.initial_max_streams_uni));
        if (p.initial_max_streams_uni > (uint64_t{1} << 60)) return Failf("quic: initial_max_streams_uni too large");
        break;
      case kAckExp:
        NIMBRA_TRY_VOID(integer(p.ack_delay_exponent));
        if (p.ack_delay_exponent > 20) return Failf("quic: ack_delay_exponent above 20");
        break;
      case kMaxAckDelay:
        NIMBRA_TRY_VOID(integer(p.max_ack_delay_ms));
        if (p.max_ack_delay_ms >= (1u << 14)) return Failf("quic: max_ack_delay too large");
        break;
      case kNoMigration:
        if (!v.empty()) return Failf("quic: disable_active_migration with a value");
        p.disable_active_migration = true;
        break;
      case kPreferred: {
        Reader vr(v);
        PreferredAddress a;
        auto v4 = vr.Take(4);
        a.ipv4_port = vr.U16();
        auto v6 = vr.Take(16);
        a.ipv6_port = vr.U16();
        uint8_t cl = vr.U8();
        auto c = vr.Take(cl);
        auto tok = vr.Take(16);
        // One check covers the reads above, since a failed Reader stays failed. It must come
        // before the copies and the ConnectionId, which rely on full-length views and on cl being
        // 1 to kMaxCidLen.
        if (!vr.Done() || cl == 0 || cl > kMaxCidLen) return Failf("quic: malformed preferred_address");
        std::copy(v4.begin(), v4.end(), a.ipv4.begin());
        std::copy(v6.begin(), v6.end(), a.ipv6.begin());
        a.cid = ConnectionId(c);
        std::copy(tok.begin(), tok.end(), a.reset_token.begin());
        p.preferred_address = a;
        break;
      }
      case kCidLimit:
        NIMBRA_TRY_VOID(integer(p.active_connection_id_limit));
        if (p.active_connection_id_limit < 2) return Failf("quic: active_connection_id_limit below 2");
        break;
      case kIscid: NIMBRA_TRY_VOID(cid(p.initial_source_connection_id)); break;
      case kRscid: NIMBRA_TRY_VOID(cid(p.retry_source_connection_id)); break;
      case kDatagram: NIMBRA_TRY_VOID(integer(p.max_datagram_frame_size)); break;
      default: break;
    }
  }
  if (!r.Ok()) return Failf("quic: malformed transport parameters");
  return p;
}

}  // namespace nimbra::quic
