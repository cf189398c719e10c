#include "core/engine.h"

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "config/builders.h"
#include "config/config.h"
#include "config/tun.h"
#include "rules/bundle/bundle.h"
#include "rules/provider/provider.h"
#include "core/server.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

#include <boost/json/parse.hpp>

namespace nimbra::core {

namespace {

// The proxies of a profile: the built-in adapters, then every configured
// proxy. Groups need the group parser, which this build does not have: a
// profile with groups says so instead of losing them.
Result<> BuildProxies(config::RawConfig& raw, config::Config& cfg) {
  auto add = [&](constant::ProxyAdapterPtr a) {
    auto p = adapter::NewProxy(std::move(a));
    cfg.proxies[p->Name()] = p;
  };
  add(outbound::NewDirect());
  add(outbound::NewReject());
  add(outbound::NewRejectDrop());
  add(outbound::NewCompatible());
  add(outbound::NewPass());
  for (size_t i = 0; i < raw.proxies.size(); ++i) {
    auto p = adapter::ParseProxy(raw.proxies[i].node);
    if (!p) return Fail(p.error().Wrap(fmt::format("proxy {}", i)));
    if (cfg.proxies.contains((*p)->Name()))
      return Failf("proxy {} is the duplicate name", (*p)->Name());
    cfg.proxies[(*p)->Name()] = *p;
  }
  if (!raw.proxy_groups.empty()) return Failf("proxy-groups: proxy groups are not available on this build");
  return Ok();
}

}  // namespace

void InitEngine() {
  rules::provider::Init();
  rules::provider::SetTunnel(tunnel::DefaultPtr());
  config::SectionBuilders b;
  b.proxies = BuildProxies;
  config::RoutingParsers parsers;
  parsers.rule_provider = [](std::string_view name, const config::OptionMap& o, rules::common::ParseRuleFunc parse)
      -> Result<std::shared_ptr<constant::provider::RuleProvider>> {
    return rules::provider::ParseRuleProvider(name, o.node, parse, rules::bundle::MakeBundleFile);
  };
  config::AddRoutingSectionBuilders(b, parsers);
  config::SetSectionBuilders(std::move(b));
  config::SetIPv6Probe(config::VerifyIP6);
  // Every tracked connection is pushed to the desktop program as "request".
  statistic::DefaultManager().SetConnectionNotify([](const statistic::TrackerPtr& t) {
    boost::system::error_code ec;
    auto v = boost::json::parse(t->MarshalJSON(), ec);
    if (!ec) SendMessage("request", std::move(v));
  });
}

}  // namespace nimbra::core
