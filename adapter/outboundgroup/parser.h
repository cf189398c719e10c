// ParseProxyGroup: one "proxy-groups" entry of a profile into a group, with
// its members resolved against the tables the configuration loader has built
// so far.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/utils/ranges.h"
#include "common/yaml/node.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"

namespace nimbra::outboundgroup {

inline const ErrorKind ErrFormat{"format error"};
inline const ErrorKind ErrMissProxy{"`use` or `proxies` missing"};
inline const ErrorKind ErrDuplicateProvider{"duplicate provider name"};
inline const ErrorKind ErrUnsupportedType{"unsupported type"};
inline const ErrorKind ErrProxyNotFound{"proxy not found"};  // identity of "'%s' not found"

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;

// Builds the group of one mapping. A group with "proxies" adds its own
// compatible provider (named after the group) to `providers`. The name lists
// are the profile's proxy and provider names, sorted.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const yaml::Node& mapping, const ProxyTable& proxies,
                                                  ProviderTable& providers,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers);

// Each name must be in the table, in order; else "'<name>' not found".
Result<std::vector<constant::ProxyPtr>> GetProxies(const ProxyTable& table, const std::vector<std::string>& names);
// As GetProxies; a group's own (compatible) provider is refused.
Result<std::vector<constant::provider::ProxyProviderPtr>> GetProviders(const ProviderTable& table,
                                                                      const std::vector<std::string>& names);
// Registers a group's test with every provider; nothing without providers or URL.
void AddTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expected, uint32_t interval_s, const std::string& filter);

}  // namespace nimbra::outboundgroup
