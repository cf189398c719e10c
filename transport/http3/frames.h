// HTTP/3 wire formats (RFC 9114): frame headers, SETTINGS with extension
// and custom entries (RFC 9220 extended CONNECT, RFC 9297 datagrams),
// GOAWAY and the other control frames, unidirectional stream types, the
// error codes; and RFC 9297's capsules and HTTP datagram payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "transport/http3/qpack.h"
#include "transport/quic/wire.h"

namespace nimbra::http3 {

// Error codes (QUIC application codes).
enum : uint64_t {
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIdError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCancelled = 0x10c,
  kRequestIncomplete = 0x10d,
  kMessageError = 0x10e,
  kConnectError = 0x10f,
  kVersionFallback = 0x110,
  kQpackDecompressionFailed = 0x200,
  kQpackEncoderStreamError = 0x201,
  kQpackDecoderStreamError = 0x202,
  kDatagramError = 0x33,
};

// Frame types.
enum : uint64_t {
  kFrameData = 0x00,
  kFrameHeaders = 0x01,
  kFrameCancelPush = 0x03,
  kFrameSettings = 0x04,
  kFramePushPromise = 0x05,
  kFrameGoAway = 0x07,
  kFrameMaxPushId = 0x0d,
};

// Unidirectional stream types.
enum : uint64_t {
  kStreamControl = 0x00,
  kStreamPush = 0x01,
  kStreamQpackEncoder = 0x02,
  kStreamQpackDecoder = 0x03,
};

// Setting identifiers.
enum : uint64_t {
  kSettingQpackMaxTableCapacity = 0x01,
  kSettingMaxFieldSectionSize = 0x06,
  kSettingQpackBlockedStreams = 0x07,
  kSettingEnableConnectProtocol = 0x08,
  kSettingH3Datagram = 0x33,
  // The draft identifier quic-go 0.29 and other pre-RFC peers still use;
  // sent beside 0x33 and read as the same setting.
  kSettingH3DatagramDraft = 0xffd277,
};

// The reserved values 0x1f * N + 0x21 (frame, stream, setting and error
// grease); `n` picks one.
constexpr uint64_t GreaseValue(uint64_t n) { return 0x1f * n + 0x21; }
constexpr bool IsGrease(uint64_t v) { return v >= 0x21 && (v - 0x21) % 0x1f == 0; }
// HTTP/2 frame types HTTP/3 reserves (receipt is H3_FRAME_UNEXPECTED).
constexpr bool IsReservedHttp2Frame(uint64_t t) { return t == 0x02 || t == 0x06 || t == 0x08 || t == 0x09; }

// A protocol violation with the code the connection or stream closes with.
inline const ErrorKind ErrH3Protocol{"http3: protocol error"};
Error ProtocolError(uint64_t code, std::string_view what);
// The application code a failure maps to (kInternalError when it carries
// none).
uint64_t ErrorCode(const Error& e);

struct FrameHeader {
  uint64_t type = 0;
  uint64_t length = 0;
  size_t header_len = 0;  // bytes of type and length
};
// Reads a frame header from the front of `in`: none when more bytes are
// needed.
std::optional<FrameHeader> ParseFrameHeader(ByteView in);
void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length);
void AppendVarint(Bytes& out, uint64_t v);

struct Settings {
  uint64_t qpack_max_table_capacity = 0;
  std::optional<uint64_t> max_field_section_size;  // none: unlimited
  uint64_t qpack_blocked_streams = 0;
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  // Any other identifiers, in the order sent or received (custom
  // settings; grease the writer adds itself).
  std::vector<std::pair<uint64_t, uint64_t>> other;

  // The value of `id` as received (known ones included); none when absent.
  std::optional<uint64_t> Get(uint64_t id) const;
};
// A SETTINGS frame, header included. Known settings at their defaults are
// left out; one grease entry is added.
void AppendSettingsFrame(Bytes& out, const Settings& s, uint64_t grease_seed = 0);
// A SETTINGS payload: duplicates, the HTTP/2 settings 0x02-0x05 and
// values out of range for the boolean settings are H3_SETTINGS_ERROR.
Result<Settings> ParseSettings(ByteView payload);

// GOAWAY, CANCEL_PUSH and MAX_PUSH_ID carry one varint; anything else in
// the payload is H3_FRAME_ERROR.
Result<uint64_t> ParseSingleVarintFrame(ByteView payload);

// Splits a stream's bytes into frames. DATA payloads come out in pieces as
// they arrive; HEADERS, SETTINGS and the other known frames whole (at most
// max_payload bytes, beyond that H3_EXCESSIVE_LOAD); unknown and grease
// frames are skipped unread; the reserved HTTP/2 types are
// H3_FRAME_UNEXPECTED.
class FrameReader {
 public:
  explicit FrameReader(size_t max_payload) : max_payload_(max_payload) {}

  struct Event {
    enum Kind { kNeedMore, kFrame, kData } kind = kNeedMore;
    uint64_t type = 0;
    ByteView payload;        // kFrame: until the next call; kData: into `in`
    bool frame_end = false;  // kData: the last piece of its frame
  };
  // Takes what it uses from the front of `in`.
  Result<Event> Next(ByteView& in);
  // Between frames: a stream may end here cleanly.
  bool AtBoundary() const { return !have_header_ && header_.empty(); }
  // Inside a DATA frame: the payload bytes still to come (0 elsewhere). A
  // caller may read up to that many itself and hand them over as read.
  uint64_t DataLeft() const { return have_header_ && type_ == kFrameData ? left_ : 0; }
  void SkipData(uint64_t n) {
    left_ -= std::min(n, left_);
    if (left_ == 0) have_header_ = false;
  }

 private:
  size_t max_payload_;
  Bytes header_;
  bool have_header_ = false;
  uint64_t type_ = 0;
  uint64_t left_ = 0;
  Bytes payload_;
};

// RFC 9297 capsules on a data stream.
enum : uint64_t { kCapsuleDatagram = 0x00 };
constexpr bool IsReservedCapsule(uint64_t t) { return t >= 0x17 && (t - 0x17) % 0x29 == 0; }
struct Capsule {
  uint64_t type = 0;
  ByteView value;
  size_t total_len = 0;  // bytes consumed
};
// A capsule from the front of `in`: none when more bytes are needed.
// max_value bounds the value length before anything waits for it.
Result<std::optional<Capsule>> ParseCapsule(ByteView in, size_t max_value);
void AppendCapsule(Bytes& out, uint64_t type, ByteView value);

// An HTTP/3 datagram: quarter stream ID then payload. Quarter stream IDs
// above 2^60 - 1 and datagrams too short for one are H3_DATAGRAM_ERROR.
struct Datagram {
  uint64_t stream_id = 0;  // the request stream (4 x quarter stream ID)
  ByteView payload;
};
Result<Datagram> ParseDatagram(ByteView in);
void AppendDatagramHeader(Bytes& out, uint64_t stream_id);

}  // namespace nimbra::http3
