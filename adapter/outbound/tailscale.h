// The tailscale proxy type: the core as a node of a tailnet. The node
// itself (control session, map, WireGuard, disco, relays, STUN, MagicDNS,
// exit node) is transport/tailscale/node.h; this adapter reads the
// options, hands the node its UDP socket (the WireGuard proxy's binding,
// through the adapter's dialer) and its stack (the tunnel adapters'
// user-space stack), and carries the proxied connections in that stack.
// The node's key files go to `state-dir`.
//
// Subnet routes are taken with `accept-routes`, the default routes only
// from the chosen exit node; `exit-node-allow-lan-access` keeps TCP to the
// host's own subnets off the exit node (dialled directly). The DNS transport
// "tailscale://<name>" answers MagicDNS from the map and sends other names
// to the map's resolvers in turn, through the node where the tailnet
// routes them; with an exit node in use only to resolvers the tailnet
// offers for it, so proxied names never reach the host's resolver.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"

namespace nimbra::tailscale {
class TailnetNode;
}

namespace nimbra::outbound {

// No control-url: the node has no coordination server of its own to fall
// back on, so the proxy is left out as one of a kind this build lacks.
inline const ErrorKind ErrTailscaleNoControl{"tailscale: control-url is required"};

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLanAccess;
  static void Describe(structure::Fields<TailscaleOption>& f);
};

class Tailscale final : public Base {
 public:
  Tailscale(const BaseSettings& s, TailscaleOption o);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o);
  Task<Result<>> EnsureStarted(task::Context ctx);
  Task<Result<>> ResolveTailnet(task::Context ctx, constant::Metadata& m);

  TailscaleOption option_;
  std::shared_ptr<tailscale::TailnetNode> node_;
  resolver::ResolverPtr dns_resolver_;
  std::function<void()> unregister_dns_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o);

}  // namespace nimbra::outbound
