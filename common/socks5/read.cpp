/*
 * Reads one SOCKS5 address from a stream, taking exactly its bytes so that whatever follows is
 * left for the next read. The type byte, and for names the length byte, decides how much more to
 * ask for.
 */
#include "common/socks5/read.h"

#include <array>

namespace nimbra::socks5 {

namespace {

uint8_t U(std::byte b) { return static_cast<uint8_t>(b); }

}  // namespace

Task<Result<AddrView>> ReadAddr(net::Conn& r, net::MutableBytes buf) {
  // This size makes every subspan below fit: a 255-byte name ends at 2 + 255 + 2 = 259.
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer);
  auto rd = co_await net::ReadFull(r, buf.first(1));
  if (!rd) co_return Fail(rd.error());
  size_t n = 0;
  switch (U(buf[0])) {
    case kAtypIPv4:
      rd = co_await net::ReadFull(r, buf.subspan(1, 6));
      n = 7;
      break;
    case kAtypIPv6:
      rd = co_await net::ReadFull(r, buf.subspan(1, 18));
      n = 19;
      break;
    case kAtypDomainName: {
      rd = co_await net::ReadFull(r, buf.subspan(1, 1));
      if (!rd) co_return Fail(rd.error());
      size_t len = U(buf[1]);
      // The port is read together with the name, so even a zero length reads two bytes.
      rd = co_await net::ReadFull(r, buf.subspan(2, len + 2));
      n = len + 4;
      break;
    }
    default: co_return Fail(ErrAddressNotSupported);
  }
  if (!rd) co_return Fail(rd.error());
  co_return AddrView(net::ConstBytes(buf.data(), n));
}

Task<Result<Addr>> ReadAddr0(net::Conn& r) {
  std::array<std::byte, kMaxAddrLen> buf;
  auto a = co_await ReadAddr(r, buf);
  if (!a) co_return Fail(a.error());
  // The view points into the local buffer, so the bytes must be copied before returning.
  co_return Addr(*a);
}

Task<Result<uint8_t>> ReadByte(net::Conn& r) {
  std::array<std::byte, 1> b;
  auto rd = co_await net::ReadFull(r, b);
  if (!rd) co_return Fail(rd.error());
  co_return U(b[0]);
}

}  // namespace nimbra::socks5
