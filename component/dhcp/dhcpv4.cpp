/*
 * Writes and reads DHCP messages at fixed byte offsets, with multi-byte numbers put together by
 * shifts so the host's byte order does not matter. NewDiscover lays out the header, cookie and
 * options in turn. Parse checks the length and cookie, then copies the fields and options into a
 * Packet, which therefore does not depend on the input buffer. The Packet's accessors interpret
 * single options later, so a badly sized option value does not make Parse fail.
 */
#include "component/dhcp/dhcpv4.h"

#include <algorithm>

namespace nimbra::dhcp {

namespace {

constexpr size_t kHeaderLen = 236;  // fixed BOOTP fields before the cookie
constexpr size_t kChaddrOff = 28;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionEnd = 255;
constexpr uint8_t kOptionParamRequest = 55;
constexpr size_t kMinBootpLen = 300;  // older relays drop shorter requests

}  // namespace

// The pointer refers into Options, so it is valid only while the packet lives and that list is
// unchanged; null means the option is absent.
const std::vector<uint8_t>* Packet::Option(uint8_t code) const {
  for (const auto& [c, v] : Options) {
    if (c == code) return &v;
  }
  return nullptr;
}

std::optional<uint8_t> Packet::MessageType() const {
  auto* v = Option(kOptionMessageType);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

std::vector<net::IP> Packet::DNSServers() const {
  std::vector<net::IP> out;
  auto* v = Option(kOptionDNS);
  if (!v) return out;
  // Stops when fewer than 4 bytes remain: a 10-byte value gives two addresses and drops the last 2
  // bytes.
  for (size_t i = 0; i + 4 <= v->size(); i += 4) {
    out.emplace_back(asio::ip::address_v4({(*v)[i], (*v)[i + 1], (*v)[i + 2], (*v)[i + 3]}));
  }
  return out;
}

Result<std::vector<uint8_t>> NewDiscover(std::span<const uint8_t> hwaddr, uint32_t xid) {
  // The header's address field has 16 bytes, from offset 28 to 43; a longer address would run into
  // the next field.
  if (hwaddr.size() > 16) return std::unexpected(Error(ErrBadPacket, "dhcpv4: hardware address longer than 16 bytes"));
  std::vector<uint8_t> p(kHeaderLen, 0);
  p[0] = kOpRequest;
  p[1] = 1;  // Ethernet
  p[2] = static_cast<uint8_t>(hwaddr.size());
  p[4] = static_cast<uint8_t>(xid >> 24);
  p[5] = static_cast<uint8_t>(xid >> 16);
  p[6] = static_cast<uint8_t>(xid >> 8);
  p[7] = static_cast<uint8_t>(xid);
  p[10] = 0x80;  // broadcast: we hold no address to receive a unicast reply on
  std::copy(hwaddr.begin(), hwaddr.end(), p.begin() + kChaddrOff);
  p.insert(p.end(), std::begin(kCookie), std::end(kCookie));
  // Each option is code, length, value. Header, cookie and these 10 bytes make 250, so the padding
  // below adds 50.
  const uint8_t opts[] = {kOptionMessageType, 1, kMsgDiscover, kOptionParamRequest, 4, 1, 3, 15, 6, kOptionEnd};
  p.insert(p.end(), std::begin(opts), std::end(opts));
  if (p.size() < kMinBootpLen) p.resize(kMinBootpLen, kOptionPad);
  return p;
}

Result<Packet> Parse(std::span<const uint8_t> d) {
  // With 240 bytes assured, the fixed offsets read below are all in range.
  if (d.size() < kHeaderLen + 4) return std::unexpected(Error(ErrBadPacket, "dhcpv4: packet too short"));
  if (!std::equal(std::begin(kCookie), std::end(kCookie), d.begin() + kHeaderLen)) {
    return std::unexpected(Error(ErrBadPacket, "dhcpv4: missing magic cookie"));
  }
  Packet p;
  p.Op = d[0];
  // The length byte comes from the sender, so it is capped at the size of the address field.
  const size_t hlen = std::min<size_t>(d[2], 16);
  p.Xid = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
  p.Broadcast = d[10] & 0x80;
  p.ClientHWAddr.assign(d.begin() + kChaddrOff, d.begin() + kChaddrOff + hlen);
  size_t i = kHeaderLen + 4;
  while (i < d.size()) {
    const uint8_t code = d[i++];
    // Pad and end are single bytes with no length after them, so they must be handled before the
    // length is read.
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) break;
    if (i >= d.size()) return std::unexpected(Error(ErrBadPacket, "dhcpv4: option without length"));
    const size_t len = d[i++];
    // Compares with the bytes left; i is at most d.size() here, so the subtraction cannot wrap.
    if (len > d.size() - i) return std::unexpected(Error(ErrBadPacket, "dhcpv4: option longer than packet"));
    // A repeated code extends its first entry: option 6 sent as 4 and then 6 bytes becomes one
    // value of 10.
    auto it = std::find_if(p.Options.begin(), p.Options.end(), [&](const auto& o) { return o.first == code; });
    if (it == p.Options.end()) it = p.Options.insert(p.Options.end(), {code, {}});
    it->second.insert(it->second.end(), d.begin() + i, d.begin() + i + len);
    i += len;
  }
  return p;
}

}  // namespace nimbra::dhcp
