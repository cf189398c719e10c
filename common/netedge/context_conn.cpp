#include "common/netedge/context_conn.h"

namespace nimbra::net {

ConnContextBinding SetupContextForConn(const task::Context& ctx, ConnPtr conn) {
  ConnContextBinding b;
  b.ctx_ = ctx;
  b.shared_ = std::make_shared<ConnContextBinding::Shared>();
  // May run at once (the context already ended) or later on any thread;
  // Close only schedules the close, so the callback never blocks.
  b.reg_ = ctx.AfterFunc([s = b.shared_, conn = std::move(conn)] {
    int bound = 0;
    if (!s->phase.compare_exchange_strong(bound, 1)) return;
    (void)conn->Close();
    s->closed.Set();
  });
  return b;
}

Task<std::optional<Error>> ConnContextBinding::Done() {
  if (!shared_) co_return std::nullopt;
  reg_.Stop();
  int bound = 0;
  if (shared_->phase.compare_exchange_strong(bound, 2) || bound == 2) co_return std::nullopt;
  co_await shared_->closed.Wait();
  co_return ctx_.Err();
}

}  // namespace nimbra::net
