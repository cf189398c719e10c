/*
 * Carries datagrams over a byte stream by putting an optional address and a two-byte length in
 * front of each payload. The read methods of Conn all get the sender and length from ReadHeader
 * and then take exactly that many bytes, while the write methods all end in WriteFrame, which puts
 * a pending request and the frame in one buffer. The free functions turn addresses and requests
 * into wire form and back. Nothing in the stream marks where a frame starts, so an unknown family
 * or a payload too big for the caller's buffer sets broken_, and later reads fail.
 */
#include "common/uot/uot.h"

#include <cstring>

#include "common/socks5/read.h"

namespace nimbra::uot {

namespace {

constexpr uint8_t kFamilyIPv4 = 0x00;
constexpr uint8_t kFamilyIPv6 = 0x01;
constexpr uint8_t kFamilyFqdn = 0x02;

uint8_t U(std::byte b) { return static_cast<uint8_t>(b); }
std::byte B(unsigned v) { return static_cast<std::byte>(v & 0xff); }

// High byte first: 443 goes out as 01 bb. Bits above the low 16 are dropped, so WriteFrame bounds
// the payload size before calling this.
void PutU16(std::byte* p, size_t v) {
  p[0] = B(static_cast<unsigned>(v >> 8));
  p[1] = B(static_cast<unsigned>(v));
}
size_t GetU16(const std::byte* p) { return (static_cast<size_t>(U(p[0])) << 8) | U(p[1]); }

Error ReadError(const Error& cause) { return cause.Wrap(ErrRead.text); }

}  // namespace

std::string_view MagicAddress(int version) {
  if (version == kVersion1) return kMagicAddress;
  if (version == kVersion2) return kMagicAddressV2;
  return {};
}

Result<size_t> PutFrameAddr(net::MutableBytes dst, const packet::Socksaddr& a) {
  // The room is checked against the largest header, not this address's: an IPv4 address takes 7
  // bytes but still needs a 261-byte dst. That lets the copies below go without checks of their
  // own.
  if (dst.size() < kMaxFrameHeader) Fatal("uot: frame header buffer too small");
  size_t n = 0;
  if (a.IsFqdn()) {
    // The length travels in one byte, so 256 would wrap to 0 and misframe the rest of the stream.
    if (a.fqdn.size() > 255) return Fail(ErrFqdnTooLong);
    dst[n++] = B(kFamilyFqdn);
    dst[n++] = B(static_cast<unsigned>(a.fqdn.size()));
    std::memcpy(dst.data() + n, a.fqdn.data(), a.fqdn.size());
    n += a.fqdn.size();
  } else if (a.IsIP()) {
    auto ip = net::Unmap(*a.addr);
    if (ip.is_v4()) {
      dst[n++] = B(kFamilyIPv4);
      auto b = ip.to_v4().to_bytes();
      std::memcpy(dst.data() + n, b.data(), b.size());
      n += b.size();
    } else {
      dst[n++] = B(kFamilyIPv6);
      auto b = ip.to_v6().to_bytes();
      std::memcpy(dst.data() + n, b.data(), b.size());
      n += b.size();
    }
  } else {
    return Fail(ErrUnsupportedAddress);
  }
  PutU16(dst.data() + n, a.port);
  return n + 2;
}

Result<std::pair<packet::Socksaddr, size_t>> ParseFrameAddr(net::ConstBytes b) {
  if (b.empty()) return Fail(ErrUnexpectedEOF);
  packet::Socksaddr a;
  size_t n = 1;
  switch (U(b[0])) {
    case kFamilyIPv4: {
      // Each case also checks for the two port bytes, which is why the port read after the switch
      // needs no check.
      if (b.size() < n + 4 + 2) return Fail(ErrUnexpectedEOF);
      asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), b.data() + n, 4);
      a.addr = asio::ip::address_v4(v4);
      n += 4;
      break;
    }
    case kFamilyIPv6: {
      if (b.size() < n + 16 + 2) return Fail(ErrUnexpectedEOF);
      asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), b.data() + n, 16);
      a.addr = asio::ip::address_v6(v6);
      n += 16;
      break;
    }
    case kFamilyFqdn: {
      if (b.size() < n + 1) return Fail(ErrUnexpectedEOF);
      size_t len = U(b[n++]);
      // Here n is already past the length byte: "example.org" needs 2 + 11 + 2 = 15 bytes in all.
      if (b.size() < n + len + 2) return Fail(ErrUnexpectedEOF);
      a.fqdn.assign(reinterpret_cast<const char*>(b.data()) + n, len);
      n += len;
      break;
    }
    default:
      return Fail(Error(ErrUnknownFamily, fmt::format("{}: {}", ErrUnknownFamily.text, U(b[0]))));
  }
  a.port = static_cast<uint16_t>(GetU16(b.data() + n));
  return std::pair{std::move(a), n + 2};
}

