// IPv4/IPv6 packet views for the stacks: a bounds-checked parse of the
// network and transport headers, in-place address and port rewriting with
// incremental checksums (RFC 1624), and builders for UDP and ICMP answers.
// Every length is checked against the bytes present before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/net/addr.h"

namespace nimbra::tun::ip {

inline constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17, kICMPv6 = 58;

struct Packet {
  std::span<uint8_t> bytes;  // the whole packet (exactly its IP length)
  int version = 0;           // 4 or 6
  uint8_t proto = 0;
  size_t l4 = 0;             // offset of the transport header
  size_t l4_len = 0;         // transport header plus payload
  uint8_t* src = nullptr;    // address bytes inside the header
  uint8_t* dst = nullptr;
  size_t addr_len = 0;       // 4 or 16

  net::IP Src() const { return ToIP(src); }
  net::IP Dst() const { return ToIP(dst); }
  uint16_t SrcPort() const { return Get16(l4); }
  uint16_t DstPort() const { return Get16(l4 + 2); }
  uint8_t* L4() const { return bytes.data() + l4; }
  net::IP ToIP(const uint8_t* a) const;
  uint16_t Get16(size_t off) const { return static_cast<uint16_t>(bytes[off] << 8 | bytes[off + 1]); }
};

// Parses one packet; false for anything malformed, fragmented or of another
// transport than TCP, UDP and ICMP echo (the caller drops it). For TCP and
// UDP the transport header is known to be present.
bool Parse(std::span<uint8_t> b, Packet& p);

// The offset of the transport checksum (TCP 16, UDP 6, ICMP 2).
size_t ChecksumOffset(uint8_t proto);

// Rewrites source/destination address and port in place, keeping the IP and
// transport checksums right. Addresses must be of the packet's family. With
// `partial` the transport checksum field holds only the pseudo-header sum
// (a packet whose checksum the receiver or the kernel completes), so only
// the addresses count.
void Rewrite(Packet& p, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
             bool partial = false);

// The virtio-net header a TUN device opened with IFF_VNET_HDR puts before
// every packet (little-endian on the hosts we run on).
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
struct Offload {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
  bool Partial() const { return flags & kNeedsCsum; }
};
Offload ReadOffload(const uint8_t* h);
void WriteOffload(uint8_t* h, const Offload& o);

// The internet checksum of the data (folded, not inverted).
uint32_t Sum(const uint8_t* data, size_t len, uint32_t acc = 0);
uint16_t Fold(uint32_t sum);

// Writes the IPv4 or IPv6 header of a packet whose transport part is
// l4_len bytes; returns the header length, 0 when out is too small or the
// families differ.
size_t BuildIPHeader(std::span<uint8_t> out, const net::IP& from, const net::IP& to, uint8_t proto, size_t l4_len);
// Computes the transport checksum of a packet BuildIPHeader began (header
// length ih, transport part l4_len bytes) and stores it at its offset.
void SetTransportChecksum(std::span<uint8_t> packet, size_t ih, size_t l4_len, uint8_t proto);
// Stores only the pseudo-header sum, for a packet sent with kNeedsCsum.
void SetPartialChecksum(std::span<uint8_t> packet, size_t ih, size_t l4_len, uint8_t proto);

// Builds an IP+UDP packet from `from` to `to` carrying payload into out;
// returns its length, 0 when out is too small or the families differ.
size_t BuildUDP(std::span<uint8_t> out, const net::AddrPort& from, const net::AddrPort& to,
                std::span<const uint8_t> payload);

// Turns an echo request (ICMP or ICMPv6) into its reply in place.
bool EchoReply(Packet& p);

}  // namespace nimbra::tun::ip
