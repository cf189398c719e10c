// The Trojan wire format: the password key, the request header that opens
// every Trojan stream, the UDP frames a stream carries after a UDP request,
// and a packet connection over such a stream. Dials nothing, does no TLS and
// no authentication, and never closes the stream it is given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/socks5/addr.h"

namespace nimbra::trojan {

inline constexpr size_t kKeyLen = 56;
inline constexpr uint8_t kCmdTCP = 1;
inline constexpr uint8_t kCmdUDP = 3;
inline constexpr uint8_t kCmdMux = 0x7F;
inline constexpr size_t kMaxPayload = 8192;
inline constexpr size_t kPacketBufferSize = 16384;

inline const ErrorKind ErrReadAddr{"read addr error"};
inline const ErrorKind ErrParseAddr{"parse addr error"};
inline const ErrorKind ErrReadLength{"read length error"};
inline const ErrorKind ErrPacketInvalid{"packet invalid"};
inline const ErrorKind ErrReadCRLF{"read crlf error"};
inline const ErrorKind ErrReadPacket{"read packet error"};
inline const ErrorKind ErrBadCommand{"unknown trojan command"};

using Key = std::array<char, kKeyLen>;

// Lower-case hexadecimal SHA-224 of the password's bytes.
Key MakeKey(std::string_view password);
inline std::string_view KeyText(const Key& k) { return {k.data(), k.size()}; }

// key CR LF command address CR LF, in one write.
Task<Result<>> WriteHeader(net::Conn& w, const Key& key, uint8_t command, socks5::AddrView target);

// One frame with the address; a payload over 8192 bytes is dropped. Returns
// the payload's size.
Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, net::ConstBytes payload);

struct PacketHead {
  net::AddrPort from;
  size_t n = 0;       // payload bytes at the front of the buffer
  size_t remain = 0;  // payload bytes of this frame still in the stream
};
// One frame's head and as much payload as buf holds (buf >= 259 bytes).
Task<Result<PacketHead>> ReadPacket(net::Conn& r, net::MutableBytes buf);

// What a server reads after the key: command and destination, the second
// CR LF only outside a multiplexed session. Exactly the header's bytes are
// consumed.
struct Request {
  uint8_t command = 0;
  socks5::Addr target;
};
Task<Result<Request>> ReadRequest(net::Conn& r, bool in_session);

// Datagrams in Trojan framing over a Trojan stream. Reads are serialised by
// the caller (one reader); each write is one frame in one stream write.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::ConnPtr& Stream() const { return conn_; }
  // Writes a frame whose address is given in SOCKS5 form (a name allowed).
  Task<Result<size_t>> WriteToAddr(net::ConstBytes buf, socks5::AddrView to);

 private:
  net::ConnPtr conn_;
};

}  // namespace nimbra::trojan
