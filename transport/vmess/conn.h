// VMess streams over a carrier: the client side (request header at once or
// with the first payload, response header before the first read) and the
// server side (response header in front of the first write), each with the
// body security the request names, on the shared AEAD chunk stream. UDP
// flows frame one datagram per chunk.
#pragma once

#include <memory>
#include <optional>

#include "common/aead/chunk.h"
#include "common/net/packet/packet.h"
#include "common/net/wrapper.h"
#include "transport/vmess/crypto.h"
#include "transport/vmess/header.h"

namespace nimbra::vmess {

inline const ErrorKind ErrSecurity{"vmess: unsupported security type"};
inline const ErrorKind ErrMismatchedRemote{"udp packet dropped due to mismatched remote address"};

// "auto", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305", "none", "zero"
// (already in lower case).
Result<Security> ParseSecurity(std::string_view s);

// One direction's body framing.
class Body {
 public:
  // Keys one direction: key and iv of that direction, the request's options.
  Body(const RequestHeader& h, const Key16& key, const Key16& iv, bool packets);
  bool Chunked() const { return chunked_; }
  // Keys the framing over `carrier`; `cfb` is an older response's stream
  // that an aes-128-cfb body continues (none: a fresh one).
  Result<> Init(net::ConnPtr carrier, std::unique_ptr<Cfb> cfb = nullptr);
  // The connection the body's bytes travel on (the carrier, or the
  // aes-128-cfb layer over it).
  net::Conn& Via() { return *via_; }

  Task<Result<size_t>> Read(net::MutableBytes buf);
  // Ready at once while the reader holds bytes, else when the carrier is.
  Task<Result<>> WaitReadable();
  Task<Result<size_t>> Write(net::ConstBytes data, net::ConstBytes prefix);
  // One datagram per chunk.
  Task<Result<pool::Buffer>> ReadPacket();
  Task<Result<>> WriteEnd();

 private:
  RequestHeader h_;
  Key16 key_, iv_;
  bool packets_;
  bool chunked_ = false;
  std::shared_ptr<Shake128> shake_;  // length masks, shared by the codec
  bool padding_ = false;
  aead::ChunkReader reader_;
  aead::ChunkWriter writer_;
  aead::LengthCodec* rcodec_ = nullptr;  // the reader's, for whole packets
  net::ConnPtr raw_;  // the carrier
  net::ConnPtr via_;
};

// The client stream. `header` is the sealed request; with `early` it goes
// out with the first payload, else the caller writes it with Flush.
class ClientConn final : public net::WrapperConn {
 public:
  ClientConn(net::ConnPtr carrier, RequestHeader h, std::vector<std::byte> header, bool aead_header);
  Result<> Init();

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<>> WaitReadable() override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override;
  bool NeedHandshake() const override { return !header_.empty(); }
  // Sends the request header now (the non-early form).
  Task<Result<>> Flush();

  Task<Result<pool::Buffer>> ReadPacket();
  Task<Result<size_t>> WritePacket(net::ConstBytes b);

 private:
  Task<Result<>> ReadResponse();

  RequestHeader h_;
  std::vector<std::byte> header_;
  bool aead_header_;
  bool response_ = false;
  Body up_, down_;
  std::unique_ptr<Cfb> legacy_resp_;  // the older response's stream, continued
};

// The server stream of an accepted request.
class ServerConn final : public net::WrapperConn {
 public:
  ServerConn(net::ConnPtr c, RequestHeader h);
  Result<> Init();

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override;

  Task<Result<pool::Buffer>> ReadPacket();
  Task<Result<size_t>> WritePacket(net::ConstBytes b);

 private:
  RequestHeader h_;
  bool responded_ = false;
  Body up_, down_;
};

// UDP over a client stream of command 2: every datagram goes to the one
// destination the stream was opened for. With `any_target` the stream was
// opened to the packet-address marker and the caller's wrapper names each
// datagram's own address inside it, so no write is refused.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(std::shared_ptr<ClientConn> c, net::AddrPort remote, bool any_target = false)
      : c_(std::move(c)), remote_(remote), any_target_(any_target) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<net::LentPacket>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ClientConn> c_;
  net::AddrPort remote_;
  bool any_target_;
};

// UDP of an accepted command-2 request: datagrams from and to its one
// destination `peer` (possibly a domain name), answers written whatever
// address they name.
class ServerPacketConn final : public net::PacketConn, public packet::BufferPacketConn {
 public:
  ServerPacketConn(std::shared_ptr<ServerConn> s, packet::Socksaddr peer) : s_(std::move(s)), peer_(std::move(peer)) {}
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort&) override { return s_->WritePacket(buf); }
  Result<> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  Task<Result<packet::Socksaddr>> ReadPacket(pool::Buffer& buffer) override;
  Task<Result<>> WritePacket(pool::Buffer buffer, const packet::Socksaddr&) override;

 private:
  std::shared_ptr<ServerConn> s_;
  packet::Socksaddr peer_;
};

}  // namespace nimbra::vmess
