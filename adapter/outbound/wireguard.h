// The wireguard proxy type: a WireGuard (or AmneziaWG) tunnel in user space.
// Three pieces: the device (transport/wireguard) that seals IP packets into
// WireGuard messages, a UDP binding that carries those messages through the
// adapter's dialer, and our user-space TCP/IP stack (component/tun/ustack)
// that holds the tunnel's local addresses. Every proxied TCP connection and
// UDP socket is opened inside that stack, so it becomes IP packets in the
// tunnel. The device is configured on first use through its text protocol.
//
// Memory a peer can make us hold: per in-tunnel UDP socket at most
// kUdpQueue datagrams wait to be read (later ones are dropped); the device
// stages at most 128 packets per peer while a handshake runs; TCP is bounded
// by the stack's windows.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/task/sync.h"
#include "component/cidr/ipcidr_set.h"
#include "component/dialer/dialer.h"
#include "component/tun/ustack.h"
#include "transport/wireguard/device.h"

namespace nimbra::outbound {

inline const ErrorKind ErrMissingLocalAddress{"missing local address"};
inline const ErrorKind ErrConnIsNil{"conn is nil"};
inline const ErrorKind ErrPacketConnIsNil{"packetConn is nil"};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t ITime = 0;
  static void Describe(structure::Fields<AmneziaWGOption>& f);
};

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  static void Describe(structure::Fields<WireGuardPeerOption>& f);
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;
  std::string Name;
  std::string IP;
  std::string IPv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  static void Describe(structure::Fields<WireGuardOption>& f);
  // `ip` then `ipv6` as prefixes ("/32" and "/128" added when bare).
  Result<std::vector<cidr::Prefix>> Prefixes() const;
};

// Dials through a user-space stack: "host:port" with an IP host.
class WgNetDialer final : public dialer::NetDialer {
 public:
  explicit WgNetDialer(std::shared_ptr<tun::NetStack> s) : stack_(std::move(s)) {}
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override;

 private:
  std::shared_ptr<tun::NetStack> stack_;
};

class WgBind;
class StackTunnel;

// What the user-space tunnel adapters (WireGuard, MASQUE, OpenVPN) share:
// `ip` then `ipv6` as prefixes ("/32" and "/128" added when bare), the
// tunnel's own resolver over nameservers reached through `via`, and TCP,
// UDP and name resolution inside the tunnel's stack (`own`: the tunnel's
// resolver, or none for the engine's).
Result<std::vector<cidr::Prefix>> TunnelPrefixes(const std::string& ip, const std::string& ipv6);
Result<resolver::ResolverPtr> NewTunnelResolver(const std::vector<std::string>& servers, ProxyAdapterPtr via,
                                                bool ipv6);
Task<Result<constant::ConnPtr>> DialInStack(task::Context ctx, const constant::Metadata& m, const Base& a,
                                            std::shared_ptr<tun::NetStack> stack, resolver::ResolverPtr own);
Task<Result<>> ResolveInTunnel(task::Context ctx, constant::Metadata& m, constant::DNSPrefer prefer,
                               resolver::ResolverPtr own);
Task<Result<constant::PacketConnPtr>> ListenInStack(task::Context ctx, const constant::Metadata& md, Base& a,
                                                    std::shared_ptr<StackTunnel> tun, resolver::ResolverPtr own);

// Runs a device's timers (a few times a second) until it is gone or stop is set.
Task<void> DeviceTicker(std::weak_ptr<wireguard::Device> dev, std::shared_ptr<std::atomic<bool>> stop);

class WireGuard final : public Base {
 public:
  WireGuard(const BaseSettings& s, WireGuardOption o);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

  // The configuration text of the device (for tests: the update form too).
  Task<Result<std::string>> GenIpcConf(task::Context ctx, bool update);

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption o);
  Task<Result<>> Init(task::Context ctx);
  Task<Result<>> Init0(task::Context ctx);
  Task<void> UpdateServerAddr(task::Context ctx);
  Task<Result<net::AddrPort>> Resolve(task::Context ctx, std::string host, int port);

  WireGuardOption option_;  // keys in hexadecimal
  std::shared_ptr<WgBind> bind_;
  std::shared_ptr<wireguard::Device> device_;
  std::shared_ptr<StackTunnel> tun_;
  // The tunnel's own resolver (remote-dns-resolve); its nameservers hold
  // this adapter, so Close drops it.
  std::atomic<resolver::ResolverPtr> resolver_;
  bool ipv6_ = false;
  std::atomic<bool> init_ok_{false};
  std::unique_ptr<task::Channel<bool>> init_mutex_;
  std::optional<Error> init_err_;
  std::string connect_host_;
  int connect_port_ = 0;
  bool single_ = false;  // at most one peer: the binding works connected
  std::vector<cidr::Prefix> local_prefixes_;
  std::map<std::string, net::AddrPort> server_addr_map_;
  std::atomic<int64_t> server_addr_time_{0};  // steady clock, nanoseconds
  std::atomic<bool> server_addr_busy_{false};
  std::shared_ptr<std::atomic<bool>> ticker_stop_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption o);

}  // namespace nimbra::outbound
