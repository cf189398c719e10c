// UDP over a stream: the datagrams of one flow carried, framed, inside one
// stream connection of a stream protocol. A client opens the stream to a
// marker name instead of a host; a server that sees the marker reads frames.
//
// Version 1 ("sp.udp-over-tcp.arpa") has no request: every frame carries its
// address. Version 2 ("sp.v2.udp-over-tcp.arpa") starts the stream with a
// request (a connect flag and a SOCKS5-form destination); in connect mode the
// frames carry no address and every datagram goes to, and comes from, that
// destination.
//
//   frame:  [address family + address + port]  length(2, BE)  payload
//   family: 0x00 IPv4 (4 bytes), 0x01 IPv6 (16), 0x02 name (length byte + name)
//
// This package frames and unframes only: it never dials, and closing the
// packet connection closes the stream it was given. Every length read from
// a peer is bounded by the 16-bit field before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace nimbra::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";
inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;
// The widest payload a frame's length field can state.
inline constexpr size_t kMaxPayload = 65535;
// Family byte, length byte, 255 name bytes, port, length.
inline constexpr size_t kMaxFrameHeader = 1 + 1 + 255 + 2 + 2;

inline const ErrorKind ErrUnsupportedAddress{"unsupported address"};
inline const ErrorKind ErrFqdnTooLong{"fqdn too long"};
inline const ErrorKind ErrUnknownFamily{"unknown address family"};
inline const ErrorKind ErrShortBuffer{"short buffer"};
inline const ErrorKind ErrRead{"UoT read"};
inline const ErrorKind ErrPayloadTooLong{"UoT payload longer than 65535 bytes"};
inline const ErrorKind ErrUnknownVersion{"unknown udp over tcp protocol version"};

// The version 2 request.
struct Request {
  bool is_connect = false;
  packet::Socksaddr destination;
};

// The marker of a version (1 or 2); empty for any other.
std::string_view MagicAddress(int version);
// True for either marker name (exact and case-sensitive).
inline bool IsMagicAddress(std::string_view host) { return host == kMagicAddress || host == kMagicAddressV2; }

// --- wire pieces (also what the fuzz target drives) -------------------------

// The frame form of an address with its port into dst (at least
// kMaxFrameHeader bytes); the number of bytes written.
Result<size_t> PutFrameAddr(net::MutableBytes dst, const packet::Socksaddr& a);
// The address and port at the front of b and the bytes they took; ErrUnexpectedEOF
// when b ends inside them.
Result<std::pair<packet::Socksaddr, size_t>> ParseFrameAddr(net::ConstBytes b);
// The request as it goes on the wire.
Result<pool::Buffer> EncodeRequest(const Request& r);
// Reads the request at the start of a version 2 stream.
Task<Result<Request>> ReadRequest(net::Conn& stream);

// --- the packet connection --------------------------------------------------

// A packet connection over a stream. Reads keep domain-name senders
// (packet::BufferPacketConn); WriteTo and WritePacket send one frame per
// datagram in one write. One reader and one writer at a time.
class Conn final : public net::PacketConn, public packet::BufferPacketConn {
 public:
  // lazy: the request is written in front of the first frame.
  Conn(net::ConnPtr stream, Request request, bool lazy);

  Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Result<> Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  Task<Result<packet::Socksaddr>> ReadPacket(pool::Buffer& buffer) override;
  Task<Result<>> WritePacket(pool::Buffer buffer, const packet::Socksaddr& to) override;
  // Lends each datagram in a buffer sized to its frame (up to 65,535 bytes).
  std::unique_ptr<packet::PacketReadWaiter> CreatePacketReadWaiter() override;
  Task<Result<packet::SocksPacket>> ReadSized(size_t front_headroom, size_t rear_headroom);

  // Plain stream-style operations: to and from the request's destination.
  Task<Result<size_t>> Read(net::MutableBytes buf);
  Task<Result<size_t>> Write(net::ConstBytes buf);

  // True while a lazy request is still to be sent.
  bool NeedHandshake() const { return !request_sent_; }
  const Request& GetRequest() const { return request_; }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  // The next frame's sender and payload length.
  Task<Result<std::pair<packet::Socksaddr, size_t>>> ReadHeader();
  Task<Result<size_t>> WriteFrame(net::ConstBytes payload, packet::Socksaddr to);

  net::ConnPtr stream_;
  Request request_;
  bool request_sent_;
  bool broken_ = false;  // a frame was left half read: the framing is lost
};

// Version 1, or version 2 whose request was already exchanged.
std::shared_ptr<Conn> NewConn(net::ConnPtr stream, Request request);
// Version 2 with the request sent in front of the first frame.
std::shared_ptr<Conn> NewLazyConn(net::ConnPtr stream, Request request);

// --- the client side of the adapters ---------------------------------------

// A profile's version setting: 0 is 1; anything but 1 or 2 is ErrUnknownVersion.
Result<int> CheckVersion(int64_t version);
// The packet connection an adapter hands out for a UDP flow whose stream it
// opened to MagicAddress(version) port 0: addressed mode, with `destination`
// (the flow's resolved destination) for writes without an address; version
// 2 sends its request with the first datagram.
net::PacketConnPtr NewClientConn(net::ConnPtr stream, int version, const net::AddrPort& destination);

}  // namespace nimbra::uot
