#include "listener/inner/inner.h"

#include "common/net/deadline/pipe.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::inner {
namespace {

Task<void> Serve(constant::Tunnel* tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace

Result<net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, std::string_view address, std::string_view proxy,
                               const Executor& ex) {
  if (!tunnel) return Fail(ErrTunnelUninitialized);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = "kestrum";
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  NIMBRA_TRY_VOID(m->SetRemoteAddress(address));
  auto [mine, theirs] = net::deadline::Pipe(ex);
  task::Spawn(ex, Serve(tunnel, std::move(theirs), std::move(m)), "inner conn");
  return mine;
}

Result<net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, std::string_view address, std::string_view proxy) {
  return HandleTcp(tunnel, address, proxy, task::Workers().Next());
}

}  // namespace nimbra::inner
