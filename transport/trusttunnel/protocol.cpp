/*
 * Encodes and decodes the UDP frames of a tunnel stream and the Basic credentials of its request.
 * The two directions have different heads: a client's frame names the destination and the
 * application, a server's frame names the source. The Put functions write a head into room given
 * by the caller, the Encode functions add the payload, and the Read functions undo both.
 * PacketConn uses server_ to choose which head it writes and which it expects, so the two ends
 * must be built with opposite values.
 */
#include "transport/trusttunnel/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/http1/http1.h"

namespace nimbra::trusttunnel {

namespace {

// Highest byte first, with shifts of 24, 16, 8 and 0: 300 becomes 00 00 01 2C.
void PutU32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (24 - 8 * i)) & 0xff);
}
uint32_t GetU32(const std::byte* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
uint16_t GetU16(const std::byte* p) { return uint16_t((uint16_t(p[0]) << 8) | uint16_t(p[1])); }

Error InvalidLength(uint32_t l) { return Error(ErrInvalidUDPLength, fmt::format("invalid udp length: {}", l)); }

// Reads n payload bytes into the free room of `into`.
Task<Result<>> ReadPayload(net::Conn& c, pool::Buffer& into, size_t n) {
  // Refused before anything is read, so on this error the payload is still in the stream and the
  // next bytes are not a frame head.
  if (n > into.Free().size() || n > kMaxDatagram) co_return Fail(ErrShortBuffer);
  if (n == 0) co_return Ok();
  auto r = co_await net::ReadFull(c, into.Free().first(n));
  if (!r) co_return Fail(r.error());
  // Extended only after a full read, so a failed one adds nothing to the buffer's content.
  into.Extend(n);
  co_return Ok();
}

bool EqualsFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes the length from a alone. The casts
  // matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  return "Basic " + http1::Base64Encode(net::AsBytes(plain), false, true);
}

// Returns the user name when scheme, encoding, user and password all fit, and nothing otherwise.
// The scheme may be in any letter case.
std::optional<std::string> VerifyBasicAuth(std::string_view value, const std::map<std::string, std::string>& users) {
  if (value.size() <= 5 || value.size() < 6 || !EqualsFold(value.substr(0, 6), "Basic ")) return std::nullopt;
  auto plain = http1::Base64Decode(value.substr(6), false);
  if (!plain) return std::nullopt;
  // Split at the first colon: "a:b:c" is user "a" with password "b:c". A user name that contains a
  // colon can therefore never match.
  const auto colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = plain->substr(0, colon);
  auto it = users.find(user);
  if (it == users.end() || it->second != std::string_view(*plain).substr(colon + 1)) return std::nullopt;
  return user;
}

void PutPaddingIP(std::byte* dst, const net::IP& ip) {
  if (ip.is_v4()) {
    std::memset(dst, 0, 12);
    const auto b = ip.to_v4().to_bytes();
    std::memcpy(dst + 12, b.data(), 4);
    return;
  }
  const auto b = ip.to_v6().to_bytes();
  std::memcpy(dst, b.data(), 16);
}

net::IP Parse16BytesIP(const std::byte* src) {
  static constexpr std::byte kZero[12] = {};
  static constexpr std::byte kOne[4] = {std::byte(0), std::byte(0), std::byte(0), std::byte(1)};
  // Twelve leading zero bytes mean IPv4, except when 0, 0, 0, 1 follows: that is the IPv6 loopback
  // ::1, which would otherwise come back as 0.0.0.1.
  if (std::memcmp(src, kZero, 12) == 0 && std::memcmp(src + 12, kOne, 4) != 0) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), src + 12, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), src, 16);
  return asio::ip::address_v6(b);
}

