// Dialers that open their connections through a proxy instead of a system
// socket: through a given adapter, through the proxy of a name looked up at
// each dial, or through any dialer slowed down after repeated failures.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/socks5/addr.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"

namespace nimbra::proxydialer {

// The tunnel's proxy table: the profile's proxies, the groups and the
// built-ins (providers' proxies are not in it).
using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;

// What the by-name dialer needs of the tunnel.
class Tunnel : public constant::Tunnel {
 public:
  virtual ProxyTablePtr Proxies() const = 0;
};

// By-name dials nested deeper than this (a provider's proxy whose
// "dialer-proxy" leads back to itself through a group) fail with
// ErrDialerProxyLoop instead of recursing.
inline constexpr int kMaxDialerProxyDepth = 8;
inline const ErrorKind ErrDialerProxyLoop{"dialer-proxy nested too deeply, probably a loop"};

// The statistics wrappers (the tunnel's trackers), installed by the package
// that owns the statistics manager; without them results are not counted.
using TcpTracker = std::function<constant::ConnPtr(constant::ConnPtr, const constant::Metadata&)>;
using UdpTracker = std::function<constant::PacketConnPtr(constant::PacketConnPtr, const constant::Metadata&)>;
void SetTrackers(TcpTracker tcp, UdpTracker udp);

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic);
std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, std::shared_ptr<constant::Tunnel> tunnel);

class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> d, slowdown::SlowDownPtr s)
      : Dialer(std::move(d)), Slowdown(std::move(s)) {}
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                                net::AddrPort raddr) override;

  std::shared_ptr<constant::Dialer> Dialer;
  slowdown::SlowDownPtr Slowdown;
};

// The dialer form of the tunnel-protocol libraries: SOCKS-style destinations.
class SocksAddrDialer {
 public:
  virtual ~SocksAddrDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network,
                                                 socks5::Addr destination) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, socks5::Addr destination) = 0;
};
std::shared_ptr<SocksAddrDialer> NewSocksAddrDialer(std::shared_ptr<constant::Dialer> d);

}  // namespace nimbra::proxydialer
