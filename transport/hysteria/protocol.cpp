/*
 * Encodes and decodes the Hysteria control messages and UDP datagrams, and splits and rejoins UDP
 * messages too large for one datagram. Client messages are built whole in memory and then written
 * to the stream. Server replies are a fixed head followed by a message, and the same head decoders
 * serve both the stream readers and the parsers that work on a buffer. Lengths on the wire are 16
 * bits wide, so sizes are checked before encoding.
 */
#include "transport/hysteria/protocol.h"

#include <charconv>

#include "common/net/addr.h"

namespace nimbra::hysteria {
namespace {

// The cast would cut a longer text's length short, so callers must check the size against kMaxText
// first.
void PutText(quic::Writer& w, std::string_view s) {
  w.U16(static_cast<uint16_t>(s.size()));
  w.Put(quic::AsView(s));
}

std::string Text(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

Task<Result<>> WriteAll(net::Conn& c, const Bytes& b) {
  auto w = co_await c.Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Reads a fixed head of N bytes, then the 16-bit-length message it ends with.
template <size_t N, typename Decode>
Task<Result<>> ReadHead(net::Conn& c, std::string& message, Decode decode) {
  uint8_t head[N];
  auto r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(head)));
  if (!r) co_return Fail(r.error());
  decode(ByteView(head, N));
  // The length is big-endian: bytes 0x01 0x2c give 300. Exactly that many bytes are read next,
  // which leaves whatever follows on the stream for the next reader.
  size_t n = size_t{head[N - 2]} << 8 | head[N - 1];
  message.assign(n, '\0');
  if (n > 0) {
    auto m = co_await net::ReadFull(c, std::as_writable_bytes(std::span(message)));
    if (!m) co_return Fail(m.error());
  }
  co_return Ok();
}

// Leaves the length at the end of the head unread, since ReadHead and ParseHead take it from the
// last two bytes themselves.
void DecodeHelloHead(ByteView h, ServerHello& out) {
  quic::Reader r(h);
  out.ok = r.U8() == 1;
  out.send_bps = r.Uint(8);
  out.recv_bps = r.Uint(8);
}

void DecodeResponseHead(ByteView h, ServerResponse& out) {
  quic::Reader r(h);
  out.ok = r.U8() == 1;
  out.udp_session_id = r.U32();
}

// The head of N bytes and its message, when all of it is at hand.
template <size_t N, typename Decode>
size_t ParseHead(ByteView in, std::string& message, Decode decode) {
  if (in.size() < N) return 0;
  size_t n = size_t{in[N - 2]} << 8 | in[N - 1];
  // Nothing has been stored yet, so the caller can try again with more bytes. With N = 7 and a
  // length of 3, nine bytes give 0 and ten give 10.
  if (in.size() < N + n) return 0;
  decode(in.first(N));
  message = Text(in.subspan(N, n));
  return N + n;
}

}  // namespace

Result<Bytes> EncodeClientHello(const ClientHello& h) {
  if (h.auth.size() > kMaxText) return Fail(ErrTextTooLong);
  // The fields written below must fill this exactly: 1 + 8 + 8 + 2 bytes and the auth text.
  Bytes b(kHelloHead + h.auth.size());
  quic::Writer w(b);
  w.U8(kProtocolVersion);
  w.Uint(h.send_bps, 8);
  w.Uint(h.recv_bps, 8);
  PutText(w, h.auth);
  return b;
}

Result<Bytes> EncodeClientRequest(const ClientRequest& r) {
  if (r.host.size() > kMaxText) return Fail(ErrTextTooLong);
  // The 5 is one byte for the UDP flag, two for the host length and two for the port.
  Bytes b(5 + r.host.size());
  quic::Writer w(b);
  w.U8(r.udp ? 1 : 0);
  PutText(w, r.host);
  w.U16(r.port);
  return b;
}

Task<Result<>> WriteClientHello(net::Conn& c, const ClientHello& h) {
  auto b = EncodeClientHello(h);
  if (!b) co_return Fail(b.error());
  co_return co_await WriteAll(c, *b);
}

Task<Result<>> WriteClientRequest(net::Conn& c, const ClientRequest& r) {
  auto b = EncodeClientRequest(r);
  if (!b) co_return Fail(b.error());
  co_return co_await WriteAll(c, *b);
}

Task<Result<ServerHello>> ReadServerHello(net::Conn& c) {
  ServerHello h;
  auto r = co_await ReadHead<kHelloHead>(c, h.message, [&](ByteView v) { DecodeHelloHead(v, h); });
  if (!r) co_return Fail(r.error());
  co_return h;
}

Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c) {
  ServerResponse s;
  auto r = co_await ReadHead<kResponseHead>(c, s.message, [&](ByteView v) { DecodeResponseHead(v, s); });
  if (!r) co_return Fail(r.error());
  co_return s;
}

size_t ParseServerHello(ByteView in, ServerHello& out) {
  return ParseHead<kHelloHead>(in, out.message, [&](ByteView v) { DecodeHelloHead(v, out); });
}

size_t ParseServerResponse(ByteView in, ServerResponse& out) {
  return ParseHead<kResponseHead>(in, out.message, [&](ByteView v) { DecodeResponseHead(v, out); });
}

