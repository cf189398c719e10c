/*
 * Maps a parsed configuration to controller settings, re-creates the REST server with them and
 * then awaits the engine apply. ApplyRoute finishes before the executor starts, so the controller
 * switches first. The executor's list of steps left out is passed on unchanged.
 */
#include "hub/hub.h"

#include "constant/path.h"
#include "hub/executor/executor.h"
#include "log/log.h"

namespace nimbra::hub {

namespace {

void ApplyRoute(const config::Config& cfg) {
  // Without a UI folder in the configuration the path set earlier stays.
  if (cfg.controller && !cfg.controller->external_ui.empty())
    route::SetUIPath(constant::Paths().Resolve(cfg.controller->external_ui));
  route::ReCreateServer(RouteConfig(cfg));
}

}  // namespace

route::Config RouteConfig(const config::Config& cfg) {
  // A section the configuration lacks leaves its fields at their defaults.
  route::Config rc;
  if (cfg.controller) {
    const auto& c = *cfg.controller;
    rc.Addr = c.external_controller;
    rc.TLSAddr = c.external_controller_tls;
    rc.UnixAddr = c.external_controller_unix;
    rc.PipeAddr = c.external_controller_pipe;
    rc.Secret = c.secret;
    rc.DohServer = c.external_doh_server;
    rc.cors.AllowOrigins = c.cors.allow_origins;
    rc.cors.AllowPrivateNetwork = c.cors.allow_private_network;
  }
  if (cfg.tls) {
    rc.Certificate = cfg.tls->certificate;
    rc.PrivateKey = cfg.tls->private_key;
    rc.ClientAuthType = cfg.tls->client_auth_type;
    rc.ClientAuthCert = cfg.tls->client_auth_cert;
    rc.EchKey = cfg.tls->ech_key;
  }
  rc.IsDebug = cfg.general && cfg.general->log_level == log::LogLevel::DEBUG;
  return rc;
}

Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg) {
  ApplyRoute(cfg);
  std::vector<std::string> missing = co_await executor::ApplyConfig(cfg);
  co_return missing;
}

}  // namespace nimbra::hub
