// Sniffers: find the host name in the first bytes of a flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/bufconn.h"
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

// The sniffing dispatcher as the tunnel's pipelines use it.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // True when a domain was found and written into m.
  virtual Task<bool> TCPSniff(net::BufferedConn& conn, Metadata& m) = 0;
  // The sender to keep for the flow that starts with `first`.
  virtual PacketSenderPtr UDPSniff(const PacketAdapterPtr& first, PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace nimbra::constant::sniffer
