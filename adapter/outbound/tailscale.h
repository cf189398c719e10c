// The tailscale proxy type: the core as a node of a tailnet. The node keeps
// its machine and node keys in `state-dir` (files 0600), talks to the
// coordination server over the Noise channel (transport/tailscale), takes
// its addresses and its peers from the streamed map, and carries the
// proxied connections in our user-space stack over our WireGuard device,
// whose UDP socket goes through the adapter's dialer. WireGuard talks only
// to the node keys the current map names (the device has no other peers).
//
// Paths to peers: WireGuard knows each peer by a placeholder endpoint; each
// message goes over the UDP path a disco pong proved (alone while it is
// trusted), else over the relay of the peer's home region (and UDP both,
// while a round of pings and a call-me-maybe looks for a direct path).
// STUN from the same socket (every 20-30 s) learns the public endpoint
// and each region's round trip: the home relay is the nearest region that
// may be a home (the map's first such until one answers). It stays
// connected; endpoints and home go to the server with lite map updates;
// other regions are dialled when a peer there is first used.
// Disco, relay packets and WireGuard are taken only from keys of the map.
// The map is asked for zstd-compressed; a poll (or a relay) silent for
// 120 s, its handshakes included, is dropped and dialled again.
//
// Subnet routes are taken with `accept-routes`, the default routes only
// from the chosen exit node; `exit-node-allow-lan-access` keeps TCP to the
// host's own subnets off the exit node (dialled directly). The DNS transport
// "tailscale://<name>" answers MagicDNS from the map and sends other names
// to the map's resolvers in turn, through the node where the tailnet
// routes them; with an exit node in use only to resolvers the tailnet
// offers for it, so proxied names never reach the host's resolver.
// A new self address from the map (the server renumbered the node) gets a
// new stack on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"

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

class TailnetNode;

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
  // Tests only, before the node is first used: how long a relay connection
  // or the map poll may stay silent before it is dropped (120 s otherwise).
  void SetSilenceForTesting(std::chrono::steady_clock::duration d);

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o);
  Task<Result<>> EnsureStarted(task::Context ctx);
  Task<Result<>> ResolveTailnet(task::Context ctx, constant::Metadata& m);

  TailscaleOption option_;
  std::shared_ptr<TailnetNode> node_;
  resolver::ResolverPtr dns_resolver_;
  std::function<void()> unregister_dns_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o);

}  // namespace nimbra::outbound
