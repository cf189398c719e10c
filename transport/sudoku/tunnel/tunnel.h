// The HTTP tunnels of the Sudoku mask: a Sudoku connection carried through
// ordinary HTTP requests (stream: raw bodies; poll: lines of base64 text)
// under a session token, or as binary messages of one WebSocket (ws), so it
// passes reverse proxies and CDNs that forward no raw stream. Both sides
// share the request token (a truncated HMAC bound to mode, method, path and
// time), the early-handshake carriers ("ed" in the opening request, "ed=" or
// "X-Sudoku-Early" in its answer) and the half-closable in-memory pipe that
// joins a session's requests to the Sudoku server.
//
// Timing rules of our own: a pull is ended by an idle limit (no byte for
// that long), never by a total limit, and a session lives while bytes move
// through it, so long transfers are not cut; sessions, heads and bodies are
// bounded so an unauthenticated or slow peer holds little.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "common/task/context.h"

namespace nimbra::sudoku::tunnel {

using Bytes = std::vector<uint8_t>;

inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

// s without the white space around it.
std::string_view TrimView(std::string_view s);

// Bytes already taken from a carrier, delivered again ahead of it.
class ReplayConn final : public net::WrapperConn {
 public:
  ReplayConn(net::ConnPtr c, Bytes b) : WrapperConn(std::move(c)), buf_(std::move(b)) {}
  Task<Result<size_t>> Read(net::MutableBytes p) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  // What is still to be replayed.
  Bytes Remaining() const { return Bytes(buf_.begin() + std::ptrdiff_t(off_), buf_.end()); }

 private:
  Bytes buf_;
  size_t off_ = 0;
};

// "stream", "poll", "auto", "ws" (any case, blanks around); anything else is
// "legacy".
std::string NormalizeMode(std::string_view mode);

// The time source of the tunnels: tests step it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const { return std::chrono::steady_clock::now(); }
  virtual int64_t UnixSeconds() const;
  static std::shared_ptr<const Clock> System();
};
using ClockPtr = std::shared_ptr<const Clock>;

// The browser-like header values every tunnel request draws afresh
// (User-Agent, Accept, Accept-Language, Accept-Encoding).
std::vector<std::pair<std::string, std::string>> BrowserHeaders();

// ---- request token --------------------------------------------------------

class Auth {
 public:
  // None for a blank seed (every presented value is then accepted).
  static std::shared_ptr<const Auth> New(std::string_view seed, std::chrono::seconds skew = {});
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t unix_seconds) const;
  // 32 characters of URL-safe base64: the time (8 bytes) and the signature.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path, int64_t unix_seconds) const;
  bool Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
              int64_t now_unix) const;

 private:
  std::array<uint8_t, 32> key_{};
  int64_t skew_ = 60;
};
using AuthPtr = std::shared_ptr<const Auth>;
inline bool VerifyValue(const AuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                        std::string_view path, int64_t now_unix) {
  return !a || a->Verify(value, mode, method, path, now_unix);
}

struct AuthorizeResponse {
  std::string token;
  Bytes early;
};
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

// Percent-decoding of a URL path ("%2F" too); a bad escape fails.
Result<std::string> PathUnescape(std::string_view s);
// Splits a request target into its decoded path and raw query.
Result<std::pair<std::string, std::string>> SplitTarget(std::string_view target);
// Path root stripping: the rest from the "/" after the root, or none.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path);
bool IsTunnelPath(std::string_view path);

// ---- early handshake hooks ------------------------------------------------

struct ClientEarlyHandshake {
  Bytes request;
  std::function<Task<Result<>>(Bytes)> handle_response;
  std::function<bool()> ready;
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap;
};
using ClientEarlyPtr = std::shared_ptr<ClientEarlyHandshake>;

struct PreparedServerEarly {
  Bytes response;
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap;
  std::string user_hash;
};
using ServerEarlyPrepare = std::function<Task<Result<PreparedServerEarly>>(Bytes)>;

// A stream that already runs under the session keys of an early handshake:
// the Sudoku server handshake takes the user from it and reads nothing.
class EarlyHandshakeConn final : public net::WrapperConn {
 public:
  EarlyHandshakeConn(net::ConnPtr c, std::string user) : WrapperConn(std::move(c)), user_(std::move(user)) {}
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  const std::string& UserHash() const { return user_; }

 private:
  std::string user_;
};
// The user hash when c came out of an early handshake.
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c);

// ---- half-closable pipe -----------------------------------------------------

