// The client side of the GOST relay protocol, version 1: the request that
// names the target (and the user), the response, and the datagram framing a
// UDP relay connection carries afterwards (each datagram behind a 2-byte
// length, bound to one destination). Also the single-stream smux session
// that the relay connection and the gost-plugin WebSocket may ride in.
// Dials nothing and does no TLS; a failed exchange leaves closing the
// connection to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/uot/uot.h"

namespace nimbra::gost {

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kFlagConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x80;
inline constexpr uint8_t kFeatureUserAuth = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0;
inline constexpr uint16_t kNetworkUDP = 1;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 3;
inline constexpr uint8_t kAddrIPv6 = 4;
inline constexpr size_t kMaxDatagram = 65535;

inline const ErrorKind ErrUserPassTooLong{"gost relay username or password too long"};
inline const ErrorKind ErrFeatureTooLarge{"gost relay feature payload too large"};
inline const ErrorKind ErrFeatureListTooLarge{"gost relay feature list too large"};
inline const ErrorKind ErrInvalidTarget{"invalid relay target address"};
inline const ErrorKind ErrInvalidTargetPort{"invalid relay target port"};
inline const ErrorKind ErrTargetHostTooLong{"relay target host too long"};
inline const ErrorKind ErrBadVersion{"gost relay bad version"};
inline const ErrorKind ErrConnectFailed{"gost relay connect failed"};
inline const ErrorKind ErrUDPPacketTooLarge{"gost relay udp packet too large"};
inline const ErrorKind ErrUDPBound{"gost relay udp association is bound"};

// The response status's text ("ok" for 0, "unknown" past the table).
std::string_view StatusText(uint8_t status);

// "host:port" in the relay address form (type, address, port).
Result<std::string> EncodeRelayAddr(std::string_view target);

// The whole request: header and features (user, target unless empty,
// network last).
Result<pool::Buffer> EncodeRelayRequest(uint8_t flags, std::string_view target, uint16_t network,
                                        std::string_view user, std::string_view password);
// The request in one write.
Task<Result<>> WriteRelayRequest(net::Conn& c, uint8_t flags, std::string_view target, uint16_t network,
                                 std::string_view user, std::string_view password);
// Reads the response; on success its features are consumed, so the next
// byte is the target's. A refusal leaves its features unread.
Task<Result<>> ReadRelayConnectResponse(net::Conn& c);

// One smux (version 1) client session of its own over conn with one stream
// in it; closing the stream ends the session and conn.
Result<net::ConnPtr> NewSmuxStream(net::ConnPtr conn);

// Datagrams over a relay connection after a UDP request, all to and from
// one destination. One reader and one writer at a time.
class RelayPacketConn final : public net::PacketConn {
 public:
  RelayPacketConn(net::ConnPtr conn, net::AddrPort destination);

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  // A datagram longer than buf is read whole; what does not fit is dropped.
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override { return framed_->WaitReadFrom(); }
  // An invalid `to` means the bound destination; any other one is refused.
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::AddrPort& Destination() const { return destination_; }

 private:
  net::ConnPtr conn_;
  net::AddrPort destination_;
  // The connect-mode UDP-over-stream frames are exactly the relay's.
  std::shared_ptr<uot::Conn> framed_;
};

}  // namespace nimbra::gost
