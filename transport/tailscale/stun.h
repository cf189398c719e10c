// STUN as a tailnet node uses it on its shared UDP socket: a binding
// request that relays accept (SOFTWARE "tailnode", FINGERPRINT) and the
// answer that tells the node its address as the internet sees it.
//
// The parser takes the datagram as untrusted: it never reads past it,
// wants the success class, the magic cookie and the request's txid, and
// takes XOR-MAPPED-ADDRESS (either code) before MAPPED-ADDRESS.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/net/addr.h"

namespace nimbra::tailscale::stun {

inline const ErrorKind ErrStun{"tailscale stun"};

inline constexpr uint16_t kDefaultPort = 3478;
inline constexpr size_t kHeader = 20;
// Header, SOFTWARE (4 + 8), FINGERPRINT (4 + 4).
inline constexpr size_t kRequestSize = kHeader + 12 + 8;

using TxID = std::array<uint8_t, 12>;

TxID NewTxID();
std::array<uint8_t, kRequestSize> Request(const TxID& tx);

// CRC-32 (IEEE, reflected), as FINGERPRINT takes it before its XOR.
uint32_t Crc32(std::span<const uint8_t> data);

// The shared socket's first test: a binding-class STUN message.
bool LooksLikeStun(std::span<const uint8_t> m);

struct Response {
  TxID tx{};
  net::AddrPort mapped;
};
// A binding success response and the address it maps us to.
Result<Response> ParseResponse(std::span<const uint8_t> m);
// The same, only when it answers the request `want`.
Result<net::AddrPort> ParseResponse(std::span<const uint8_t> m, const TxID& want);

}  // namespace nimbra::tailscale::stun
