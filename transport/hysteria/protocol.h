// The first-generation Hysteria wire format (version byte 3): the hello
// exchange on the control stream, the request and response at the head of
// every proxied stream, the UDP message of one QUIC datagram, its splitting
// into fragments and the receiver's reassembly. Pure codecs over caller
// bytes, plus the two stream reads the client needs; nothing here dials or
// keeps engine state. All integers are big-endian, texts carry a 16-bit
// length and no terminator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "transport/quic/wire.h"

namespace nimbra::hysteria {

using quic::ByteView;
using quic::Bytes;

inline constexpr uint8_t kProtocolVersion = 3;
// QUIC application close codes.
inline constexpr uint64_t kCloseNormal = 0;
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;
inline constexpr std::string_view kReasonProtocolError = "protocol error";
inline constexpr std::string_view kReasonAuthError = "auth error";

inline constexpr size_t kHelloHead = 19;      // server hello before its message
inline constexpr size_t kResponseHead = 7;    // server response before its message
inline constexpr size_t kMaxText = 65535;     // every 16-bit length field
// A whole UDP payload never exceeds this, so reassembly stops there.
inline constexpr size_t kMaxUdpPayload = 65535;

inline const ErrorKind ErrInvalidDataLength{"invalid data length"};
inline const ErrorKind ErrShortMessage{"hysteria: UDP message too short"};
inline const ErrorKind ErrTextTooLong{"hysteria: field longer than 65535 bytes"};
inline const ErrorKind ErrUnfragmentable{"hysteria: UDP message cannot be fragmented within the limits"};

struct ClientHello {
  uint64_t send_bps = 0;  // what the client wants to send at, bytes per second
  uint64_t recv_bps = 0;  // what it wants to receive at
  std::string auth;       // raw bytes
};

struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0;  // what the server will send at
  uint64_t recv_bps = 0;  // what it accepts: the client's send rate
  std::string message;
};

struct ClientRequest {
  bool udp = false;
  std::string host;  // empty for a UDP session
  uint16_t port = 0;
};

struct ServerResponse {
  bool ok = false;
  uint32_t udp_session_id = 0;
  std::string message;
};

// Encoded in one buffer each, so that each leaves in one stream write.
Result<Bytes> EncodeClientHello(const ClientHello& h);
Result<Bytes> EncodeClientRequest(const ClientRequest& r);
Task<Result<>> WriteClientHello(net::Conn& c, const ClientHello& h);
Task<Result<>> WriteClientRequest(net::Conn& c, const ClientRequest& r);

// Exactly the hello (or response) and nothing past it; the reader's error
// (an early end among them) is returned unchanged.
Task<Result<ServerHello>> ReadServerHello(net::Conn& c);
Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c);
// The same over bytes at hand: 0 while more are needed, else the bytes the
// head took.
size_t ParseServerHello(ByteView in, ServerHello& out);
size_t ParseServerResponse(ByteView in, ServerResponse& out);

struct UdpMessage {
  uint32_t session_id = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  ByteView data;  // borrowed: from the unpacked bytes, or the sender's

  size_t HeaderSize() const { return 14 + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  // Appends exactly Size() bytes; the 16-bit fields must hold (see Check).
  void Pack(Bytes& out) const;
  // The same into out, which holds at least Size() bytes.
  void PackTo(quic::MutableView out) const;
  Result<> Check() const;
  // Exactly one message: missing bytes fail, and so do bytes past the data.
  Result<> Unpack(ByteView in);
};

// The messages to send in place of `m` at most `max_size` bytes each: `m`
// itself when it fits, else its fragments in order (each shares m's
// msg_id, which the caller has set). A message that needs more than 255
// fragments, or whose header leaves no room for data, is refused.
Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, size_t max_size);

// Reassembles one message at a time: a fragment of another message id drops
// the partial one; duplicates and fragments that do not fit the table in
// progress are dropped. Whole messages pass through untouched. The joined
// data never exceeds kMaxUdpPayload: a message that would is dropped.
class Defragger {
 public:
  struct Whole {
    UdpMessage message;  // data views `joined` or the fed message's bytes
    Bytes joined;
  };
  std::optional<Whole> Feed(const UdpMessage& m);

 private:
  uint16_t msg_id_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  bool oversize_ = false;  // the message in progress passed the bound
  std::vector<std::optional<Bytes>> frags_;
};

// host:port as a client writes it: an IPv6 host (it holds a colon) in
// brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits host:port (brackets removed); the port is decimal 0..65535.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

}  // namespace nimbra::hysteria
