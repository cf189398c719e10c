// Salamander: every UDP datagram under QUIC becomes an 8-byte random salt
// and the packet XORed with BLAKE2b-256(psk || salt). It hides QUIC's
// framing from a passive observer; it authenticates nothing (a wrong key
// just yields packets QUIC drops).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/wrapper.h"

namespace nimbra::hysteria2 {

inline const ErrorKind ErrSalamanderKey{"salamander: the password must be at least 4 bytes"};

inline constexpr size_t kSalamanderSalt = 8;

// XORs `data` in place with the key of psk and salt.
void SalamanderXor(std::string_view psk, const uint8_t (&salt)[kSalamanderSalt], std::span<uint8_t> data);

class SalamanderConn final : public net::WrapperPacketConn {
 public:
  SalamanderConn(net::PacketConnPtr pc, std::string psk) : WrapperPacketConn(std::move(pc)), psk_(std::move(psk)) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;

 private:
  std::string psk_;
};

Result<net::PacketConnPtr> NewSalamander(net::PacketConnPtr pc, std::string psk);

}  // namespace nimbra::hysteria2
