// ShadowsocksR protocol plug-ins, client side: inside the stream cipher they
// frame, pad and authenticate the plaintext (origin adds nothing). Picking by
// name gives a template that owns the proxy's shared identity (client id and
// connection counter, user key); StreamConn and PacketConn make each
// connection's and association's own instance.
//
// Every frame a server sends is checked (length bound, digest) before its
// payload is taken; after a length or digest failure the connection keeps
// failing: received bytes are never passed through as plaintext.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/wrapper.h"
#include "transport/ssr/tools/tools.h"

namespace nimbra::ssrprotocol {

using ssrtools::Buf;
using ssrtools::Bytes;

inline const ErrorKind ErrNotSupported{"protocol not supported"};
inline const ErrorKind ErrSHA1CRC{"auth_sha1_v4 decode data wrong crc32"};
inline const ErrorKind ErrSHA1Length{"auth_sha1_v4 decode data wrong length"};
inline const ErrorKind ErrSHA1Adler{"auth_sha1_v4 decode data wrong adler32"};
inline const ErrorKind ErrAESMac{"auth_aes128 decode data wrong mac"};
inline const ErrorKind ErrAESLength{"auth_aes128 decode data wrong length"};
inline const ErrorKind ErrAESChecksum{"auth_aes128 decode data wrong checksum"};
inline const ErrorKind ErrChainLength{"auth_chain decode data wrong length"};
inline const ErrorKind ErrChainChecksum{"auth_chain decode data wrong checksum"};
inline const ErrorKind ErrCrashing{"ssr crashing blocked"};

struct Base {
  std::vector<std::byte> Key;
  int Overhead = 0;
  std::string Param;
};

// One connection's (or association's) state.
class Codec {
 public:
  virtual ~Codec() = default;
  // Moves every complete frame at the front of `received` into `decoded`.
  virtual Result<> Decode(Buf& decoded, Buf& received) = 0;
  virtual Result<> Encode(Buf& out, Bytes b) = 0;
  virtual Result<> EncodePacket(Buf& out, Bytes b) = 0;
  // The payload inside b (a part of it).
  virtual Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // iv: the stream cipher's sending IV (empty without a cipher).
  virtual net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const;
  // A connection's codec (stream: with the IV and the next identity) and an
  // association's (packet: no identity).
  virtual std::unique_ptr<Codec> NewCodec(Bytes iv) const = 0;
  virtual std::unique_ptr<Codec> NewPacketCodec() const = 0;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// Adds the plug-in's overhead to base.Overhead first; "protocol %s not
// supported" leaves it unchanged.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// The stream and packet connections that run a codec.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, std::unique_ptr<Codec> p) : WrapperConn(std::move(c)), p_(std::move(p)) {}
  Task<Result<size_t>> Read(net::MutableBytes b) override;
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::unique_ptr<Codec> p_;
  Buf decoded_, under_, out_;
  std::optional<Error> fail_;
};

class PacketConn final : public net::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, std::unique_ptr<Codec> p) : WrapperPacketConn(std::move(pc)), p_(std::move(p)) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;

 private:
  std::unique_ptr<Codec> p_;
  Buf out_;
};

// --- shared pieces, exposed for tests ---------------------------------------------

int HeadSize(Bytes b, int def = 30);
size_t DataLength(Bytes b);

struct AuthData {
  std::array<std::byte, 4> clientID{};
  uint32_t connectionID = 0;
};
// The template's identity: the first call draws a client id, later ones
// count up until the counter passes 0xFF000000.
class AuthIdentity {
 public:
  AuthData Next();
  void SetForTest(AuthData d) {
    std::lock_guard lk(mu_);
    d_ = d;
  }

 private:
  std::mutex mu_;
  AuthData d_;
};

uint32_t Now();
// 16 bytes: AES-128 (key from the user key and salt) of time, client id,
// connection id, a and b.
std::array<std::byte, 16> EncryptedData(Bytes user_key, std::string_view salt, const AuthData& d, uint16_t a,
                                        uint16_t b);

}  // namespace nimbra::ssrprotocol