Result<pool::Buffer> EncodeRequest(const Request& r) {
  socks5::Addr dst;
  if (r.destination.IsFqdn()) {
    if (r.destination.fqdn.size() > 255) return Fail(ErrFqdnTooLong);
    dst = socks5::AddrFromHostPort(r.destination.fqdn, r.destination.port);
  } else if (r.destination.IsIP()) {
    dst = socks5::AddrFromStdAddrPort(net::AddrPort(net::Unmap(*r.destination.addr), r.destination.port));
  }
  // A destination that is neither a name nor an IP leaves dst empty and is refused here.
  if (dst.Empty()) return Fail(ErrUnsupportedAddress);
  pool::Buffer out(1 + dst.Size());
  out.Reset();
  std::byte flag = B(r.is_connect ? 1 : 0);
  out.Write({&flag, 1});
  out.Write(dst.Bytes());
  return out;
}

Task<Result<Request>> ReadRequest(net::Conn& stream) {
  std::byte flag[1];
  auto rd = co_await net::ReadFull(stream, flag);
  if (!rd) co_return Fail(rd.error());
  auto a = co_await socks5::ReadAddr0(stream);
  if (!a) co_return Fail(a.error());
  Request r;
  // Any nonzero flag byte selects connect mode, though EncodeRequest writes just 0 or 1.
  r.is_connect = U(flag[0]) != 0;
  if (a->IsDomain())
    r.destination = packet::Socksaddr::Domain(std::string(a->Domain()), a->Port());
  else
    r.destination = packet::Socksaddr::From(*a->UDPAddr());
  co_return r;
}

// --- Conn --------------------------------------------------------------------

Conn::Conn(net::ConnPtr stream, Request request, bool lazy)
    : stream_(std::move(stream)), request_(std::move(request)), request_sent_(!lazy) {}

// Reads a header in steps, each asking for no more bytes than the previous one showed to belong to
// it. Reading ahead would swallow payload, as there is no buffer to hand surplus bytes back from.
// On success the stream stands at the first payload byte, and the caller must consume exactly the
// returned length before the next call.
Task<Result<std::pair<packet::Socksaddr, size_t>>> Conn::ReadHeader() {
  if (broken_) co_return Fail(ReadError(Error(ErrShortBuffer)));
  std::byte hdr[kMaxFrameHeader];
  packet::Socksaddr from;
  size_t at = 0;
  // Connect-mode frames begin directly with the length, so the sender can only be the destination
  // agreed in the request.
  if (request_.is_connect) {
    from = request_.destination;
  } else {
    // The family byte says how much address follows; a name needs its length first.
    auto rd = co_await net::ReadFull(*stream_, net::MutableBytes(hdr, 1));
    if (!rd) co_return Fail(rd.error());
    size_t rest = 0;
    switch (U(hdr[0])) {
      case kFamilyIPv4: rest = 4 + 2; break;
      case kFamilyIPv6: rest = 16 + 2; break;
      case kFamilyFqdn: {
        auto ln = co_await net::ReadFull(*stream_, net::MutableBytes(hdr + 1, 1));
        if (!ln) co_return Fail(ln.error());
        // Counts the length byte just read. For an 11-byte name rest is 13; at becomes 2 below,
        // then 15 once the name and port are in.
        at = 1;
        rest = U(hdr[1]) + 2;
        break;
      }
      default:
        // An unknown family has an unknown address length, so the next frame cannot be located.
        broken_ = true;
        co_return Fail(Error(ErrUnknownFamily, fmt::format("{}: {}", ErrUnknownFamily.text, U(hdr[0]))));
    }
    at += 1;
    rd = co_await net::ReadFull(*stream_, net::MutableBytes(hdr + at, rest));
    if (!rd) co_return Fail(rd.error());
    at += rest;
    auto parsed = ParseFrameAddr(net::ConstBytes(hdr, at));
    if (!parsed) co_return Fail(parsed.error());
    from = std::move(parsed->first);
  }
  std::byte len[2];
  auto rd = co_await net::ReadFull(*stream_, len);
  if (!rd) co_return Fail(rd.error());
  co_return std::pair{std::move(from), GetU16(len)};
}

