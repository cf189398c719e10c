/*
 * Encodes and decodes HTTP/3 frames, settings, capsules and datagrams on byte buffers, with no I/O
 * of its own. The Append functions add to the end of a caller's buffer; the parsers return an
 * empty optional where more bytes may still come and a ProtocolError where the input breaks a
 * rule. ProtocolError and ErrorCode are two halves of one mapping: the first puts a code's kind
 * into the error, the second finds the code to close with. FrameReader is the one part that keeps
 * state between calls, so it can take a stream cut at any point.
 */
#include "transport/http3/frames.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::http3 {

namespace {

struct CodeKind {
  uint64_t code;
  ErrorKind kind;
};

// One identity per code, so that the code survives wrapping.
const CodeKind kCodeKinds[] = {
    {kGeneralProtocolError, {"H3_GENERAL_PROTOCOL_ERROR"}},
    {kInternalError, {"H3_INTERNAL_ERROR"}},
    {kStreamCreationError, {"H3_STREAM_CREATION_ERROR"}},
    {kClosedCriticalStream, {"H3_CLOSED_CRITICAL_STREAM"}},
    {kFrameUnexpected, {"H3_FRAME_UNEXPECTED"}},
    {kFrameError, {"H3_FRAME_ERROR"}},
    {kExcessiveLoad, {"H3_EXCESSIVE_LOAD"}},
    {kIdError, {"H3_ID_ERROR"}},
    {kSettingsError, {"H3_SETTINGS_ERROR"}},
    {kMissingSettings, {"H3_MISSING_SETTINGS"}},
    {kRequestRejected, {"H3_REQUEST_REJECTED"}},
    {kRequestCancelled, {"H3_REQUEST_CANCELLED"}},
    {kRequestIncomplete, {"H3_REQUEST_INCOMPLETE"}},
    {kMessageError, {"H3_MESSAGE_ERROR"}},
    {kConnectError, {"H3_CONNECT_ERROR"}},
    {kDatagramError, {"H3_DATAGRAM_ERROR"}},
};

void AppendVarintTo(Bytes& out, uint64_t v) {
  uint8_t buf[8];
  quic::Writer w(buf);
  // Eight bytes is the longest QUIC varint and carries 62 bits, so buf fits any value that can be
  // encoded.
  w.Varint(v);
  out.insert(out.end(), buf, buf + w.Len());
}

}  // namespace

Error ProtocolError(uint64_t code, std::string_view what) {
  for (const CodeKind& ck : kCodeKinds) {
    if (ck.code == code) return Error(ck.kind, fmt::format("http3: {}: {}", ck.kind.text, what)).As(ErrH3Protocol);
  }
  // A code outside the table keeps its number in the text alone, so ErrorCode gives kInternalError
  // for such an error.
  return Error(ErrH3Protocol, fmt::format("http3: error {:#x}: {}", code, what));
}

uint64_t ErrorCode(const Error& e) {
  // The table is searched first, so an H3 kind wins over the QPACK kinds below when an error
  // carries both.
  for (const CodeKind& ck : kCodeKinds) {
    if (e.Is(ck.kind)) return ck.code;
  }
  if (e.Is(ErrQpackDecompressionFailed)) return kQpackDecompressionFailed;
  if (e.Is(ErrQpackEncoderStream)) return kQpackEncoderStreamError;
  if (e.Is(ErrQpackDecoderStream)) return kQpackDecoderStreamError;
  if (e.Is(ErrFieldSectionTooLarge)) return kExcessiveLoad;
  return kInternalError;
}

void AppendVarint(Bytes& out, uint64_t v) { AppendVarintTo(out, v); }

std::optional<FrameHeader> ParseFrameHeader(ByteView in) {
  quic::Reader r(in);
  FrameHeader h;
  h.type = r.Varint();
  h.length = r.Varint();
  // One check covers both reads. DATA of 100 bytes is 00 40 64: type 0, length 100, header_len 3.
  if (!r.Ok()) return std::nullopt;
  h.header_len = r.Pos();
  return h;
}

void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length) {
  AppendVarintTo(out, type);
  AppendVarintTo(out, length);
}

