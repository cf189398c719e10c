// HTTP/3 sessions (RFC 9114) over a QUIC connection of transport/quic:
// control streams with SETTINGS (custom entries included), QPACK with a
// dynamic table of capacity 0 (its encoder and decoder streams carry only
// their type), request streams whose bodies are net::Conn reads and writes,
// extended CONNECT (RFC 9220), HTTP datagrams with quarter stream IDs and
// capsules (RFC 9297).
//
// Client:
//   auto s = co_await http3::Session::Client(conn, opts);
//   auto st = co_await (*s)->Open({.method = "POST", .authority = "h", .path = "/x"});
//   co_await (*st)->Write(body); (*st)->CloseWrite();   // FIN
//   auto head = co_await (*st)->WaitResponse();         // status, fields
//   co_await (*st)->Read(buf);                          // response body
// Server:
//   auto s = co_await http3::Session::Server(conn, opts, handler);
//   handler(stream): stream->GetRequest(); co_await stream->Respond({200});
//                    then Read/Write as above; the stream is closed when
//                    the handler returns.
// A client-initiated stream that opens with a frame type HTTP/3 does not
// know goes to Options::unknown_frame instead (protocols that carry their
// own framing on such streams).
//
// Lifetime: a session lives as long as its connection (its loops hold it),
// whether or not the caller keeps the pointer.
//
// Threading: the session's loops run on the connection's executor; every
// member of Session and RequestStream may be called or awaited from any
// executor, one reader and one writer at a time per stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/net/conn.h"
#include "common/net/pending.h"
#include "common/pool/pool.h"
#include "common/task/exit_work.h"
#include "common/task/sync.h"
#include "transport/http3/frames.h"
#include "transport/quic/connection.h"

namespace nimbra::http3 {

inline const ErrorKind ErrSessionClosed{"http3: connection closed"};
inline const ErrorKind ErrNoDatagrams{"http3: datagrams not negotiated"};
inline const ErrorKind ErrNoExtendedConnect{"http3: the server does not allow extended CONNECT"};
inline const ErrorKind ErrNoResponse{"http3: no response head"};

// Finds the first value of `name` (lower case), or empty.
std::string_view Find(const Fields& f, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::string protocol;  // extended CONNECT's :protocol
  Fields headers;        // regular fields, names lower case
  bool body = true;      // false: the request ends with its head (FIN)
  // Extended CONNECT waits for the server's SETTINGS; off: sent even when
  // they do not enable it (services that accept it without saying so).
  bool require_connect_protocol = true;
};

struct Response {
  int status = 200;
  Fields headers;
};

class Session;
class RequestStream;
using RequestStreamPtr = std::shared_ptr<RequestStream>;

struct Options {
  // What we announce. h3_datagram and enable_connect_protocol switch those
  // extensions on; `other` carries custom settings.
  Settings settings;
  // The largest field section we accept (announced as
  // SETTINGS_MAX_FIELD_SECTION_SIZE).
  size_t max_field_section_size = 64 * 1024;
  // Datagrams kept per request until read; more are dropped.
  size_t datagram_queue = 128;
  // Server: a client stream whose first frame type is not one of HTTP/3's
  // comes here with the type; `rest` holds the bytes read after it. The
  // callee owns the stream; false rejects it.
  std::function<bool(uint64_t type, quic::StreamPtr stream, Bytes rest)> unknown_frame;

  // Server rules against peers that hold a connection without using it
  // (zero: no such rule). A connection whose first request head is not in
  // within `first_request` of the session's start is closed with
  // H3_NO_ERROR; after that, one that held no request for `idle` is
  // closed the same way, as a web server closes an idle client (QUIC's
  // idle timeout alone is defeated by PINGs). LiftIdleRule ends both.
  std::chrono::milliseconds first_request{0};
  std::chrono::milliseconds idle{0};
  // Server: each request head must be in within this long of its stream's
  // opening, or the stream is reset (H3_REQUEST_INCOMPLETE).
  std::chrono::milliseconds head_timeout{0};
  // Server: streams whose head is still arriving, at most. The streams
  // beyond are not taken until one of those is in: they wait in the
  // transport, within the stream credit it grants, as a web server's
  // requests wait for MAX_STREAMS, and none that the credit allowed is
  // refused. What waits there is bounded by the credit and the connection's
  // receive window. Zero: no bound.
  size_t max_half_sent_heads = 0;
  // Server: called once, when the first request head is in.
  std::function<void()> on_first_request;
};

// The server rules above as every server facing strangers takes them:
// net::HandshakeTimeout() for the first request, the idle time and each
// head, and four heads at most half-sent.
Options GuardedServerOptions();

class RequestStream final : public net::Conn {
 public:
  ~RequestStream() override;

  uint64_t StreamId() const;
  Executor GetExecutor() const override;

  // Client: the final response head (1xx heads are skipped).
  Task<Result<Response>> WaitResponse();
  // Server: the request and the response head.
  const Request& GetRequest() const { return request_; }
  Task<Result<>> Respond(const Response& r);

  // The peer's body (DATA payloads); ErrEOF once it ended.
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  // One DATA frame.
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override;
  // Ends both directions; a peer still sending is told to stop.
  Result<> Close() override;
  // Abrupt end of both directions with an HTTP/3 error code.
  void Cancel(uint64_t code);
  // Server: the connection's first-request and idle rules end (its peer
  // logged in and now lives by the protocol's own rules).
  void LiftIdleRule();

