// Salamander: every UDP datagram under QUIC becomes an 8-byte random salt
// and the packet XORed with BLAKE2b-256(psk || salt). It hides QUIC's
// framing from a passive observer; it authenticates nothing (a wrong key
// just yields packets QUIC drops).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/wrapper.h"
#include "transport/quic/disguise.h"

namespace nimbra::hysteria2 {

inline const ErrorKind ErrSalamanderKey{"salamander: the password must be at least 4 bytes"};

inline constexpr size_t kSalamanderSalt = 8;

// The hash state after the psk, taken once: each datagram's key then costs
// the salt's bytes and the final compression, not the psk's again.
class SalamanderKeyer {
 public:
  explicit SalamanderKeyer(std::string_view psk);
  // XORs `data` in place with the key of the psk and salt.
  void Xor(const uint8_t* salt, std::span<uint8_t> data) const;

 private:
  crypto_generichash_state psk_state_;
};

// XORs `data` in place with the key of psk and salt.
void SalamanderXor(std::string_view psk, const uint8_t (&salt)[kSalamanderSalt], std::span<uint8_t> data);

// Reads and writes one datagram at a time through the wrapped connection;
// QUIC over a kernel socket instead batches through the socket and applies
// the disguise in its own buffers (DatagramDisguise).
class SalamanderConn final : public net::WrapperPacketConn, public quic::DatagramDisguise {
 public:
  SalamanderConn(net::PacketConnPtr pc, std::string_view psk) : WrapperPacketConn(std::move(pc)), keyer_(psk) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;

  net::PacketConn& Carrier() const override { return *pc_; }
  size_t Overhead() const override { return kSalamanderSalt; }
  void Cover(uint8_t* at, size_t len) const override;
  size_t Uncover(uint8_t* at, size_t len) const override;

 private:
  SalamanderKeyer keyer_;
};

Result<net::PacketConnPtr> NewSalamander(net::PacketConnPtr pc, std::string psk);

}  // namespace nimbra::hysteria2
