// CONNECT-IP wire pieces (RFC 9484) that need no I/O: the address and route
// capsules, the checks an IP packet passes before it enters or leaves the
// tunnel, the hop-limit step with the IPv4 checksum, and the ICMP "packet
// too big" answer for a packet the tunnel cannot carry.
//
// Memory a peer can make us hold: a capsule value is bounded by the reader
// (kMaxCapsuleValue); an address or route capsule keeps at most kMaxEntries
// entries, a longer one is refused as malformed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::masque {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// Capsule types of RFC 9297 and RFC 9484.
enum : uint64_t {
  kCapsuleDatagram = 0x00,
  kCapsuleAddressAssign = 0x01,
  kCapsuleAddressRequest = 0x02,
  kCapsuleRouteAdvertisement = 0x03,
};

// The largest capsule value we take: one IP packet of the largest size, or
// an address or route list of that size.
inline constexpr size_t kMaxCapsuleValue = 65535 + 64;
inline constexpr size_t kMaxEntries = 1024;

inline const ErrorKind ErrMalformedCapsule{"connect-ip: malformed capsule"};

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  size_t Len() const { return v6 ? 16 : 4; }
  auto operator<=>(const Address&) const = default;
  std::string String() const;
};
// The address at `p` (4 or 16 bytes).
Address AddressOf(ByteView p, bool v6);

struct AssignedAddress {
  uint64_t request_id = 0;
  Address addr;
  uint8_t prefix_len = 0;
  bool Contains(const Address& a) const;
};

struct IpRange {
  Address start, end;
  uint8_t protocol = 0;  // 0: every protocol
  bool Contains(const Address& a, uint8_t proto) const;
};

// ADDRESS_ASSIGN and ADDRESS_REQUEST share one layout.
Result<std::vector<AssignedAddress>> ParseAddresses(ByteView value);
void AppendAddresses(Bytes& out, const std::vector<AssignedAddress>& list);
// ROUTE_ADVERTISEMENT: ranges in the order RFC 9484 requires (version, then
// start, then protocol; same version and protocol must not overlap).
Result<std::vector<IpRange>> ParseRoutes(ByteView value);
void AppendRoutes(Bytes& out, const std::vector<IpRange>& list);
// Every IPv4 and every IPv6 address, any protocol.
std::vector<IpRange> AllRoutes();

// The high nibble of the first byte.
inline int IpVersion(ByteView p) { return p.empty() ? 0 : p[0] >> 4; }
// RFC 1071 over the fixed 20-byte IPv4 header, its checksum field left out.
uint16_t Ipv4HeaderChecksum(ByteView header);

// A packet from the tunnel: empty, too short for its header or of another
// version fails.
Result<> CheckIncoming(ByteView p);
// A packet for the tunnel: TTL or hop limit above 1 is decremented in place
// (the IPv4 checksum renewed); an empty packet passes.
Result<> PrepareOutgoing(std::span<uint8_t> p);

struct Endpoints {
  Address src, dst;
  uint8_t protocol = 0;  // IPv4 protocol or the IPv6 next header
};
// Source, destination and protocol of a packet CheckIncoming accepts.
Endpoints EndpointsOf(ByteView p);

// The ICMP "fragmentation needed" (IPv4) or "packet too big" (IPv6) message
// that tells the sender of `p` to stay within `mtu`; its source is the
// packet's destination. None for a packet that must not get one (an ICMP
// error itself, or a fragment past the first).
std::optional<Bytes> PacketTooBig(ByteView p, uint32_t mtu);

// What an ICMP "fragmentation needed" (IPv4) or "packet too big" (IPv6)
// message from the tunnel says: the far end of the path (the destination
// of the quoted packet) and the largest packet it takes. Only a message
// that quotes a packet sent from its own destination counts (it is about
// one of our packets); a reported MTU below the family's floor (576, 1280)
// is raised to it, so a forged message cannot shrink segments to nothing.
struct TooBig {
  Address peer;
  uint32_t mtu = 0;
};
inline constexpr uint32_t kMinMtu4 = 576, kMinMtu6 = 1280;
std::optional<TooBig> ParsePacketTooBig(ByteView p);

// Lowers the MSS option of a TCP SYN (or SYN-ACK) so that the segments of
// its connection fit packets of max_packet bytes (the tunnel's datagram
// room), keeping the TCP checksum right; true when it changed the packet.
// Other packets are left alone.
bool ClampMss(std::span<uint8_t> p, size_t max_packet);
// A TCP SYN or SYN-ACK whose header ClampMss can read.
bool IsTcpSyn(ByteView p);

// What the tunnel may carry: from the peer, packets to our addresses from
// the peer's routes; to the peer, packets from our addresses to its routes.
// Our addresses are the configured ones plus those the peer assigned;
// until the peer advertises routes every address is in them (a server that
// never sends ROUTE_ADVERTISEMENT is still usable).
class Policy {
 public:
  void SetLocal(std::vector<Address> local) { local_ = std::move(local); }
  void Assign(std::vector<AssignedAddress> a) { assigned_ = std::move(a); }
  void SetRoutes(std::vector<IpRange> r) { routes_ = std::move(r); }
  bool HasRoutes() const { return routes_.has_value(); }
  const std::vector<AssignedAddress>& Assigned() const { return assigned_; }

  bool AllowIncoming(ByteView p) const;
  bool AllowOutgoing(ByteView p) const;

 private:
  bool Ours(const Address& a) const;
  bool Routed(const Address& a, uint8_t proto) const;
  std::vector<Address> local_;
  std::vector<AssignedAddress> assigned_;
  std::optional<std::vector<IpRange>> routes_;
};

}  // namespace nimbra::masque
