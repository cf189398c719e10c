/*
 * Parses IPv4 and IPv6 packets in place, rewrites their addresses and ports, and builds headers,
 * UDP packets and echo replies. Parse fills a Packet with pointers into the caller's buffer, and
 * Rewrite and EchoReply write through them, so the buffer must outlive the Packet. Checksums rest
 * on Sum, which adds big-endian 16-bit words and can be chained through acc, and on Fold, which
 * brings the total down to 16 bits. BuildUDP computes its checksum last, since that covers ports,
 * length and payload.
 */
#include "component/tun/ip.h"

#include <bit>

namespace nimbra::tun::ip {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// RFC 1624: HC' = ~(~HC + ~m + m') over the changed 16-bit words.
void Adjust(uint8_t* csum, const uint8_t* old, const uint8_t* now, size_t len) {
  // Example: checksum 0x1234 and a word going from 1 to 2 give 0xedcb + 0xfffe + 2 = 0x1edcb,
  // folded 0xedcc, inverted 0x1233.
  uint32_t s = static_cast<uint16_t>(~Read16(csum));
  for (size_t i = 0; i + 1 < len; i += 2) {
    s += static_cast<uint16_t>(~Read16(old + i));
    s += Read16(now + i);
  }
  Put16(csum, static_cast<uint16_t>(~Fold(s)));
}

void AddrBytes(const net::IP& ip, uint8_t* out) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = ip.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

uint32_t PseudoSum(const uint8_t* src, const uint8_t* dst, size_t alen, uint8_t proto, size_t len) {
  uint32_t s = Sum(src, alen);
  s = Sum(dst, alen, s);
  s += proto;
  // The two halves suit the 32-bit length of the IPv6 pseudo-header; for IPv4 the upper half is 0.
  s += static_cast<uint32_t>(len & 0xffff) + static_cast<uint32_t>(len >> 16);
  return s;
}

}  // namespace

uint32_t Sum(const uint8_t* data, size_t len, uint32_t acc) {
  uint64_t s = acc;
  size_t i = 0;
  if (len >= 16) {
    // Eight bytes at a time in host order; the ones' complement sum does not
    // depend on byte order, so one swap at the end gives the network sum.
    uint64_t w = 0, carry = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v;
      std::memcpy(&v, data + i, 8);
      w += v;
      // A sum smaller than its addend has wrapped. Each lost carry is worth 2^64, which counts as
      // 1 in ones' complement arithmetic, so the carries are simply added back below.
      carry += w < v;
    }
    w = (w & 0xffffffff) + (w >> 32) + carry;
    w = (w & 0xffff) + ((w >> 16) & 0xffff) + (w >> 32);
    w = (w & 0xffff) + (w >> 16);
    w = (w & 0xffff) + (w >> 16);
    uint16_t h = static_cast<uint16_t>(w);
    if constexpr (std::endian::native == std::endian::little) h = static_cast<uint16_t>(h << 8 | h >> 8);
    s += h;
  }
  for (; i + 1 < len; i += 2) s += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // A last odd byte counts as the high half of a word padded with zero: 0x41 adds 0x4100. In a
  // chained sum only the final piece may therefore have an odd length.
  if (i < len) s += static_cast<uint32_t>(data[i] << 8);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

// One round may carry again: 0x1ffff becomes 0x10000 and then 1, hence the loop.
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

net::IP Packet::ToIP(const uint8_t* a) const {
  if (addr_len == 4) return boost::asio::ip::address_v4({a[0], a[1], a[2], a[3]});
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a, 16);
  return boost::asio::ip::address_v6(b);
}

size_t ChecksumOffset(uint8_t proto) { return proto == kTCP ? 16 : proto == kUDP ? 6 : 2; }