Result<size_t> PutClientHead(net::MutableBytes dst, size_t payload, const net::AddrPort& destination,
                             std::string_view app_name) {
  if (!destination.IsValid()) return Fail(ErrOnlyIP);
  if (payload > kMaxDatagram) return Fail(ErrInvalidUDPLength);
  // The name's length is stored in a single byte, so a longer name is cut at 255.
  const size_t n = std::min<size_t>(app_name.size(), 255);
  if (dst.size() < kClientHeader + n) return Fail(ErrShortBuffer);
  auto h = dst.data();
  // The length counts what follows its own four bytes: 18 zero bytes, 16 for the address, 2 for
  // the port and 1 for the name's length make 37. A payload of 100 with a 7-byte name gives 144.
  PutU32(h, uint32_t(payload + n + 37));
  std::memset(h + 4, 0, 18);
  PutPaddingIP(h + 22, destination.addr);
  PutU16(h + 38, destination.port);
  h[40] = std::byte(n);
  if (n) std::memcpy(h + 41, app_name.data(), n);
  return kClientHeader + n;
}

Result<size_t> PutServerHead(net::MutableBytes dst, size_t payload, const net::AddrPort& source) {
  if (!source.IsValid()) return Fail(ErrOnlyIP);
  if (payload > kMaxDatagram) return Fail(ErrInvalidUDPLength);
  if (dst.size() < kServerHeader) return Fail(ErrShortBuffer);
  auto h = dst.data();
  // Here the address comes first and the 18 zero bytes last, and there is no name: 16 + 2 + 18 =
  // 36, so a payload of 100 gives 136.
  PutU32(h, uint32_t(payload + 36));
  PutPaddingIP(h + 4, source.addr);
  PutU16(h + 20, source.port);
  std::memset(h + 22, 0, 18);
  return kServerHeader;
}

Result<pool::Buffer> EncodeClientFrame(net::ConstBytes payload, const net::AddrPort& destination,
                                       std::string_view app_name) {
  // Reserves room for the longest name, because the real head size is known only after
  // PutClientHead.
  pool::Buffer b(kClientHeader + 255 + payload.size());
  b.Reset();
  NIMBRA_TRY(auto n, PutClientHead(b.Free(), payload.size(), destination, app_name));
  // The head was written straight into the free room; until Extend counts it as content, Write
  // would put the payload over it.
  b.Extend(n);
  b.Write(payload);
  return b;
}

Result<pool::Buffer> EncodeServerFrame(net::ConstBytes payload, const net::AddrPort& source) {
  pool::Buffer b(kServerHeader + payload.size());
  b.Reset();
  NIMBRA_TRY(auto n, PutServerHead(b.Free(), payload.size(), source));
  b.Extend(n);
  b.Write(payload);
  return b;
}

Task<Result<FrameHead>> ReadServerFrameHead(net::Conn& c) {
  std::byte h[kServerHeader];
  auto r = co_await net::ReadFull(c, h);
  if (!r) co_return Fail(r.error());
  const uint32_t l = GetU32(h);
  // Must come before the subtraction, which would wrap around to a huge size for a length below
  // 36.
  if (l < 36) co_return Fail(InvalidLength(l));
  co_return FrameHead{net::AddrPort(Parse16BytesIP(h + 4), GetU16(h + 20)), size_t(l - 36)};
}

Task<Result<FrameHead>> ReadClientFrameHead(net::Conn& c) {
  std::byte h[kClientHeader];
  auto r = co_await net::ReadFull(c, h);
  if (!r) co_return Fail(r.error());
  const uint32_t l = GetU32(h);
  const net::AddrPort to(Parse16BytesIP(h + 22), GetU16(h + 38));
  const size_t n = size_t(h[40]);
  // The name is not used, but it has to leave the stream so that the payload comes next. A
  // one-byte length cannot exceed the 255 bytes of the array.
  if (n) {
    std::byte name[255];
    auto d = co_await net::ReadFull(c, net::MutableBytes(name, n));
    if (!d) co_return Fail(d.error());
  }
  // A length of 144 with a 7-byte name leaves 144 - 7 - 37 = 100 bytes of payload; a length too
  // small for its own name is refused.
  if (l < n + 37) co_return Fail(InvalidLength(l));
  co_return FrameHead{to, size_t(l - n - 37)};
}

