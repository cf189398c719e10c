// What a record layer (TLS, the VLESS encryption) offers a flow above it
// that steps past it once the bytes it carries are protected end to end:
// the connection the records travel on, and what the layer still holds.
#pragma once

#include <cstdint>
#include <optional>

#include "common/net/conn.h"

namespace nimbra::net {

class RecordLayer {
 public:
  virtual ~RecordLayer() = default;
  // The connection under the records.
  virtual ConnPtr RecordCarrier() const = 0;
  // Decrypted bytes not yet read, with their storage; nullopt when none.
  virtual std::optional<pool::Buffer> TakePlaintext() = 0;
  // Bytes read from the carrier and not yet processed; nullopt when none.
  virtual std::optional<pool::Buffer> TakeRaw() = 0;
  // TLS: the negotiated version (0 before the handshake ends); 0 for others.
  virtual uint16_t TlsVersion() const { return 0; }
  virtual bool IsTls() const { return false; }
};

}  // namespace nimbra::net
