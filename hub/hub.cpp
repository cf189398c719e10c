#include "hub/hub.h"

#include "hub/executor/executor.h"
#include "log/log.h"

namespace nimbra::hub {

namespace {

// Re-creating the REST endpoints belongs to the REST controller, which the
// engine does not have yet: a configured endpoint is reported as not opened.
bool ApplyRoute(const config::Config& cfg) {
  if (!cfg.controller) return true;
  const auto& c = *cfg.controller;
  return c.external_controller.empty() && c.external_controller_tls.empty() && c.external_controller_unix.empty() &&
         c.external_controller_pipe.empty();
}

}  // namespace

void WarnControllerUnavailable() {
  log::Print(log::LogLevel::WARNING, "external-controller not applied: component not available");
}

Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg) {
  bool route_ok = ApplyRoute(cfg);
  if (!route_ok) WarnControllerUnavailable();
  std::vector<std::string> missing = co_await executor::ApplyConfig(cfg);
  if (!route_ok) missing.insert(missing.begin(), "external-controller");
  co_return missing;
}

}  // namespace nimbra::hub
