#include "transport/hysteria/hop.h"

#include <charconv>


namespace nimbra::hysteria {
namespace {

std::optional<uint16_t> Port(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what turns down "80x" or "1-2".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      auto a = Port(item.substr(0, dash));
      auto b = Port(item.substr(dash + 1));
      if (!a || !b) return Fail(ErrInvalidPortRange);
      if (*a > *b) std::swap(a, b);
      // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and a range ending
      // there would never finish.
      for (unsigned p = *a; p <= *b; ++p) out.push_back(static_cast<uint16_t>(p));
    } else {
      auto p = Port(item);
      if (!p) return Fail(ErrInvalidPort);
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

Task<Result<net::PacketConnPtr>> OpenSocket(PacketDialerPtr dialer, net::AddrPort server, ObfuscatorPtr obfs) {
  auto pc = co_await dialer->ListenPacket(server);
  if (!pc) co_return Fail(pc.error());
  co_return obfs ? NewObfsUdpConn(*pc, obfs) : *pc;
}

}  // namespace

Task<Result<std::shared_ptr<hysteria2::HopPacketConn>>> OpenHopping(net::AddrPort server, std::string_view ports,
                                                                     std::chrono::nanoseconds interval,
                                                                     ObfuscatorPtr obfs, PacketDialerPtr dialer) {
  auto list = ParsePorts(ports);
  if (!list) co_return Fail(list.error());
  if (interval <= std::chrono::nanoseconds::zero()) co_return Fail(ErrHopInterval);
  hysteria2::HopOptions o;
  o.ip = server.addr;
  o.ports = std::move(*list);
  // Captures copies, so the callback does not depend on this coroutine's frame.
  o.open = [dialer, server, obfs] { return OpenSocket(dialer, server, obfs); };
  // The cast drops fractions of a millisecond: 500 us becomes 0 and is raised to 1 ms.
  auto ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(interval), std::chrono::milliseconds(1));
  o.min_interval = o.max_interval = ms;
  co_return co_await hysteria2::HopPacketConn::Open(std::move(o));
}

}  // namespace nimbra::hysteria