// Use p only after true: it is partly filled before the later checks. Bytes beyond the IP length
// are cut off the view.
bool Parse(std::span<uint8_t> b, Packet& p) {
  if (b.empty()) return false;
  p.version = b[0] >> 4;
  if (p.version == 4) {
    if (b.size() < 20) return false;
    size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
    size_t total = Read16(&b[2]);
    if (ihl < 20 || total < ihl || total > b.size()) return false;
    uint16_t frag = Read16(&b[6]);
    // Either the more-fragments flag or a nonzero offset marks a fragment; the don't-fragment bit
    // 0x4000 passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return false;  // fragments are not reassembled
    p.bytes = b.first(total);
    p.proto = b[9];
    p.l4 = ihl;
    p.src = &b[12];
    p.dst = &b[16];
    p.addr_len = 4;
  } else if (p.version == 6) {
    if (b.size() < 40) return false;
    size_t total = 40 + static_cast<size_t>(Read16(&b[4]));
    if (total > b.size()) return false;
    p.bytes = b.first(total);
    p.proto = b[6];  // extension headers are not followed
    p.l4 = 40;
    p.src = &b[8];
    p.dst = &b[24];
    p.addr_len = 16;
  } else {
    return false;
  }
  p.l4_len = p.bytes.size() - p.l4;
  const uint8_t* t = p.bytes.data() + p.l4;
  switch (p.proto) {
    case kTCP: {
      if (p.l4_len < 20) return false;
      size_t off = static_cast<size_t>(t[12] >> 4) * 4;
      return off >= 20 && off <= p.l4_len;
    }
    case kUDP: {
      if (p.l4_len < 8) return false;
      size_t len = Read16(t + 4);
      if (len < 8 || len > p.l4_len) return false;
      // The UDP length may be shorter than the IP payload, and the checksum covers only the
      // former.
      p.l4_len = len;
      return true;
    }
    case kICMP:
      return p.version == 4 && p.l4_len >= 8 && t[0] == 8;
    case kICMPv6:
      return p.version == 6 && p.l4_len >= 8 && t[0] == 128;
    default:
      return false;
  }
}

// Checksums are adjusted while the packet still holds the old addresses and ports, because Adjust
// needs both values; the new bytes are copied in at the very end.
void Rewrite(Packet& p, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport, bool partial) {
  uint8_t ns[16], nd[16], ports[4];
  AddrBytes(src, ns);
  AddrBytes(dst, nd);
  Put16(ports, sport);
  Put16(ports + 2, dport);
  uint8_t* l4 = p.L4();
  uint8_t* csum = l4 + ChecksumOffset(p.proto);
  // A zero checksum in IPv4 UDP means none was computed and has to stay zero. In a partial packet
  // the field is just an unfinished sum, so zero has no such meaning.
  bool udp_zero = !partial && p.proto == kUDP && p.version == 4 && Read16(csum) == 0;
  if (p.version == 4) {
    Adjust(&p.bytes[10], p.src, ns, 4);
    Adjust(&p.bytes[10], p.dst, nd, 4);
  }
  if (partial && p.proto != kICMP) {
    // The field is the uninverted pseudo-header sum: the same update on
    // its complement, and the ports are summed later with the rest.
    Put16(csum, static_cast<uint16_t>(~Read16(csum)));
    Adjust(csum, p.src, ns, p.addr_len);
    Adjust(csum, p.dst, nd, p.addr_len);
    Put16(csum, static_cast<uint16_t>(~Read16(csum)));
  } else if (!udp_zero) {
    Adjust(csum, p.src, ns, p.addr_len);
    Adjust(csum, p.dst, nd, p.addr_len);
    Adjust(csum, l4, ports, 4);
    // A result of 0 would read as "no checksum"; 0xffff is its equal in ones' complement.
    if (p.proto == kUDP && Read16(csum) == 0) Put16(csum, 0xffff);
  }
  std::memcpy(p.src, ns, p.addr_len);
  std::memcpy(p.dst, nd, p.addr_len);
  std::memcpy(l4, ports, 4);
}

