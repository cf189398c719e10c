// The masque proxy type: a CONNECT-IP tunnel (transport/masque) to a MASQUE
// server, over HTTP/3 on a QUIC connection or, with `network: h2`, over
// HTTP/2 on TLS. Our user-space TCP/IP stack (component/tun) holds the
// tunnel's local addresses; every proxied TCP connection and UDP socket is
// opened inside it, and two pump tasks move its packets through the tunnel.
// The tunnel comes up on first use and again on the next use after it
// failed; the stack keeps its addresses across sessions.
//
// Memory a peer can make us hold: per in-tunnel UDP socket at most
// kUdpQueue datagrams wait to be read; the device queue toward the tunnel
// holds at most kDeviceQueue packets (more are dropped, as a full device
// queue does); one capsule of at most masque::kMaxCapsuleValue bytes while
// it arrives; TCP is bounded by the stack's windows.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/task/sync.h"
#include "component/cidr/ipcidr_set.h"
#include "transport/masque/masque.h"
#include "transport/masque/tls.h"
#include "transport/quic/connection.h"

namespace nimbra::outbound {

// The public MASQUE service a profile without `uri` or `sni` reaches.
inline constexpr std::string_view kDefaultMasqueUri = "https://cloudflareaccess.com";
inline constexpr std::string_view kDefaultMasqueSni = "consumer-masque.cloudflareclient.com";
inline constexpr size_t kDeviceQueue = 512;

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  static void Describe(structure::Fields<MasqueOption>& f);
  Result<std::vector<cidr::Prefix>> Prefixes() const;
};

class StackTunnel;
struct MasqueSession;

// Path MTUs the tunnel's ICMP "packet too big" messages reported, by far
// end, and the room of the carrier in use. At most kMaxEntries are kept; a
// full table starts over, as entries only ever lower what is sent.
class PathMtus {
 public:
  static constexpr size_t kMaxEntries = 1024;
  void Lower(const masque::Address& peer, uint32_t mtu);
  // The largest packet toward peer: room, or less when a message said so.
  size_t Room(const masque::Address& peer, size_t room) const;
  bool Empty() const { return empty_.load(std::memory_order_relaxed); }

  // The largest IP packet the carrier takes now (0: no limit of its own).
  void SetCarrierRoom(size_t room) { carrier_.store(static_cast<uint32_t>(room), std::memory_order_relaxed); }
  // What the stack may send toward dst in one packet: the carrier's room,
  // lowered by what the path reported; 0 when neither limits it.
  uint32_t ForDestination(const net::IP& dst) const;
  // A packet that did not fit even so; true the first time, so that it is
  // told once and not at every packet.
  bool CountTooBig() { return too_big_.fetch_add(1, std::memory_order_relaxed) == 0; }
  uint64_t TooBig() const { return too_big_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::map<masque::Address, uint32_t> mtus_;
  std::atomic<bool> empty_{true};
  std::atomic<uint32_t> carrier_{0};
  std::atomic<uint64_t> too_big_{0};
};

class Masque final : public Base {
 public:
  Masque(const BaseSettings& s, MasqueOption o);
  ~Masque() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

  // Tunnel sessions brought up so far, and whether one is up (tests).
  int Sessions() const { return sessions_.load(); }
  bool Running() const { return running_.load(); }
  // Packets dropped because they fit no datagram of the tunnel (tests).
  uint64_t TooBig() const { return path_mtus_->TooBig(); }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption o);
  // Brings a tunnel session up unless one is running.
  Task<Result<>> Run(task::Context ctx);
  Task<Result<>> Open(task::Context ctx);
  Task<Result<net::ConnPtr>> DialTls(task::Context ctx);
  // The two pumps of a session; they hold the stack and the device, not
  // the adapter.
  static Task<void> DeviceToTunnel(std::shared_ptr<StackTunnel> tun,
                                   std::shared_ptr<task::Channel<pool::Buffer>> device,
                                   std::shared_ptr<MasqueSession> s, std::shared_ptr<PathMtus> mtus);
  static Task<void> TunnelToDevice(std::shared_ptr<StackTunnel> tun, std::shared_ptr<MasqueSession> s,
                                   std::shared_ptr<PathMtus> mtus);

  MasqueOption option_;
  tls::ConfigPtr tls_config_;
  quic::TransportConfig quic_config_;
  std::shared_ptr<StackTunnel> tun_;
  std::shared_ptr<task::Channel<pool::Buffer>> device_;  // packets the stack put out
  std::atomic<resolver::ResolverPtr> resolver_;
  std::string uri_;
  bool h2_ = false;
  std::vector<masque::Address> local_;
  task::Context run_ctx_;
  task::CancelFunc run_cancel_;
  std::unique_ptr<task::Channel<bool>> run_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> run_device_{false};
  std::atomic<int> sessions_{0};
  std::shared_ptr<PathMtus> path_mtus_ = std::make_shared<PathMtus>();
};

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption o);

}  // namespace nimbra::outbound
