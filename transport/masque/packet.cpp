/*
 * Turns capsule values into address and range lists and back, checks, edits or answers raw IP
 * packets, and decides which of them may pass. The packet functions keep no state; only Policy
 * holds lists between calls. EndpointsOf reads header fields without checking lengths, so a packet
 * must pass CheckIncoming first, and the same holds for a non-empty one given to Policy. Sum16
 * gathers and Fold finishes a checksum, which lets separate pieces such as a pseudo-header and a
 * message feed one result.
 */
#include "transport/masque/packet.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "transport/quic/wire.h"

namespace nimbra::masque {

namespace {

Error Malformed(std::string_view what) { return Error(ErrMalformedCapsule).WithText(fmt::format("connect-ip: malformed capsule: {}", what)); }

// The caller reads the version byte, because an address entry has one per address while a route
// has one for both ends. An unknown version is refused before any byte is taken, since it decides
// the length.
Result<Address> ReadAddress(quic::Reader& r, uint8_t version) {
  if (version != 4 && version != 6) return Fail(Malformed(fmt::format("IP version {}", version)));
  auto v = r.Take(version == 6 ? 16 : 4);
  if (!r.Ok()) return Fail(Malformed("short address"));
  return AddressOf(v, version == 6);
}

void PutAddress(Bytes& out, const Address& a) {
  out.push_back(a.v6 ? 6 : 4);
  out.insert(out.end(), a.b.begin(), a.b.begin() + static_cast<std::ptrdiff_t>(a.Len()));
}

// Addresses as 128-bit numbers in two halves, compared big-endian.
bool PrefixMatch(const Address& net, uint8_t len, const Address& a) {
  if (net.v6 != a.v6) return false;
  for (size_t i = 0; i < net.Len() && len > 0; ++i) {
    // For a /27 three rounds compare whole bytes, then bits is 3 and the mask 0xe0, so last bytes
    // 96 and 99 agree. A length of 0 never enters the loop and matches the whole family.
    uint8_t bits = len >= 8 ? 8 : len;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((net.b[i] & mask) != (a.b[i] & mask)) return false;
    len = static_cast<uint8_t>(len - bits);
  }
  return true;
}

// `sum` continues an earlier piece, which must have had an even length because each call starts on
// a new 16-bit word. An odd last byte counts as the high half of a word padded with zero. Carries
// pile up in the upper 16 bits until Fold.
uint32_t Sum16(ByteView b, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  return sum;
}

// Adding the carry back can carry again, hence the loop in it: 0x1ffff becomes 0x10000, then 1,
// and the result is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

std::string Address::String() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::string s;
  // Prints all eight groups without leading zeros; runs of zero groups are not shortened to "::".
  for (size_t i = 0; i < 16; i += 2) s += fmt::format("{}{:x}", i ? ":" : "", uint32_t(b[i]) << 8 | b[i + 1]);
  return s;
}

// `p` may be longer than the address but not shorter. For IPv4 the last 12 bytes stay zero, which
// equality and ordering rely on, as they compare all 16.
Address AddressOf(ByteView p, bool v6) {
  Address a;
  a.v6 = v6;
  std::memcpy(a.b.data(), p.data(), v6 ? 16 : 4);
  return a;
}

bool AssignedAddress::Contains(const Address& a) const { return PrefixMatch(addr, prefix_len, a); }

bool IpRange::Contains(const Address& a, uint8_t proto) const {
  if (a.v6 != start.v6) return false;
  if (protocol != 0 && protocol != proto) return false;
  // The defaulted ordering goes through the bytes from the first on, which in network order is
  // numeric order. Both ends belong to the range.
  return start <= a && a <= end;
}

Result<std::vector<AssignedAddress>> ParseAddresses(ByteView value) {
  std::vector<AssignedAddress> out;
  quic::Reader r(value);
  while (!r.Empty()) {
    // Tested before the next entry is read: 1024 entries pass, and the first byte of another fails
    // the whole capsule.
    if (out.size() >= kMaxEntries) return Fail(Malformed("too many addresses"));
    AssignedAddress a;
    a.request_id = r.Varint();
    uint8_t version = r.U8();
    // Catches a cut entry before its version is judged, so it is reported as short and not as a
    // bad version.
    if (!r.Ok()) return Fail(Malformed("short address entry"));
    NIMBRA_TRY(a.addr, ReadAddress(r, version));
    a.prefix_len = r.U8();
    if (!r.Ok()) return Fail(Malformed("short address entry"));
    if (a.prefix_len > a.addr.Len() * 8) return Fail(Malformed(fmt::format("prefix length {}", a.prefix_len)));
    // Bits beyond the prefix must be zero (RFC 9484, 4.7.1).
    Address masked = a.addr;
    for (size_t i = 0; i < masked.Len(); ++i) {
      // For a /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (mask 0xf0) and byte 3 keeps none.
      // The clamp holds the shift within 0 to 8.
      int keep = std::clamp(int(a.prefix_len) - int(i) * 8, 0, 8);
      masked.b[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
    if (masked != a.addr) return Fail(Malformed("address bits past the prefix"));
    out.push_back(a);
  }
  return out;
}

void AppendAddresses(Bytes& out, const std::vector<AssignedAddress>& list) {
  for (const auto& a : list) {
    quic::AppendVarint(out, a.request_id);
    PutAddress(out, a.addr);
    out.push_back(a.prefix_len);
  }
}

Result<std::vector<IpRange>> ParseRoutes(ByteView value) {
  std::vector<IpRange> out;
  quic::Reader r(value);
  while (!r.Empty()) {
    if (out.size() >= kMaxEntries) return Fail(Malformed("too many routes"));
    IpRange x;
    // The loop condition guarantees this byte. Both ends are read with the one version, so they
    // share a family, and IpRange::Contains needs to look only at that of start.
    uint8_t version = r.U8();
    NIMBRA_TRY(x.start, ReadAddress(r, version));
    NIMBRA_TRY(x.end, ReadAddress(r, version));
    x.protocol = r.U8();
    if (!r.Ok()) return Fail(Malformed("short route"));
    if (x.end < x.start) return Fail(Malformed("route ends before it starts"));
    if (!out.empty()) {
      const IpRange& a = out.back();
      // The order is strict, so an exact repeat fails too. The same start may come again only with
      // a higher protocol, such as 0 and then 17.
      bool ordered = a.start.v6 < x.start.v6 || (a.start.v6 == x.start.v6 && a.start < x.start) ||
                     (a.start.v6 == x.start.v6 && a.start == x.start && a.protocol < x.protocol);
      if (!ordered) return Fail(Malformed("routes out of order"));
      // Of one version and protocol, ranges do not overlap.
      for (const IpRange& p : out) {
        // All earlier ranges are searched, since one of another protocol may lie between two of
        // the same. None of them starts after x, so ending before x.start is enough to be
        // disjoint.
        if (p.start.v6 == x.start.v6 && p.protocol == x.protocol && !(p.end < x.start))
          return Fail(Malformed("overlapping routes"));
      }
    }
    out.push_back(x);
  }
  return out;
}

// Writes the list as it stands, without sorting or checking; ParseRoutes at the other end refuses
// a wrong order. PutAddress does not fit here, as it would repeat the version byte before the end
// address.
void AppendRoutes(Bytes& out, const std::vector<IpRange>& list) {
  for (const auto& x : list) {
    out.push_back(x.start.v6 ? 6 : 4);
    out.insert(out.end(), x.start.b.begin(), x.start.b.begin() + static_cast<std::ptrdiff_t>(x.start.Len()));
    out.insert(out.end(), x.end.b.begin(), x.end.b.begin() + static_cast<std::ptrdiff_t>(x.end.Len()));
    out.push_back(x.protocol);
  }
}

std::vector<IpRange> AllRoutes() {
  IpRange v4, v6;
  v4.end.b.fill(0);
  // Only the four address bytes are raised; the tail stays zero as in any IPv4 Address. Listing
  // IPv4 first satisfies the order ParseRoutes demands.
  std::fill(v4.end.b.begin(), v4.end.b.begin() + 4, 0xff);
  v6.start.v6 = v6.end.v6 = true;
  v6.end.b.fill(0xff);
  return {v4, v6};
}

// Leaving out bytes 10 and 11 equals counting them as zero, so callers need not clear the old
// checksum. `h` may be the whole packet but needs at least 20 bytes.
uint16_t Ipv4HeaderChecksum(ByteView h) {
  uint32_t sum = Sum16(h.subspan(0, 10));
  sum = Sum16(h.subspan(12, 8), sum);
  return Fold(sum);
}

Result<> CheckIncoming(ByteView p) {
  if (p.empty()) return Fail(Error::New("connect-ip: empty packet"));
  int v = IpVersion(p);
  // These minimum sizes are what EndpointsOf relies on. The length fields inside the header are
  // not compared with the packet's size.
  if ((v == 4 && p.size() < 20) || (v == 6 && p.size() < 40))
    return Fail(Error::New("connect-ip: malformed datagram: too short"));
  if (v != 4 && v != 6) return Fail(Error::New(fmt::format("connect-ip: unknown IP versions: {}", v)));
  return Ok();
}

Result<> PrepareOutgoing(std::span<uint8_t> p) {
  if (p.empty()) return Ok();
  int v = IpVersion(p);
  if (v == 4) {
    if (p.size() < 20) return Fail(Error::New("connect-ip: IPv4 packet too short"));
    // Refused before anything is written, so a failed packet is unchanged. A TTL of 2 goes out as
    // 1; a TTL of 1 would become 0.
    if (p[8] <= 1) return Fail(Error::New(fmt::format("connect-ip: datagram TTL too small: {}", p[8])));
    p[8]--;
    Put16(&p[10], Ipv4HeaderChecksum(p));
    return Ok();
  }
  if (v == 6) {
    if (p.size() < 40) return Fail(Error::New("connect-ip: IPv6 packet too short"));
    if (p[7] <= 1) return Fail(Error::New(fmt::format("connect-ip: datagram Hop Limit too small: {}", p[7])));
    // IPv6 has no header checksum, so nothing else needs renewing.
    p[7]--;
    return Ok();
  }
  return Fail(Error::New(fmt::format("connect-ip: unknown IP versions: {}", v)));
}

// Every version but 4 is read as IPv6. The subspans run to the end of the packet, and AddressOf
// takes just the bytes it needs.
Endpoints EndpointsOf(ByteView p) {
  Endpoints e;
  if (IpVersion(p) == 4) {
    e.src = AddressOf(p.subspan(12), false);
    e.dst = AddressOf(p.subspan(16), false);
    e.protocol = p[9];
  } else {
    e.src = AddressOf(p.subspan(8), true);
    e.dst = AddressOf(p.subspan(24), true);
    e.protocol = p[6];
  }
  return e;
}

std::optional<Bytes> PacketTooBig(ByteView p, uint32_t mtu) {
  if (!CheckIncoming(p)) return std::nullopt;
  Endpoints e = EndpointsOf(p);
  Bytes out;
  if (!e.src.v6) {
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    uint16_t frag = uint16_t(p[6]) << 8 | p[7];
    // The low 13 bits of this word are the fragment offset; when they are not zero, no transport
    // header follows the IP header. The bounds on ihl keep the type byte and the quote inside the
    // packet.
    if (ihl < 20 || ihl > p.size() || (frag & 0x1fff) != 0) return std::nullopt;
    // Only echo reply (0) and echo request (8) may be answered; every other ICMP type is treated
    // like an error.
    if (e.protocol == 1 && p.size() > ihl && p[ihl] != 0 && p[ihl] != 8) return std::nullopt;  // ICMP error
    // The original header and the first 8 bytes of its payload (RFC 792).
    size_t quote = std::min(p.size(), ihl + 8);
    // The new bytes are zero, so both checksum fields and the unused ones count as nothing until
    // they are written. Each checksum must therefore come after the other fields it covers.
    out.resize(20 + 8 + quote);
    uint8_t* h = out.data();
    h[0] = 0x45;
    Put16(h + 2, static_cast<uint16_t>(out.size()));
    h[8] = 64;
    h[9] = 1;
    std::memcpy(h + 12, e.dst.b.data(), 4);
    std::memcpy(h + 16, e.src.b.data(), 4);
    Put16(h + 10, Ipv4HeaderChecksum(out));
    uint8_t* m = h + 20;
    m[0] = 3;  // destination unreachable
    m[1] = 4;  // fragmentation needed
    // The field has 16 bits, so a larger MTU is capped at 65535 instead of losing its high bits.
    Put16(m + 6, static_cast<uint16_t>(std::min<uint32_t>(mtu, 0xffff)));
    std::memcpy(m + 8, p.data(), quote);
    Put16(m + 2, Fold(Sum16(ByteView(m, 8 + quote))));
    return out;
  }
  // ICMPv6 types below 128 are errors, so echo requests (128) still get an answer.
  if (e.protocol == 58 && p.size() > 40 && p[40] < 128) return std::nullopt;  // ICMPv6 error
  // As much of the packet as fits the minimum IPv6 MTU (RFC 4443).
  size_t quote = std::min(p.size(), size_t{1280 - 48});
  out.resize(40 + 8 + quote);
  uint8_t* h = out.data();
  h[0] = 0x60;
  Put16(h + 4, static_cast<uint16_t>(8 + quote));
  h[6] = 58;
  h[7] = 64;
  std::memcpy(h + 8, e.dst.b.data(), 16);
  std::memcpy(h + 24, e.src.b.data(), 16);
  uint8_t* m = h + 40;
  m[0] = 2;  // packet too big
  m[4] = static_cast<uint8_t>(mtu >> 24);
  m[5] = static_cast<uint8_t>(mtu >> 16);
  m[6] = static_cast<uint8_t>(mtu >> 8);
  m[7] = static_cast<uint8_t>(mtu);
  std::memcpy(m + 8, p.data(), quote);
  // The pseudo-header: addresses, upper-layer length, next header.
  uint32_t sum = Sum16(ByteView(h + 8, 32));
  // The length is at most 1240 and fits one 16-bit word, so adding it as a number equals adding
  // the pseudo-header's 32-bit field.
  sum += static_cast<uint32_t>(8 + quote);
  sum += 58;
  sum = Sum16(ByteView(m, 8 + quote), sum);
  Put16(m + 2, Fold(sum));
  return out;
}

std::optional<TooBig> ParsePacketTooBig(ByteView p) {
  if (!CheckIncoming(p)) return std::nullopt;
  Endpoints e = EndpointsOf(p);
  size_t ih = 40;
  uint32_t mtu = 0;
  if (!e.dst.v6) {
    ih = size_t(p[0] & 0x0f) * 4;
    uint16_t frag = uint16_t(p[6]) << 8 | p[7];
    // Asks for the ICMP header and 20 quoted bytes, the least EndpointsOf needs for the inner
    // packet.
    if (e.protocol != 1 || ih < 20 || p.size() < ih + 8 + 20 || (frag & 0x1fff) != 0) return std::nullopt;
    if (p[ih] != 3 || p[ih + 1] != 4) return std::nullopt;
    mtu = std::max<uint32_t>(uint32_t(p[ih + 6]) << 8 | p[ih + 7], kMinMtu4);
  } else {
    if (e.protocol != 58 || p.size() < ih + 8 + 40 || p[ih] != 2) return std::nullopt;
    mtu = std::max<uint32_t>(uint32_t(p[ih + 4]) << 24 | uint32_t(p[ih + 5]) << 16 | uint32_t(p[ih + 6]) << 8 |
                                 uint32_t(p[ih + 7]),
                             kMinMtu6);
  }
  ByteView quoted = p.subspan(ih + 8);
  // The size checks above fit the message's own family only; a 20-byte quote marked as version 6
  // would be too short for EndpointsOf.
  if (IpVersion(quoted) != (e.dst.v6 ? 6 : 4)) return std::nullopt;
  Endpoints q = EndpointsOf(quoted);
  if (!(q.src == e.dst)) return std::nullopt;
  return TooBig{q.dst, mtu};
}

namespace {

// The offset of the TCP header of a SYN (or SYN-ACK) with its options all
// present, else 0.
size_t SynOffset(ByteView p) {
  size_t ih = 0;
  if (IpVersion(p) == 4 && p.size() >= 20 && p[9] == 6) {
    ih = size_t(p[0] & 0x0f) * 4;
    uint16_t frag = uint16_t(p[6]) << 8 | p[7];
    if (ih < 20 || (frag & 0x1fff) != 0) return 0;
  } else if (IpVersion(p) == 6 && p.size() >= 40 && p[6] == 6) {
    ih = 40;
  } else {
    return 0;
  }
  if (p.size() < ih + 20) return 0;
  const uint8_t* t = p.data() + ih;
  size_t th = size_t(t[12] >> 4) * 4;
  // Only the SYN bit is tested, so a SYN-ACK passes as well. A real offset is at least 20, which
  // leaves 0 free to mean "none".
  if (!(t[13] & 0x02) || th < 20 || p.size() < ih + th) return 0;
  return ih;
}

}  // namespace

bool IsTcpSyn(ByteView p) { return SynOffset(p) != 0; }

bool ClampMss(std::span<uint8_t> p, size_t max_packet) {
  size_t ih = SynOffset(p);
  if (ih == 0) return false;
  uint8_t* t = p.data() + ih;
  size_t th = size_t(t[12] >> 4) * 4;
  // The MSS counts neither IP nor TCP headers, and TCP options are not deducted. With max_packet
  // 1215 the limit is 1175 over plain IPv4 and 1155 over IPv6.
  size_t overhead = ih + 20;
  if (max_packet <= overhead + 64) return false;
  uint16_t limit = static_cast<uint16_t>(std::min<size_t>(max_packet - overhead, 0xffff));
  for (size_t i = 20; i < th;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    // A length below 2 would stall the walk, and one past th would leave the header; either ends
    // the search with the packet unchanged.
    if (i + 1 >= th || t[i + 1] < 2 || i + t[i + 1] > th) break;
    if (kind == 2 && t[i + 1] == 4) {
      uint16_t mss = uint16_t(t[i + 2]) << 8 | t[i + 3];
      if (mss <= limit) return false;
      // RFC 1624 per 16-bit word of the segment, HC' = ~(~HC + ~m + m'):
      // the value may straddle two words (after a NOP it does).
      size_t first = (i + 2) & ~size_t{1}, last = std::min(th, (i + 4 + 1) & ~size_t{1});
      // With a NOP first, i is 21 and the value sits in bytes 23 and 24, so the words at 22 and 24
      // are both kept. With i at 20 the single word at 22 suffices.
      uint16_t before[3] = {};
      for (size_t w = first, k = 0; w < last; w += 2, k++) before[k] = uint16_t(t[w]) << 8 | t[w + 1];
      Put16(t + i + 2, limit);
      // Only the changed words enter the sum, so neither the pseudo-header nor the payload has to
      // be read again.
      uint32_t sum = static_cast<uint16_t>(~(uint16_t(t[16]) << 8 | t[17]));
      for (size_t w = first, k = 0; w < last; w += 2, k++)
        sum += static_cast<uint16_t>(~before[k]) + (uint32_t(t[w]) << 8 | t[w + 1]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      Put16(t + 16, static_cast<uint16_t>(~sum));
      return true;
    }
    i += t[i + 1];
  }
  return false;
}

bool Policy::Ours(const Address& a) const {
  // With neither configured nor assigned addresses every address counts as ours. The first entry
  // in either list ends that.
  if (local_.empty() && assigned_.empty()) return true;
  if (std::find(local_.begin(), local_.end(), a) != local_.end()) return true;
  return std::any_of(assigned_.begin(), assigned_.end(), [&](const AssignedAddress& x) { return x.Contains(a); });
}

bool Policy::Routed(const Address& a, uint8_t proto) const {
  // Unset and empty differ: without a list everything is routed, while an advertised empty list
  // routes nothing.
  if (!routes_) return true;
  return std::any_of(routes_->begin(), routes_->end(), [&](const IpRange& r) { return r.Contains(a, proto); });
}

bool Policy::AllowIncoming(ByteView p) const {
  Endpoints e = EndpointsOf(p);
  return Ours(e.dst) && Routed(e.src, e.protocol);
}

bool Policy::AllowOutgoing(ByteView p) const {
  // PrepareOutgoing accepts an empty packet too, and EndpointsOf could not read one.
  if (p.empty()) return true;
  Endpoints e = EndpointsOf(p);
  return Ours(e.src) && Routed(e.dst, e.protocol);
}

}  // namespace nimbra::masque
