// The slice of DHCPv4 (RFC 2131) that learns an interface's DNS servers:
// building a DISCOVER and reading an OFFER's options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::dhcp {

inline constexpr uint8_t kOpRequest = 1;
inline constexpr uint8_t kOpReply = 2;
inline constexpr uint8_t kMsgDiscover = 1;
inline constexpr uint8_t kMsgOffer = 2;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionDNS = 6;

inline const ErrorKind ErrBadPacket{"dhcpv4: malformed packet"};

struct Packet {
  uint8_t Op = 0;
  uint32_t Xid = 0;
  bool Broadcast = false;
  std::vector<uint8_t> ClientHWAddr;
  // The options in wire order; repeated codes are concatenated (RFC 3396).
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Options;

  const std::vector<uint8_t>* Option(uint8_t code) const;
  std::optional<uint8_t> MessageType() const;
  // The addresses of option 6 (4-byte entries; a partial tail is ignored).
  std::vector<net::IP> DNSServers() const;
};

// A DISCOVER for the hardware address (Ethernet type) with the broadcast
// flag, asking for subnet mask, router, domain name and name servers.
Result<std::vector<uint8_t>> NewDiscover(std::span<const uint8_t> hwaddr, uint32_t xid);

// Fails for anything that is not a BOOTP message with the DHCP cookie.
Result<Packet> Parse(std::span<const uint8_t> data);

}  // namespace nimbra::dhcp
