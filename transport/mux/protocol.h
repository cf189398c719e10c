// The multiplexing protocol around the sessions: what a client writes when it
// opens a session to the marker destination, what each stream starts with,
// the padded start of a session, and the stream and packet connections of
// both sides.
//
//   session request: version(1) protocol(1) [version 1: padding(1) [length(2, BE) padding bytes]]
//                    protocol 0 smux, 1 yamux, 2 h2mux
//   stream request:  flags(2, BE: 1 UDP, 2 per-packet addresses) destination (SOCKS5 form)
//   stream response: status(1: 0 success, 1 error) [error: message (uvarint length + text)]
//   UDP payload:     [destination (SOCKS5 form), with flag 2] length(2, BE) datagram
//   padded session:  the first 16 writes each way as length(2, BE) padding(2, BE) data padding
//   Brutal exchange: a stream to "_BrutalBwExchange" carrying the client's receive
//                    rate (8, BE); the server answers ok(1) then its receive rate
//                    (8, BE) or a message (uvarint length + text)
//
// Every length read from a peer is bounded before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/wrapper.h"

namespace nimbra::mux {

inline constexpr std::string_view kDestination = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kDestinationPort = 444;
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";
inline constexpr uint64_t kBrutalMinBps = 65536;

inline constexpr uint8_t kProtocolSmux = 0, kProtocolYamux = 1, kProtocolH2Mux = 2;
inline constexpr uint8_t kVersion0 = 0, kVersion1 = 1;

inline const ErrorKind ErrUnknownProtocol{"unknown protocol"};
inline const ErrorKind ErrUnsupportedVersion{"unsupported version"};
inline const ErrorKind ErrRemote{"remote error"};
inline const ErrorKind ErrBadStreamRequest{"mux: invalid stream request"};
inline const ErrorKind ErrMessageTooLong{"mux: message longer than its bound"};
inline const ErrorKind ErrPacketTooLong{"mux: datagram longer than 65535 bytes"};

// The protocol byte of a name ("smux", "yamux", "h2mux", exact; empty is h2mux).
Result<uint8_t> ParseProtocol(std::string_view name);

struct Request {
  uint8_t version = kVersion0;
  uint8_t protocol = kProtocolSmux;
  bool padding = false;
};
// The request as it goes on the wire (version 1 with padding draws 256 to
// 767 padding bytes).
pool::Buffer EncodeRequest(const Request& r);
Task<Result<Request>> ReadRequest(net::Conn& c);

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;
  packet::Socksaddr destination;
};
Result<pool::Buffer> EncodeStreamRequest(const StreamRequest& r, net::ConstBytes payload = {});
Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c);
// The parsed request at the front of b and the bytes it took (for the fuzz
// target); ErrUnexpectedEOF when b ends inside it.
Result<std::pair<StreamRequest, size_t>> ParseStreamRequest(net::ConstBytes b);

// Success, or the peer's message as ErrRemote.
Task<Result<>> ReadStreamResponse(net::Conn& c);
pool::Buffer EncodeErrorResponse(std::string_view message);

// A uvarint-prefixed text of at most `max` bytes.
Task<Result<std::string>> ReadVString(net::Conn& c, size_t max);

// --- padding -----------------------------------------------------------------

// Pads the first 16 writes and unpads the first 16 reads.
net::ConnPtr NewPaddingConn(net::ConnPtr conn);

// --- client connections -----------------------------------------------------------

// A TCP stream of the client: the stream request goes with the first write
// (or before the first read); the response is read before the first data.
net::ConnPtr NewClientStreamConn(net::ConnPtr stream, packet::Socksaddr destination);
// A UDP flow of the client with per-packet addresses.
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, packet::Socksaddr destination);

// --- server connections -----------------------------------------------------------

// A TCP stream of the server: the success status goes with the first write.
net::ConnPtr NewServerStreamConn(net::ConnPtr stream);
// A UDP flow of the server; with packet_addr every datagram carries its
// address, otherwise all go to and come from `destination`.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, bool packet_addr, packet::Socksaddr destination);

// --- Brutal -------------------------------------------------------------------------

Task<Result<>> WriteBrutalRequest(net::Conn& c, uint64_t receive_bps);
Task<Result<uint64_t>> ReadBrutalRequest(net::Conn& c);
Task<Result<>> WriteBrutalResponse(net::Conn& c, uint64_t receive_bps, bool ok, std::string_view message);
// The server's receive rate, or its refusal as ErrRemote.
Task<Result<uint64_t>> ReadBrutalResponse(net::Conn& c);
// Switches the kernel TCP socket under conn to the Brutal congestion
// control at `send_bps` (the kernel's tcp_brutal module).
Result<> SetBrutalOptions(net::Conn& conn, uint64_t send_bps);

}  // namespace nimbra::mux
