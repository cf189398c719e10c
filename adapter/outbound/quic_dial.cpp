/*
 * Resolves the address, opens a packet socket for it through the dialer, then dials QUIC over that
 * socket; the first step to fail ends the dial with its own error.
 */
#include "adapter/outbound/quic_dial.h"

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

Task<Result<quic::ConnectionPtr>> DialQuic(task::Context ctx, std::string address, constant::DNSPrefer prefer,
                                           std::shared_ptr<constant::Dialer> dialer, quic::ClientConfig cfg) {
  // Checked first, so a null dialer costs no lookup.
  if (!dialer) co_return Fail(ErrNoSupport);
  auto to = co_await ResolveUDPAddr(ctx, "udp", address, prefer);
  if (!to) co_return Fail(to.error());
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", *to);
  if (!pc) co_return Fail(pc.error());
  auto c = co_await quic::Dial(ctx, *pc, *to, std::move(cfg));
  if (!c) co_return Fail(c.error());
  co_return *c;
}

}  // namespace nimbra::outbound
