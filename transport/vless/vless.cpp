/*
 * Encodes and parses the VLESS request and response headers and hides them behind ordinary
 * connections. The client side sends the request together with its first write and strips the
 * response on its first read; the server side puts the response header before its first write.
 * EncodeRequest and ReadRequest mirror each other and convert between the SOCKS5 address order and
 * the port-first order used here. PacketConn carries datagrams over the same kind of stream by
 * putting a two-byte length before each.
 */
#include "transport/vless/vless.h"

#include <cstring>

#include "transport/socks5/socks5.h"

namespace nimbra::vless {

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// Zero still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool GetVarint(net::ConstBytes b, size_t& pos, uint64_t& v) {
  v = 0;
  // Ten bytes at most, which covers 64 bits. Fails if the input ends early or the tenth byte still
  // announces another.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) return false;
    auto c = static_cast<uint8_t>(b[pos++]);
    v |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

void PutField(std::string& out, int number, std::string_view value) {
  // Empty values are left out, so add-ons with no flow and no seed encode to an empty string.
  if (value.empty()) return;
  // The low three bits are the protobuf wire type, 2 for length-delimited data: field 1 gives the
  // tag 0A and field 2 gives 12.
  PutVarint(out, static_cast<uint64_t>(number) << 3 | 2);
  PutVarint(out, value.size());
  out.append(value);
}

}  // namespace

std::string EncodeAddons(const Addons& a) {
  std::string out;
  PutField(out, 1, a.Flow);
  PutField(out, 2, a.Seed);
  return out;
}

// Unknown fields are stepped over by wire type, so extra ones do not break decoding. If a field
// repeats, the last value wins, and empty input gives default add-ons.
Result<Addons> DecodeAddons(net::ConstBytes b) {
  Addons a;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t tag = 0;
    if (!GetVarint(b, pos, tag)) return Fail(ErrAddons);
    const uint64_t number = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!GetVarint(b, pos, ignored)) return Fail(ErrAddons);
        break;
      }
      case 1:
        if (b.size() - pos < 8) return Fail(ErrAddons);
        pos += 8;
        break;
      case 5:
        if (b.size() - pos < 4) return Fail(ErrAddons);
        pos += 4;
        break;
      case 2: {
        uint64_t len = 0;
        // The length is compared with what remains instead of being added to pos, since a huge
        // value could overflow the sum. pos never exceeds b.size(), so the subtraction cannot
        // wrap.
        if (!GetVarint(b, pos, len) || len > b.size() - pos) return Fail(ErrAddons);
        std::string_view v(reinterpret_cast<const char*>(b.data()) + pos, len);
        pos += len;
        if (number == 1) a.Flow.assign(v);
        if (number == 2) a.Seed.assign(v);
        break;
      }
      // Groups and undefined wire types have no length to skip by, so decoding cannot go on.
      default:
        return Fail(ErrAddons);
    }
  }
  return a;
}

Result<pool::Buffer> EncodeRequest(const utils::UUID& id, std::string_view addons, const DstAddr& dst,
                                   net::ConstBytes payload) {
  // The header stores this length in a single byte.
  if (addons.size() > 255) return Fail(Error(ErrAddons, "addons longer than 255 bytes"));
  const uint8_t cmd = dst.Command();
  size_t addr_len = 0;
  uint8_t atyp = 0;
  if (cmd != kCmdMux) {
    switch (dst.addr.Type()) {
      case socks5::kAtypIPv4: atyp = kAtypIPv4; break;
      case socks5::kAtypDomainName: atyp = kAtypDomain; break;
      case socks5::kAtypIPv6: atyp = kAtypIPv6; break;
      default: return Fail(ErrAddrType);
    }
    addr_len = dst.addr.Size() - 1;  // body and port, the type moves
  }
  // Mux requests carry no port, type or address. For IPv4 the SOCKS5 form has 7 bytes, so addr_len
  // is 6 and a request without add-ons or payload takes 26 bytes.
  pool::Buffer b(1 + 16 + 1 + addons.size() + 1 + (cmd == kCmdMux ? 0 : 1 + addr_len) + payload.size());
  b.Reset();
  const std::byte version{kVersion};
  b.Write({&version, 1});
  b.Write(std::as_bytes(std::span(id.bytes)));
  const std::byte alen{static_cast<uint8_t>(addons.size())};
  b.Write({&alen, 1});
  b.Write(net::AsBytes(addons));
  const std::byte c{cmd};
  b.Write({&c, 1});
  if (cmd != kCmdMux) {
    auto raw = dst.addr.Bytes();
    b.Write(raw.last(2));  // port first
    const std::byte t{atyp};
    b.Write({&t, 1});
    // The SOCKS5 form is type, body, port; dropping the first byte and the last two leaves the
    // body. For a domain the body keeps its own length byte.
    b.Write(raw.subspan(1, raw.size() - 3));
  }
  // The payload shares the buffer, so header and first data go out in one write.
  if (!payload.empty()) b.Write(payload);
  return b;
}

