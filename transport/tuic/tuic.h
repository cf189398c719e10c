// TUIC over our QUIC connections: the client (one QUIC connection at a
// time, authenticated on a unidirectional stream; a bidirectional stream
// per TCP connection; UDP associations over datagrams or unidirectional
// streams), the pool that spreads requests over clients up to
// max-open-streams, and the server that authenticates each accepted
// connection and hands streams and associations to the caller.
//
// Version 4 authenticates with a token (BLAKE3 of the configured text);
// version 5 with the UUID and keying material the QUIC connection's TLS
// session exports under it, with the password as context.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/packet/packet.h"
#include "common/net/pending.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "transport/quic/connection.h"
#include "transport/tuic/types/protocol.h"
#include "transport/tuic/v5/frag.h"

namespace nimbra::tuic {

using Clock = std::chrono::steady_clock;
// Opens and returns a new QUIC connection to the server (congestion
// controller installed); every call makes a new one.
using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(task::Context)>;

// Version 5's credential: keying material exported from the connection's
// TLS session under the UUID, with the password as context.
Result<Token> GenToken(quic::Connection& c, const Uuid& uuid, std::string_view password);

struct ClientOption {
  uint8_t version = kVersion5;
  Uuid uuid;             // version 5
  std::string password;  // version 5
  Token token{};         // version 4 (GenTKN of the configured text)
  UdpRelayMode udp_relay_mode = UdpRelayMode::kOverDatagrams;
  int64_t max_udp_relay_packet_size = 1252 - kPacketHeaderSize;
  int64_t max_open_streams = 100;
  std::chrono::milliseconds request_timeout{0};  // version 4; 0: none
  bool fast_open = false;                        // version 4
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(ClientOption o, bool udp, DialFunc dial);
  ~Client();

  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, const Address& dst);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx);
  // Closes now when nothing is charged, else when the last charge goes.
  void Close();
  int64_t OpenStreams() const { return open_.load(); }
  Clock::time_point LastVisited() const { return Clock::time_point(Clock::duration(last_.load())); }
  void SetLastVisited(Clock::time_point t) { last_.store(t.time_since_epoch().count()); }
  bool HasConnection() const;

  // Internal, for the streams and associations it hands out.
  void Release();
  void Report(const quic::ConnectionPtr& c, const Error& err);
  void Unregister(uint32_t id);
  const ClientOption& Option() const { return opt_; }

 private:
  class Assoc;
  Task<Result<quic::ConnectionPtr>> GetConn(task::Context ctx);
  bool Charge();
  void ForceClose(const quic::ConnectionPtr& c, std::string_view reason);
  static Task<void> SendAuth(std::weak_ptr<Client> weak, quic::ConnectionPtr c, task::Event sent);
  static Task<void> ReadDatagrams(std::weak_ptr<Client> weak, quic::ConnectionPtr c);
  static Task<void> ReadUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr c);
  void Deliver(Packet p);

  ClientOption opt_;
  bool udp_;
  DialFunc dial_;
  mutable std::mutex mu_;
  quic::ConnectionPtr conn_;
  // Set once conn_'s Authenticate is written (or can no longer be).
  task::Event conn_authed_;
  std::shared_ptr<task::Event> dialing_;
  std::map<uint32_t, std::weak_ptr<Assoc>> assocs_;
  std::atomic<int64_t> open_{0};
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> last_{0};
};
using ClientPtr = std::shared_ptr<Client>;

// Clients of one version for one server: TCP and UDP never share one; a
// request goes to the least charged (the newest on a tie), a new client
// is made when every one is full, idle ones are closed after 30 minutes.
class PoolClient {
 public:
  PoolClient(ClientOption o, DialFunc dial) : opt_(std::move(o)), dial_(std::move(dial)) {}
  ~PoolClient() { Close(); }
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, const Address& dst);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx);
  // Closes every client; their QUIC connections end with the last stream.
  void Close();
  size_t Clients(bool udp) const;
  // The idle limit and the clock the cleanup reads, replaceable for tests.
  Clock::duration idle_limit = std::chrono::minutes(30);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  ClientPtr Choose(bool udp);
  ClientPtr Make(bool udp);

  ClientOption opt_;
  DialFunc dial_;
  mutable std::mutex mu_;
  std::list<ClientPtr> tcp_, udp_;  // newest first
  bool closed_ = false;
};

struct ServerOption {
  // Takes over the stream; `user` is the authenticated UUID text (version
  // 5) or empty.
  std::function<void(net::ConnPtr stream, socks5::Addr dst, std::string user)> handle_tcp;
  // A new association: its packet connection reads the client's packets
  // (with their destinations) and writes the answers.
  std::function<void(packet::EnhancePacketConnPtr pc, std::string user)> handle_udp;
  std::vector<Token> tokens;                 // version 4
  std::map<std::array<uint8_t, 16>, std::string> users;  // version 5: UUID bytes -> password
  std::string congestion_controller;
  int64_t cwnd = 32;
  std::string bbr_profile;
  std::chrono::milliseconds auth_timeout{3000};
  int64_t max_udp_relay_packet_size = 1500 - kPacketHeaderSize;
  // Connections not yet logged in, bounded with those of the listener's
  // other sockets; null: unbounded.
  std::shared_ptr<net::PendingSet> strangers;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOption o, quic::ListenerPtr l) : opt_(std::move(o)), listener_(std::move(l)) {}
  // Accepts until the listener fails.
  Task<Result<>> Serve();
  Result<> Close();
  const ServerOption& Option() const { return opt_; }

 private:
  ServerOption opt_;
  quic::ListenerPtr listener_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace nimbra::tuic
