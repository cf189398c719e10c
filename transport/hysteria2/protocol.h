// Hysteria 2's own framing: the TCP request and response at the head of a
// proxy stream, the UDP message carried in one QUIC datagram, its
// fragmentation and the receiver's reassembly. Pure codecs over caller
// bytes: nothing here reads a socket or keeps engine state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "transport/quic/wire.h"

namespace nimbra::hysteria2 {

using quic::ByteView;
using quic::Bytes;

inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
// A serialized UDP message (one datagram or one reassembled packet) above
// this is dropped by peers, so senders refuse it.
inline constexpr size_t kMaxUdpMessage = 4096;
inline constexpr int kAuthStatus = 233;
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCcRx = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUdp = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
// QUIC application codes of HTTP/3 that peers close with.
inline constexpr uint64_t kCloseNoError = 0x100;
inline constexpr uint64_t kCloseProtocolError = 0x101;

inline const ErrorKind ErrBadAddressLength{"hysteria2: address length out of range"};
inline const ErrorKind ErrBadMessageLength{"hysteria2: message length out of range"};
inline const ErrorKind ErrBadPaddingLength{"hysteria2: padding length out of range"};
inline const ErrorKind ErrBadUdpMessage{"hysteria2: malformed UDP message"};
inline const ErrorKind ErrUdpTooLarge{"hysteria2: UDP message cannot be fragmented within the limits"};
inline const ErrorKind ErrBadFrameType{"hysteria2: not a TCP request"};

// Random [A-Za-z0-9] text of a length in [lo, hi).
std::string RandomPadding(size_t lo, size_t hi);

// The request after its frame type; `with_type` puts the type in front, as a
// client sends it.
Bytes EncodeTcpRequest(std::string_view address, size_t padding_len, bool with_type = true);
// Parses a request that starts at its address length (the frame type was
// read by whoever routed the stream). 0: more bytes are needed; otherwise the
// bytes the request took. Lengths out of range are errors.
Result<size_t> ParseTcpRequest(ByteView in, std::string& address);

Bytes EncodeTcpResponse(bool ok, std::string_view message, size_t padding_len);
// As ParseTcpRequest, for the response at the head of the server's bytes.
Result<size_t> ParseTcpResponse(ByteView in, bool& ok, std::string& message);

struct UdpMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  std::string address;
  ByteView payload;  // borrowed from the parsed bytes
};

size_t UdpHeaderSize(std::string_view address);
// Appends the message to out.
void EncodeUdpMessage(const UdpMessage& m, Bytes& out);
// Empty payloads and address lengths out of range are refused.
Result<UdpMessage> ParseUdpMessage(ByteView in);

// The datagrams that carry `m` when at most `max_datagram` bytes fit one:
// the message whole when it fits, else fragments with `packet_id` (non-zero).
// A message that needs more than 255 fragments, whose header leaves no room
// for payload, or above kMaxUdpMessage is refused, never cut.
Result<std::vector<Bytes>> FragmentUdpMessage(const UdpMessage& m, size_t max_datagram, uint16_t packet_id);

// Reassembles the fragments of one session: one packet at a time (a fragment
// of another packet drops the partial one), duplicates ignored, the whole
// bounded by kMaxUdpMessage of payload.
class Defragger {
 public:
  // The whole payload when `m` completes a packet (or was never split).
  std::optional<Bytes> Feed(const UdpMessage& m);

 private:
  void Reset() {
    parts_.clear();
    have_ = 0;
    bytes_ = 0;
  }
  uint16_t packet_id_ = 0;
  uint8_t count_ = 0;
  size_t have_ = 0;
  size_t bytes_ = 0;
  std::vector<std::optional<Bytes>> parts_;
};

// hysteria-cc-rx: unsigned decimal; anything else counts as 0.
uint64_t ParseRate(std::string_view s);
// hysteria-udp: the usual boolean spellings; anything else is false.
bool ParseBool(std::string_view s);

}  // namespace nimbra::hysteria2
