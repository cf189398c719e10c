#include "adapter/outbound/stream_dial.h"

namespace nimbra::outbound {

Task<Result<net::ConnPtr>> DialServerThen(task::Context ctx, std::string addr, ServerDial dial, StreamStep step) {
  auto c = co_await dial(ctx);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  auto t = co_await step(std::move(ctx), raw);
  if (!t) {
    (void)raw->Close();
    co_return Fail(t.error().WithText(addr + " connect error: " + t.error().Message()));
  }
  co_return std::move(*t);
}

}  // namespace nimbra::outbound
