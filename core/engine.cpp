#include "core/engine.h"

#include "adapter/provider/subscription.h"
#include "adapter/proxy.h"
#include "config/builders.h"
#include "config/config.h"
#include "config/provider_paths.h"
#include "config/proxies.h"
#include "config/raw.h"
#include "config/tun.h"
#include "common/task/spawn.h"
#include "component/age/age.h"
#include "component/geodata/env/env.h"
#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "constant/path.h"
#include "component/http/http.h"
#include "component/resource/vehicle.h"
#include "component/tls/client.h"

#include <openssl/x509.h>
#include "rules/bundle/bundle.h"
#include "rules/provider/provider.h"
#include "common/json/json.h"
#include "core/server.h"
#include "core/services.h"
#include "dns/system.h"
#include "listener/parse.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

#include <boost/json/parse.hpp>

namespace nimbra::core {

namespace {

// TLS for the shared HTTP request function; "zero trust" trusts no system
// root (an empty store fails closed).
Task<Result<net::ConnPtr>> HttpTls(task::Context ctx, net::ConnPtr conn, std::string server_name, bool zero_trust) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = std::move(server_name);
  cfg->NextProtos = {"http/1.1"};
  if (zero_trust) cfg->RootCAs = std::shared_ptr<x509_store_st>(X509_STORE_new(), X509_STORE_free);
  auto r = co_await tls::Client(std::move(ctx), std::move(conn), std::move(cfg));
  co_return r;
}

}  // namespace

void InitEngine() {
  geodata::env::SetHomeDir(constant::Paths().HomeDir());
  http::SetTlsClient(HttpTls);
  // Entity tags and subscription figures outlive a restart in the cache file.
  resource::SetEtagStore(resource::CacheFileEtagStore());
  provider::SetSubscriptionStore(provider::CacheFileSubscriptionStore());
  // Every lookup ends at the system resolver, so it exists before any parse.
  dns::InstallSystemResolver();
  InitServices();
  rules::provider::Init();
  rules::provider::SetTunnel(tunnel::DefaultPtr());
  config::SectionBuilders b;
  b.proxies = config::ProxiesSectionBuilder({.tunnel = tunnel::DefaultPtr()});
  config::RoutingParsers parsers;
  parsers.rule_provider = [](std::string_view name, const config::OptionMap& o, rules::common::ParseRuleFunc parse)
      -> Result<std::shared_ptr<constant::provider::RuleProvider>> {
    return rules::provider::ParseRuleProvider(name, o.node, parse, rules::bundle::MakeBundleFile);
  };
  parsers.listener = [](const config::OptionMap& o) { return listener::ParseListener(o.node); };
  config::AddRoutingSectionBuilders(b, parsers);
  b.provider_paths = config::ClaimProviderPaths;
  config::SetSectionBuilders(std::move(b));
  config::SetIPv6Probe(config::VerifyIP6);
  // A profile that leaves geodata-mode out inherits the running engine's.
  config::SetGeodataModeSource(&geodata::GeodataMode);
  // The parse reports the loader and matcher its temporary update installed.
  config::SetGeodataNames(&geodata::LoaderName, &geodata::SiteMatcher);
  // Armored profiles: the loader passes no identities of its own.
  config::SetDecryptor([](std::string_view bytes) { return age::DecryptBytes(bytes, {}); });
  // Every tracked connection is pushed to the desktop program as "request".
  // The record is written straight into the pushed line, and not at all
  // while no desktop program is attached.
  statistic::DefaultManager().SetConnectionNotify([](const statistic::TrackerPtr& t) {
    const auto& info = t->Info();
    SendMessageWriting("request", 3 << 10, [&info](json::Writer& w) { info->WriteJSON(w); });
  });
}

}  // namespace nimbra::core
