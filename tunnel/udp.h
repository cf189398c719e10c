// The per-flow packet sender of the UDP pipeline.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/task/context.h"
#include "common/task/sync.h"
#include "constant/tunnel.h"

namespace nimbra::tunnel {

class Tunnel;

inline constexpr size_t kSenderQueue = 128;
inline constexpr size_t kWorkerQueue = 64;
inline constexpr auto kUDPTimeout = std::chrono::seconds(60);

// Queues a flow's datagrams (128 at most, more are dropped) and forwards them
// over the flow's outbound packet connection, remembering which address each
// destination was sent to so that answers can be given the source the client
// expects.
class PacketSender final : public constant::PacketSender, public std::enable_shared_from_this<PacketSender> {
 public:
  PacketSender(const Executor& ex, std::weak_ptr<const Tunnel> tunnel);
  ~PacketSender() override;

  void AddMapping(const constant::Metadata& original, const constant::Metadata& resolved) override;
  void Close() override;
  Task<Result<>> DoSniff(constant::MetadataPtr m) override;
  void Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr proxy) override;
  net::IP RestoreReadFrom(const net::IP& from) override;
  void Send(constant::PacketAdapterPtr packet) override;

 private:
  // Takes the sender itself: it may start after the last other holder let go.
  Task<void> Loop(std::shared_ptr<PacketSender> self, constant::PacketConnPtr pc, constant::WriteBackProxyPtr proxy);
  Task<void> ProcessPacket(constant::PacketConn& pc, constant::PacketAdapterPtr packet);
  void Drain();

  task::Context ctx_;
  task::CancelFunc cancel_;
  task::Channel<constant::PacketAdapterPtr> ch_;
  std::weak_ptr<const Tunnel> tunnel_;
  std::shared_mutex mapping_mu_;
  std::map<std::string, net::IP, std::less<>> origin_to_target_;
  std::map<net::IP, net::IP> target_to_origin_;
  std::mutex pc_mu_;
  constant::PacketConnPtr pc_;  // the outbound connection once Process ran
  bool closed_ = false;
};

// Workers of the UDP pipeline when the options name none: the processors the
// process may use, at least 4.
size_t DefaultUDPWorkers();

// One datagram to the target; the flow's idle time-out moves on after it.
Task<Result<>> HandleUDPToRemote(const constant::UDPPacket& packet, net::PacketConn& pc,
                                 const std::optional<net::AddrPort>& target);

}  // namespace nimbra::tunnel
