// WebSocket helpers: payload masking and the handshake's accept value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::net {

// Masks (or unmasks) `b` in place with the masking key whose four octets
// are `key`'s bytes, low byte first (the order the frame writer puts them in
// the header). Returns the key rotated to continue masking where `b` ended,
// so a payload can be masked in pieces.
uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> b);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the
// SHA-1 of the key (cut or zero-padded to 24 bytes) and the handshake GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace nimbra::net
