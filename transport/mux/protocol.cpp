/*
 * Encodes and parses the messages that open a multiplexed session and its streams, and wraps raw
 * streams so that callers see ordinary stream or packet connections. A session request comes
 * first, optionally followed by a padding layer that disguises the sizes of the first frames. On a
 * stream, the client wrappers hold the request back until there is something to send, and the
 * server wrappers do the same with the status byte, so header and first data share a write. Packet
 * streams then frame datagrams with a two-byte length and, if agreed, an address. The Brutal
 * functions exchange rates and apply one to the TCP socket. Fixed-width integers are big-endian on
 * the wire.
 */
#include "transport/mux/protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/socks5/addr.h"
#include "common/task/spawn.h"
#include "transport/socks5/socks5.h"

namespace nimbra::mux {

namespace {

inline constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0, kStatusError = 1;
inline constexpr int kFirstPaddings = 16;
inline constexpr size_t kMaxMessage = 4096;

// Yields 256 to 767: the remainder runs from 0 to 511. That fits the two-byte length fields it is
// written to, and the generator is per thread, so no lock is needed.
size_t RandomPadding() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 256 + rng() % 512;
}

socks5::Addr ToAddr(const packet::Socksaddr& a) {
  if (a.IsFqdn()) return socks5::AddrFromHostPort(a.fqdn, a.port);
  if (a.IsIP()) return socks5::AddrFromStdAddrPort(net::AddrPort(net::Unmap(*a.addr), a.port));
  return socks5::AddrFromStdAddrPort(net::AddrPort(asio::ip::address_v4::any(), a.port));
}

// Yields a default Socksaddr when the view holds no usable address, without reporting an error.
packet::Socksaddr FromAddr(socks5::AddrView a) {
  if (a.IsDomain()) return packet::Socksaddr::Domain(std::string(a.Domain()), a.Port());
  auto ap = a.UDPAddr();
  if (!ap) return {};
  return packet::Socksaddr::From(net::AddrPort(net::Unmap(ap->addr), ap->port));
}

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. A 64-bit value can take ten bytes, which callers reserve in b.
void PutUvarint(pool::Buffer& b, uint64_t v) {
  while (v >= 0x80) {
    const std::byte c{uint8_t(v | 0x80)};
    b.Write(std::span<const std::byte>(&c, 1));
    v >>= 7;
  }
  const std::byte c{uint8_t(v)};
  b.Write(std::span<const std::byte>(&c, 1));
}

// Takes exactly one byte from the connection, so nothing that belongs to the next field or to
// stream data is consumed early.
Task<Result<uint8_t>> ReadByte(net::Conn& c) {
  std::byte b;
  auto r = co_await net::ReadFull(c, net::MutableBytes(&b, 1));
  if (!r) co_return Fail(r.error());
  co_return uint8_t(b);
}

}  // namespace

Result<uint8_t> ParseProtocol(std::string_view name) {
  // An unset name selects h2mux. The comparison is exact, so a different letter case counts as
  // unknown.
  if (name.empty() || name == "h2mux") return kProtocolH2Mux;
  if (name == "smux") return kProtocolSmux;
  if (name == "yamux") return kProtocolYamux;
  return Fail(Error(ErrUnknownProtocol, "unknown protocol: " + std::string(name)));
}

// --- session request ----------------------------------------------------------------

pool::Buffer EncodeRequest(const Request& r) {
  // Padding exists only from version 1 on; a version 0 request is two bytes long even if r.padding
  // is set.
  const size_t pad = r.version == kVersion1 && r.padding ? RandomPadding() : 0;
  pool::Buffer b(2 + 1 + 2 + pad);
  b.Reset();
  const std::byte head[2] = {std::byte(r.version), std::byte(r.protocol)};
  b.Write(head);
  if (r.version == kVersion1) {
    const std::byte p{uint8_t(r.padding ? 1 : 0)};
    b.Write(std::span<const std::byte>(&p, 1));
    if (r.padding) {
      // High byte first, as ReadRequest expects: a padding of 300 is sent as 0x01 0x2C.
      const std::byte len[2] = {std::byte(pad >> 8), std::byte(pad)};
      b.Write(len);
      // Extend only counts the bytes as content, so they are set to zero beforehand to give the
      // padding defined values.
      std::memset(b.Free().data(), 0, pad);
      b.Extend(pad);
    }
  }
  return b;
}

