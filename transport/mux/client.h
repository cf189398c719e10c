// Both ends of the multiplexing protocol over the sessions of session.h.
//
// The client keeps a few sessions, each over one connection that its dial
// function opens (to the marker destination), and places every new stream
// on one of them by the connection and stream counts it was given. The
// service serves one such connection: it reads the session request and
// reports each stream and UDP flow to its handler.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace nimbra::mux {

inline const ErrorKind ErrNonPadded{"non-padded connection rejected"};

// A session of any protocol as the client and service see it.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual Result<net::ConnPtr> Open() = 0;
  virtual Task<Result<net::ConnPtr>> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};
using MuxSessionPtr = std::shared_ptr<MuxSession>;

Result<MuxSessionPtr> NewH2MuxSession(net::ConnPtr conn, bool client);
// A session of `protocol` over conn (after the request and any padding).
Result<MuxSessionPtr> NewMuxSession(net::ConnPtr conn, uint8_t protocol, bool client);

struct ClientOptions {
  // Opens one underlying connection to the server.
  std::function<Task<Result<net::ConnPtr>>(task::Context)> dial;
  std::string protocol;  // "smux", "yamux", "h2mux" (empty: h2mux)
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  std::chrono::milliseconds timeout{5000};
  bool brutal = false;
  uint64_t brutal_send_bps = 0;
  uint64_t brutal_receive_bps = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // ErrUnknownProtocol ("unknown protocol: <name>") for another name.
  static Result<std::shared_ptr<Client>> New(ClientOptions o);

  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, packet::Socksaddr destination);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, packet::Socksaddr destination);
  // Closes every session (and so every stream and underlying connection).
  void Reset();

  size_t NumSessions() const;

 private:
  explicit Client(ClientOptions o, uint8_t protocol) : o_(std::move(o)), protocol_(protocol) {}
  Task<Result<net::ConnPtr>> OpenStream(task::Context ctx);
  Task<Result<MuxSessionPtr>> NewSession(task::Context ctx);

  ClientOptions o_;
  uint8_t protocol_;
  mutable std::mutex mu_;
  std::vector<MuxSessionPtr> sessions_;
  size_t dialling_ = 0;      // sessions whose connection is being dialled
  task::Event dialled_;      // set when one of them is done
};
using ClientPtr = std::shared_ptr<Client>;

// --- the service ------------------------------------------------------------

struct ServiceOptions {
  bool padding = false;  // refuse sessions that are not padded
  bool brutal = false;
  uint64_t brutal_send_bps = 0;
  uint64_t brutal_receive_bps = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Each runs on a task of its own, for as long as the stream or flow lives.
  virtual Task<void> NewStream(net::ConnPtr conn, packet::Socksaddr destination) = 0;
  virtual Task<void> NewPacketStream(net::PacketConnPtr conn, packet::Socksaddr destination) = 0;
};

// Serves one session connection until it ends.
Task<Result<>> ServeConnection(net::ConnPtr conn, ServiceOptions options, std::shared_ptr<ServiceHandler> handler);

}  // namespace nimbra::mux

namespace nimbra::mux {

// --- Mux.Cool -----------------------------------------------------------------

// A UDP sub-session of a Mux.Cool session as a packet connection.
packet::EnhancePacketConnPtr NewDatagramConn(StreamPtr stream);

// The client side of XUDP: one UDP sub-session (id 0) over a stream whose
// request asked for Mux.Cool. The first datagram opens it with the global id;
// every datagram names its destination, every answer its sender.
packet::EnhancePacketConnPtr NewXUDPClientConn(net::ConnPtr stream, std::array<uint8_t, 8> global_id);

// Every datagram carries its destination (or sender) in front, in SOCKS5
// form: the packet-address form of "sp.packet-addr.v2fly.arpa".
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;
net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr conn);

}  // namespace nimbra::mux
