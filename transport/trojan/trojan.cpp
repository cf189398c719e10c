/*
 * Builds and parses Trojan bytes on a stream that the caller supplies. A client sends WriteHeader
 * once and then, for UDP, frames through WritePacket; a server takes the key and its CR LF off the
 * stream itself before it calls ReadRequest. PacketConn puts datagram calls on top of the same
 * frames: its writes go through WritePacket, ReadFrom goes through ReadPacket, and WaitReadFrom
 * parses a frame itself into a pooled buffer. Fields are consumed strictly in wire order, so two
 * readers on one stream would take parts of each other's frames.
 */
#include "transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <cstring>

#include "transport/socks5/socks5.h"

namespace nimbra::trojan {

namespace {

constexpr std::byte kCR{0x0D}, kLF{0x0A};

Task<Result<>> WriteAll(net::Conn& w, net::ConstBytes b) {
  auto r = co_await w.Write(b);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

}  // namespace

// The 28 digest bytes become 56 characters, high half first: a byte 0x3F is stored as "3f", and
// the key is filled exactly.
Key MakeKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  Key k{};
  for (unsigned i = 0; i < 28; ++i) {
    k[2 * i] = kHex[md[i] >> 4];
    k[2 * i + 1] = kHex[md[i] & 15];
  }
  return k;
}

Task<Result<>> WriteHeader(net::Conn& w, const Key& key, uint8_t command, socks5::AddrView target) {
  // The room is the sum of the parts: an IPv4 target of 7 bytes gives 56 + 2 + 1 + 7 + 2 = 68.
  pool::Buffer b(kKeyLen + 2 + 1 + target.Size() + 2);
  b.Reset();
  b.Write(net::AsBytes(KeyText(key)));
  const std::byte mid[3] = {kCR, kLF, std::byte{command}};
  b.Write(mid);
  b.Write(target.Bytes());
  const std::byte crlf[2] = {kCR, kLF};
  b.Write(crlf);
  co_return co_await WriteAll(w, b.Content());
}

namespace {

// addr, length, CR LF and payload in one pooled buffer, one write.
Task<Result<>> WriteFrame(net::Conn& w, socks5::AddrView addr, net::ConstBytes payload) {
  pool::Buffer b(addr.Size() + 4 + payload.size());
  b.Reset();
  b.Write(addr.Bytes());
  // The length goes high byte first, so 300 is sent as 0x01 0x2C. WritePacket has already limited
  // it to kMaxPayload, which fits two bytes.
  const std::byte head[4] = {std::byte(payload.size() >> 8), std::byte(payload.size() & 0xFF), kCR, kLF};
  b.Write(head);
  if (!payload.empty()) b.Write(payload);
  co_return co_await WriteAll(w, b.Content());
}

}  // namespace

Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, net::ConstBytes payload) {
  // Parts of a datagram would arrive as datagrams of their own: a datagram
  // that does not fit one frame is lost, as on any path with a smaller MTU.
  if (payload.size() > kMaxPayload) co_return payload.size();
  auto r = co_await WriteFrame(w, addr, payload);
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

Task<Result<PacketHead>> ReadPacket(net::Conn& r, net::MutableBytes buf) {
  // buf is scratch space for the address, then for the length and the CR LF, and only then holds
  // payload, so even a tiny datagram needs room for the longest address.
  if (buf.size() < socks5::kMaxAddrLen) co_return Fail(ErrReadAddr);
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) co_return Fail(ErrReadAddr);
  auto from = a->UDPAddr();
  if (!from) co_return Fail(ErrParseAddr);
  PacketHead h;
  // The sender is stored in h before the length overwrites buf.
  h.from = *from;
  if (!co_await net::ReadFull(r, buf.first(2))) co_return Fail(ErrReadLength);
  size_t len = (static_cast<size_t>(buf[0]) << 8) | static_cast<size_t>(buf[1]);
  if (len > kMaxPayload) co_return Fail(ErrPacketInvalid);
  if (!co_await net::ReadFull(r, buf.first(2))) co_return Fail(ErrReadCRLF);
  // With len 1000 and a buffer of 300, n is 300 and remain is 700. The caller must take those 700
  // bytes off the stream before it reads another frame.
  size_t n = std::min(len, buf.size());
  if (n > 0 && !co_await net::ReadFull(r, buf.first(n))) co_return Fail(ErrReadPacket);
  h.n = n;
  h.remain = len - n;
  co_return h;
}

Task<Result<Request>> ReadRequest(net::Conn& r, bool in_session) {
  auto cmd = co_await socks5::ReadByte(r);
  if (!cmd) co_return Fail(cmd.error());
  // The command is checked before the address is read, so an unknown one fails after a single
  // byte.
  if (*cmd != kCmdTCP && *cmd != kCmdUDP && *cmd != kCmdMux) co_return Fail(ErrBadCommand);
  auto target = co_await socks5::ReadAddr0(r);
  if (!target) co_return Fail(target.error());
  if (!in_session) {
    std::array<std::byte, 2> crlf;
    auto rd = co_await net::ReadFull(r, crlf);
    if (!rd) co_return Fail(rd.error());
  }
  co_return Request{*cmd, std::move(*target)};
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  for (;;) {
    auto h = co_await ReadPacket(*conn_, buf);
    if (!h) co_return Fail(h.error());
    if (h->remain == 0) co_return net::ReadFromResult{h->n, h->from};
    // Longer than the caller's buffer: skip it whole rather than hand out a
    // cut datagram.
    for (size_t left = h->remain; left > 0;) {
      // The read is capped at what is left of this frame, so the head of the next one stays in the
      // stream.
      auto rd = co_await conn_->Read(buf.first(std::min(buf.size(), left)));
      if (!rd || *rd == 0) co_return Fail(ErrReadPacket);
      left -= *rd;
    }
  }
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  auto a = co_await socks5::ReadAddr0(*conn_);
  if (!a) co_return Fail(a.error());
  auto from = a->UDPAddr();
  if (!from) co_return Fail(ErrParseAddr);
  pool::Buffer b(kPacketBufferSize);
  // Length and CR LF come in one read, into the same storage the payload overwrites later; len is
  // taken out before that happens.
  auto rd = co_await net::ReadFull(*conn_, b.Storage().first(4));
  if (!rd) co_return Fail(rd.error());
  auto s = b.Storage();
  size_t len = (static_cast<size_t>(s[0]) << 8) | static_cast<size_t>(s[1]);
  if (len > kMaxPayload) co_return Fail(ErrPacketInvalid);
  b.Reset();
  if (len > 0) {
    rd = co_await net::ReadFull(*conn_, s.first(len));
    if (!rd) co_return Fail(rd.error());
    b.Extend(len);
  }
  co_return net::LentPacket{std::move(b), *from};
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  // An IPv4-mapped IPv6 destination is sent in its IPv4 form. addr stays in this coroutine's frame
  // while the write is pending.
  auto addr = socks5::AddrFromStdAddrPort(to.Unmapped());
  co_return co_await WritePacket(*conn_, addr, buf);
}

Task<Result<size_t>> PacketConn::WriteToAddr(net::ConstBytes buf, socks5::AddrView to) {
  co_return co_await WritePacket(*conn_, to, buf);
}

}  // namespace nimbra::trojan
