/*
 * Turns TUIC commands of versions 4 and 5 into bytes and back. A command held whole in a span goes
 * through a Reader: CheckHead settles version and type first, then each field is read after a
 * length check. ReadConnect and ReadResponse take theirs from a stream and read exactly the
 * command's bytes, so whatever follows stays in the stream. The Append functions write the same
 * layouts to the end of the caller's vector. Addresses are kept in SOCKS5 form, with only the type
 * byte translated on the way in and out.
 */
#include "transport/tuic/types/protocol.h"

#include <fmt/format.h>

#include <cstring>

#include "transport/shadowsocks/ss2022/blake3.h"

namespace nimbra::tuic {

namespace {

// TUIC and SOCKS5 type numbers of the same address kinds.
uint8_t ToSocksType(uint8_t t) {
  switch (t) {
    case kAddrDomain: return socks5::kAtypDomainName;
    case kAddrIPv4: return socks5::kAtypIPv4;
    case kAddrIPv6: return socks5::kAtypIPv6;
    // ParseAddress stores this 0 before it looks at the type, then fails for the same types, so it
    // never ends up in an Address.
    default: return 0;
  }
}

uint8_t FromSocksType(uint8_t t) {
  switch (t) {
    case socks5::kAtypDomainName: return kAddrDomain;
    case socks5::kAtypIPv4: return kAddrIPv4;
    case socks5::kAtypIPv6: return kAddrIPv6;
    default: return kAddrNone;
  }
}

// Bounded reads over a whole command.
class Reader {
 public:
  // The reads below check nothing themselves: callers ask Has or Left first. That also keeps off_
  // within the span, so the subtractions can't wrap.
  explicit Reader(std::span<const std::byte> b) : b_(b) {}
  bool Has(size_t n) const { return b_.size() - off_ >= n; }
  size_t Left() const { return b_.size() - off_; }
  uint8_t U8() { return static_cast<uint8_t>(b_[off_++]); }
  uint16_t U16() {
    // Two statements fix the order of the reads, which operands of one | would not. Network order:
    // 0x01 0xBB gives 443.
    uint16_t v = uint16_t(U8()) << 8;
    return v | U8();
  }
  uint32_t U32() {
    uint32_t v = uint32_t(U16()) << 16;
    return v | U16();
  }
  // Returns a view into the input, not a copy.
  std::span<const std::byte> Take(size_t n) {
    auto s = b_.subspan(off_, n);
    off_ += n;
    return s;
  }

 private:
  std::span<const std::byte> b_;
  size_t off_ = 0;
};

Error Short() { return Error(ErrUnexpectedEOF); }

Error WrongType(uint8_t version, uint8_t type) {
  return Error(ErrCommandType, fmt::format("error command type: {}", CommandTypeText(version, type)));
}

// Rebuilds the address as SOCKS5 bytes: type, length for a domain, address, port. "example.com"
// port 80 becomes 1 + 1 + 11 + 2 = 15 bytes.
Result<Address> ParseAddress(Reader& r, uint8_t version) {
  if (!r.Has(1)) return Fail(Short());
  const uint8_t type = r.U8();
  // "None" has no port after it, so this returns before the port is read. In version 4 the same
  // byte ends in the unknown type branch.
  if (version == kVersion5 && type == kAddrNone) return Address();
  std::vector<std::byte> socks;
  socks.push_back(std::byte{ToSocksType(type)});
  if (type == kAddrDomain) {
    if (!r.Has(1)) return Fail(Short());
    const uint8_t len = r.U8();
    if (!r.Has(len)) return Fail(Short());
    socks.push_back(std::byte{len});
    auto name = r.Take(len);
    socks.insert(socks.end(), name.begin(), name.end());
  } else if (type == kAddrIPv4 || type == kAddrIPv6) {
    const size_t n = type == kAddrIPv4 ? 4 : 16;
    if (!r.Has(n)) return Fail(Short());
    auto ip = r.Take(n);
    socks.insert(socks.end(), ip.begin(), ip.end());
  } else {
    // An unassigned type carries only its port; it names nothing we can reach.
    if (!r.Has(2)) return Fail(Short());
    (void)r.Take(2);
    return Fail(Error(ErrBadAddress, fmt::format("tuic: unknown address type {}", type)));
  }
  if (!r.Has(2)) return Fail(Short());
  auto port = r.Take(2);
  // The port is in network order in both forms, so its bytes are copied undecoded.
  socks.insert(socks.end(), port.begin(), port.end());
  return Address(socks5::AddrView(socks));
}

void AppendAddress(std::vector<std::byte>& out, uint8_t version, const Address& a) {
  if (a.Empty()) {
    // Version 4 has no "none": an all-zero IPv4 address stands in.
    if (version == kVersion5) {
      out.push_back(std::byte{kAddrNone});
    } else {
      out.push_back(std::byte{kAddrIPv4});
      // Four address bytes and two of port.
      out.insert(out.end(), 6, std::byte{0});
    }
    return;
  }
  auto b = a.Bytes();
  out.push_back(std::byte{FromSocksType(static_cast<uint8_t>(b[0]))});
  out.insert(out.end(), b.begin() + 1, b.end());
}

void Put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

void Put32(std::vector<std::byte>& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v & 0xffff));
}