Task<Result<net::ReadFromResult>> Conn::ReadFrom(net::MutableBytes buf) {
  auto h = co_await ReadHeader();
  if (!h) co_return Fail(h.error());
  auto [from, n] = std::move(*h);
  // The payload is still in the stream at this point. Without broken_, the next read would take
  // its first bytes for a header.
  if (n > buf.size()) {
    broken_ = true;
    co_return Fail(ReadError(Error(ErrShortBuffer)));
  }
  // A length of 0 is a valid empty datagram and returns success with n = 0, not an end of stream.
  if (n) {
    auto rd = co_await net::ReadFull(*stream_, buf.first(n));
    if (!rd) co_return Fail(rd.error());
  }
  co_return net::ReadFromResult{n, from.AddrPort()};
}

Task<Result<packet::Socksaddr>> Conn::ReadPacket(pool::Buffer& buffer) {
  auto h = co_await ReadHeader();
  if (!h) co_return Fail(h.error());
  auto [from, n] = std::move(*h);
  // The limit is the free space left in the buffer, so content already there is kept and the
  // datagram goes after it.
  if (n > buffer.Free().size()) {
    broken_ = true;
    co_return Fail(ReadError(Error(ErrShortBuffer)));
  }
  if (n) {
    auto rd = co_await net::ReadFull(*stream_, buffer.Free().first(n));
    if (!rd) co_return Fail(ReadError(rd.error()));
    // The buffer grows only once the whole payload has arrived; a failed read leaves its length as
    // it was.
    buffer.Extend(n);
  }
  co_return from;
}

// Allocates after the length is known, so unlike ReadFrom and ReadPacket it has no short-buffer
// case. With headrooms of 16 and 8 and a 100-byte datagram it asks for 124 bytes and reads the
// payload in at offset 16. An empty datagram skips the allocation and therefore has no headroom.
Task<Result<packet::SocksPacket>> Conn::ReadSized(size_t front_headroom, size_t rear_headroom) {
  auto h = co_await ReadHeader();
  if (!h) co_return Fail(h.error());
  auto [from, n] = std::move(*h);
  packet::SocksPacket out;
  out.from = std::move(from);
  if (n) {
    // n is at most 65,535 (the field's width), so the headroom decides the class.
    out.buffer = pool::Buffer(front_headroom + n + rear_headroom);
    out.buffer.Reserve(front_headroom);
    auto rd = co_await net::ReadFull(*stream_, out.buffer.Free().first(n));
    if (!rd) co_return Fail(ReadError(rd.error()));
    out.buffer.Extend(n);
  }
  co_return out;
}

Task<Result<net::LentPacket>> Conn::WaitReadFrom() {
  auto r = co_await ReadSized(0, 0);
  if (!r) co_return Fail(r.error());
  co_return net::LentPacket{std::move(r->buffer), r->from.AddrPort()};
}

