/*
 * Carries datagrams over a byte stream by framing them: two big-endian 16-bit lengths, address
 * first and payload second, then the encoded address and the payload. WriteTo builds a frame
 * through WriteDatagram in the reused buffer out_, and ReadFrom takes frames apart again from
 * conn_. The stream has no other marks between frames, so a reader that leaves bytes unread loses
 * its place.
 */
#include "log/log.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::sudoku {

Task<Result<>> WriteDatagram(net::Conn& w, std::string_view addr, net::ConstBytes payload,
                             std::vector<uint8_t>& out) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Fail(a.error().Wrap("encode address"));
  // The length field has 16 bits: 65535 still fits, while 65536 would go out as 0 and the payload
  // would be read as the next header.
  if (payload.size() > 65535) co_return Fail(Error::New(fmt::format("payload too large: {}", payload.size())));
  // One write per frame keeps frames whole when replies of several flows
  // share the stream.
  out.clear();
  out.push_back(uint8_t(a->size() >> 8));
  out.push_back(uint8_t(a->size()));
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), a->begin(), a->end());
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  if (!payload.empty()) out.insert(out.end(), p, p + payload.size());
  auto r = co_await w.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

namespace {
Task<Result<>> Discard(net::Conn& c, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = std::min(n, sizeof buf);
    auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(buf), k));
    if (!r) co_return Fail(r.error());
    n -= k;
  }
  co_return Ok();
}
}  // namespace

Task<Result<net::ReadFromResult>> UoTPacketConn::ReadFrom(net::MutableBytes buf) {
  for (;;) {
    uint8_t h[4];
    auto r = co_await net::ReadFull(*conn_, net::MutableBytes(reinterpret_cast<std::byte*>(h), 4));
    if (!r) co_return Fail(r.error());
    const size_t alen = size_t(h[0]) << 8 | h[1], plen = size_t(h[2]) << 8 | h[3];
    if (alen == 0) co_return Fail(Error::New(fmt::format("invalid address length: {}", alen)));
    std::vector<uint8_t> ab(alen);
    r = co_await net::ReadFull(*conn_, net::MutableBytes(reinterpret_cast<std::byte*>(ab.data()), alen));
    if (!r) co_return Fail(r.error());
    auto text = DecodeAddress(ab);
    if (!text) co_return Fail(text.error().Wrap("decode address"));
    auto from = net::AddrPort::Parse(*text);
    // The payload is drained before the error goes back, so the next ReadFrom starts at a frame
    // header. A 1500-byte datagram read into a 1200-byte buffer is lost whole, not cut short.
    if (plen > buf.size()) {
      NIMBRA_CO_TRY_VOID(co_await Discard(*conn_, plen));
      co_return Fail(Error::New("short buffer"));
    }
    // An address that decodes but does not parse costs one datagram: its payload is skipped and
    // the loop waits for the next frame.
    if (!from) {
      NIMBRA_CO_TRY_VOID(co_await Discard(*conn_, plen));
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %s", *text, from.error().Message());
      continue;
    }
    if (plen > 0) {
      r = co_await net::ReadFull(*conn_, buf.first(plen));
      if (!r) co_return Fail(r.error());
    }
    co_return net::ReadFromResult{plen, from->Unmapped()};
  }
}

Task<Result<size_t>> UoTPacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  if (!to.IsValid()) co_return Fail(Error::New("address is nil"));
  auto r = co_await WriteDatagram(*conn_, to.Unmapped().String(), buf, out_);
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

}  // namespace nimbra::sudoku
