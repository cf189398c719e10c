/*
 * Runs a dial to the server and then a setup step on the raw connection, closing that connection
 * if the step fails. DialServerThen and DialThen differ only in whether a step's error names the
 * server; DialConnThen also binds the finished stream to its adapter.
 */
#include "adapter/outbound/stream_dial.h"

#include <optional>

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

namespace {

// With addr, a failed step's error names the server.
Task<Result<net::ConnPtr>> DialAndStep(task::Context ctx, std::optional<std::string> addr, ServerDial dial,
                                       StreamStep step) {
  auto c = co_await dial(ctx);
  if (!c) co_return Fail(c.error());
  // Kept because a failed step returns no connection through which the socket could be closed.
  auto raw = *c;
  auto t = co_await step(std::move(ctx), raw);
  if (!t) {
    (void)raw->Close();
    if (!addr) co_return Fail(t.error());
    co_return Fail(t.error().WithText(*addr + " connect error: " + t.error().Message()));
  }
  co_return std::move(*t);
}

}  // namespace

Task<Result<net::ConnPtr>> DialServerThen(task::Context ctx, std::string addr, ServerDial dial, StreamStep step) {
  return DialAndStep(std::move(ctx), std::move(addr), std::move(dial), std::move(step));
}

Task<Result<net::ConnPtr>> DialThen(task::Context ctx, ServerDial dial, StreamStep step) {
  return DialAndStep(std::move(ctx), std::nullopt, std::move(dial), std::move(step));
}

Task<Result<constant::ConnPtr>> DialConnThen(task::Context ctx, const constant::ProxyAdapter& a, ServerDial dial,
                                             StreamStep step) {
  auto c = co_await DialThen(std::move(ctx), std::move(dial), std::move(step));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), a);
}

}  // namespace nimbra::outbound