Task<Result<Request>> ReadRequest(net::Conn& c) {
  Request r;
  auto v = co_await ReadByte(c);
  if (!v) co_return Fail(v.error());
  // Refused before reading on, since the layout of what follows depends on the version.
  if (*v > kVersion1) co_return Fail(Error(ErrUnsupportedVersion, "unsupported version: " + std::to_string(*v)));
  r.version = *v;
  auto p = co_await ReadByte(c);
  if (!p) co_return Fail(p.error());
  // Passed on as received: unlike the version, the protocol byte is not checked here, so the
  // caller has to decide whether it knows it.
  r.protocol = *p;
  if (r.version == kVersion1) {
    auto pad = co_await ReadByte(c);
    if (!pad) co_return Fail(pad.error());
    r.padding = *pad != 0;
    if (r.padding) {
      std::array<std::byte, 2> len;
      auto l = co_await net::ReadFull(c, len);
      if (!l) co_return Fail(l.error());
      size_t n = size_t(len[0]) << 8 | size_t(len[1]);
      // Skipped through a fixed window: the length is the peer's.
      std::array<std::byte, 1024> skip;
      // A length of 2500 is consumed as 1024, 1024 and 452. All of it must go, or the session
      // protocol would start in the middle of the padding.
      while (n) {
        const size_t k = std::min(n, skip.size());
        auto s = co_await net::ReadFull(c, net::MutableBytes(skip.data(), k));
        if (!s) co_return Fail(s.error());
        n -= k;
      }
    }
  }
  co_return r;
}

// --- stream request / response -----------------------------------------------------

Result<pool::Buffer> EncodeStreamRequest(const StreamRequest& r, net::ConstBytes payload) {
  auto a = ToAddr(r.destination);
  if (a.Empty()) return Fail(ErrBadStreamRequest);
  uint16_t flags = 0;
  if (r.udp) flags |= kFlagUDP;
  // The address flag has a meaning only for UDP, so it is dropped for a TCP stream; both readers
  // apply the same rule.
  if (r.udp && r.packet_addr) flags |= kFlagAddr;
  // The payload is appended so that the request and the first data can leave in one write. Callers
  // keep it small enough for one pool buffer.
  pool::Buffer b(2 + a.Size() + payload.size());
  b.Reset();
  const std::byte f[2] = {std::byte(flags >> 8), std::byte(flags)};
  b.Write(f);
  b.Write(a.Bytes());
  if (!payload.empty()) b.Write(payload);
  return b;
}

// Parses from memory and also returns the length of the header, so the caller knows where payload
// starts: 9 for an IPv4 destination, from 2 flag bytes and 7 address bytes.
Result<std::pair<StreamRequest, size_t>> ParseStreamRequest(net::ConstBytes b) {
  if (b.size() < 2) return Fail(ErrUnexpectedEOF);
  const uint16_t flags = uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1]));
  auto a = socks5::SplitAddr(b.subspan(2));
  // Separates a wrong request from a short one. An unknown address type can never become valid and
  // is a bad request; with a known type, or no type byte yet, the failure to split is reported as
  // an unexpected end.
  if (a.Empty()) {
    if (b.size() >= 3) {
      const auto t = uint8_t(b[2]);
      if (t != socks5::kAtypIPv4 && t != socks5::kAtypDomainName && t != socks5::kAtypIPv6)
        return Fail(ErrBadStreamRequest);
    }
    return Fail(ErrUnexpectedEOF);
  }
  StreamRequest r;
  r.udp = flags & kFlagUDP;
  r.packet_addr = r.udp && (flags & kFlagAddr);
  r.destination = FromAddr(a);
  return std::pair{std::move(r), 2 + a.Size()};
}

