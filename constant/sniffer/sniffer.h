// Sniffers: find the host name in the first bytes of a flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace nimbra::constant::sniffer {

// The sniffer protocol.
enum class Type : int32_t { TLS = 0, HTTP = 1, QUIC = 2 };
std::string_view ToString(Type t);  // "TLS", "HTTP", "QUIC", else "Unknown"

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name found in the bytes.
  virtual Result<std::string> SniffData(net::ConstBytes bytes) = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Writes a sniffed host into a record.
using ReplaceDomain = std::function<void(Metadata& m, const std::string& host)>;

// A sniffer that needs several datagrams (QUIC).
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // A sender that sniffs the first datagrams before they are forwarded.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace nimbra::constant::sniffer
