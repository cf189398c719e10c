// The TrustTunnel wire: every tunnel is one HTTP/2 CONNECT stream whose
// authority says what it is for (a "host:port" target, "_udp2" for UDP,
// "_check" for a health check, "_icmp" for ICMP), authenticated with Basic
// proxy credentials; the UDP stream carries length-prefixed frames with
// 16-byte addresses, whose header differs by direction (41 + name bytes from
// the client, 40 from the server). This file holds the codec and the packet
// connection over such a stream; it dials nothing and never closes what it
// did not open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/pool/pool.h"

namespace nimbra::trusttunnel {

inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kCheckHost = "_check";
// Sent in every client-to-server frame (the server skips it).
inline constexpr std::string_view kAppName = "Kestrum";
inline constexpr size_t kClientHeader = 41;  // plus the name's bytes
inline constexpr size_t kServerHeader = 40;
// The largest datagram either side accepts: a UDP payload.
inline constexpr size_t kMaxDatagram = 65535;

inline const ErrorKind ErrOnlyIP{"only support IP"};
inline const ErrorKind ErrInvalidUDPLength{"invalid udp length"};
inline const ErrorKind ErrShortBuffer{"short buffer"};
inline const ErrorKind ErrUnexpectedStatus{"unexpected status code"};

// "Basic " and the padded Base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);
// The user a "Proxy-Authorization" value authenticates among users (scheme
// word in any letter case; the password may hold ':'), or none.
std::optional<std::string> VerifyBasicAuth(std::string_view value,
                                           const std::map<std::string, std::string>& users);

// The 16-byte address form: IPv4 behind 12 zero bytes, IPv6 as it is.
void PutPaddingIP(std::byte* dst, const net::IP& ip);
// 12 zero bytes then anything but 0.0.0.1 is IPv4; 0.0.0.1 there is ::1.
net::IP Parse16BytesIP(const std::byte* src);

// A frame's head for a payload of that size into dst; its length.
Result<size_t> PutClientHead(net::MutableBytes dst, size_t payload, const net::AddrPort& destination,
                             std::string_view app_name = kAppName);
Result<size_t> PutServerHead(net::MutableBytes dst, size_t payload, const net::AddrPort& source);
// One frame into a fresh buffer: the client's (destination, name) or the
// server's (source).
Result<pool::Buffer> EncodeClientFrame(net::ConstBytes payload, const net::AddrPort& destination,
                                       std::string_view app_name = kAppName);
Result<pool::Buffer> EncodeServerFrame(net::ConstBytes payload, const net::AddrPort& source);

// A frame's head: the address and the payload length that follows.
struct FrameHead {
  net::AddrPort addr;
  size_t n = 0;
};
Task<Result<FrameHead>> ReadServerFrameHead(net::Conn& c);
Task<Result<FrameHead>> ReadClientFrameHead(net::Conn& c);
// One frame's payload appended to `into` (its free room must hold it, else
// ErrShortBuffer with the payload left unread); the client reads the
// server's frames (result: the source), the server the client's (the
// destination).
Task<Result<net::AddrPort>> ReadServerFrame(net::Conn& c, pool::Buffer& into);
Task<Result<net::AddrPort>> ReadClientFrame(net::Conn& c, pool::Buffer& into);

// Datagrams over a "_udp2" stream, either end. A frame that fails half way
// breaks the framing: every later read fails. One reader and one writer at
// a time.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::ConnPtr stream, bool server);

  Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  // The client writes to `to`; the server answers from it.
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

  // Server: the datagram read before the flow was handed on comes first.
  void PutBack(net::LentPacket first) { first_ = std::move(first); }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  http2::Stream* h2_;  // the request stream beneath, when there is one
  bool server_;
  bool broken_ = false;
  std::optional<net::LentPacket> first_;
};

}  // namespace nimbra::trusttunnel