Result<Head> CheckHead(Reader& r, uint8_t want_type) {
  if (!r.Has(2)) return Fail(Short());
  // Braces evaluate left to right, so the version byte is read before the type byte.
  Head h{r.U8(), r.U8()};
  if (h.version != kVersion4 && h.version != kVersion5)
    return Fail(Error(ErrBadVersion, fmt::format("tuic: unknown version {}", h.version)));
  if (h.type != want_type) return Fail(WrongType(h.version, h.type));
  return h;
}

}  // namespace

// Any text but "quic", the empty one included, selects datagrams.
UdpRelayMode ParseUdpRelayMode(std::string_view text) {
  return text == "quic" ? UdpRelayMode::kOverStreams : UdpRelayMode::kOverDatagrams;
}

std::string CommandTypeText(uint8_t version, uint8_t type) {
  switch (type) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    case kResponse:
      // Version 5 has no Response, so there the type falls through to the unknown text.
      if (version == kVersion4) return "Response";
      break;
  }
  return fmt::format("UnknowCommand: {:#x}", type);
}

// Accepts any version and type; the command's own parser checks them.
Result<Head> ParseHead(std::span<const std::byte> b) {
  if (b.size() < 2) return Fail(Short());
  return Head{static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1])};
}

Result<Packet> ParsePacket(std::span<const std::byte> b) {
  Reader r(b);
  NIMBRA_TRY(auto h, CheckHead(r, kPacket));
  Packet p;
  p.version = h.version;
  size_t size = 0;
  if (h.version == kVersion5) {
    // Two ids of 2 bytes, two fragment bytes and a 2-byte size; version 4 has a 4-byte id and the
    // size, 6 in all.
    if (!r.Has(8)) return Fail(Short());
    p.assoc_id = r.U16();
    p.pkt_id = r.U16();
    p.frag_total = r.U8();
    p.frag_id = r.U8();
    size = r.U16();
  } else {
    if (!r.Has(6)) return Fail(Short());
    p.assoc_id = r.U32();
    size = r.U16();
  }
  NIMBRA_TRY(p.addr, ParseAddress(r, h.version));
  // The data must fill the rest of the command exactly: neither missing nor trailing bytes pass.
  if (r.Left() != size) return Fail(Error(ErrBadAddress, "tuic: packet size does not match its data"));
  auto d = r.Take(size);
  p.data.assign(d.begin(), d.end());
  return p;
}

Result<Authenticate> ParseAuthenticate(std::span<const std::byte> b) {
  Reader r(b);
  NIMBRA_TRY(auto h, CheckHead(r, kAuthenticate));
  Authenticate a;
  a.version = h.version;
  // 48 bytes for version 5, 32 for version 4. The exact match keeps both copies below in bounds.
  const size_t want = (h.version == kVersion5 ? 16 : 0) + 32;
  if (r.Left() != want) return Fail(Short());
  if (h.version == kVersion5) std::memcpy(a.uuid.bytes.data(), r.Take(16).data(), 16);
  std::memcpy(a.token.data(), r.Take(32).data(), 32);
  return a;
}

Result<uint32_t> ParseDissociate(std::span<const std::byte> b) {
  Reader r(b);
  NIMBRA_TRY(auto h, CheckHead(r, kDissociate));
  const size_t want = h.version == kVersion5 ? 2 : 4;
  if (r.Left() != want) return Fail(Short());
  return h.version == kVersion5 ? uint32_t(r.U16()) : r.U32();
}