size_t BuildIPHeader(std::span<uint8_t> out, const net::IP& from, const net::IP& to, uint8_t proto, size_t l4_len) {
  const bool v4 = from.is_v4();
  if (v4 != to.is_v4()) return 0;
  const size_t ih = v4 ? 20 : 40;
  // The IPv4 length field includes the header, so the transport part may reach 65515 bytes; the
  // IPv6 field leaves the header out and allows 65535.
  if (out.size() < ih + l4_len || (v4 ? ih + l4_len : l4_len) > 0xffff) return 0;
  uint8_t* b = out.data();
  std::memset(b, 0, ih);
  if (v4) {
    b[0] = 0x45;
    Put16(b + 2, static_cast<uint16_t>(ih + l4_len));
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = proto;
    AddrBytes(from, b + 12);
    AddrBytes(to, b + 16);
    // Comes after all other fields are set, with the checksum field itself still zero from the
    // memset.
    Put16(b + 10, static_cast<uint16_t>(~Fold(Sum(b, 20))));
  } else {
    b[0] = 0x60;
    Put16(b + 4, static_cast<uint16_t>(l4_len));
    b[6] = proto;
    b[7] = 64;
    AddrBytes(from, b + 8);
    AddrBytes(to, b + 24);
  }
  return ih;
}

void SetTransportChecksum(std::span<uint8_t> packet, size_t ih, size_t l4_len, uint8_t proto) {
  uint8_t* b = packet.data();
  uint8_t* t = b + ih;
  uint8_t* csum = t + ChecksumOffset(proto);
  // The sum below runs over this field too, so it must be zero first.
  Put16(csum, 0);
  uint32_t s = 0;
  // ICMP for IPv4 has no pseudo-header, whereas ICMPv6 has one. For the others ih tells the
  // family, so it must be 20 or 40.
  if (proto != kICMP) {
    const size_t alen = ih == 20 ? 4 : 16;
    const uint8_t* src = b + (ih == 20 ? 12 : 8);
    s = PseudoSum(src, src + alen, alen, proto, l4_len);
  }
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(t, l4_len, s)));
  if (proto == kUDP && c == 0) c = 0xffff;
  Put16(csum, c);
}

void SetPartialChecksum(std::span<uint8_t> packet, size_t ih, size_t l4_len, uint8_t proto) {
  uint8_t* b = packet.data();
  const size_t alen = ih == 20 ? 4 : 16;
  const uint8_t* src = b + (ih == 20 ? 12 : 8);
  // Stored without inverting: whoever completes the checksum sums the transport part including
  // this field, then inverts.
  Put16(b + ih + ChecksumOffset(proto), Fold(PseudoSum(src, src + alen, alen, proto, l4_len)));
}

Offload ReadOffload(const uint8_t* h) {
  // Bytes 0xb4 0x05 read as 0x05b4, which is 1460.
  auto le16 = [&](size_t at) { return static_cast<uint16_t>(h[at] | h[at + 1] << 8); };
  return Offload{h[0], h[1], le16(2), le16(4), le16(6), le16(8)};
}

void WriteOffload(uint8_t* h, const Offload& o) {
  auto le16 = [&](size_t at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  h[0] = o.flags;
  h[1] = o.gso_type;
  le16(2, o.hdr_len);
  le16(4, o.gso_size);
  le16(6, o.csum_start);
  le16(8, o.csum_offset);
}

size_t BuildUDP(std::span<uint8_t> out, const net::AddrPort& from, const net::AddrPort& to,
                std::span<const uint8_t> payload) {
  const size_t ulen = 8 + payload.size();
  size_t ih = BuildIPHeader(out, from.addr, to.addr, kUDP, ulen);
  if (ih == 0) return 0;
  uint8_t* u = out.data() + ih;
  Put16(u, from.port);
  Put16(u + 2, to.port);
  Put16(u + 4, static_cast<uint16_t>(ulen));
  // The payload may overlap its destination, but not the header bytes, which are already written
  // by now.
  if (!payload.empty()) std::memmove(u + 8, payload.data(), payload.size());
  SetTransportChecksum(out, ih, ulen, kUDP);
  return ih + ulen;
}

// Expects a packet Parse accepted as an echo request; the type is not checked again.
bool EchoReply(Packet& p) {
  uint8_t* icmp = p.L4();
  uint8_t tmp[16];
  std::memcpy(tmp, p.src, p.addr_len);
  std::memcpy(p.src, p.dst, p.addr_len);
  std::memcpy(p.dst, tmp, p.addr_len);
  // The addresses only swapped: the IPv4 header checksum stays right.
  icmp[0] = p.version == 4 ? 0 : 129;
  SetTransportChecksum(p.bytes, p.l4, p.l4_len, p.proto);
  return true;
}

}  // namespace nimbra::tun::ip
