/*
 * Converts between the bytes of a packet and QUIC frames. ParseFrame takes one frame from a Reader
 * per call, checks its lengths and number ranges, and fills a Frame, or returns false with the
 * error code, frame type and reason in FrameError. The Write functions put frames into a Writer in
 * the same layout; the stream and crypto ones write just a header, and their Len companions give
 * its size beforehand. AckEliciting and AllowedAt classify a frame by its type alone.
 */
#include "transport/quic/frames.h"

namespace nimbra::quic {

namespace {

// Returns false so that a parse step can end in "return r.Ok() || Bad(...)": true when the reads
// succeeded, otherwise the error is filled in and false comes back.
bool Bad(FrameError& err, uint64_t type, const char* reason, uint64_t code = error::kFrameEncoding) {
  err = {code, type, reason};
  return false;
}

}  // namespace

bool AckEliciting(uint64_t t) {
  return t != frame::kPadding && t != frame::kAck && t != frame::kAckEcn && t != frame::kConnectionClose &&
         t != frame::kApplicationClose;
}

// Levels 0 and 1 list what they allow, 0-RTT lists what it forbids. An unknown type therefore
// passes here at 0-RTT and 1-RTT, and it is ParseFrame that rejects it. The application form of
// CONNECTION_CLOSE is refused at levels 0 and 1.
bool AllowedAt(uint64_t t, int level) {
  if (level == 3) return true;
  if (level == 0 || level == 1)
    return t == frame::kPadding || t == frame::kPing || t == frame::kAck || t == frame::kAckEcn ||
           t == frame::kCrypto || t == frame::kConnectionClose;
  // 0-RTT: no ACK, CRYPTO, HANDSHAKE_DONE, NEW_TOKEN, PATH_RESPONSE,
  // RETIRE_CONNECTION_ID.
  return !(t == frame::kAck || t == frame::kAckEcn || t == frame::kCrypto || t == frame::kHandshakeDone ||
           t == frame::kNewToken || t == frame::kPathResponse || t == frame::kRetireConnectionId);
}

bool ParseFrame(Reader& r, Frame& f, FrameError& err) {
  // Clears what an earlier frame left behind: fields absent from the wire, such as the offset of a
  // STREAM frame without its offset bit, are not assigned below.
  f = Frame{};
  size_t start = r.Pos();
  uint64_t type = r.Varint();
  if (!r.Ok()) return Bad(err, 0, "truncated frame type");
  // Frame types use the shortest encoding.
  if (r.Pos() - start != VarintLen(type)) return Bad(err, type, "frame type not minimally encoded", error::kProtocolViolation);
  f.type = type;
  switch (type) {
    // These consist of the type alone, so a run of padding parses as one frame per byte.
    case frame::kPadding:
    case frame::kPing:
    case frame::kHandshakeDone:
      return true;
    case frame::kAck:
    case frame::kAckEcn: {
      f.largest = r.Varint();
      f.ack_delay = r.Varint();
      f.range_count = r.Varint();
      f.first_range = r.Varint();
      if (!r.Ok()) return Bad(err, type, "truncated ACK");
      if (f.first_range > f.largest) return Bad(err, type, "ACK range below zero");
      // Each range takes at least two bytes: the count cannot exceed what
      // is left, so the walk below is bounded by the packet.
      if (f.range_count > r.Left() / 2) return Bad(err, type, "ACK range count beyond the frame");
      size_t at = r.Pos();
      // Walks down from the largest packet number. With largest 10 and first range 2 the first
      // block is 8..10; gap 1 and length 2 then give largest 8 - 1 - 2 = 5 and smallest 3, so 3..5
      // is acknowledged and 6 and 7 are missing.
      uint64_t smallest = f.largest - f.first_range;
      for (uint64_t i = 0; i < f.range_count; ++i) {
        uint64_t gap = r.Varint();
        uint64_t len = r.Varint();
        if (!r.Ok()) return Bad(err, type, "truncated ACK range");
        // Checked before the subtraction, which would wrap around. A varint stays below 2^62, so
        // gap + 2 cannot overflow.
        if (smallest < gap + 2) return Bad(err, type, "ACK gap below zero");
        uint64_t largest = smallest - gap - 2;
        if (len > largest) return Bad(err, type, "ACK range below zero");
        smallest = largest - len;
      }
      // The checked ranges are kept in wire form. This must come before the ECN counts are read,
      // or they would be taken in as well.
      f.ranges = r.Since(at);
      if (type == frame::kAckEcn) {
        f.ect0 = r.Varint();
        f.ect1 = r.Varint();
        f.ce = r.Varint();
        if (!r.Ok()) return Bad(err, type, "truncated ECN counts");
      }
      return true;
    }
    case frame::kResetStream:
      f.stream_id = r.Varint();
      f.error_code = r.Varint();
      f.final_size = r.Varint();
      return r.Ok() || Bad(err, type, "truncated RESET_STREAM");
    case frame::kStopSending:
      f.stream_id = r.Varint();
      f.error_code = r.Varint();
      return r.Ok() || Bad(err, type, "truncated STOP_SENDING");
    case frame::kCrypto: {
      f.offset = r.Varint();
      uint64_t len = r.Varint();
      if (!r.Ok() || len > r.Left()) return Bad(err, type, "CRYPTO data beyond the packet");
      // The sum cannot wrap: the offset is a varint below 2^62 and len was just bounded by the
      // packet.
      if (f.offset + len > kMaxStreamOffset) return Bad(err, type, "CRYPTO offset too large", error::kCryptoBufferExceeded);
      f.data = r.Take(len);
      return true;
    }
    case frame::kNewToken: {
      uint64_t len = r.Varint();
      if (!r.Ok() || len > r.Left()) return Bad(err, type, "NEW_TOKEN beyond the packet");
      if (len == 0) return Bad(err, type, "empty NEW_TOKEN");
      f.data = r.Take(len);
      return true;
    }
    case frame::kMaxData:
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni:
    case frame::kDataBlocked:
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni:
      f.maximum = r.Varint();
      if (!r.Ok()) return Bad(err, type, "truncated frame");
      // Picks the four stream-count types; MAX_DATA and DATA_BLOCKED carry byte amounts and skip
      // the check.
      if ((type >= frame::kMaxStreamsBidi && type <= frame::kMaxStreamsUni) ||
          type >= frame::kStreamsBlockedBidi) {
        // A stream count may not allow IDs past 2^62.
        if (f.maximum > (uint64_t{1} << 60)) return Bad(err, type, "stream count too large");
      }
      return true;
    case frame::kMaxStreamData:
    case frame::kStreamDataBlocked:
      f.stream_id = r.Varint();
      f.maximum = r.Varint();
      return r.Ok() || Bad(err, type, "truncated frame");
    case frame::kNewConnectionId: {
      f.sequence = r.Varint();
      f.retire_prior_to = r.Varint();
      uint8_t len = r.U8();
      if (!r.Ok()) return Bad(err, type, "truncated NEW_CONNECTION_ID");
      if (len < 1 || len > 20) return Bad(err, type, "NEW_CONNECTION_ID length out of range");
      if (f.retire_prior_to > f.sequence) return Bad(err, type, "retire prior to beyond sequence");
      f.cid = r.Take(len);
      f.reset_token = r.Take(16);
      return r.Ok() || Bad(err, type, "truncated NEW_CONNECTION_ID");
    }
    case frame::kRetireConnectionId:
      f.sequence = r.Varint();
      return r.Ok() || Bad(err, type, "truncated RETIRE_CONNECTION_ID");
    case frame::kPathChallenge:
    case frame::kPathResponse: {
      auto d = r.Take(8);
      // Checked before the copy, so path_data is filled from a complete eight bytes.
      if (!r.Ok()) return Bad(err, type, "truncated path frame");
      std::copy(d.begin(), d.end(), f.path_data.begin());
      return true;
    }
    case frame::kConnectionClose:
    case frame::kApplicationClose: {
      f.error_code = r.Varint();
      // The application form has no frame type field; reading one would swallow the reason length.
      if (type == frame::kConnectionClose) f.frame_type = r.Varint();
      uint64_t len = r.Varint();
      if (!r.Ok() || len > r.Left()) return Bad(err, type, "CONNECTION_CLOSE reason beyond the packet");
      f.reason = r.Take(len);
      return true;
    }
    case frame::kDatagram:
      // Without a length the datagram runs to the end of the packet, so no frame can follow it.
      f.data = r.Rest();
      return true;
    case frame::kDatagramLen: {
      uint64_t len = r.Varint();
      if (!r.Ok() || len > r.Left()) return Bad(err, type, "DATAGRAM beyond the packet");
      f.data = r.Take(len);
      return true;
    }
    default:
      break;
  }
  // STREAM is a range of types whose low bits are flags: 0x04 an offset is present, 0x02 a length
  // is present, 0x01 FIN.
  if (f.IsStream()) {
    f.stream_id = r.Varint();
    if (type & 0x04) f.offset = r.Varint();
    uint64_t len;
    if (type & 0x02) {
      len = r.Varint();
      if (!r.Ok() || len > r.Left()) return Bad(err, type, "STREAM data beyond the packet");
    } else {
      len = r.Left();
    }
    // Covers the form without a length, where the ID or offset may have been cut short and len is
    // not yet to be relied on.
    if (!r.Ok()) return Bad(err, type, "truncated STREAM");
    if (f.offset + len > kMaxStreamOffset) return Bad(err, type, "STREAM offset beyond 2^62", error::kFlowControl);
    f.data = r.Take(len);
    f.fin = type & 0x01;
    return true;
  }
  return Bad(err, type, "unknown frame type");
}

// Ranges are inclusive {smallest, largest} pairs, highest first, with at least one and a missing
// packet between neighbours, or the gap would wrap. {8,10},{3,5} writes largest 10, first range 2,
// then gap 8 - 5 - 2 = 1 and length 2. The caller has already scaled ack_delay as the peer
// expects.
void WriteAck(Writer& w, std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t ack_delay,
              const uint64_t* ecn) {
  // Fit as many ranges as the room allows: each costs at most 16 bytes.
  size_t count = ranges.size();
  // Worst case for the type byte, four varints and the three ECN counts.
  size_t fixed = 1 + 8 + 8 + 8 + 8 + (ecn ? 24 : 0);
  // The 1 added is the first range, already paid for in fixed. With 100 bytes left and no ECN:
  // (100 - 33) / 16 + 1 = 5 ranges. The lowest ranges are dropped first, and one is written even
  // when room is short.
  size_t room = w.Left() > fixed ? (w.Left() - fixed) / 16 + 1 : 1;
  count = std::min(count, std::max<size_t>(room, 1));
  w.Varint(ecn ? frame::kAckEcn : frame::kAck);
  w.Varint(ranges[0].second);
  w.Varint(ack_delay);
  w.Varint(count - 1);
  w.Varint(ranges[0].second - ranges[0].first);
  uint64_t smallest = ranges[0].first;
  for (size_t i = 1; i < count; ++i) {
    w.Varint(smallest - ranges[i].second - 2);
    w.Varint(ranges[i].second - ranges[i].first);
    smallest = ranges[i].first;
  }
  // The order is ECT(0), ECT(1), CE, as ParseFrame reads them.
  if (ecn)
    for (int i = 0; i < 3; ++i) w.Varint(ecn[i]);
}

// Must match WriteStreamHeader, which omits a zero offset. ID 4, offset 0 and 1000 bytes take 1 +
// 1 + 0 + 2 = 4 bytes; at offset 16384 they take 8.
size_t StreamHeaderLen(uint64_t id, uint64_t offset, size_t len) {
  return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
}

// The length is always written, so other frames may follow the data. The caller puts exactly len
// bytes right after this header.
void WriteStreamHeader(Writer& w, uint64_t id, uint64_t offset, size_t len, bool fin) {
  w.Varint(frame::kStream | (offset ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0));
  w.Varint(id);
  if (offset) w.Varint(offset);
  w.Varint(len);
}

// Unlike in STREAM, the offset is always on the wire, and a zero costs one byte.
size_t CryptoHeaderLen(uint64_t offset, size_t len) { return 1 + VarintLen(offset) + VarintLen(len); }

void WriteCryptoHeader(Writer& w, uint64_t offset, size_t len) {
  w.Varint(frame::kCrypto);
  w.Varint(offset);
  w.Varint(len);
}

void WriteResetStream(Writer& w, uint64_t id, uint64_t code, uint64_t final_size) {
  w.Varint(frame::kResetStream);
  w.Varint(id);
  w.Varint(code);
  w.Varint(final_size);
}

void WriteStopSending(Writer& w, uint64_t id, uint64_t code) {
  w.Varint(frame::kStopSending);
  w.Varint(id);
  w.Varint(code);
}

// For frames that are a type and a single value; limits of one stream also need its ID and go
// through WriteMaxStreamData.
void WriteMax(Writer& w, uint64_t type, uint64_t value) {
  w.Varint(type);
  w.Varint(value);
}

void WriteMaxStreamData(Writer& w, uint64_t id, uint64_t value) {
  w.Varint(frame::kMaxStreamData);
  w.Varint(id);
  w.Varint(value);
}

// Sizes are not checked here: ParseFrame accepts IDs of 1 to 20 bytes and expects a 16-byte token,
// which has no length of its own on the wire.
void WriteNewConnectionId(Writer& w, uint64_t seq, uint64_t retire_prior_to, ByteView cid, ByteView token) {
  w.Varint(frame::kNewConnectionId);
  w.Varint(seq);
  w.Varint(retire_prior_to);
  w.U8(static_cast<uint8_t>(cid.size()));
  w.Put(cid);
  w.Put(token);
}

void WriteConnectionClose(Writer& w, bool application, uint64_t code, uint64_t frame_type, std::string_view reason) {
  w.Varint(application ? frame::kApplicationClose : frame::kConnectionClose);
  w.Varint(code);
  if (!application) w.Varint(frame_type);
  // Cut before the length is written, so both agree: a 300-byte reason goes out as 256 bytes.
  reason = reason.substr(0, std::min<size_t>(reason.size(), 256));
  w.Varint(reason.size());
  w.Put(AsView(reason));
}

// Without a length this must be the last frame of the packet, since the reader takes everything
// that remains as data.
void WriteDatagram(Writer& w, ByteView data, bool with_length) {
  w.Varint(with_length ? frame::kDatagramLen : frame::kDatagram);
  if (with_length) w.Varint(data.size());
  w.Put(data);
}

// Serves both path frames: a PATH_RESPONSE carries back the eight bytes of the challenge it
// answers.
void WritePath(Writer& w, uint64_t type, const std::array<uint8_t, 8>& data) {
  w.Varint(type);
  w.Put(data);
}

}  // namespace nimbra::quic
