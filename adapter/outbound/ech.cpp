/*
 * Turns the ECH options into a configuration whose callback supplies the config list, and applies
 * it to the TLS settings of a single dial. Parse chooses the callback: a list decoded once from
 * the options, or a lookup through the proxy-server resolver. TlsForDial later hands that
 * configuration to the ECH step.
 */
#include "adapter/outbound/ech.h"

#include "common/yaml/scalar.h"
#include "component/resolver/resolver.h"

namespace nimbra::outbound {

namespace {

// Takes the list by value so that the coroutine owns its copy while the captured one stays intact
// for later handshakes.
Task<Result<std::vector<uint8_t>>> FixedList(std::vector<uint8_t> list) { co_return list; }

Task<Result<std::vector<uint8_t>>> LookupList(task::Context ctx, std::string name) {
  auto r = co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), resolver::ProxyServerResolver());
  co_return r;
}

}  // namespace

void ECHOptions::Describe(structure::Fields<ECHOptions>& f) {
  f("Enable", &ECHOptions::Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")");
  f("Config", &ECHOptions::Config, R"(proxy:"config,omitempty" obfs:"config,omitempty")");
  f("QueryServerName", &ECHOptions::QueryServerName,
    R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")");
}

Result<ech::ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return ech::ConfigPtr();
  auto c = std::make_shared<ech::Config>();
  // An inline list wins: QueryServerName is then ignored, and bad base64 fails here instead of at
  // the first dial.
  if (!Config.empty()) {
    auto raw = yaml::DecodeBase64(Config);
    if (!raw) return Failf("base64 decode ech config string failed: {}", raw.error().Message());
    std::vector<uint8_t> list(raw->begin(), raw->end());
    c->GetEncryptedClientHelloConfigList = [list](task::Context, std::string) { return FixedList(list); };
    return ech::ConfigPtr(std::move(c));
  }
  std::string query = QueryServerName;
  // Looked up at every handshake, not now.
  c->GetEncryptedClientHelloConfigList = [query](task::Context ctx, std::string server_name) {
    return LookupList(std::move(ctx), query.empty() ? std::move(server_name) : query);
  };
  return ech::ConfigPtr(std::move(c));
}

Task<Result<tls::ConfigPtr>> TlsForDial(tls::ConfigPtr base, ech::ConfigPtr ech, task::Context ctx) {
  if (!ech) co_return base;
  // A null base is allowed and starts from default settings.
  auto cfg = base ? std::make_shared<tls::Config>(*base) : std::make_shared<tls::Config>();
  auto r = co_await ech::ClientHandle(ech, std::move(ctx), *cfg);
  if (!r) co_return Fail(r.error());
  co_return cfg;
}

}  // namespace nimbra::outbound
