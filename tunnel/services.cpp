/*
 * Supplies the default Services, with only the owner-process lookup filled; the other slots stay
 * empty until set elsewhere, and a failed lookup passes its error on.
 */
#include "tunnel/services.h"

#include "component/process/process.h"

namespace nimbra::tunnel {

namespace {
Task<Result<ProcessInfo>> FindProcess(std::string network, net::IP src, uint16_t port) {
  auto r = co_await process::FindProcessNameAsync(std::move(network), src, port);
  if (!r) co_return Fail(r.error());
  co_return ProcessInfo{r->uid, r->path};
}
}  // namespace

Services DefaultServices() {
  Services s;
  s.find_process = FindProcess;
  return s;
}

}  // namespace nimbra::tunnel
