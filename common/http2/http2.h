// HTTP/2 sessions over any stream (RFC 9113, on nghttp2): a client or a
// server session runs over one connected net::Conn, and each request is a
// Stream, itself a net::Conn whose reads are the peer's body and whose
// writes are this side's body.
//
// Client:
//   auto s = http2::Session::Client(conn);             // preface + SETTINGS
//   auto st = s->Open({.method = "POST", .authority = "h", .path = "/x"});
//   co_await (*st)->Write(body); (*st)->CloseWrite();  // END_STREAM
//   auto head = co_await (*st)->WaitResponse();        // status, fields
//   co_await (*st)->Read(buf);                         // response body
// Server:
//   auto s = http2::Session::Server(conn, handler);    // handler per request
//   handler(stream): stream->Request(); stream->Respond({200, ...});
//                    then Read/Write as above; the session closes the
//                    stream when the handler returns.
// Transport keeps sessions to one server, dialled on demand and reused while
// they accept streams (the client pools of DoH, gRPC and split HTTP).
//
// Memory is bounded per session: a stream buffers at most its receive
// window (the peer cannot send more before this side reads) and at most
// kStreamSendBuffer of unsent writes (a Write waits beyond that); request
// and response heads are bounded by Options::max_header_bytes, and the
// number of concurrent streams a peer may open by max_concurrent_streams.
//
// Threading: a session runs on its connection's executor; Stream
// operations may come from any executor (they lock the session and wait on
// their caller's executor), one reader and one writer at a time per stream.
// The session never closes a connection it did not run: Close and the end
// of the session close the connection it was given (the session owns it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/task/sync.h"

struct nghttp2_session;

namespace nimbra::http2 {

inline const ErrorKind ErrSessionClosed{"http2: connection closed"};
inline const ErrorKind ErrStreamReset{"http2: stream reset"};
inline const ErrorKind ErrGoAway{"http2: connection going away"};
inline const ErrorKind ErrTooManyStreams{"http2: no more streams on this connection"};
inline const ErrorKind ErrProtocol{"http2: protocol error"};
inline const ErrorKind ErrNoResponse{"http2: no response head"};

// Unsent body bytes a stream keeps before Write waits.
inline constexpr size_t kStreamSendBuffer = 64 * 1024;

// One header field; names are lower case on the wire.
struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;
// The first value of `name` (lower case), or empty.
std::string_view Find(const Fields& f, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Fields headers;    // regular fields; names lower case
  bool body = true;  // false: the request ends with its head (END_STREAM)
};

struct Response {
  int status = 200;
  Fields headers;
};

struct Options {
  uint32_t max_concurrent_streams = 256;  // streams the peer may open to us
  uint32_t stream_window = 256 * 1024;    // receive window per stream
  uint32_t conn_window = 4 * 1024 * 1024;  // receive window of the connection
  size_t max_header_bytes = 64 * 1024;     // one head, names and values
  // Client keep-alive: a PING after this long without a frame received;
  // the connection closes when its answer does not come in ping_timeout.
  std::chrono::seconds ping_interval{0};
  std::chrono::seconds ping_timeout{15};
  // Closes a session that has had no stream and no frame for this long
  // (0: never).
  std::chrono::seconds idle_timeout{0};
};

class Session;

class Stream final : public net::Conn {
 public:
  ~Stream() override;

