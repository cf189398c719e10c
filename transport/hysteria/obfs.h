// The packet disguises that the Hysteria client runs QUIC over: the XPlus
// obfuscator (a fresh 16-byte salt per datagram, the payload XORed with
// SHA-256(key || salt)), a pass-through one, the socket wrapper that applies
// either, and the WeChat-video wrapper that also puts a fixed 13-byte header
// with a sequence number in front of every datagram. None of them
// authenticates anything: a wrong key yields packets QUIC drops.
//
// Threading: a wrapper serves one reader and one writer at a time, as the
// QUIC connection above it uses it (both on its executor).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "common/net/wrapper.h"
#include "transport/quic/wire.h"

namespace nimbra::hysteria {

inline constexpr size_t kXPlusSalt = 16;
inline constexpr size_t kWeChatHeader = 13;
inline constexpr size_t kObfsBuffer = 65535;

inline const ErrorKind ErrObfsTooLarge{"hysteria: datagram too large for the obfuscation buffer"};

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to out; 0: not a valid packet (or out too small).
  virtual size_t Deobfuscate(quic::ByteView in, quic::MutableView out) const = 0;
  // Bytes written to out; 0 when out cannot hold the result.
  virtual size_t Obfuscate(quic::ByteView in, quic::MutableView out) const = 0;
  // What Obfuscate adds to a payload.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

ObfuscatorPtr NewXPlusObfuscator(std::string key);
ObfuscatorPtr NewDummyObfuscator();

// The XPlus keystream of key and salt (exposed for tests and the peer).
std::array<uint8_t, 32> XPlusKeystream(std::string_view key, const uint8_t (&salt)[kXPlusSalt]);

class ObfsUdpConn : public net::WrapperPacketConn {
 public:
  ObfsUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) : WrapperPacketConn(std::move(pc)), obfs_(std::move(obfs)) {}
  // Datagrams that do not de-obfuscate are dropped and the read goes on; an
  // empty datagram reads as 0 bytes.
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;

 protected:
  // The bytes before the obfuscated payload: none here.
  virtual size_t Header() const { return 0; }
  virtual void FillHeader(uint8_t*) {}

 private:
  ObfuscatorPtr obfs_;
  std::unique_ptr<uint8_t[]> read_ = std::make_unique<uint8_t[]>(kObfsBuffer);
  std::unique_ptr<uint8_t[]> write_ = std::make_unique<uint8_t[]>(kObfsBuffer);
};

class ObfsWeChatUdpConn final : public ObfsUdpConn {
 public:
  ObfsWeChatUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
  uint32_t NextSequence() const { return sn_; }

 private:
  size_t Header() const override { return kWeChatHeader; }
  void FillHeader(uint8_t* out) override;
  uint32_t sn_;
};

net::PacketConnPtr NewObfsUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
net::PacketConnPtr NewObfsWeChatUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);

}  // namespace nimbra::hysteria
