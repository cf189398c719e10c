// The TrustTunnel client: one HTTP/2 transport (or, with QUIC, one HTTP/3
// transport) to the server per Client, each tunnel a CONNECT stream on it (a
// target, "_udp2" for UDP, "_check" for the health check), and the pool that
// spreads tunnels over several clients by their open-tunnel counts. The
// caller supplies the dial of one TLS connection that negotiated "h2", or of
// one QUIC connection that negotiated "h3"; the pool owns its clients and
// their connections, each returned tunnel belongs to the caller.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "transport/http3/client_transport.h"

namespace nimbra::trusttunnel {

// How long a tunnel waits for the server's answer.
inline constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// A health check runs this long after the last answered tunnel or check.
inline constexpr auto kHealthInterval = std::chrono::seconds(7);

struct ClientOptions {
  http2::Transport::Dial Dial;
  // Set: HTTP/3 over the QUIC connections it opens instead of HTTP/2.
  http3::ClientTransport::Dial DialQUIC;
  std::string Server;  // "host:port", for the log only
  std::string Username;
  std::string Password;
  bool HealthCheck = false;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};

// "windows Kestrum/<version>", "windows _udp2" and "windows".
std::string TCPUserAgent();

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(const ClientOptions& o);
  ~Client();

  // The tunnel once its request is on the wire; the server's answer is
  // awaited by the first read (a refusal fails it with "unexpected status
  // code: N").
  Task<Result<net::ConnPtr>> Dial(task::Context ctx, std::string address);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx);
  // A "_check" request answered 200 within ctx.
  Task<Result<>> HealthCheck(task::Context ctx);
  // Ends every connection (and so every tunnel) and the health checks.
  void Close();

  int64_t Count() const { return count_->load(); }

 private:
  // A request stream and the wait for its answer's status.
  struct Opened {
    net::ConnPtr stream;
    std::function<Task<Result<int>>()> status;
  };
  Task<Result<Opened>> Open(task::Context ctx, std::string authority, std::string agent, bool body);
  void Start(const Executor& ex);
  static Task<void> HealthLoop(std::weak_ptr<Client> weak, Executor ex);
  void Touch();

  std::string server_;
  std::string auth_;
  http2::TransportPtr transport_;
  http3::ClientTransportPtr h3_;
  bool health_check_;
  std::once_flag start_;
  std::shared_ptr<std::atomic<int64_t>> count_;
  std::atomic<int64_t> last_answer_{0};  // steady-clock ticks
  std::atomic<bool> closed_{false};
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  explicit PoolClient(ClientOptions o);

  Task<Result<net::ConnPtr>> Dial(task::Context ctx, std::string address);
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx);
  Result<> Close();

  // The client the next tunnel goes to (made when the limits say so).
  ClientPtr GetClient();
  size_t Clients() const;

 private:
  mutable std::mutex mu_;
  int max_connections_, min_streams_, max_streams_;
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};

}  // namespace nimbra::trusttunnel
