// The protocol-server bridge: where the protocol servers (and the TUN
// inbound) hand every decoded stream and datagram flow to the tunnel. It
// unwraps the marker names by which clients open multiplexed sessions and
// UDP-over-stream flows, builds each connection's Metadata with the server's
// inbound type and additions, and offers a dialer through the tunnel.
//
// A handler is read-only after New and shared by every task of its server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/socks5/addr.h"
#include "common/task/context.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "transport/mux/client.h"

namespace nimbra::bridge {

inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kMuxCoolDestination = "v1.mux.cool";
inline constexpr std::string_view kUoTDestination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTDestinationV2 = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";

inline const ErrorKind ErrNotSpecialFqdn{"not special fqdn"};
inline const ErrorKind ErrAddressInvalid{"address is invalid"};
inline const ErrorKind ErrWriteBackClosed{"writeBack to closed connection"};
inline const ErrorKind ErrUnsupportedListenPacket{"unsupported ListenPacket"};
inline const ErrorKind ErrUnsupportedNetwork{"unsupported network"};
inline const ErrorKind ErrMuxNotBuilt{"the stream multiplexer is not part of this build"};

using MuxOption = listener::config::MuxOption;
using BrutalOptions = listener::config::BrutalOptions;

// How a protocol layer describes a decoded stream or flow.
struct InboundMetadata {
  std::string Protocol;             // lower case, e.g. "shadowsocks"
  packet::Socksaddr Source;
  packet::Socksaddr Destination;
};

// The three first special names (the multiplexer and both UDP-over-stream
// versions, and Mux.Cool), compared exactly.
bool IsSpecialFqdn(std::string_view host);

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;
  constant::Type Type = constant::Type::HTTP;
  inbound::Additions Additions;
  std::chrono::nanoseconds UDPTimeout{0};  // kept with the configuration; nothing reads it
  bridge::MuxOption MuxOption;
};

class ListenerHandler;

// The server half of the stream multiplexer: serves one session stream and
// reports each of its sub-streams and sub-flows back to the handler.
class MuxService {
 public:
  virtual ~MuxService() = default;
  virtual Task<Result<>> NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m) = 0;
};
// The VMess multiplexing ("v1.mux.cool") server.
class MuxCoolService {
 public:
  virtual ~MuxCoolService() = default;
  virtual Task<Result<>> NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m,
                                       ListenerHandler& handler) = 0;
};

// The settings the multiplexer service is made with.
struct MuxServiceOptions {
  bool Padding = false;
  bool BrutalEnabled = false;
  uint64_t BrutalSendBps = 0;
  uint64_t BrutalReceiveBps = 0;
};

// The multiplexer service of a bridge (it holds the bridge weakly).
std::shared_ptr<MuxService> NewMuxService(std::weak_ptr<ListenerHandler> bridge, MuxServiceOptions options);

std::shared_ptr<MuxCoolService> NewMuxCoolService();

// Where a datagram flow's answers go.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Task<Result<size_t>> WritePacket(net::ConstBytes b, const net::AddrPort& from) = 0;
  // The local address answers leave from, when the writer has one.
  virtual net::Addr LocalAddr() const { return {}; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// --- per-connection context values ------------------------------------------

// The additions of one connection (after the server's own).
task::Context WithAdditions(const task::Context& ctx, inbound::Additions additions);
// The address the connection arrived at (the packets' receiving address).
task::Context WithInAddr(const task::Context& ctx, net::Addr addr);
// The user the protocol layer authenticated.
task::Context WithUser(const task::Context& ctx, std::string user);
// The context's additions, with WithInUser of its user appended when it has one.
inbound::Additions ContextAdditions(const task::Context& ctx);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  // NewListenerHandler: the multiplexer service's creation error is returned.
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  // The tunnel handles the stream on the caller's task until it ends.
  Task<Result<>> NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m);
  // Reads the flow's datagrams into the tunnel until a read fails.
  Task<Result<>> NewPacketConnection(task::Context ctx, net::PacketConnPtr conn, InboundMetadata m);
  // One datagram of a flow that the caller tracks (the TUN inbound); `key`
  // is the flow's client address, `writer` carries the answers.
  void NewPacket(task::Context ctx, const net::AddrPort& key, pool::Buffer buffer, InboundMetadata m,
                 PacketWriterPtr writer);
  void NewError(task::Context ctx, const Error& err);
  // A stream whose destination the server decoded itself; the stream is
  // closed when a special name fails.
  Task<void> HandleSocket(socks5::Addr target, net::ConnPtr conn, inbound::Additions additions);
  // A Mux.Cool session a protocol server decoded (VLESS and VMess command
  // 3); the stream is closed when it fails.
  Task<void> HandleMuxCool(std::string protocol, net::ConnPtr conn, inbound::Additions additions);
  // The dispatch of the special names.
  Task<Result<>> ParseSpecialFqdn(task::Context ctx, net::ConnPtr conn, InboundMetadata m);

  const ListenerConfig& Config() const { return config_; }
  const utils::UUID& HandlerId() const { return handler_id_; }

 private:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  void PacketStep(const task::Context& ctx, constant::UDPPacketPtr packet, const packet::Socksaddr& source,
                  const packet::Socksaddr& destination);

  ListenerConfig config_;
  utils::UUID handler_id_;
  MuxServiceOptions mux_options_;
  std::shared_ptr<MuxService> mux_service_;
  std::shared_ptr<MuxCoolService> mux_cool_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// The record in the handler's form.
InboundMetadata ConvertMetadata(const constant::Metadata& m);
// Time-outs, closed connections, cancellations and expired deadlines.
bool ShouldIgnorePacketError(const Error& err);

// The address form of a peer: an IP as a "tcp"/"udp" address, a name as its text.
net::Addr ToNetAddr(const packet::Socksaddr& a, std::string_view network);
packet::Socksaddr FromNetAddr(const net::Addr& a);

// Streams opened by a protocol library through the tunnel (the in-memory
// hand-off), optionally forced through one proxy.
class Dialer final : public constant::Dialer {
 public:
  Dialer(constant::Tunnel* t, std::string proxy) : t_(t), proxy_(std::move(proxy)) {}
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                                net::AddrPort rAddrPort) override;

 private:
  constant::Tunnel* t_;
  std::string proxy_;
};

// Every datagram carries its destination in front, in SOCKS5 form (the
// per-packet addressing of "sp.packet-addr.v2fly.arpa").
using mux::NewPacketAddrConn;

}  // namespace nimbra::bridge