// Reads exactly the bytes each field needs and no more, so the payload after the header is still
// in the stream for the caller.
Task<Result<Request>> ReadRequest(net::Conn& r) {
  std::array<std::byte, 1 + 16 + 1> head;
  auto rd = co_await net::ReadFull(r, head);
  if (!rd) co_return Fail(rd.error());
  if (head[0] != std::byte{kVersion})
    co_return Fail(Error(ErrUnknownVersion, "unknown version: " + std::to_string(static_cast<int>(head[0]))));
  Request req;
  std::memcpy(req.id.bytes.data(), head.data() + 1, 16);
  const size_t alen = static_cast<size_t>(head[17]);
  std::array<std::byte, 255> addons;
  if (alen > 0) {
    rd = co_await net::ReadFull(r, std::span(addons).first(alen));
    if (!rd) co_return Fail(rd.error());
    auto a = DecodeAddons(std::span<const std::byte>(addons).first(alen));
    if (!a) co_return Fail(a.error());
    req.addons = std::move(*a);
  }
  auto cmd = co_await socks5::ReadByte(r);
  if (!cmd) co_return Fail(cmd.error());
  req.command = *cmd;
  // No address follows a mux command; reading on would consume payload. The target keeps its
  // default value.
  if (req.command == kCmdMux) co_return req;
  // port (2), type (1), then the body; rebuilt in SOCKS5 order.
  std::array<std::byte, socks5::kMaxAddrLen> buf;
  rd = co_await net::ReadFull(r, std::span(buf).first(3));
  if (!rd) co_return Fail(rd.error());
  // Saved first, because the type and the start of the body are about to overwrite these bytes.
  const std::byte port[2] = {buf[0], buf[1]};
  size_t body = 0;
  switch (static_cast<uint8_t>(buf[2])) {
    case kAtypIPv4:
      buf[0] = std::byte{socks5::kAtypIPv4};
      body = 4;
      rd = co_await net::ReadFull(r, std::span(buf).subspan(1, 4));
      break;
    case kAtypIPv6:
      buf[0] = std::byte{socks5::kAtypIPv6};
      body = 16;
      rd = co_await net::ReadFull(r, std::span(buf).subspan(1, 16));
      break;
    case kAtypDomain: {
      buf[0] = std::byte{socks5::kAtypDomainName};
      rd = co_await net::ReadFull(r, std::span(buf).subspan(1, 1));
      if (!rd) co_return Fail(rd.error());
      const size_t n = static_cast<size_t>(buf[1]);
      if (n == 0) co_return Fail(ErrAddrType);
      // The body includes the length byte at buf[1], so a 4-character name gives 5.
      body = 1 + n;
      rd = co_await net::ReadFull(r, std::span(buf).subspan(2, n));
      break;
    }
    default:
      co_return Fail(ErrAddrType);
  }
  // Checks the last read of whichever case ran, before the body is used.
  if (!rd) co_return Fail(rd.error());
  // The port goes right after the body: for IPv4 at indexes 5 and 6, giving a 7-byte address.
  buf[1 + body] = port[0];
  buf[2 + body] = port[1];
  req.target = socks5::Addr(socks5::AddrView(std::span<const std::byte>(buf).first(3 + body)));
  co_return req;
}

