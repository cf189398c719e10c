// The controller's HTTP/1.1 server side: requests read from any stream, one
// at a time per connection (keep-alive), replies written whole or streamed.
// Beast stays inside http.cpp; everything here is plain types.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/conn.h"

namespace nimbra::route {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Where an HTTP/2 reply goes (the request's stream); see h2.cpp.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual Result<> Head(int status, const Fields& header, bool body) = 0;
  virtual Task<Result<>> Body(std::string_view data) = 0;
};

// Percent-decoding of a path segment ("+" stays "+"); nullopt when malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// A query string as form values, in order ("+" is a blank).
Fields ParseQuery(std::string_view raw);
// "content-type" -> "Content-Type".
std::string CanonicalKey(std::string_view name);

struct Request {
  std::string method;
  std::string raw_path{};  // as sent, still escaped
  std::string raw_query{};
  unsigned version = 11;  // 10 or 11
  Fields header;          // names as sent
  Fields query{};
  std::string body{};
  net::Addr remote{};
  bool unix_endpoint = false;
  // Path parameters of the matched route, still escaped.
  std::map<std::string, std::string, std::less<>> params{};

  // The first value of a header, any case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // The parameter percent-decoded, or as it came when that fails.
  std::string EscapedParam(std::string_view name) const;
};

// Collects one reply; the server writes it after the handler returns,
// unless the handler streamed or took the connection over.
class ResponseWriter {
 public:
  ResponseWriter(net::ConnPtr conn, unsigned version) : conn_(std::move(conn)), version_(version) {}

  int status = 200;
  Fields header;
  std::string body;

  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  std::string Get(std::string_view name) const;
  void Del(std::string_view name);

  // A JSON reply: the text and a line feed.
  void Json(int code, std::string json_text);
  // {"message": text}
  void Error(int code, std::string_view message);
  void Text(int code, std::string text);
  void NoContent() { status = 204; }

  // Sends the status line and headers now; the body follows in chunks, each
  // flushed at once. Every write is bounded by `write_timeout`.
  Task<Result<>> StartStream();
  Task<Result<>> WriteChunk(std::string_view data);
  // Sends the reply collected so far now (head and body).
  Task<Result<>> Flush();
  // Hands the connection to the caller; the server writes nothing more on it.
  net::ConnPtr Hijack();
  // Replies of an HTTP/2 stream go here instead of onto the connection.
  ReplySink* h2 = nullptr;

  bool Streaming() const { return streaming_; }
  bool Hijacked() const { return hijacked_; }
  const net::ConnPtr& Conn() const { return conn_; }
  unsigned Version() const { return version_; }
  std::chrono::seconds write_timeout{30};
  std::function<void()> on_hijack;

  // The serialised head of this reply (status line and headers).
  std::string Head(bool chunked) const;

 private:
  net::ConnPtr conn_;
  unsigned version_;
  bool streaming_ = false;
  bool hijacked_ = false;
};

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

// What the head of a request decides before any of its body is read.
struct Admission {
  bool refused = false;        // the reply is in the writer; the body is never read
  bool authenticated = false;  // the secret was shown, or none is needed here
};
using Admit = std::function<Admission(const Request&, ResponseWriter&)>;

// A stranger (a connection that has not shown the secret) may send this much
// body to the routes that need no secret, and no more.
inline constexpr size_t kStrangerBodyLimit = 64 * 1024;
// After a refusal, at most this much of the unread body is taken in, for at
// most kDrainTime, so the peer reads the reply before the close.
inline constexpr size_t kDrainLimit = 64 * 1024;
inline constexpr std::chrono::seconds kDrainTime{2};

struct ServeOptions {
  size_t header_limit = 64 * 1024;
  size_t body_limit = 8 * 1024 * 1024;
  // A request head and body must arrive within this; an idle keep-alive
  // connection is closed after it too.
  std::chrono::seconds read_timeout{60};
  bool unix_endpoint = false;
  // Called when a handler takes the connection over.
  std::function<void()> on_hijack;
  // Judges each head; none: every request is authenticated.
  Admit admit;
  // Until a request authenticates, its head and body must be in by the
  // stranger deadline: the first request's is `first_deadline` (the accept
  // plus the handshake time, so a TLS handshake counts too), every later
  // one's `stranger_time` after its wait began.
  net::TimePoint first_deadline = net::kNoDeadline;
  std::chrono::milliseconds stranger_time{30000};
  // Called, once, when the connection's first request authenticates.
  std::function<void()> on_authenticated;
};

// Serves requests on `conn` until it closes, an error happens or a handler
// takes it over. Runs on the connection's executor.
Task<void> ServeConn(net::ConnPtr conn, std::shared_ptr<const Handler> handler, ServeOptions opt);

// Runs the handler; a fault becomes a 500 reply, or false when the reply
// had already begun (the connection must end then).
Task<bool> Handle(const Handler& handler, Request& req, ResponseWriter& w);

// Serves HTTP/2 requests on `conn` (a TLS connection that chose "h2") until
// the session ends; each stream is one request.
Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<const Handler> handler, ServeOptions opt);

// Writes all of data, bounded by timeout.
Task<Result<>> WriteAll(const net::ConnPtr& conn, std::string_view data, std::chrono::seconds timeout);

// The reason phrase of a status code.
std::string_view StatusText(int code);

}  // namespace nimbra::route
