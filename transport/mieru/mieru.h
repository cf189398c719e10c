// The mieru client and server: configuration, the client's pool of
// underlays (reused by multiplexing level, replaced by age and traffic),
// the server's user discovery (user hint, three time keys, replay filter,
// drain of strangers) and its hand-over of each opened session with its
// SOCKS5-form request, and the datagram framing inside a UDP-associate
// session.
//
// The client dials through the functions its configuration carries; the
// server is handed accepted streams and UDP sockets. Neither opens sockets
// of its own. Passwords are never logged.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "transport/mieru/session.h"
#include "transport/shadowsocks/method/replay.h"

namespace nimbra::mieru {

inline const ErrorKind ErrNotRunning{"mieru: not running"};
inline const ErrorKind ErrTrafficPattern{"mieru: malformed traffic pattern"};
inline const ErrorKind ErrReply{"mieru: server refused the request"};

enum class TransportProtocol : int { kUnknown = 0, kUDP = 1, kTCP = 2 };
enum class MultiplexingLevel : int { kDefault = 0, kOff = 1, kLow = 2, kMiddle = 3, kHigh = 4 };
enum class HandshakeMode : int { kDefault = 0, kStandard = 1, kNoWait = 2 };

// An encoded traffic pattern: a message in the protocol buffers wire form.
// Its fields shape nonces and writes on the sender only; receivers never
// depend on them. The message:
//   1 seed (int32), 2 unlock_all (bool): kept, shape nothing here;
//   3 tcp_fragment { 1 enable (bool), 2 max_sleep_ms (int32, 0..100) };
//   4 nonce { 1 type (0 random, 1 printable, 2 printable subset, 3 fixed),
//             2 apply_to_all_udp_packets (bool), 3 min_len, 4 max_len
//             (int32, 0..16), 5 custom_hex_strings (repeated string; fixed
//             needs one, each at most 16 bytes) }.
// Unknown fields are skipped; a known field of another wire type is malformed.
struct TrafficPattern {
  std::vector<std::byte> message;
};
// Standard Base64, then the message; an empty text gives an empty pattern.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
// Every field well formed and its value in range.
Result<> ValidateTrafficPattern(const TrafficPattern& p);
// What the pattern shapes; validated.
Result<Shape> ShapeOf(const TrafficPattern& p);

struct PortBinding {
  int port = 0;            // or
  std::string port_range;  // "begin-end"
  TransportProtocol protocol = TransportProtocol::kTCP;
};

struct ClientConfig {
  std::string profile_name;
  std::string user;
  std::string password;
  std::string server_ip;      // one of these two
  std::string server_domain;
  std::vector<PortBinding> ports;
  MultiplexingLevel multiplexing = MultiplexingLevel::kDefault;
  HandshakeMode handshake = HandshakeMode::kDefault;
  TrafficPattern traffic_pattern;
  bool bypass_dialer_dns = false;
  size_t mtu = kDefaultMtu;
  UnixClock now;  // key slots and timestamps; the system clock when empty
  // Set at start.
  std::function<Task<Result<net::ConnPtr>>(task::Context, std::string address)> dial_tcp;
  std::function<Task<Result<net::PacketConnPtr>>(task::Context, net::AddrPort server)> listen_udp;
  std::function<Task<Result<net::IP>>(task::Context, std::string host)> resolve;
};

// The sessions one underlay takes before a new one is opened, by level.
size_t SessionsPerUnderlay(MultiplexingLevel l);

class Client {
 public:
  Result<> Store(ClientConfig c);
  Result<ClientConfig> Load() const;
  Result<> Start();
  Result<> Stop();
  bool IsRunning() const { return running_.load(); }
  // A session to `target`: command CONNECT, or UDP ASSOCIATE for "udp".
  // In the standard handshake the server's reply is read first; without
  // waiting it is read before the first data.
  Task<Result<net::ConnPtr>> DialStream(task::Context ctx, socks5::Addr target, bool udp);
  // Underlays open now (tests).
  size_t NumUnderlays() const;

 private:
  Task<Result<UnderlayPtr>> NewUnderlay(task::Context ctx, const ClientConfig& c);
  mutable std::mutex mu_;
  std::optional<ClientConfig> cfg_;
  std::atomic<bool> running_{false};
  std::vector<UnderlayPtr> underlays_;
  Key hashed_{};
  std::shared_ptr<const Shape> shape_;
};

struct ServerUser {
  std::string name;
  std::string password;
};

struct ServerConfig {
  TransportProtocol transport = TransportProtocol::kTCP;
  std::vector<PortBinding> ports;
  std::vector<ServerUser> users;
  TrafficPattern traffic_pattern;
  bool user_hint_mandatory = false;
  size_t mtu = kDefaultMtu;
  UnixClock now;
  std::function<net::TimePoint()> steady_now;  // the replay filter's generations (tests)
};

inline constexpr size_t kAcceptBacklog = 1024;

struct Accepted {
  net::ConnPtr conn;  // closes its session when dropped
  std::string user;
  Request request;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New() { return std::shared_ptr<Server>(new Server()); }
  Result<> Store(ServerConfig c);
  Result<> Start();
  Result<> Stop();
  bool IsRunning() const { return running_.load(); }
  // The next session with its request; fails once stopped.
  Task<Result<Accepted>> Accept();
  // Serves one accepted TCP connection / one UDP socket until it ends.
  Task<void> ServeTcp(net::ConnPtr c);
  Task<void> ServeUdp(net::PacketConnPtr pc);

 private:
  struct User {
    std::string name;
    Key hashed{};
  };
  struct Found {
    std::string user;
    Key key{};
    Metadata meta;
  };
  Server() = default;
  // Tries the users (hint matches first) with their three keys on a
  // sealed metadata block under `nonce`.
  std::optional<Found> Discover(const Nonce& nonce, Bytes sealed_meta);
  const std::array<Key, 3>& KeysOf(size_t user, int64_t now);  // under keys_mu_
  void Hand(SessionPtr s);
  Task<void> ReadRequest(std::shared_ptr<Server> self, SessionPtr s);

  std::mutex mu_;
  std::optional<ServerConfig> cfg_;
  std::vector<User> users_;
  std::shared_ptr<const Shape> shape_;
  std::atomic<bool> running_{false};
  // Sessions whose request is in, for Accept (one waiter: the accept loop).
  std::deque<Accepted> ready_;
  std::shared_ptr<mux::Notifier> ready_wake_ = mux::Notifier::New();
  std::unique_ptr<ssmethod::ReplayFilter> replay_;
  std::mutex keys_mu_;
  int64_t keys_slot_ = 0;
  std::vector<std::array<Key, 3>> keys_;
};

// The packet connection of a UDP-associate session: each datagram one
// frame (0x00, length, SOCKS5 UDP datagram, 0xFF) both ways.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr c) : c_(std::move(c)) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  Result<> Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

  // One frame's datagram (a SOCKS5 UDP datagram), whole, as the content
  // of a pooled buffer.
  Task<Result<pool::Buffer>> ReadFrame();
  Task<Result<>> WriteFrame(net::ConstBytes datagram);
  const net::ConnPtr& Stream() const { return c_; }

 private:
  net::ConnPtr c_;
};

}  // namespace nimbra::mieru
