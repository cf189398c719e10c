// The content parser every file, HTTP and inline provider runs on what it
// reads: optional decryption, YAML or share links, selection by type and
// name, the provider's dialer proxy and overrides, then the proxies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/structure.h"
#include "constant/adapters.h"

namespace nimbra::constant {
class Tunnel;
}

namespace nimbra::provider {

inline const ErrorKind ErrNoProxiesField{"file must have a `proxies` field"};
inline const ErrorKind ErrNoMatch{"doesn't match any proxy, please check your filter"};
inline const ErrorKind ErrNoProxy{"file doesn't have any proxy"};

// A case-sensitive pattern of the profile that can rewrite a text.
class NamePattern {
 public:
  static constexpr std::string_view kTypeName = "*regexp2.Regexp";
  static Result<NamePattern> FromText(std::string_view s);
  std::string ToText() const;
  // Every match replaced by `target` ($1, ${name} and $$ refer to groups).
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view target) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

struct OverrideProxyName {
  NamePattern Pattern;
  std::string Target;
  static void Describe(structure::Fields<OverrideProxyName>& f);
};

// Keys written over every proxy definition of a provider.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int32_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::vector<OverrideProxyName>> ProxyName;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;

  static void Describe(structure::Fields<OverrideSchema>& f);
  // Changes one proxy mapping (whose "name" is text).
  Result<> Apply(yaml::Node& mapping) const;
};

using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view bytes)>;

// Fails on a bad exclude-filter, filter or age-secret-key piece. The parser
// may run on several tasks at once.
Result<ProxiesParser> NewProxiesParser(std::string provider_name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string filter, std::string exclude_filter, std::string exclude_type,
                                       std::string dialer_proxy, OverrideSchema override_schema,
                                       std::string age_secret_key);

}  // namespace nimbra::provider