std::optional<uint64_t> Settings::Get(uint64_t id) const {
  // Known settings answer from their fields, so one the peer left out reads as its default, such
  // as 0 for qpack_blocked_streams.
  switch (id) {
    case kSettingQpackMaxTableCapacity:
      return qpack_max_table_capacity;
    case kSettingMaxFieldSectionSize:
      return max_field_section_size;
    case kSettingQpackBlockedStreams:
      return qpack_blocked_streams;
    case kSettingEnableConnectProtocol:
      return enable_connect_protocol ? 1 : 0;
    case kSettingH3Datagram:
      return h3_datagram ? 1 : 0;
    default:
      for (const auto& [k, v] : other) {
        if (k == id) return v;
      }
      return std::nullopt;
  }
}

void AppendSettingsFrame(Bytes& out, const Settings& s, uint64_t grease_seed) {
  // Built apart first, because the frame header in front needs the payload's size.
  Bytes payload;
  auto put = [&](uint64_t id, uint64_t v) {
    AppendVarintTo(payload, id);
    AppendVarintTo(payload, v);
  };
  if (s.qpack_max_table_capacity != 0) put(kSettingQpackMaxTableCapacity, s.qpack_max_table_capacity);
  if (s.max_field_section_size) put(kSettingMaxFieldSectionSize, *s.max_field_section_size);
  if (s.qpack_blocked_streams != 0) put(kSettingQpackBlockedStreams, s.qpack_blocked_streams);
  if (s.enable_connect_protocol) put(kSettingEnableConnectProtocol, 1);
  if (s.h3_datagram) {
    put(kSettingH3Datagram, 1);
    put(kSettingH3DatagramDraft, 1);
  }
  for (const auto& [id, v] : s.other) put(id, v);
  // Seed 1234 gives identifier 0x1f * 234 + 0x21 = 7287 with value 18; seed 0 gives 0x21 with
  // value 0.
  put(GreaseValue(grease_seed % 1000), grease_seed % 64);
  AppendFrameHeader(out, kFrameSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<Settings> ParseSettings(ByteView payload) {
  quic::Reader r(payload);
  Settings s;
  std::vector<uint64_t> seen;
  while (!r.Empty()) {
    uint64_t id = r.Varint();
    uint64_t v = r.Varint();
    if (!r.Ok()) return Fail(ProtocolError(kFrameError, "truncated SETTINGS frame"));
    // Recorded before the switch, so grease identifiers, which are not stored, still count as
    // duplicates. The check waits until the end, where one sort finds repeats without comparing
    // each entry with all earlier ones.
    seen.push_back(id);  // at most one per two payload bytes
    switch (id) {
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return Fail(ProtocolError(kSettingsError, fmt::format("HTTP/2 setting {:#x} in HTTP/3", id)));
      case kSettingQpackMaxTableCapacity:
        s.qpack_max_table_capacity = v;
        break;
      case kSettingMaxFieldSectionSize:
        s.max_field_section_size = v;
        break;
      case kSettingQpackBlockedStreams:
        s.qpack_blocked_streams = v;
        break;
      case kSettingEnableConnectProtocol:
      case kSettingH3Datagram:
      case kSettingH3DatagramDraft:
        if (v > 1) return Fail(ProtocolError(kSettingsError, fmt::format("setting {:#x} = {} is not 0 or 1", id, v)));
        if (id == kSettingEnableConnectProtocol) {
          s.enable_connect_protocol = v == 1;
        } else {
          // Either identifier switches datagrams on, in any order: 0x33 = 1 followed by the draft
          // one = 0 leaves them on.
          s.h3_datagram = s.h3_datagram || v == 1;
        }
        break;
      default:
        if (!IsGrease(id)) s.other.emplace_back(id, v);
        break;
    }
  }
  std::sort(seen.begin(), seen.end());
  if (auto dup = std::adjacent_find(seen.begin(), seen.end()); dup != seen.end()) {
    return Fail(ProtocolError(kSettingsError, fmt::format("setting {:#x} repeated", *dup)));
  }
  return s;
}

Result<uint64_t> ParseSingleVarintFrame(ByteView payload) {
  quic::Reader r(payload);
  uint64_t v = r.Varint();
  // Fails for an empty or cut-off payload as well as for bytes after the integer.
  if (!r.Done()) return Fail(ProtocolError(kFrameError, "frame payload is not one integer"));
  return v;
}

namespace {

// The types collected whole and passed on as kFrame. A new type has to be added here, or Next
// drops it as unknown.
bool IsBufferedFrame(uint64_t type) {
  switch (type) {
    case kFrameHeaders:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoAway:
    case kFrameMaxPushId:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<FrameReader::Event> FrameReader::Next(ByteView& in) {
  for (;;) {
    if (!have_header_) {
      if (in.empty()) return Event{};
      size_t old = header_.size();
      // Two varints take at most 16 bytes, so that many are enough for any header. header_ holds
      // what earlier calls left of an unfinished one.
      size_t take = std::min<size_t>(16 - old, in.size());
      header_.insert(header_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      // Bytes are copied on trial, and just those belonging to the header are then taken from
      // `in`. With one byte held and 20 arriving, 15 are copied; a 3-byte header takes 3 - 1 = 2
      // from `in` and the rest stays there as payload.
      auto h = ParseFrameHeader(header_);
      // Not complete even now means that all of `in` was copied, so the next round finds it empty
      // and asks for more.
      if (!h) {
        in = in.subspan(take);
        continue;
      }
      in = in.subspan(h->header_len - old);
      header_.clear();
      if (IsReservedHttp2Frame(h->type)) {
        return Fail(ProtocolError(kFrameUnexpected, fmt::format("HTTP/2 frame type {:#x}", h->type)));
      }
      // Checked before any payload is stored. DATA and skipped frames are not buffered and may
      // have any length.
      if (IsBufferedFrame(h->type) && h->length > max_payload_) {
        return Fail(ProtocolError(kExcessiveLoad, fmt::format("frame {:#x} of {} bytes", h->type, h->length)));
      }
      have_header_ = true;
      type_ = h->type;
      left_ = h->length;
      payload_.clear();
    }
    if (type_ == kFrameData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
      // Without input there is nothing to report, except for a DATA frame of length 0, which goes
      // on and yields one empty piece with frame_end set.
      if (n == 0 && left_ != 0) return Event{};
      // The piece points into the caller's bytes and has to be used before they are overwritten.
      Event e{Event::kData, type_, in.first(n), n == left_};
      in = in.subspan(n);
      left_ -= n;
      if (left_ == 0) have_header_ = false;
      return e;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    if (IsBufferedFrame(type_)) payload_.insert(payload_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    left_ -= n;
    // Frames that are not buffered are just counted down across calls.
    if (left_ != 0) return Event{};
    have_header_ = false;
    // A skipped frame falls through to the loop and the next header, so one call can pass over
    // several. payload_ is not cleared until that header is read, which keeps the returned view
    // valid until the next call.
    if (IsBufferedFrame(type_)) return Event{Event::kFrame, type_, payload_, true};
  }
}

Result<std::optional<Capsule>> ParseCapsule(ByteView in, size_t max_value) {
  quic::Reader r(in);
  Capsule c;
  c.type = r.Varint();
  uint64_t len = r.Varint();
  if (!r.Ok()) return std::optional<Capsule>{};
  // Comes before the test for missing bytes, so an oversized capsule fails as soon as its length
  // is read instead of making the caller collect it.
  if (len > max_value) return Fail(ProtocolError(kDatagramError, fmt::format("capsule of {} bytes", len)));
  if (r.Left() < len) return std::optional<Capsule>{};
  c.value = r.Take(static_cast<size_t>(len));
  // Nothing is removed from `in`; the caller drops total_len bytes. 00 03 and three value bytes
  // give total_len 5.
  c.total_len = r.Pos();
  return std::optional<Capsule>{c};
}

void AppendCapsule(Bytes& out, uint64_t type, ByteView value) {
  AppendVarintTo(out, type);
  AppendVarintTo(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Result<Datagram> ParseDatagram(ByteView in) {
  quic::Reader r(in);
  uint64_t quarter = r.Varint();
  if (!r.Ok()) return Fail(ProtocolError(kDatagramError, "datagram without a quarter stream ID"));
  // (2^60 - 1) * 4 = 2^62 - 4 is the largest multiple of four that is a valid stream ID, while the
  // varint could carry up to 2^62 - 1 before the multiplication.
  if (quarter > (uint64_t{1} << 60) - 1) {
    return Fail(ProtocolError(kDatagramError, "quarter stream ID out of range"));
  }
  return Datagram{quarter * 4, r.Rest()};
}

// stream_id must be a multiple of 4, as request streams are: 8 is sent as 2 and read back as 8,
// but a remainder would be lost.
void AppendDatagramHeader(Bytes& out, uint64_t stream_id) { AppendVarintTo(out, stream_id / 4); }

}  // namespace nimbra::http3