Task<Result<Address>> ReadConnect(net::Conn& c, uint8_t version) {
  // Head and address type, then what the type announces.
  std::array<std::byte, 2 + 1 + 1 + 255 + 2> buf{};
  // Each accepted address type needs more than four bytes, so this can't read into the data after
  // the command. The fourth is a domain's length or an IP's first byte.
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(c, std::span(buf).first(4)));
  if (static_cast<uint8_t>(buf[0]) != version)
    co_return Fail(Error(ErrBadVersion, fmt::format("tuic: unknown version {}", uint8_t(buf[0]))));
  if (static_cast<uint8_t>(buf[1]) != kConnect) co_return Fail(WrongType(version, uint8_t(buf[1])));
  const uint8_t type = static_cast<uint8_t>(buf[2]);
  size_t rest;  // bytes after the four read
  switch (type) {
    // A domain's length byte is already read, so name and port remain: 11 + 2 = 13 for
    // "example.com". For an IP the first address byte is already in, hence the - 1 below.
    case kAddrDomain: rest = size_t(uint8_t(buf[3])) + 2; break;
    case kAddrIPv4: rest = 4 - 1 + 2; break;
    case kAddrIPv6: rest = 16 - 1 + 2; break;
    // "None" is refused here too, in either version, since a Connect needs a destination.
    default: co_return Fail(Error(ErrBadAddress, fmt::format("tuic: unknown address type {}", type)));
  }
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(c, std::span(buf).subspan(4, rest)));
  // Starts past the head, at the type byte: type and fourth byte, then the rest.
  Reader r(std::span<const std::byte>(buf).subspan(2, 2 + rest));
  co_return ParseAddress(r, version);
}

Task<Result<bool>> ReadResponse(net::Conn& c) {
  std::array<std::byte, 3> buf{};
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(c, buf));
  if (static_cast<uint8_t>(buf[0]) != kVersion4)
    co_return Fail(Error(ErrBadVersion, fmt::format("tuic: unknown version {}", uint8_t(buf[0]))));
  if (static_cast<uint8_t>(buf[1]) != kResponse) co_return Fail(WrongType(kVersion4, uint8_t(buf[1])));
  // A refusal is a false value, not an error; errors mean a failed read or a malformed head. Any
  // byte but 0xff counts as success.
  co_return static_cast<uint8_t>(buf[2]) != 0xff;
}

void AppendPacket(std::vector<std::byte>& out, const Packet& p) {
  out.push_back(std::byte{p.version});
  out.push_back(std::byte{kPacket});
  if (p.version == kVersion5) {
    // Only the low 16 bits are sent, so version 5 ids must stay below 65536.
    Put16(out, uint16_t(p.assoc_id));
    Put16(out, p.pkt_id);
    out.push_back(std::byte{p.frag_total});
    out.push_back(std::byte{p.frag_id});
  } else {
    Put32(out, p.assoc_id);
  }
  // The size field has 16 bits, so data may hold at most 65535 bytes. It counts the data alone,
  // not the address between.
  Put16(out, uint16_t(p.data.size()));
  AppendAddress(out, p.version, p.addr);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

void AppendAuthenticate(std::vector<std::byte>& out, const Authenticate& a) {
  out.push_back(std::byte{a.version});
  out.push_back(std::byte{kAuthenticate});
  if (a.version == kVersion5)
    for (auto v : a.uuid.bytes) out.push_back(std::byte{v});
  out.insert(out.end(), a.token.begin(), a.token.end());
}

void AppendConnect(std::vector<std::byte>& out, uint8_t version, const Address& a) {
  out.push_back(std::byte{version});
  out.push_back(std::byte{kConnect});
  // An empty address in version 5 is written as "none", which ReadConnect refuses.
  AppendAddress(out, version, a);
}

void AppendDissociate(std::vector<std::byte>& out, uint8_t version, uint32_t assoc_id) {
  out.push_back(std::byte{version});
  out.push_back(std::byte{kDissociate});
  if (version == kVersion5)
    Put16(out, uint16_t(assoc_id));
  else
    Put32(out, assoc_id);
}

void AppendResponse(std::vector<std::byte>& out, bool ok) {
  // Fixed, as only version 4 answers a Connect.
  out.push_back(std::byte{kVersion4});
  out.push_back(std::byte{kResponse});
  out.push_back(std::byte{uint8_t(ok ? 0x00 : 0xff)});
}

// The same text gives the same token on both ends, and text of any length fills the 32 bytes that
// Authenticate carries.
Token GenTKN(std::string_view token) {
  blake3::Hasher h;
  h.Update(net::AsBytes(token));
  Token out{};
  h.Finalize(out);
  return out;
}

}  // namespace nimbra::tuic