// The same layout as in ParseStreamRequest, but taken from the connection piece by piece, so
// payload behind the header stays there for later reads.
Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c) {
  std::array<std::byte, 2> f;
  auto r = co_await net::ReadFull(c, f);
  if (!r) co_return Fail(r.error());
  auto a = co_await socks5::ReadAddr0(c);
  if (!a) co_return Fail(a.error().Wrap("read stream destination"));
  const uint16_t flags = uint16_t(uint16_t(f[0]) << 8 | uint16_t(f[1]));
  StreamRequest req;
  req.udp = flags & kFlagUDP;
  req.packet_addr = req.udp && (flags & kFlagAddr);
  req.destination = FromAddr(socks5::AddrView(a->Bytes()));
  co_return req;
}

// Reads a varint length and then that many bytes. The length bytes 0xAC 0x02 give 44 + (2 << 7) =
// 300; a length of zero yields an empty string without another read.
Task<Result<std::string>> ReadVString(net::Conn& c, size_t max) {
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts 0 to 63 allow ten length bytes; if the tenth still announces another, the shift
    // reaches 70 and the read fails rather than shift beyond the width of len.
    if (shift > 63) co_return Fail(ErrMessageTooLong);
    auto b = co_await ReadByte(c);
    if (!b) co_return Fail(b.error());
    len |= uint64_t(*b & 0x7F) << shift;
    if (!(*b & 0x80)) break;
  }
  // Checked before the string is allocated, so a peer cannot make this side reserve memory beyond
  // max.
  if (len > max) co_return Fail(ErrMessageTooLong);
  std::string s(len, '\0');
  if (len) {
    auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(s.data()), len));
    if (!r) co_return Fail(r.error());
  }
  co_return s;
}

// On success it consumes just the status byte, leaving the connection at the first data byte. An
// error status carries a message, which is returned inside ErrRemote.
Task<Result<>> ReadStreamResponse(net::Conn& c) {
  auto s = co_await ReadByte(c);
  if (!s) co_return Fail(s.error());
  if (*s == kStatusSuccess) co_return Ok();
  if (*s != kStatusError) co_return Fail(Error(ErrRemote, "remote error: invalid status " + std::to_string(*s)));
  auto m = co_await ReadVString(c, kMaxMessage);
  if (!m) co_return Fail(m.error());
  co_return Fail(Error(ErrRemote, "remote error: " + *m));
}

pool::Buffer EncodeErrorResponse(std::string_view message) {
  // Cut to the limit ReadStreamResponse passes to ReadVString, as a longer message would be
  // refused there and its text lost.
  message = message.substr(0, kMaxMessage);
  // One status byte, up to ten for the varint length, then the text.
  pool::Buffer b(1 + 10 + message.size());
  b.Reset();
  const std::byte s{kStatusError};
  b.Write(std::span<const std::byte>(&s, 1));
  PutUvarint(b, message.size());
  b.Write(net::AsBytes(message));
  return b;
}

// --- padding ----------------------------------------------------------------------