// Two connected ends with no buffer: a write returns once the other end's
// reads took every byte. Each end closes its reading and writing sides
// separately (CloseRead through Close of the returned HalfPipeEnd).
class HalfPipeEnd : public net::Conn {
 public:
  virtual Result<> CloseRead() = 0;
  // The addresses this end reports (both "pipe" until set): a session's
  // end names the client that opened it.
  virtual void SetAddresses(net::Addr local, net::Addr remote) = 0;
};
std::pair<std::shared_ptr<HalfPipeEnd>, std::shared_ptr<HalfPipeEnd>> NewHalfPipe(const Executor& a,
                                                                                  const Executor& b);

// ---- server -----------------------------------------------------------------

struct ServerSettings {
  std::string mode;
  std::string path_root{};
  std::string auth_key;
  bool pass_through_on_reject = false;
  std::chrono::milliseconds pull_read_timeout{0};  // 0: 10 s
  std::chrono::milliseconds session_idle{0};       // 0: 120 s
  size_t max_sessions = 0;                         // 0: 1,024
  ServerEarlyPrepare early{};
  ClockPtr clock{};  // none: the system clock
};

enum class Outcome { kPassOn, kTunnel, kHandled };

struct HandleResult {
  Outcome outcome = Outcome::kHandled;
  net::ConnPtr conn;  // pass-on: replays every byte read; tunnel: the stream
  bool rejected = false;  // pass-on of a refused tunnel request: for the fallback
  std::optional<Error> err;  // handled: why the connection is to be closed
  std::string why;  // the refusal's status and text, for the log
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerSettings s);
  ~Server();
  // Classifies and serves one accepted connection.
  Task<HandleResult> HandleConn(net::ConnPtr raw);
  // Ends every session idle for the idle limit (the sweeper runs it; tests
  // call it with their own clock).
  void ReapIdle();
  size_t Sessions() const;
  // Ends the sweeper and every session.
  void Close();

  const std::string& Mode() const { return mode_; }

 private:
  struct Session;
  struct Request;
  friend struct ServerOps;
  using SessionPtr = std::shared_ptr<Session>;
  SessionPtr Get(const std::string& token, bool touch);
  void Touch(const SessionPtr& s);
  void Drop(const std::string& token);
  void StartSweeper(const Executor& ex);

  std::string mode_, root_;
  bool pass_ = false;
  AuthPtr auth_;
  std::chrono::milliseconds pull_timeout_, idle_;
  size_t max_sessions_;
  ServerEarlyPrepare early_;
  ClockPtr clock_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  bool sweeping_ = false, closed_ = false;
  task::Context sweep_ctx_;
  task::CancelFunc sweep_cancel_;
};
using ServerPtr = std::shared_ptr<Server>;

// ---- client -----------------------------------------------------------------

// Opens the TCP (or proxied) stream to the server; TLS is the transport's.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
// The TLS step; `h2` offers "h2" beside "http/1.1" (else "http/1.1" alone).
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(task::Context, net::ConnPtr, bool h2)>;
using UpgradeFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;

struct ClientTarget {
  std::string scheme, url_host, header_host, server_name;
};
// From the server's "host:port", TLS and a host override.
Result<ClientTarget> NormalizeTarget(std::string_view server, bool tls, std::string_view host_override);

struct DialOptions {
  std::string mode;
  std::string path_root{};
  std::string auth_key;
  ClientEarlyPtr early{};
  // Makes a fresh early handshake for the second attempt of "auto": the
  // server may have taken the first one's hello already, and a hello is
  // accepted once.
  std::function<Task<Result<ClientEarlyPtr>>()> renew_early{};
  UpgradeFunc upgrade{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // One pool of HTTP connections to the server (kept alive, reused by every
  // tunnel dialled through it). With TLS the first connection offers HTTP/2
  // and the server's choice (by ALPN) fixes the pool's protocol.
  static Result<std::shared_ptr<Client>> New(std::string_view server, bool tls, std::string_view host_override,
                                             DialFunc dial, WrapTLSFunc wrap);
  ~Client();
  // One tunnel stream: stream, poll, ws or auto (stream tried for 3 s,
  // then poll).
  Task<Result<net::ConnPtr>> Dial(task::Context ctx, DialOptions o);
  // Ends the pool's connections; later dials open new ones.
  void Close();

  // Limits the tests lower.
  std::chrono::milliseconds stream_idle{120000}, poll_idle{30000};

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace nimbra::sudoku::tunnel
