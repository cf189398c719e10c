// The VLESS protocol, version 0: the request header (written with the first
// payload), the response header (read before the first payload), the
// add-ons message in protocol-buffer form, the client stream and the
// length-prefixed UDP connection. Dials nothing, does no TLS, and never
// closes what it did not open. Every header is read with exact-length
// reads: a short read fails the stream rather than leaving it misaligned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/wrapper.h"
#include "common/pool/pool.h"
#include "common/socks5/addr.h"
#include "common/utils/uuid.h"

namespace nimbra::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCmdTCP = 1;
inline constexpr uint8_t kCmdUDP = 2;
inline constexpr uint8_t kCmdMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

inline const ErrorKind ErrResponseVersion{"unexpected response version"};
inline const ErrorKind ErrUnknownVersion{"unknown version"};
inline const ErrorKind ErrUnknownCommand{"unknown command"};
inline const ErrorKind ErrAddrType{"unknown address type"};
inline const ErrorKind ErrAddons{"invalid addons"};
inline const ErrorKind ErrShortBuffer{"short buffer"};

struct Addons {
  std::string Flow;
  std::string Seed;
  bool Empty() const { return Flow.empty() && Seed.empty(); }
};
// The protocol-buffer form, empty fields omitted (at most 255 bytes are sent).
std::string EncodeAddons(const Addons& a);
// Fields 1 and 2 as length-delimited; unknown fields are skipped; every
// length is checked against the bytes present.
Result<Addons> DecodeAddons(net::ConstBytes b);

// The destination of one stream: a SOCKS5-form address and the command.
struct DstAddr {
  bool UDP = false;
  bool Mux = false;
  socks5::Addr addr;  // unused for Mux
  uint8_t Command() const { return Mux ? kCmdMux : UDP ? kCmdUDP : kCmdTCP; }
};

// version, id, add-ons, command, port, type, address, then the payload,
// composed in one pooled buffer.
Result<pool::Buffer> EncodeRequest(const utils::UUID& id, std::string_view addons, const DstAddr& dst,
                                   net::ConstBytes payload);

// What a server reads: exactly the request's bytes.
struct Request {
  utils::UUID id;
  Addons addons;
  uint8_t command = 0;
  socks5::Addr target;  // empty for command 3
};
Task<Result<Request>> ReadRequest(net::Conn& r);

// The client's read of the response: version 0, then exactly the add-ons
// bytes it declares (a stream that ends inside them fails).
Task<Result<>> ReadResponse(net::Conn& r);

// The client stream: the request goes out with the first write, the
// response is read before the first read hands out bytes.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr carrier, utils::UUID id, std::string addons, DstAddr dst)
      : WrapperConn(std::move(carrier)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !received_; }
  bool WriterPossiblyReplaceable() const override { return !sent_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  utils::UUID id_;
  std::string addons_;
  DstAddr dst_;
  bool received_ = false;
  bool sent_ = false;
};

// The server stream: the two response bytes go in front of the first write.
class ServerConn final : public net::WrapperConn {
 public:
  explicit ServerConn(net::ConnPtr c) : WrapperConn(std::move(c)) {}
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }
  bool WriterPossiblyReplaceable() const override { return !written_; }

 private:
  bool written_ = false;
};

// Datagrams over a command-2 stream: a 2-byte length, then the datagram; all
// go to and come from the one destination of the stream (`remote`; as a
// buffer packet connection, `peer`, which may be a domain name).
class PacketConn final : public net::PacketConn, public packet::BufferPacketConn {
 public:
  PacketConn(net::ConnPtr stream, net::AddrPort remote, packet::Socksaddr peer = {})
      : conn_(std::move(stream)), remote_(remote), peer_(peer.IsValid() ? std::move(peer) : packet::Socksaddr::From(remote)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Task<Result<packet::Socksaddr>> ReadPacket(pool::Buffer& buffer) override;
  Task<Result<>> WritePacket(pool::Buffer buffer, const packet::Socksaddr& to) override;

 private:
  Task<Result<size_t>> ReadLength();

  net::ConnPtr conn_;
  net::AddrPort remote_;
  packet::Socksaddr peer_;
};

// The SOCKS5-form address as a packet address.
packet::Socksaddr ToSocksaddr(socks5::AddrView a);

}  // namespace nimbra::vless