// Appends the payload to the caller's buffer and returns the source address. If the buffer lacks
// room, the head is already consumed, so the stream cannot be read on as frames.
Task<Result<net::AddrPort>> ReadServerFrame(net::Conn& c, pool::Buffer& into) {
  auto h = co_await ReadServerFrameHead(c);
  if (!h) co_return Fail(h.error());
  auto p = co_await ReadPayload(c, into, h->n);
  if (!p) co_return Fail(p.error());
  co_return h->addr;
}

Task<Result<net::AddrPort>> ReadClientFrame(net::Conn& c, pool::Buffer& into) {
  auto h = co_await ReadClientFrameHead(c);
  if (!h) co_return Fail(h.error());
  auto p = co_await ReadPayload(c, into, h->n);
  if (!p) co_return Fail(p.error());
  co_return h->addr;
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  // A packet already held in first_ is handed out once, before the stream is touched.
  if (first_) {
    auto p = std::move(*first_);
    first_.reset();
    co_return p;
  }
  if (broken_) co_return Fail(ErrShortBuffer);
  Result<FrameHead> h;
  if (server_) {
    h = co_await ReadClientFrameHead(*stream_);
  } else {
    h = co_await ReadServerFrameHead(*stream_);
  }
  Result<> a = h ? Result<>() : Result<>(Fail(h.error()));
  // The length is checked before the buffer is taken: at most a datagram.
  net::LentPacket p;
  if (h && h->n > kMaxDatagram) {
    a = Fail(ErrShortBuffer);
  } else if (h) {
    // An empty datagram still asks for a buffer of one byte.
    p.buffer = pool::Buffer(std::max<size_t>(h->n, 1));
    p.buffer.Reset();
    a = co_await ReadPayload(*stream_, p.buffer, h->n);
  }
  if (!a) {
    // Past a frame's head the stream cannot be read frame by frame again.
    broken_ = true;
    co_return Fail(a.error());
  }
  p.from = h->addr;
  co_return p;
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto p = co_await WaitReadFrom();
  if (!p) co_return Fail(p.error());
  const auto c = p->buffer.Content();
  // The whole frame has left the stream by now, so a buffer that is too small loses this datagram
  // only, and the next call starts at a frame head.
  if (c.size() > buf.size()) co_return Fail(ErrShortBuffer);
  if (!c.empty()) std::memcpy(buf.data(), c.data(), c.size());
  co_return net::ReadFromResult{c.size(), p->from};
}

// h2_ is looked up through stream_ because the parameter is empty after the move.
PacketConn::PacketConn(net::ConnPtr stream, bool server)
    : stream_(std::move(stream)), h2_(net::CastConn<http2::Stream>(stream_.get())), server_(server) {}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  // Without this an IPv4-mapped address would go out as sixteen IPv6 bytes instead of the
  // zero-padded IPv4 form.
  const auto addr = to.Unmapped();
  std::byte head[kClientHeader + 255];
  Result<size_t> n;
  if (server_) {
    n = PutServerHead(head, buf.size(), addr);
  } else {
    n = PutClientHead(head, buf.size(), addr, kAppName);
  }
  if (!n) co_return Fail(n.error());
  if (h2_) {
    // The stream takes head and payload as one write, without a frame buffer.
    auto w = co_await h2_->WriteParts(net::ConstBytes(head, *n), buf);
    if (!w) co_return Fail(w.error());
    // Reports the payload alone; the head is not counted.
    co_return buf.size();
  }
  // For other streams, head and payload are joined first, so that a frame is still handed over in
  // one Write.
  pool::Buffer frame(*n + buf.size());
  frame.Reset();
  frame.Write(net::ConstBytes(head, *n));
  frame.Write(buf);
  auto w = co_await stream_->Write(frame.Content());
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace nimbra::trusttunnel