namespace {

// Sends the first 16 frames in each direction as data length, padding length, data, padding, and
// plain bytes after that. Nothing on the wire marks the change, so both ends must count frames
// alike. When reading, remain_ is the data left in the current frame, pending_skip_ its padding
// while data is left, and skip_ the padding now due. A header 00 05 01 00 sets remain_ to 5 and
// pending_skip_ to 256; once the five bytes are read, skip_ becomes 256.
class PaddingConn final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    for (;;) {
      if (remain_ > 0) {
        // Limited to the current frame's data, or the caller would receive padding as content.
        auto r = co_await conn_->Read(buf.first(std::min(buf.size(), remain_)));
        if (!r) co_return Fail(r.error());
        remain_ -= *r;
        // The padding becomes due only once the frame's data is used up. It is skipped by the next
        // Read, so this one returns its data without waiting for padding to arrive.
        if (remain_ == 0) skip_ = std::exchange(pending_skip_, 0);
        co_return *r;
      }
      // Padding is skipped through a fixed window: its length is the peer's.
      std::array<std::byte, 1024> tmp;
      while (skip_) {
        const size_t k = std::min(skip_, tmp.size());
        auto s = co_await net::ReadFull(*conn_, net::MutableBytes(tmp.data(), k));
        if (!s) co_return Fail(s.error());
        skip_ -= k;
      }
      // Tested only after the skip loop: the padding of the sixteenth frame must be gone before
      // the plain bytes are passed through.
      if (read_padding_ >= kFirstPaddings) co_return co_await conn_->Read(buf);
      std::array<std::byte, 4> h;
      auto r = co_await net::ReadFull(*conn_, h);
      if (!r) co_return Fail(r.error());
      remain_ = size_t(h[0]) << 8 | size_t(h[1]);
      pending_skip_ = size_t(h[2]) << 8 | size_t(h[3]);
      ++read_padding_;
      // A frame without data makes its padding due at once and the loop goes on, because returning
      // zero bytes here could be taken for the end of the stream.
      if (remain_ == 0) skip_ = std::exchange(pending_skip_, 0);
    }
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (write_padding_ >= kFirstPaddings) co_return co_await conn_->Write(buf);
    size_t off = 0;
    // Runs at least once, so an empty write still sends a frame of padding while frames are left.
    // Data is split at 65535, the most the length field holds: 100000 bytes go out as 65535 and
    // 34465.
    do {
      const size_t n = std::min<size_t>(buf.size() - off, 65535);
      const size_t pad = RandomPadding();
      pool::Buffer b(4 + n + pad);
      b.Reset();
      const std::byte h[4] = {std::byte(n >> 8), std::byte(n), std::byte(pad >> 8), std::byte(pad)};
      b.Write(h);
      if (n) b.Write(buf.subspan(off, n));
      std::memset(b.Free().data(), 0, pad);
      b.Extend(pad);
      auto w = co_await conn_->Write(b.Content());
      if (!w) co_return Fail(w.error());
      off += n;
      ++write_padding_;
    } while (off < buf.size() && write_padding_ < kFirstPaddings);
    // If the sixteenth frame is used up in the middle of a large buffer, the rest follows
    // unframed, just as the reader then expects.
    if (off < buf.size()) {
      auto w = co_await conn_->Write(buf.subspan(off));
      if (!w) co_return Fail(w.error());
    }
    co_return buf.size();
  }

  Result<> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  // Counted separately, as one direction may have left the framed phase while the other is still
  // in it.
  int read_padding_ = 0, write_padding_ = 0;
  size_t remain_ = 0, skip_ = 0, pending_skip_ = 0;
};

// --- client stream ----------------------------------------------------------------

class ClientStreamConn final : public net::WrapperConn {
 public:
  // Sends nothing yet; dst_ is kept for the request, which goes out with the first Write or,
  // failing that, the first Read.
  ClientStreamConn(net::ConnPtr c, packet::Socksaddr dst) : WrapperConn(std::move(c)), dst_(std::move(dst)) {}

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (request_written_) co_return co_await conn_->Write(buf);
    auto r = co_await SendRequest(buf);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (!response_read_) {
      // A server that speaks first still needs the request to go out.
      if (!request_written_) {
        auto r = co_await SendRequest({});
        if (!r) co_return Fail(r.error());
      }
      // The status comes before the server's data, so it is taken off once here and never reaches
      // buf. A refusal by the server thus shows up as an error of the first Read, not of the Write
      // that sent the request.
      auto s = co_await ReadStreamResponse(*conn_);
      if (!s) co_return Fail(s.error());
      response_read_ = true;
    }
    co_return co_await conn_->Read(buf);
  }

  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return !request_written_; }

 private:
  Task<Result<>> SendRequest(net::ConstBytes payload) {
    // Set before the first suspension, so a Read that runs on the same executor while this write
    // is pending does not send a second request.
    request_written_ = true;
    StreamRequest req;
    req.destination = dst_;
    // Leaves 300 bytes of the largest pool buffer for the header, which needs at most 261: 2 for
    // the flags and 259 for the longest domain address. What does not fit follows in a second
    // write.
    auto b = EncodeStreamRequest(req, payload.first(std::min<size_t>(payload.size(), pool::kMaxSize - 300)));
    if (!b) co_return Fail(b.error());
    auto w = co_await conn_->Write(b->Content());
    if (!w) co_return Fail(w.error());
    const size_t sent = std::min<size_t>(payload.size(), pool::kMaxSize - 300);
    if (sent < payload.size()) {
      auto w2 = co_await conn_->Write(payload.subspan(sent));
      if (!w2) co_return Fail(w2.error());
    }
    co_return Ok();
  }

  packet::Socksaddr dst_;
  bool request_written_ = false;
  bool response_read_ = false;
};