  Executor GetExecutor() const override;
  // The peer's body; ErrEOF once it ended, ErrStreamReset or the session's
  // error when the stream broke.
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  // Queues buf as body; waits while kStreamSendBuffer bytes are unsent.
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Queues head then body as one write (a frame prefix without a copy of
  // the payload into a buffer of its own).
  Task<Result<size_t>> WriteParts(net::ConstBytes head, net::ConstBytes body);
  // Ends this side's body (END_STREAM once the queued bytes are out).
  Result<> CloseWrite() override;
  // Ends the stream: queued bytes still go out with END_STREAM when the
  // head is sent; a peer that is still sending is told to stop
  // (RST_STREAM). Idempotent, from any thread.
  Result<> Close() override;

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override;
  Result<> SetWriteDeadline(net::TimePoint t) override;

  // Client: waits for the response head (informational 1xx heads are
  // skipped).
  Task<Result<Response>> WaitResponse();
  // Server: the request head.
  const Request& GetRequest() const { return request_; }
  // Server: sends the response head; its body follows through Write
  // (body = false ends the stream with the head).
  Result<> Respond(const Response& r, bool body = true);

  int32_t Id() const { return id_; }
  // Completes once the stream has closed (reset, ended both ways, or its
  // session gone): a server learns that a client left a long answer.
  Task<void> Gone() const { return gone_event_.Wait(); }

 private:
  friend class Session;
  friend struct SessionCallbacks;
  explicit Stream(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  void WakeReader();
  void WakeWriter();
  void ArmTimer(bool read);
  void ResumeLocked();

  std::shared_ptr<Session> session_;
  int32_t id_ = -1;
  Request request_;  // server: the peer's request
  // Everything below is guarded by the session's mutex.
  Response response_;
  bool have_response_ = false;
  size_t header_bytes_ = 0;
  std::vector<std::byte> recv_;  // body bytes not yet read
  size_t recv_off_ = 0;
  bool remote_ended_ = false;
  std::vector<std::byte> send_;  // body bytes not yet handed to the session
  size_t send_off_ = 0;
  bool local_ended_ = false;      // CloseWrite asked
  bool local_end_sent_ = false;   // END_STREAM left
  bool head_sent_ = false;        // server: response submitted; client: always
  bool data_deferred_ = false;
  bool rst_after_end_ = false;    // RST_STREAM once END_STREAM is out
  bool closed_ = false;  // Close called
  bool gone_ = false;    // the session forgot the stream
  task::Event gone_event_;
  std::optional<Error> err_;
  std::optional<task::Event> read_wait_;
  std::optional<task::Event> write_wait_;
  net::TimePoint read_deadline_ = net::kNoDeadline;
  net::TimePoint write_deadline_ = net::kNoDeadline;
  uint64_t timer_gen_[2] = {0, 0};
  std::shared_ptr<asio::steady_timer> timers_[2];
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<Task<void>(StreamPtr)>;

  // A client session over conn; sends the preface and SETTINGS at once and
  // runs until Close or the end of conn.
  static Result<std::shared_ptr<Session>> Client(net::ConnPtr conn, Options o = {});
  // A server session over conn (the client preface is expected first);
  // each request head becomes a stream given to handler in a task of its
  // own on the session's executor; the stream is closed when it returns.
  static Result<std::shared_ptr<Session>> Server(net::ConnPtr conn, Handler handler, Options o = {});
  ~Session();

  // Client: opens a request on this connection. Fails at once when the
  // connection takes no more streams (CanOpen false).
  Result<StreamPtr> Open(Request req);
  // True while the session runs, has no GOAWAY and is below the peer's
  // concurrent-stream limit.
  bool CanOpen() const;
  size_t ActiveStreams() const;
  bool Closed() const;
  // Completes when the session has ended (a server's accept task awaits it).
  Task<void> Done() const;
  // Sends GOAWAY when it can, fails every stream and closes the connection.
  void Close();

  Executor GetExecutor() const { return conn_->GetExecutor(); }
  net::Addr LocalAddr() const { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  const net::ConnPtr& Connection() const { return conn_; }

 private:
  friend class Stream;
  friend struct SessionCallbacks;
  Session(net::ConnPtr conn, bool server, Handler h, Options o);
  Result<> Init();
  void Start();
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  // The timers hold the session weakly: a session that ended goes at once.
  static Task<void> PingLoop(std::weak_ptr<Session> weak, Executor ex, Options opt, task::Event done);
  static Task<void> IdleLoop(std::weak_ptr<Session> weak, Executor ex, std::chrono::seconds idle, task::Event done);
  void WakeWriteLoop();              // under mu_
  void FailLocked(const Error& e);   // under mu_; the caller then closes conn_
  void Finish(const Error& e);
  void Consumed(Stream& s, size_t n);  // under mu_
  void Forget(Stream& s);              // under mu_
  bool CanOpenLocked() const;

  net::ConnPtr conn_;
  const bool server_;
  Handler handler_;
  Options opt_;
  mutable std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  std::vector<StreamPtr> streams_;  // open streams, by id
  std::vector<StreamPtr> ready_;    // server: heads complete, handler not yet run
  bool running_ = true;
  bool goaway_ = false;
  std::optional<Error> err_;
  std::optional<task::Event> write_wake_;
  net::TimePoint last_frame_ = net::Clock::now();
  bool ping_outstanding_ = false;
  task::Event done_;
};
using SessionPtr = std::shared_ptr<Session>;

// Client sessions to one server: Open takes a stream on a session that can
// open one, and dials a new session otherwise (one dial at a time; callers
// that arrive meanwhile wait for it). A dead session is dropped.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Dials and prepares (TLS, ALPN checks) one connection for a new session.
  using Dial = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
  Transport(Dial dial, Options o = {}) : dial_(std::move(dial)), opt_(o) {}
  ~Transport();

  Task<Result<StreamPtr>> Open(task::Context ctx, Request req);
  // Closes every session; later Opens dial anew.
  void Close();
  // Streams open over all sessions.
  size_t ActiveStreams() const;
  size_t Sessions() const;

 private:
  Dial dial_;
  Options opt_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  bool dialing_ = false;
  std::vector<task::Event> dial_waiters_;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace nimbra::http2