Task<Result<>> ReadResponse(net::Conn& r) {
  std::array<std::byte, 255> buf;
  auto rd = co_await net::ReadFull(r, std::span(buf).first(2));
  if (!rd) co_return Fail(rd.error());
  if (buf[0] != std::byte{kVersion}) co_return Fail(ErrResponseVersion);
  const size_t n = static_cast<size_t>(buf[1]);
  // The declared add-ons are consumed in full, or the stream fails: a short
  // skip would hand their tail out as payload.
  if (n > 0) {
    // The add-ons are only drained, not decoded, so the header bytes in buf may be overwritten.
    rd = co_await net::ReadFull(r, std::span(buf).first(n));
    if (!rd) co_return Fail(rd.error());
  }
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  // The response is awaited on the first read, not on connecting, so the client can write before
  // the server has answered.
  if (!received_) {
    auto r = co_await ReadResponse(*conn_);
    if (!r) co_return Fail(r.error());
    received_ = true;
  }
  co_return co_await conn_->Read(buf);
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  if (sent_) co_return co_await conn_->Write(buf);
  // An empty first write still sends the request, which lets a client open a stream where the
  // server speaks first. The returned size counts only the caller's bytes, not the header.
  auto req = EncodeRequest(id_, addons_, dst_, buf);
  if (!req) co_return Fail(req.error());
  auto w = co_await conn_->Write(req->Content());
  if (!w) co_return Fail(w.error());
  sent_ = true;
  co_return buf.size();
}

Task<Result<size_t>> ServerConn::Write(net::ConstBytes buf) {
  if (written_) co_return co_await conn_->Write(buf);
  pool::Buffer b(2 + buf.size());
  b.Reset();
  // Version and an add-on length of zero, the two bytes ReadResponse expects first.
  const std::byte head[2] = {std::byte{kVersion}, std::byte{0}};
  b.Write(head);
  if (!buf.empty()) b.Write(buf);
  auto w = co_await conn_->Write(b.Content());
  if (!w) co_return Fail(w.error());
  written_ = true;
  co_return buf.size();
}

// Domains are kept as names and not resolved here. An address that is neither a domain nor
// convertible to an IP endpoint gives an empty Socksaddr.
packet::Socksaddr ToSocksaddr(socks5::AddrView a) {
  if (a.IsDomain()) return packet::Socksaddr::Domain(std::string(a.Domain()), a.Port());
  if (auto ap = a.UDPAddr()) return packet::Socksaddr::From(*ap);
  return {};
}

Task<Result<size_t>> PacketConn::ReadLength() {
  std::array<std::byte, 2> len;
  auto rd = co_await net::ReadFull(*conn_, len);
  if (!rd) co_return Fail(rd.error());
  // Big-endian: 05 DC is 1500.
  co_return (static_cast<size_t>(len[0]) << 8) | static_cast<size_t>(len[1]);
}

Task<Result<packet::Socksaddr>> PacketConn::ReadPacket(pool::Buffer& buffer) {
  auto n = co_await ReadLength();
  if (!n) co_return Fail(n.error());
  // Checked before any payload is read, so the caller needs free space for the whole datagram. A
  // length of zero is a valid empty packet.
  if (*n > buffer.Free().size()) co_return Fail(ErrShortBuffer);
  if (*n > 0) {
    auto rd = co_await net::ReadFull(*conn_, buffer.Free().first(*n));
    if (!rd) co_return Fail(rd.error());
    buffer.Extend(*n);
  }
  co_return peer_;
}

Task<Result<>> PacketConn::WritePacket(pool::Buffer buffer, const packet::Socksaddr&) {
  // The destination argument is ignored, as the datagrams on this stream carry no address of their
  // own.
  auto w = co_await WriteTo(buffer.Content(), {});
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  const size_t n = *len;
  if (n > buf.size()) co_return Fail(ErrShortBuffer);
  if (n > 0) {
    auto rd = co_await net::ReadFull(*conn_, buf.first(n));
    if (!rd) co_return Fail(rd.error());
  }
  co_return net::ReadFromResult{n, remote_};
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  const size_t n = *len;
  // Asks for at least one byte, so an empty datagram does not request a zero-sized buffer.
  pool::Buffer b(std::max<size_t>(n, 1));
  b.Reset();
  if (n > 0) {
    auto rd = co_await net::ReadFull(*conn_, b.Storage().first(n));
    if (!rd) co_return Fail(rd.error());
    b.Extend(n);
  }
  co_return net::LentPacket{std::move(b), remote_};
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort&) {
  // The length prefix has 16 bits; a larger size would be cut off and the reader would lose the
  // packet boundaries.
  if (buf.size() > 0xFFFF) co_return Fail(Error::New("datagram longer than 65535 bytes"));
  pool::Buffer b(2 + buf.size());
  b.Reset();
  const std::byte head[2] = {std::byte(buf.size() >> 8), std::byte(buf.size() & 0xFF)};
  b.Write(head);
  if (!buf.empty()) b.Write(buf);
  auto w = co_await conn_->Write(b.Content());
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace nimbra::vless
