// The owner of every running inbound: the general-section ports (one slot per
// kind), the named inbounds and the fixed-target tunnels. A re-applied
// profile disturbs nothing that did not change: an inbound whose address and
// options are the same keeps running with its connections. Every start and
// failure goes to the engine log; no operation returns an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/config/tun.h"

namespace nimbra::listener {

// Take effect at the next ReCreate of each port kind.
void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string addr);
std::string BindAddress();

// Port 0 stops the kind. A stopped or replaced listener's port is free when
// the call returns. Redir and TProxy run a UDP half (transparent, needs
// CAP_NET_ADMIN) beside the TCP one when they can; without it only a warning.
void ReCreateHTTP(int port, constant::Tunnel& tunnel);
void ReCreateSocks(int port, constant::Tunnel& tunnel);
void ReCreateRedir(int port, constant::Tunnel& tunnel);
void ReCreateTProxy(int port, constant::Tunnel& tunnel);
void ReCreateMixed(int port, constant::Tunnel& tunnel);
// "ss-config" / "vmess-config" URLs; an empty text stops the kind, a text
// that does not read as a URL is logged as an error. These servers are not
// built here either.
void ReCreateShadowSocks(std::string_view url, constant::Tunnel& tunnel);
void ReCreateVmess(std::string_view url, constant::Tunnel& tunnel);
// The general section's "tuic-server": started when enabled with a listen
// address, kept while its record is unchanged, stopped otherwise.
void ReCreateTuic(const config::TuicServer& rec, constant::Tunnel& tunnel);

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;
// Unchanged inbounds keep running; with close_absent, running ones missing
// from `inbounds` are closed.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& inbounds, constant::Tunnel& tunnel,
                           bool close_absent);

// A running fixed-target tunnel (TCP listener or UDP socket).
class TunnelInbound {
 public:
  virtual ~TunnelInbound() = default;
  virtual std::string Address() const = 0;
  virtual Result<> Close() = 0;
};
using TunnelInboundPtr = std::shared_ptr<TunnelInbound>;
using TunnelStarter = std::function<Result<TunnelInboundPtr>(const std::string& address, const std::string& target,
                                                             const std::string& proxy, constant::Tunnel& tunnel)>;
// Replaces the TCP and UDP tunnel servers (tests); an empty one restores the
// built-in server of its network.
void SetTunnelServers(TunnelStarter tcp, TunnelStarter udp);

// Only entries that changed are closed (all of them first) and started.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
Ports GetPorts();

// The general-section TUN: an unchanged record keeps the running device
// (OnReload); a changed one replaces it; a failed start is logged and leaves
// the remembered record disabled.
void ReCreateTun(config::Tun t, constant::Tunnel& tunnel);
// The running TUN's configuration, else the last one handed over.
config::Tun GetTunConf();
// Closes the general-section TUN (shutdown).
void Cleanup();

// Closes every general-section inbound; named inbounds and tunnels stay.
void StopListener();

}  // namespace nimbra::listener
