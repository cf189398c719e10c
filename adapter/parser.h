// ParseProxy: one proxy definition of a profile or provider into a Proxy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/proxy.h"
#include "common/structure/structure.h"

namespace nimbra::adapter {

inline const ErrorKind ErrMissingType{"missing type"};
inline const ErrorKind ErrUnsupportedProxyType{"unsupport proxy type"};
// Added to ErrUnsupportedProxyType when the type is a kind of the dispatcher
// that this build has no row for yet (a misspelt type never carries it).
inline const ErrorKind ErrProxyTypeNotBuilt{"proxy type not built"};

struct ProxyOption {
  std::shared_ptr<constant::Dialer> DialerForAPI;
  std::shared_ptr<constant::Tunnel> TunnelForAPI;
  std::string ProviderName;
};
using ParseOption = std::function<void(ProxyOption&)>;
// The tunnel in whose proxy table "dialer-proxy" names are looked up at each
// dial; it must offer the table (proxydialer::Tunnel), else such dials fail.
ParseOption WithTunnelForAPI(std::shared_ptr<constant::Tunnel> tunnel);
ParseOption WithProviderName(std::string name);

Result<ProxyPtr> ParseProxy(const structure::Node& mapping, const std::vector<ParseOption>& options = {});

// One row of the type table: decodes the mapping (over the basic options
// prefix) and builds the adapter.
using ProxyBuilder = std::function<Result<outbound::ProxyAdapterPtr>(
    const structure::Decoder& d, const structure::Node& mapping, const outbound::BasicOption& prefix)>;

// The row for an option record Opt (with an embedded `Basic`) and a constructor.
template <class Opt, class Ctor>
ProxyBuilder MakeProxyBuilder(Ctor ctor) {
  return [ctor](const structure::Decoder& d, const structure::Node& mapping,
                const outbound::BasicOption& prefix) -> Result<outbound::ProxyAdapterPtr> {
    Opt o{};
    o.Basic = prefix;
    NIMBRA_TRY_VOID(d.Decode(mapping, &o));
    return ctor(std::move(o));
  };
}

// Adds a row (protocol packages register theirs at start-up); a later row of
// the same type replaces the earlier one.
void RegisterProxyType(std::string type, ProxyBuilder builder);

}  // namespace nimbra::adapter