// --- server stream ----------------------------------------------------------------

class ServerStreamConn final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (response_written_) co_return co_await conn_->Write(buf);
    // Set ahead of the write, so that a CloseWrite arriving while it is suspended does not send
    // the status again.
    response_written_ = true;
    pool::Buffer b(1 + buf.size());
    b.Reset();
    const std::byte s{kStatusSuccess};
    b.Write(std::span<const std::byte>(&s, 1));
    // The free space bounds the first part, so data beyond it is sent by the second write below
    // without a status byte.
    const size_t first = std::min(buf.size(), b.Free().size());
    if (first) b.Write(buf.first(first));
    auto w = co_await conn_->Write(b.Content());
    if (!w) co_return Fail(w.error());
    if (first < buf.size()) {
      auto w2 = co_await conn_->Write(buf.subspan(first));
      if (!w2) co_return Fail(w2.error());
    }
    co_return buf.size();
  }
  // Cannot wait, as it is no coroutine, so a missing status is sent by a spawned task. Ok then
  // means only that the task was started; a failure to write the status is not reported here.
  Result<> CloseWrite() override {
    // An empty answer still needs its status before the end.
    if (!response_written_) {
      response_written_ = true;
      auto c = conn_;
      task::Spawn(c->GetExecutor(), FinishEmpty(c), "mux status");
      return Ok();
    }
    return conn_->CloseWrite();
  }
  bool NeedHandshake() const override { return !response_written_; }

 private:
  // Static, with the connection passed by value, so the coroutine keeps the stream alive even if
  // the wrapper is destroyed first. The write side is closed only after the status went out, as
  // nothing could follow the close.
  static Task<void> FinishEmpty(net::ConnPtr c) {
    const std::byte s{kStatusSuccess};
    auto w = co_await c->Write(std::span<const std::byte>(&s, 1));
    if (w) (void)c->CloseWrite();
  }
  bool response_written_ = false;
};

// --- packet connections ----------------------------------------------------------------

class StreamPacketConn final : public net::PacketConn, public packet::BufferPacketConn {
 public:
  // Serves both ends of a packet stream: client selects who sends the request and who the status,
  // addr whether packets carry their own address. Both must match the peer's view, or the framing
  // is misread.
  StreamPacketConn(net::ConnPtr s, bool client, bool addr, packet::Socksaddr dst)
      : s_(std::move(s)), client_(client), addr_(addr), dst_(std::move(dst)) {}

  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Result<> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await ReadOne();
    if (!p) co_return Fail(p.error());
    // A packet larger than buf is cut, but ReadOne has already taken all of it from the stream, so
    // the next read still starts at a packet boundary.
    const size_t n = std::min(buf.size(), p->buffer.Len());
    if (n) std::memcpy(buf.data(), p->buffer.Content().data(), n);
    co_return net::ReadFromResult{n, p->from.AddrPort()};
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto p = co_await ReadOne();
    if (!p) co_return Fail(p.error());
    co_return net::LentPacket{std::move(p->buffer), p->from.AddrPort()};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    auto r = co_await WriteOne(buf, packet::Socksaddr::From(to));
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
  Task<Result<packet::Socksaddr>> ReadPacket(pool::Buffer& buffer) override {
    auto p = co_await ReadOne();
    if (!p) co_return Fail(p.error());
    // Bounded by the room the caller left in buffer; the excess is dropped as in ReadFrom.
    const size_t n = std::min(buffer.Free().size(), p->buffer.Len());
    if (n) buffer.Write(p->buffer.Content().first(n));
    co_return p->from;
  }
  Task<Result<>> WritePacket(pool::Buffer buffer, const packet::Socksaddr& to) override {
    co_return co_await WriteOne(buffer.Content(), to);
  }