namespace {
// Remembers the headroom options and applies them to each ReadSized call. The shared pointer keeps
// the connection alive as long as the waiter.
class SizedWaiter final : public packet::PacketReadWaiter {
 public:
  explicit SizedWaiter(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  void InitializeReadWaiter(const packet::ReadWaitOptions& o) override { o_ = o; }
  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    return c_->ReadSized(o_.front_headroom, o_.rear_headroom);
  }

 private:
  std::shared_ptr<Conn> c_;
  packet::ReadWaitOptions o_;
};
}  // namespace

std::unique_ptr<packet::PacketReadWaiter> Conn::CreatePacketReadWaiter() {
  // shared_from_this needs a Conn owned by a shared_ptr, as NewConn and NewLazyConn create it.
  return std::make_unique<SizedWaiter>(std::static_pointer_cast<Conn>(shared_from_this()));
}

// `to` is taken by value because WriteTo returns this task without awaiting it, and a reference to
// its temporary would dangle. The payload is only a view, so its bytes must stay valid until the
// task completes.
Task<Result<size_t>> Conn::WriteFrame(net::ConstBytes payload, packet::Socksaddr to) {
  if (payload.size() > kMaxPayload) co_return Fail(ErrPayloadTooLong);
  pool::Buffer pending;
  if (!request_sent_) {
    auto req = EncodeRequest(request_);
    if (!req) co_return Fail(req.error());
    pending = std::move(*req);
  }
  const size_t head = pending.Len();
  // Room for the largest header is reserved whatever the address, which is what PutFrameAddr
  // demands of its destination.
  pool::Buffer frame(head + kMaxFrameHeader + payload.size());
  frame.Reset();
  if (head) frame.Write(pending.Content());
  // In connect mode `to` is ignored: the frame has no place for an address.
  if (!request_.is_connect) {
    auto n = PutFrameAddr(frame.Free(), to);
    if (!n) co_return Fail(n.error());
    frame.Extend(*n);
  }
  PutU16(frame.Free().data(), payload.size());
  frame.Extend(2);
  if (!payload.empty()) frame.Write(payload);
  auto w = co_await stream_->Write(frame.Content());
  if (!w) co_return Fail(w.error());
  // The refusals above return before this line, so a bad first datagram leaves the request pending
  // and it goes out ahead of the next one.
  request_sent_ = true;
  co_return payload.size();
}

Task<Result<size_t>> Conn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  return WriteFrame(buf, packet::Socksaddr::From(to));
}

Task<Result<>> Conn::WritePacket(pool::Buffer buffer, const packet::Socksaddr& to) {
  auto w = co_await WriteFrame(buffer.Content(), to);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  auto r = co_await ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) { return WriteFrame(buf, request_.destination); }

// Passing false marks the request as already sent, so WriteFrame never emits it; the request still
// decides the frame form and the default destination.
std::shared_ptr<Conn> NewConn(net::ConnPtr stream, Request request) {
  return std::make_shared<Conn>(std::move(stream), std::move(request), false);
}

std::shared_ptr<Conn> NewLazyConn(net::ConnPtr stream, Request request) {
  return std::make_shared<Conn>(std::move(stream), std::move(request), true);
}

Result<int> CheckVersion(int64_t version) {
  if (version == 0) return kVersion1;
  // The comparison is made on the full 64-bit value before the cast; narrowing first would turn
  // 4294967297 into 1.
  if (version == kVersion1 || version == kVersion2) return static_cast<int>(version);
  return Fail(Error(ErrUnknownVersion, fmt::format("{}: {}", ErrUnknownVersion.text, version)));
}

net::PacketConnPtr NewClientConn(net::ConnPtr stream, int version, const net::AddrPort& destination) {
  Request r{false, packet::Socksaddr::From(destination)};
  // Any value other than 2 gets version 1 framing, so a raw setting has to go through CheckVersion
  // first.
  if (version == kVersion2) return NewLazyConn(std::move(stream), std::move(r));
  return NewConn(std::move(stream), std::move(r));
}

}  // namespace nimbra::uot
