// Frames (RFC 9000 section 19, RFC 9221): one parser that reads a frame at a
// time from a decrypted payload, and writers into a packet buffer. Parsed
// frames point into the payload; nothing a peer sends makes the parser
// allocate: ACK ranges are validated and kept as the raw bytes, walked
// again by AckRanges.
#pragma once

#include <array>
#include <cstdint>

#include "common/errors/error.h"
#include "transport/quic/wire.h"

namespace nimbra::quic {

namespace frame {
inline constexpr uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03, kResetStream = 0x04,
                          kStopSending = 0x05, kCrypto = 0x06, kNewToken = 0x07, kStream = 0x08,
                          kMaxData = 0x10, kMaxStreamData = 0x11, kMaxStreamsBidi = 0x12, kMaxStreamsUni = 0x13,
                          kDataBlocked = 0x14, kStreamDataBlocked = 0x15, kStreamsBlockedBidi = 0x16,
                          kStreamsBlockedUni = 0x17, kNewConnectionId = 0x18, kRetireConnectionId = 0x19,
                          kPathChallenge = 0x1a, kPathResponse = 0x1b, kConnectionClose = 0x1c,
                          kApplicationClose = 0x1d, kHandshakeDone = 0x1e, kDatagram = 0x30, kDatagramLen = 0x31;
}  // namespace frame

// Transport error codes (RFC 9000 section 20.1).
namespace error {
inline constexpr uint64_t kNoError = 0x00, kInternal = 0x01, kConnectionRefused = 0x02, kFlowControl = 0x03,
                          kStreamLimit = 0x04, kStreamState = 0x05, kFinalSize = 0x06, kFrameEncoding = 0x07,
                          kTransportParameter = 0x08, kConnectionIdLimit = 0x09, kProtocolViolation = 0x0a,
                          kInvalidToken = 0x0b, kApplication = 0x0c, kCryptoBufferExceeded = 0x0d,
                          kKeyUpdate = 0x0e, kAeadLimitReached = 0x0f, kNoViablePath = 0x10, kCryptoBase = 0x100;
}  // namespace error

// The largest stream offset or flow-control value a peer may use (2^62-1).
inline constexpr uint64_t kMaxStreamOffset = kMaxVarint;

struct Frame {
  uint64_t type = 0;
  // ACK
  uint64_t largest = 0, ack_delay = 0, range_count = 0, first_range = 0;
  ByteView ranges;  // range_count (gap, length) pairs, validated
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  // STREAM, CRYPTO, NEW_TOKEN, DATAGRAM; also RESET_STREAM, STOP_SENDING,
  // MAX_STREAM_DATA and STREAM_DATA_BLOCKED use stream_id
  uint64_t stream_id = 0, offset = 0;
  ByteView data;
  bool fin = false;
  // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE
  uint64_t error_code = 0, final_size = 0, frame_type = 0;
  ByteView reason;
  // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED
  uint64_t maximum = 0;
  // NEW_CONNECTION_ID, RETIRE_CONNECTION_ID
  uint64_t sequence = 0, retire_prior_to = 0;
  ByteView cid;
  ByteView reset_token;  // 16 bytes
  // PATH_CHALLENGE, PATH_RESPONSE
  std::array<uint8_t, 8> path_data{};

  bool IsStream() const { return type >= frame::kStream && type <= 0x0f; }
  bool IsAck() const { return type == frame::kAck || type == frame::kAckEcn; }
};

// The next frame of a payload. An error is a FRAME_ENCODING_ERROR (or a
// FRAME_ENCODING/PROTOCOL error the message names) for the whole connection.
struct FrameError {
  uint64_t code;
  uint64_t frame_type;
  const char* reason;
};
// Answers false with err set when the frame is malformed.
bool ParseFrame(Reader& r, Frame& f, FrameError& err);

// Not ack-eliciting: ACK, PADDING, CONNECTION_CLOSE.
bool AckEliciting(uint64_t type);
// Whether a frame type may appear in a packet of a level (0 Initial, 1
// Handshake, 2 0-RTT, 3 1-RTT).
bool AllowedAt(uint64_t type, int level);

// Calls fn(smallest, largest) for every range of an ACK frame, highest first.
template <typename Fn>
void AckRanges(const Frame& f, Fn&& fn) {
  uint64_t largest = f.largest;
  uint64_t smallest = largest - f.first_range;
  fn(smallest, largest);
  Reader r(f.ranges);
  for (uint64_t i = 0; i < f.range_count; ++i) {
    uint64_t gap = r.Varint();
    uint64_t len = r.Varint();
    largest = smallest - gap - 2;
    smallest = largest - len;
    fn(smallest, largest);
  }
}

// --- writers -----------------------------------------------------------------

// An ACK of ranges given highest first as (smallest, largest) pairs; writes
// as many ranges as fit (at least the first). With ecn (ECT(0), ECT(1), CE
// counts) it is an ACK_ECN frame.
void WriteAck(Writer& w, std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t ack_delay,
              const uint64_t* ecn = nullptr);
// Bytes of a STREAM frame header carrying `len` bytes at `offset`.
size_t StreamHeaderLen(uint64_t id, uint64_t offset, size_t len);
void WriteStreamHeader(Writer& w, uint64_t id, uint64_t offset, size_t len, bool fin);
size_t CryptoHeaderLen(uint64_t offset, size_t len);
void WriteCryptoHeader(Writer& w, uint64_t offset, size_t len);
void WriteResetStream(Writer& w, uint64_t id, uint64_t code, uint64_t final_size);
void WriteStopSending(Writer& w, uint64_t id, uint64_t code);
void WriteMax(Writer& w, uint64_t type, uint64_t value);  // MAX_DATA, MAX_STREAMS, *_BLOCKED
void WriteMaxStreamData(Writer& w, uint64_t id, uint64_t value);
void WriteNewConnectionId(Writer& w, uint64_t seq, uint64_t retire_prior_to, ByteView cid, ByteView token);
void WriteConnectionClose(Writer& w, bool application, uint64_t code, uint64_t frame_type, std::string_view reason);
void WriteDatagram(Writer& w, ByteView data, bool with_length);
void WritePath(Writer& w, uint64_t type, const std::array<uint8_t, 8>& data);

}  // namespace nimbra::quic
