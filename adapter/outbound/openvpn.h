// The openvpn proxy type: a routed OpenVPN tunnel (transport/openvpn) to one
// server over UDP or TCP, with our user-space TCP/IP stack over the
// addresses the server pushed. Every proxied TCP connection and UDP socket
// is opened inside that stack. The tunnel comes up on first use under a
// one-slot lock; when any of its loops ends (link or device failure, ping
// failure, ping-restart timeout) it is torn down and the next use brings
// up a new one with new keys.
//
// Memory a server can make us hold: the client's queues (transport/
// openvpn/client.h), kOutQueue packets from the stack waiting for the link
// (later ones are dropped, as a full device queue drops), and the stack
// tunnel's own bounds (stack_tunnel.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/task/sync.h"
#include "transport/openvpn/client.h"

namespace nimbra::outbound {

struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto, Dev, Cipher, Auth, CompLZO;
  std::string CA, Cert, Key, TLSCrypt;
  std::string Username, Password;
  int Ping = 0, PingRestart = 0, MTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  static void Describe(structure::Fields<OpenVPNOption>& f);
};

struct OpenVPNSession;

class OpenVPN final : public Base {
 public:
  OpenVPN(const BaseSettings& s, OpenVPNOption o, openvpn::ClientConfig cfg);
  ~OpenVPN() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption o);
  friend struct OpenVPNSession;
  struct Up {
    std::shared_ptr<OpenVPNSession> session;
    resolver::ResolverPtr resolver;
  };
  struct Pending;
  Task<Result<Up>> Run(task::Context ctx);
  Task<Result<Up>> BringUp();
  static Task<void> BringUpTask(std::shared_ptr<OpenVPN> self, std::shared_ptr<Pending> p);
  Task<Result<openvpn::PacketIOPtr>> OpenPacketIO(task::Context ctx);
  std::optional<Error> ContextErr(const task::Context& ctx) const;
  void StartPacketLoops(const std::shared_ptr<OpenVPNSession>& s);
  static Task<void> Stop(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s);
  static Task<void> DeviceToLink(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s);
  static Task<void> LinkToDevice(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s);
  static Task<void> PingLoop(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s);
  static Task<void> Watchdog(std::shared_ptr<OpenVPN> self, std::shared_ptr<OpenVPNSession> s);
  Task<bool> LockRun(task::Context ctx);
  void UnlockRun();
  resolver::ResolverPtr ResolverFor() const;

  OpenVPNOption option_;
  openvpn::ClientConfig config_;
  std::shared_ptr<OpenVPNSession> session_;  // under session_mu_
  mutable std::mutex session_mu_;            // for Close, which cannot wait for the slot
  resolver::ResolverPtr resolver_;           // under session_mu_; kept across sessions
  std::shared_ptr<Pending> pending_;         // under run_lock_: the bring-up under way
  std::atomic<bool> has_resolver_{false};
  task::Context run_ctx_;
  task::CancelFunc run_cancel_;
  std::unique_ptr<task::Channel<bool>> run_lock_;
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption o);

}  // namespace nimbra::outbound
