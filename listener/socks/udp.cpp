#include "listener/inbound/access.h"
#include "listener/inbound/datagram.h"
#include "listener/socks/relay.h"
#include "listener/socks/socks.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

namespace {

// An answer carries the SOCKS5 UDP header naming where it came from.
Task<Result<size_t>> FramedReply(packet::EnhancePacketConnPtr pc, net::AddrPort client, net::ConstBytes b,
                                 net::AddrPort from) {
  auto src = socks5::ParseAddrToSocksAddr(net::Addr::Udp(from));
  if (src.Empty()) co_return Fail(socks5::ErrInvalidAddress);
  auto framed = socks5::EncodeUDPPacket(src, b);
  if (!framed) co_return Fail(framed.error());
  co_return co_await pc->WriteTo(framed->Content(), client);
}

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  bool is_default = false;
  inbound::DatagramRoute route;
  route.tunnel = &tunnel;
  route.type = constant::Type::SOCKS5;
  route.additions = DefaultAdditions(std::move(additions), "DEFAULT-SOCKS", &is_default);
  // A client's datagram arrives whole whatever its size.
  route.whole = true;
  route.open = [is_default](const net::AddrPort& from, const net::Addr& local,
                            pool::Buffer& datagram) -> std::optional<inbound::Opened> {
    if (!from.IsValid()) return std::nullopt;
    if (is_default && !inbound::IsRemoteAddrDisAllowed(net::Addr::Udp(from))) return std::nullopt;
    auto target = socks5::DecodeUDPPacketInPlace(datagram);
    if (!target) return std::nullopt;
    // An open relay would forward anyone's datagrams: serve only a client
    // with a live association on this port. The claim is taken last, so a
    // datagram that is dropped anyway claims no client port.
    auto claim = Association::Claim(from, local.ip.port);
    if (claim.id == 0) return std::nullopt;
    return inbound::Opened{std::move(*target), claim.id, std::move(claim.user)};
  };
  route.reply = FramedReply;
  auto out = std::make_shared<UDPListener>();
  // The associations' relays route alike; only the shared port checks who
  // may send and which association a datagram is, a relay serves its own.
  auto relays = std::make_shared<inbound::DatagramRoute>(route);
  relays->open = nullptr;
  out->route_ = std::move(relays);
  NIMBRA_TRY_VOID(out->Listen(addr, std::move(route), "socks udp read"));
  out->bound_ = out->Local().ip;
  RegisterUDP(out);
  return out;
}

}  // namespace nimbra::socks
