// The one Beast translation unit of the controller: request heads and bodies
// are parsed by Beast over the engine's streams; replies are written by hand,
// so their bytes are exactly ours.
#include "hub/route/http.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/task/spawn.h"
#include "component/http/http.h"

namespace nimbra::route {

namespace bhttp = boost::beast::http;

namespace {

// The size check has to come first: std::equal walks b for as long as a is, so a shorter b would
// be read past its end. The cast keeps std::tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape fails the whole string, so callers get nothing half decoded. %41 becomes 4
// * 16 + 1 = 65, 'A'. Decoded bytes are not scanned again: %2541 yields the text %41.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. In "bad%2" the sign is at 3 and the size is 5, so 3 + 2 >=
      // 5 stops the decoding before s[5] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The result points into f and holds until that vector changes. The first match wins; fold
// compares in any case (headers), otherwise the match is exact (queries).
const std::string* Find(const Fields& f, std::string_view name, bool fold) {
  for (const auto& [k, v] : f)
    if (fold ? EqualFold(k, name) : k == name) return &v;
  return nullptr;
}

}  // namespace

// The deadline is lifted before the result is looked at, so after a failure too; left in place it
// could cut off a later write on the same connection.
Task<Result<>> WriteAll(const net::ConnPtr& conn, std::string_view data, std::chrono::seconds timeout) {
  (void)conn->SetWriteDeadline(net::Clock::now() + timeout);
  auto r = co_await conn->Write(net::AsBytes(data));
  (void)conn->SetWriteDeadline(net::kNoDeadline);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Fields ParseQuery(std::string_view raw) {
  Fields out;
  while (!raw.empty()) {
    // With no '&' left, amp is npos: substr takes the whole rest and raw becomes empty, which ends
    // the loop.
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". A part without one is a
    // key with an empty value.
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq), v = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped %26 or %3D is data inside a key or value
    // and separates nothing.
    auto dk = Unescape(k, true), dv = Unescape(v, true);
    if (!dk || !dv) continue;  // a malformed pair is skipped, as form decoding does
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string CanonicalKey(std::string_view name) { return http::CanonicalHeaderKey(name); }

// Absent and empty look alike here; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  auto* v = Find(header, name, true);
  return v ? *v : std::string();
}
bool Request::HasHeader(std::string_view name) const { return Find(header, name, true) != nullptr; }
std::string Request::Query(std::string_view name) const {
  auto* v = Find(query, name, false);
  return v ? *v : std::string();
}
bool Request::HasQuery(std::string_view name) const { return Find(query, name, false) != nullptr; }
std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}
// A value such as "50%" cannot be decoded and comes back unchanged, not as an empty string.
std::string Request::EscapedParam(std::string_view name) const {
  std::string raw = Param(name);
  auto d = PathUnescape(raw);
  return d ? *d : raw;
}

// Deleting first, in any case, leaves one field of this name, now last in the list. Add keeps the
// earlier ones, for fields that may repeat.
void ResponseWriter::Set(std::string_view name, std::string value) {
  Del(name);
  header.emplace_back(CanonicalKey(name), std::move(value));
}
void ResponseWriter::Add(std::string_view name, std::string value) { header.emplace_back(CanonicalKey(name), std::move(value)); }
std::string ResponseWriter::Get(std::string_view name) const {
  auto* v = Find(header, name, true);
  return v ? *v : std::string();
}
void ResponseWriter::Del(std::string_view name) {
  std::erase_if(header, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// The line feed is part of body, so Head counts it: "{}" goes out with Content-Length 3.
void ResponseWriter::Json(int code, std::string json_text) {
  status = code;
  Set("Content-Type", "application/json");
  body = std::move(json_text);
  body.push_back('\n');
}

void ResponseWriter::Text(int code, std::string text) {
  status = code;
  Set("Content-Type", "text/plain; charset=utf-8");
  body = std::move(text);
}

// Reads status, header and body as they are at the call, so all three must be final by then.
std::string ResponseWriter::Head(bool chunked) const {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, status, StatusText(status));
  for (const auto& [k, v] : header) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // A streamed body has no length known in advance. HTTP/1.0 has no chunked coding, so there the
  // close of the connection marks the end.
  if (chunked) {
    out += version_ == 10 ? "Connection: close\r\n" : "Transfer-Encoding: chunked\r\n";
  } else if (status != 204 && status != 304 && !(status >= 100 && status < 200)) {
    // 1xx, 204 and 304 carry no body and get no length. An empty 200 does get "Content-Length: 0";
    // without it a keep-alive client could not tell where the reply ends.
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  return out;
}

Task<Result<>> ResponseWriter::StartStream() {
  // Set before anything is sent, so a failed write counts as a begun reply too and Handle does not
  // try to put a 500 after it.
  streaming_ = true;
  if (h2) co_return h2->Head(status, header, true);
  std::string head = Head(true);
  co_return co_await WriteAll(conn_, head, write_timeout);
}

// On HTTP/1.1, 26 bytes go out as "1a", a line break, the data and a line break. There data must
// not be empty, since a chunk of size 0 is the end marker, which ServeConn writes once the handler
// has returned.
Task<Result<>> ResponseWriter::WriteChunk(std::string_view data) {
  if (h2) co_return co_await h2->Body(data);
  if (version_ == 10) co_return co_await WriteAll(conn_, data, write_timeout);
  std::string frame = fmt::format("{:x}\r\n", data.size());
  frame.append(data);
  frame += "\r\n";
  co_return co_await WriteAll(conn_, frame, write_timeout);
}

// On HTTP/2 the head says whether a body follows, and an empty body is not passed on at all. On
// HTTP/1.x head and body leave in one write.
Task<Result<>> ResponseWriter::Flush() {
  if (h2) {
    NIMBRA_CO_TRY_VOID(h2->Head(status, header, !body.empty()));
    if (body.empty()) co_return Ok();
    co_return co_await h2->Body(body);
  }
  co_return co_await WriteAll(conn_, Head(false) + body, write_timeout);
}

// The flag makes ServeConn return without writing or closing, so closing the connection is now up
// to the caller.
net::ConnPtr ResponseWriter::Hijack() {
  hijacked_ = true;
  if (on_hijack) on_hijack();
  return conn_;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

Task<bool> Handle(const Handler& handler, Request& req, ResponseWriter& w) {
  std::exception_ptr fault;
  try {
    co_await handler(req, w);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return true;
  task::ReportFault("controller request", fault);
  // Part of the reply may be on the wire, or the connection may be in other hands; a 500 now would
  // land in the middle of that traffic.
  if (w.Streaming() || w.Hijacked()) co_return false;
  // Headers set before the fault described a different reply and must not go out with the 500.
  w.header.clear();
  w.Error(500, "Internal Server Error");
  co_return true;
}

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Feeds the parser from `pending` and the connection until the head (or the
// whole request) is in. 0 then; the status of a refusal (431, 413, 400); -1
// when the connection ended or its deadline passed.
Task<int> Feed(const net::ConnPtr& conn, RequestParser& parser, std::string& pending, std::vector<std::byte>& buf,
               bool head_only) {
  auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
  while (!done()) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      // The parser may stop before the end of pending, for instance when the head is complete. The
      // rest is kept: body bytes for the next call, or the start of the next request.
      size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::header_limit) co_return 431;
      if (ec == bhttp::error::body_limit) co_return 413;
      if (ec && ec != bhttp::error::need_more) co_return 400;
      if (done()) break;
      // Bytes were taken and some remain, so the parser gets another turn before the connection is
      // read; a request already complete in pending would otherwise wait for data that may not
      // come. If it took nothing, it needs new bytes.
      if (used != 0 && !pending.empty()) continue;
    }
    auto n = co_await conn->Read(buf);
    if (!n) co_return -1;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return 0;
}

// Takes in a little of what the peer still sends after a refusal, so the
// close does not reset the connection before the reply is read; then stops.
Task<void> Drain(const net::ConnPtr& conn, size_t already, std::vector<std::byte>& buf) {
  (void)conn->SetReadDeadline(net::Clock::now() + kDrainTime);
  size_t got = already;
  while (got < kDrainLimit) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
}

// Copies what it needs out of the parser's message, as that parser lasts for one round of
// ServeConn. "/a?b=1" gives raw_path "/a" and raw_query "b=1".
Request HeadOf(const RequestParser::value_type& msg, const net::Addr& remote, bool unix_endpoint) {
  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  auto q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  req.version = msg.version();
  for (const auto& f : msg) req.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.query = ParseQuery(req.raw_query);
  req.remote = remote;
  req.unix_endpoint = unix_endpoint;
  return req;
}

}  // namespace

// Each round reads a head, has opt.admit judge it, reads the body within the limit that follows,
// runs the handler and writes the reply. `pending` lives outside the loop because one read can
// bring in the start of the next request. Leaving the loop closes the connection.
Task<void> ServeConn(net::ConnPtr conn, std::shared_ptr<const Handler> handler, ServeOptions opt) {
  std::string pending;
  std::vector<std::byte> buf(16 * 1024);
  const auto remote = conn->RemoteAddr();
  bool authenticated = !opt.admit;
  bool first = true;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    // The declared length is judged once the head is, after the secret:
    // a stranger learns nothing from a 413 that a 401 would not tell.
    parser.body_limit(boost::none);
    net::TimePoint deadline = net::Clock::now() + opt.read_timeout;
    if (!authenticated) {
      deadline = first && opt.first_deadline != net::kNoDeadline ? opt.first_deadline
                                                                 : net::Clock::now() + opt.stranger_time;
    }
    first = false;
    (void)conn->SetReadDeadline(deadline);
    int refuse = co_await Feed(conn, parser, pending, buf, true);
    if (refuse < 0) break;
    if (refuse == 0) {
      Request req = HeadOf(parser.get(), remote, opt.unix_endpoint);
      ResponseWriter w(conn, req.version >= 11 ? 11 : 10);
      Admission verdict;
      verdict.authenticated = true;
      if (opt.admit) verdict = opt.admit(req, w);
      // Runs once per connection. The deadline in force was still the stranger's, so it is
      // replaced before the body is read.
      if (verdict.authenticated && !authenticated) {
        authenticated = true;
        if (opt.on_authenticated) opt.on_authenticated();
        (void)conn->SetReadDeadline(net::Clock::now() + opt.read_timeout);
      }
      if (verdict.refused) {
        w.Set("Connection", "close");
        std::string out = w.Head(false) + w.body;
        (void)co_await WriteAll(conn, out, w.write_timeout);
        co_await Drain(conn, pending.size(), buf);
        break;
      }
      // The connection's flag decides, not this verdict's: one authenticated request raises the
      // limit for later ones too. With the defaults a stranger gets min(8 MiB, 64 KiB) = 64 KiB.
      const size_t limit = authenticated ? opt.body_limit : std::min(opt.body_limit, kStrangerBodyLimit);
      if (auto declared = parser.content_length(); declared && *declared > limit) {
        refuse = 413;
      } else {
        // A chunked body declares no length, so the parser must watch the limit as bytes arrive;
        // Feed turns its error into a 413.
        parser.body_limit(limit);
        refuse = co_await Feed(conn, parser, pending, buf, false);
      }
      if (refuse < 0) break;
      // The read deadline was for the request alone; a slow handler or a taken-over connection
      // must not run into it.
      if (refuse == 0) {
        (void)conn->SetReadDeadline(net::kNoDeadline);
        auto& msg = parser.get();
        req.body = std::move(msg.body());
        const bool keep = msg.keep_alive();
        w.on_hijack = opt.on_hijack;
        if (!co_await Handle(*handler, req, w)) break;
        // Returns past the Close below, since the connection now belongs to whoever called Hijack.
        if (w.Hijacked()) co_return;
        if (w.Streaming()) {
          // The zero-size chunk ends an HTTP/1.1 stream. A connection that streamed is not reused,
          // whatever the client asked for.
          if (w.Version() >= 11) (void)co_await WriteAll(conn, "0\r\n\r\n", w.write_timeout);
          break;
        }
        if (!keep) w.Set("Connection", "close");
        // Built while body is still whole, so a HEAD reply states the length a GET would have,
        // then sends no body.
        std::string out = w.Head(false);
        if (req.method != "HEAD") out += w.body;
        auto r = co_await WriteAll(conn, out, w.write_timeout);
        if (!r || !keep) break;
        continue;
      }
    }
    // Here refuse is 400, 413 or 431. The head may not have been parsed, so the reply starts from
    // a fresh writer and assumes HTTP/1.1.
    ResponseWriter w(conn, 11);
    w.Text(refuse, std::string(StatusText(refuse)));
    w.Set("Connection", "close");
    std::string out = w.Head(false) + w.body;
    (void)co_await WriteAll(conn, out, w.write_timeout);
    co_await Drain(conn, pending.size(), buf);
    break;
  }
  (void)conn->Close();
}

}  // namespace nimbra::route