  // RFC 9297 datagrams of this request: only when both sides sent
  // SETTINGS_H3_DATAGRAM = 1.
  Task<Result<>> SendDatagram(net::ConstBytes payload);
  Task<Result<pool::Buffer>> ReceiveDatagram();

  // Capsules on the body (the request must use the Capsule Protocol).
  Task<Result<>> WriteCapsule(uint64_t type, net::ConstBytes value);
  // The next capsule of a known or unknown type (reserved ones skipped);
  // ErrEOF at a clean end between capsules.
  Task<Result<std::pair<uint64_t, Bytes>>> ReadCapsule();

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Result<> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  friend class Session;
  RequestStream(std::shared_ptr<Session> session, quic::StreamPtr stream);
  // The next frame or DATA piece; reads from the stream as needed.
  Task<Result<FrameReader::Event>> NextEvent();
  // The caller runs on the connection's thread (its stream reads are calls,
  // not round trips).
  bool OnStreamExecutor() const;
  Task<Result<>> WriteFrame(uint64_t type, ByteView payload);
  void DeliverDatagram(pool::Buffer d);

  std::shared_ptr<Session> session_;
  quic::StreamPtr stream_;
  Request request_;
  FrameReader reader_;
  Bytes rbuf_;
  ByteView pending_;   // unread bytes of rbuf_
  bool filled_ = false;  // the last read filled rbuf_
  ByteView data_rest_;  // unread part of the current DATA piece
  bool eof_ = false;
  bool head_done_ = false;
  Bytes capsule_buf_;
  std::unique_ptr<task::Channel<pool::Buffer>> datagrams_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<Task<void>(RequestStreamPtr)>;

  // Opens the control and QPACK streams and starts the session's loops.
  static Task<Result<std::shared_ptr<Session>>> Client(quic::ConnectionPtr conn, Options opt);
  static Task<Result<std::shared_ptr<Session>>> Server(quic::ConnectionPtr conn, Options opt, Handler handler);
  ~Session();

  // The peer's SETTINGS (waits for them).
  Task<Result<Settings>> PeerSettings();
  // Client: a request; extended CONNECT waits for the server's SETTINGS.
  Task<Result<RequestStreamPtr>> Open(Request req);
  // GOAWAY, then the connection's close with an HTTP/3 code.
  Result<> Close(uint64_t code = kNoError, std::string_view reason = "");
  Task<Error> Done() { return conn_->Done(); }
  quic::Connection& Connection() { return *conn_; }
  bool DatagramsEnabled() const;

 private:
  friend class RequestStream;
  Session(quic::ConnectionPtr conn, Options opt, Handler handler, bool server);
  Task<Result<>> Start();
  // The spawned loops take the session along (`keep`).
  Task<void> AcceptUniLoop(std::shared_ptr<Session> keep);
  Task<void> ReadUni(std::shared_ptr<Session> keep, quic::StreamPtr s);
  Task<void> ReadControl(quic::StreamPtr s, Bytes rest);
  Task<void> AcceptBidiLoop(std::shared_ptr<Session> keep);
  Task<void> ServeStream(std::shared_ptr<Session> keep, quic::StreamPtr s);
  Task<void> DatagramLoop(std::shared_ptr<Session> keep);
  // Closes the connection when the first-request or idle rule says so.
  Task<void> RulesLoop(std::shared_ptr<Session> keep);
  void LiftIdleRule();
  class HeadGuard;
  // Closes the connection with the error's HTTP/3 code (once).
  void Abort(const Error& e);
  // GOAWAY on the control stream, then the connection's close: the peer
  // learns which requests were served before the connection goes.
  static Task<void> GoAwayAndClose(std::shared_ptr<Session> s, uint64_t code, std::string reason);
  static Task<void> CloseForExit(std::weak_ptr<Session> weak);
  void Register(uint64_t id, const RequestStreamPtr& st);
  void Unregister(uint64_t id);

  quic::ConnectionPtr conn_;
  Options opt_;
  Handler handler_;
  bool server_;
  quic::StreamPtr control_, qpack_enc_, qpack_dec_;

  mutable std::mutex mu_;
  std::optional<Settings> peer_settings_;
  std::optional<Error> failed_;
  task::Event settings_ready_;
  bool have_control_ = false, have_qpack_enc_ = false, have_qpack_dec_ = false;
  std::unordered_map<uint64_t, std::weak_ptr<RequestStream>> streams_;
  // The server rules' state.
  net::TimePoint started_{};
  net::TimePoint idle_since_{};
  size_t in_flight_ = 0;  // requests whose head is in and whose handler runs
  size_t half_sent_ = 0;  // streams whose head is still arriving (or the one the accept loop holds a place for)
  // Wakes the accept loop when a place among the half-sent heads frees up.
  std::shared_ptr<asio::steady_timer> head_slot_;
  // Takes a place among the half-sent heads, waiting for one when all are
  // taken (on the connection's executor).
  Task<void> TakeHeadSlot();
  void FreeHeadSlot();
  void WakeAcceptLoop();
  bool first_request_seen_ = false;
  bool rules_lifted_ = false;
  task::ExitRegistration exit_;
};

// Serves a QUIC connection of a server facing strangers until it ends:
// GuardedServerOptions, and the connection held among `strangers` until
// its first request is in (a flood of connections that send none then
// costs a real client at most a reconnect). A connection closed to make
// room ends with H3_NO_ERROR.
Task<void> ServeGuarded(quic::ConnectionPtr conn, std::shared_ptr<net::PendingSet> strangers,
                        Session::Handler handler);

}  // namespace nimbra::http3