 private:
  // Reads one packet in wire order: on a client the status, once, then the address if addr_ is
  // set, then length and data. The read methods share it, so the status is handled in one place.
  Task<Result<packet::SocksPacket>> ReadOne() {
    if (client_ && !response_read_) {
      auto s = co_await ReadStreamResponse(*s_);
      if (!s) co_return Fail(s.error());
      response_read_ = true;
    }
    packet::SocksPacket out;
    // Without per-packet addresses the stream has a single peer, so its destination stands as the
    // sender.
    out.from = dst_;
    if (addr_) {
      auto a = co_await socks5::ReadAddr0(*s_);
      if (!a) co_return Fail(a.error());
      out.from = FromAddr(socks5::AddrView(a->Bytes()));
    }
    std::array<std::byte, 2> len;
    auto r = co_await net::ReadFull(*s_, len);
    if (!r) co_return Fail(r.error());
    const size_t n = size_t(len[0]) << 8 | size_t(len[1]);
    // A length of zero is a valid empty datagram; it still gets a buffer of at least one byte, and
    // no data is read for it.
    out.buffer = pool::Buffer(std::max<size_t>(n, 1));
    out.buffer.Reset();
    if (n) {
      auto d = co_await net::ReadFull(*s_, out.buffer.Free().first(n));
      // An end inside the announced data is a truncated packet, so it must not look like a normal
      // end of the stream.
      if (!d) co_return Fail(d.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : d.error());
      out.buffer.Extend(n);
    }
    co_return out;
  }

  // Builds one packet in a single buffer and write, with the request or status in front the first
  // time. For a client this is the only place that sends the request.
  Task<Result<>> WriteOne(net::ConstBytes data, const packet::Socksaddr& to) {
    if (data.size() > 65535) co_return Fail(ErrPacketTooLong);
    socks5::Addr a;
    if (addr_) {
      a = ToAddr(to);
      if (a.Empty()) co_return Fail(ErrBadStreamRequest);
    }
    // An upper bound that counts both possible prefixes: 100 bytes to an IPv4 address with addr_
    // set reserve 1 + 2 + 262 + 7 + 2 + 100 = 374, of which a client's first packet uses 118.
    pool::Buffer b(1 + 2 + 262 + a.Size() + 2 + data.size());
    b.Reset();
    if (client_ && !request_written_) {
      StreamRequest req;
      req.udp = true;
      req.packet_addr = addr_;
      // With per-packet addresses the request names the first packet's target, and that address is
      // repeated in front of the packet itself.
      req.destination = addr_ ? to : dst_;
      auto h = EncodeStreamRequest(req);
      if (!h) co_return Fail(h.error());
      b.Write(h->Content());
      // Set only once the request is encoded, so a failure above leaves it still to be sent, yet
      // before the write suspends, so an overlapping packet does not repeat it.
      request_written_ = true;
    }
    if (!client_ && !response_written_) {
      const std::byte s{kStatusSuccess};
      b.Write(std::span<const std::byte>(&s, 1));
      response_written_ = true;
    }
    if (addr_) b.Write(a.Bytes());
    const std::byte len[2] = {std::byte(data.size() >> 8), std::byte(data.size())};
    b.Write(len);
    if (!data.empty()) b.Write(data);
    auto w = co_await s_->Write(b.Content());
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }

  net::ConnPtr s_;
  const bool client_;
  const bool addr_;
  packet::Socksaddr dst_;
  bool request_written_ = false, response_read_ = false, response_written_ = false;
};

}  // namespace

net::ConnPtr NewPaddingConn(net::ConnPtr conn) { return std::make_shared<PaddingConn>(std::move(conn)); }

net::ConnPtr NewClientStreamConn(net::ConnPtr stream, packet::Socksaddr destination) {
  return std::make_shared<ClientStreamConn>(std::move(stream), std::move(destination));
}
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, packet::Socksaddr destination) {
  // Clients ask for per-packet addresses, so one stream can reach several destinations.
  return std::make_shared<StreamPacketConn>(std::move(stream), true, true, std::move(destination));
}
net::ConnPtr NewServerStreamConn(net::ConnPtr stream) { return std::make_shared<ServerStreamConn>(std::move(stream)); }
// packet_addr has to be the value from the client's stream request, since it decides whether an
// address is expected before each length.
net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, bool packet_addr, packet::Socksaddr destination) {
  return std::make_shared<StreamPacketConn>(std::move(stream), false, packet_addr, std::move(destination));
}

