// Hysteria 2 sessions over a QUIC connection: the client's authentication
// (one HTTP/3 POST answered by status 233), the bandwidth negotiation that
// picks Brutal or the local controller, TCP proxy streams, and UDP sessions
// in QUIC datagrams. The server side routes a connection's request streams:
// before a successful authentication everything is plain HTTP/3 for the
// masquerade handler, afterwards streams opening with the TCP request type
// are proxy streams.
//
// Threading: everything may be called from any executor; the datagram loop
// runs on the connection's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/net/conn.h"
#include "common/task/sync.h"
#include "transport/http3/http3.h"
#include "transport/hysteria2/protocol.h"
#include "transport/quic/connection.h"

namespace nimbra::hysteria2 {

inline const ErrorKind ErrAuthFailed{"authentication failed"};
inline const ErrorKind ErrUdpDisabled{"UDP disabled by server"};
inline const ErrorKind ErrTcpRefused{"hysteria2: the server refused the connection"};
inline const ErrorKind ErrSessionClosed{"hysteria2: session closed"};

class UdpMux;

// One UDP association: datagrams to and from any address.
class UdpSession {
 public:
  struct Packet {
    Bytes payload;
    std::string address;  // the destination we asked for or the reply's source
  };
  ~UdpSession();
  uint32_t Id() const { return id_; }
  Executor GetExecutor() const;
  // Fragments when the datagram limit asks for it; a payload that cannot be
  // carried is refused (ErrUdpTooLarge).
  Task<Result<>> Send(std::string_view address, ByteView payload);
  Task<Result<Packet>> Receive();
  void Close();

 private:
  friend class UdpMux;
  UdpSession(std::shared_ptr<UdpMux> mux, uint32_t id);
  std::shared_ptr<UdpMux> mux_;
  uint32_t id_;
  Defragger defrag_;  // touched by the mux's loop only
  task::Channel<Packet> in_;
};
using UdpSessionPtr = std::shared_ptr<UdpSession>;

struct ClientOptions {
  std::string auth;
  // Bytes per second. up: what we may send (0: the local controller);
  // down: what we can receive, announced to the server (0: unknown).
  uint64_t up = 0;
  uint64_t down = 0;
  // Installs the sender when no Brutal rate results; null: the
  // connection keeps the transport's controller.
  std::function<void(quic::Connection&)> congestion{};
  // The largest UDP message sent in one datagram; 0: what the connection
  // allows.
  size_t udp_mtu = 0;
};

class Client {
 public:
  // Authenticates on a connection that speaks h3 with datagrams.
  static Task<Result<std::shared_ptr<Client>>> Connect(quic::ConnectionPtr conn, ClientOptions opt);
  ~Client();

  // A proxy stream to host:port, after the server's OK.
  Task<Result<net::ConnPtr>> DialTcp(std::string address);
  Result<UdpSessionPtr> ListenUdp();

  bool UdpEnabled() const { return udp_; }
  // The Brutal rate in use, 0 with the local controller.
  uint64_t SendRate() const { return send_rate_; }
  quic::Connection& Connection() { return *conn_; }
  // False once the connection has ended.
  bool Alive() const { return alive_->load(); }
  Task<Error> Done() { return conn_->Done(); }
  void Close();

 private:
  Client() = default;
  quic::ConnectionPtr conn_;
  std::shared_ptr<http3::Session> h3_;
  std::shared_ptr<UdpMux> udp_mux_;
  bool udp_ = false;
  uint64_t send_rate_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

struct ServerOptions {
  // The user name for a valid credential, nullopt for a wrong one.
  std::function<std::optional<std::string>(std::string_view auth)> authenticate;
  bool udp = true;
  // Bytes per second; 0: no limit. rx is announced as what we receive at
  // most; tx caps the Brutal rate a client asks for.
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool ignore_client_bandwidth = false;
  // Installs the sender of a connection that gets no Brutal rate; null:
  // the connection keeps the transport's controller.
  std::function<void(quic::Connection&)> congestion;
  // The largest UDP message sent in one datagram (larger ones are
  // fragmented); 0: whatever the connection allows.
  size_t udp_mtu = 0;
  // What a peer that never authenticates may cost. Until it logs in, a
  // connection lives by a web server's rules: its first request must be
  // in within this long of the accept, each request head within this
  // long of its stream's opening, and once it held no request for this
  // long it is closed (H3_NO_ERROR); 0: none of these rules. At most
  // max_unauthenticated_requests of its requests are served at once; the
  // others wait their turn, as a busy site answers them.
  std::chrono::milliseconds auth_timeout{0};
  size_t max_unauthenticated_requests = 16;
  // Every request that is not a valid authentication; null: 404.
  http3::Session::Handler masquerade;
  // A proxy stream after the OK response, and a UDP session on its first
  // message; both get the authenticated user.
  std::function<void(net::ConnPtr conn, std::string address, std::string user)> on_tcp;
  std::function<void(UdpSessionPtr session, std::string first_address, std::string user)> on_udp;
};

// Serves one accepted connection until it ends; `on_login` runs once, at
// the connection's first successful authentication.
Task<Result<>> ServeConnection(quic::ConnectionPtr conn, std::shared_ptr<const ServerOptions> opt,
                               std::function<void()> on_login = nullptr);

// The 404 an ordinary HTTP/3 site gives for a path it does not have.
Task<void> NotFound(http3::RequestStreamPtr st);

}  // namespace nimbra::hysteria2