// ---------------------------------------------------------------- UDP

Result<> UdpMessage::Check() const {
  // Pack and PackTo narrow both sizes to 16 bits without looking, so this has to pass before
  // either is called.
  if (host.size() > kMaxText || data.size() > kMaxText) return Fail(ErrTextTooLong);
  return Ok();
}

void UdpMessage::Pack(Bytes& out) const {
  size_t at = out.size();
  out.resize(at + Size());
  // Appends after what out already holds. The pointer is taken after the resize, which may move
  // the buffer.
  PackTo(quic::MutableView(out.data() + at, Size()));
}

// Needs at least Size() bytes in out. The fields around the host and payload take 14 bytes.
void UdpMessage::PackTo(quic::MutableView out) const {
  quic::Writer w(out.first(Size()));
  w.U32(session_id);
  PutText(w, host);
  w.U16(port);
  w.U16(msg_id);
  w.U8(frag_id);
  w.U8(frag_count);
  w.U16(static_cast<uint16_t>(data.size()));
  w.Put(data);
}

Result<> UdpMessage::Unpack(ByteView in) {
  quic::Reader r(in);
  session_id = r.U32();
  // The host is held as a view and copied only once the whole message has proved valid.
  auto h = r.Take(r.U16());
  port = r.U16();
  msg_id = r.U16();
  frag_id = r.U8();
  frag_count = r.U8();
  size_t n = r.U16();
  if (!r.Ok()) return Fail(ErrShortMessage);
  // The payload must end exactly where the datagram does; both missing and trailing bytes are
  // errors.
  if (r.Left() != n) return Fail(ErrInvalidDataLength);
  host = Text(h);
  // The payload is a view into the input, so the datagram buffer must outlive this message.
  data = r.Rest();
  return Ok();
}

Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, size_t max_size) {
  if (auto c = m.Check(); !c) return Fail(c.error());
  std::vector<UdpMessage> out;
  // A message that fits is passed on with its fragment fields as they are.
  if (m.Size() <= max_size) {
    out.push_back(m);
    return out;
  }
  if (max_size <= m.HeaderSize()) return Fail(ErrUnfragmentable);
  size_t room = max_size - m.HeaderSize();
  // Rounds up. With a 20-byte header, a max_size of 1200 and 3000 bytes of data, room is 1180 and
  // count is 3: pieces of 1180, 1180 and 640 bytes.
  size_t count = (m.data.size() + room - 1) / room;
  // The fragment count travels in a single byte.
  if (count > 255) return Fail(ErrUnfragmentable);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Each piece repeats the host, port and msg_id of the original, and its data still points into
    // the original's payload.
    UdpMessage& f = out.emplace_back(m);
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.data = m.data.subspan(i * room, std::min(room, m.data.size() - i * room));
  }
  return out;
}

// Gathers one fragmented message at a time, in whatever order its pieces come, and returns it with
// the last missing piece. Unfragmented messages pass straight through and leave a partly gathered
// one alone.
std::optional<Defragger::Whole> Defragger::Feed(const UdpMessage& m) {
  if (m.frag_count <= 1) return Whole{m, {}};
  if (m.frag_id >= m.frag_count) return std::nullopt;
  // A new msg_id drops whatever was incomplete. The first piece to arrive fixes the number of
  // slots.
  if (m.msg_id != msg_id_) {
    msg_id_ = m.msg_id;
    frags_.assign(m.frag_count, std::nullopt);
    count_ = 0;
    bytes_ = 0;
    oversize_ = false;
  }
  // Repeats are ignored, also after completion, because the filled slots stay until another msg_id
  // comes.
  if (oversize_ || m.frag_id >= frags_.size() || frags_[m.frag_id]) return std::nullopt;
  if (bytes_ + m.data.size() > kMaxUdpPayload) {
    // Not a UDP payload any more: drop what is held and the rest of it.
    frags_.assign(frags_.size(), std::nullopt);
    // Makes later pieces of this msg_id drop out above, so the emptied slots do not fill again.
    oversize_ = true;
    return std::nullopt;
  }
  // Copies the bytes, since the piece is only a view of a buffer the caller may reuse.
  frags_[m.frag_id].emplace(m.data.begin(), m.data.end());
  bytes_ += m.data.size();
  if (++count_ < frags_.size()) return std::nullopt;
  Whole w{m, {}};
  w.joined.reserve(bytes_);
  for (auto& f : frags_) w.joined.insert(w.joined.end(), f->begin(), f->end());
  w.message.frag_id = 0;
  w.message.frag_count = 1;
  // The message now views w.joined. Moving the result keeps that valid, but a copy would still
  // point at the first one's buffer.
  w.message.data = w.joined;
  return w;
}

// ---------------------------------------------------------------- addresses

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // A colon marks an IPv6 literal: "::1" and 443 give "[::1]:443". The host must come without
  // brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  auto hp = net::SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  const std::string& p = hp->second;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // Only a decimal number up to 65535 passes; a service name such as "https" is refused.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535)
    return Fail(Error::New("invalid port: " + p));
  return std::pair{std::move(hp->first), static_cast<uint16_t>(v)};
}

}  // namespace nimbra::hysteria