// --- Brutal ------------------------------------------------------------------------

Task<Result<>> WriteBrutalRequest(net::Conn& c, uint64_t receive_bps) {
  std::array<std::byte, 8> b;
  // Most significant byte first: the shift runs from 56 down to 0, and ReadBrutalRequest rebuilds
  // the value in the same order.
  for (int i = 0; i < 8; ++i) b[i] = std::byte(receive_bps >> (56 - 8 * i));
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Also reads the body of a successful response, which has the same eight-byte form.
Task<Result<uint64_t>> ReadBrutalRequest(net::Conn& c) {
  std::array<std::byte, 8> b;
  auto r = co_await net::ReadFull(c, b);
  if (!r) co_return Fail(r.error());
  uint64_t v = 0;
  for (auto x : b) v = v << 8 | uint64_t(x);
  co_return v;
}

Task<Result<>> WriteBrutalResponse(net::Conn& c, uint64_t receive_bps, bool ok, std::string_view message) {
  message = message.substr(0, kMaxMessage);
  // Sized for either form: a rate of eight bytes on success, or a varint length with the message
  // on failure.
  pool::Buffer b(1 + 10 + std::max<size_t>(8, message.size()));
  b.Reset();
  const std::byte f{uint8_t(ok ? 1 : 0)};
  b.Write(std::span<const std::byte>(&f, 1));
  if (ok) {
    std::array<std::byte, 8> v;
    for (int i = 0; i < 8; ++i) v[i] = std::byte(receive_bps >> (56 - 8 * i));
    b.Write(v);
  } else {
    PutUvarint(b, message.size());
    b.Write(net::AsBytes(message));
  }
  auto w = co_await c.Write(b.Content());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<uint64_t>> ReadBrutalResponse(net::Conn& c) {
  auto ok = co_await ReadByte(c);
  if (!ok) co_return Fail(ok.error());
  // Any nonzero byte counts as success and is followed by the rate; zero is followed by a message.
  if (*ok) co_return co_await ReadBrutalRequest(c);
  auto m = co_await ReadVString(c, kMaxMessage);
  if (!m) co_return Fail(m.error());
  co_return Fail(Error(ErrRemote, "remote error: " + *m));
}

// Selects the algorithm first and sets its parameters second, because the parameter option is
// handled by the algorithm active on the socket. Without the kernel module the first call fails
// and its errno is returned.
Result<> SetBrutalOptions(net::Conn& conn, uint64_t send_bps) {
  int fd = -1;
  // Walks down through the wrappers until one exposes a descriptor; wrappers without one report a
  // negative handle.
  for (net::Conn* c = &conn; c && fd < 0; c = c->Upstream()) fd = c->NativeHandle();
  if (fd < 0) return Fail(Error(ErrNotSupported, "TCP Brutal needs a kernel TCP connection"));
  static constexpr char kName[] = "brutal";
  // The length leaves out the terminating zero: kName takes 7 bytes and 6 are passed.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0)
    return Fail(Error::FromErrno(errno).Wrap("set congestion control brutal"));
  // The kernel module's parameters: the rate and the window gain in tenths.
  struct {
    // Packed, the struct is 12 bytes long instead of the 16 that alignment to eight bytes would
    // give. The rate is raised to kBrutalMinBps if lower, and a gain of 20 tenths means a factor
    // of 2.
    uint64_t rate;
    uint32_t cwnd_gain;
  } __attribute__((packed)) params{std::max(send_bps, kBrutalMinBps), 20};
  constexpr int kTcpBrutalParams = 23301;
  if (::setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &params, sizeof params) != 0)
    return Fail(Error::FromErrno(errno).Wrap("set brutal parameters"));
  return Ok();
}

}  // namespace nimbra::mux
