// The tunnel server in front of the Sudoku server: it tells tunnel requests
// from plain Sudoku streams by their first bytes and head, serves the
// session requests of the stream and poll forms and the WebSocket upgrade,
// and hands every refused or unknown connection on with its bytes replayed.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>

#include "common/http1/http1.h"
#include "common/net/handshake.h"
#include "common/task/spawn.h"
#include "transport/sudoku/sudoku.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/h1.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::sudoku::tunnel {

namespace {

constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr size_t kLine = 4096;
constexpr size_t kMaxHead = 32768;
// Caps one upload body at 1048576 bytes; in the poll form this counts the Base64 text, not the
// decoded bytes.
constexpr size_t kMaxPush = 1 << 20;
constexpr size_t kPullChunk = 32768;
// Bounds the wait for the Sudoku side to read one uploaded piece, and the write of one pull chunk
// to the client.
constexpr auto kPushWait = std::chrono::seconds(30);

// Copies the bytes, so callers may pass a temporary such as Rest().
pool::Buffer ToBuffer(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  pool::Buffer out(b.size());
  out.Reset();
  out.Write(std::as_bytes(b));
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string o(TrimView(s));
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The one-shot stream: reads are the request body, each write one chunk of
// the response.
class BodyConn final : public net::WrapperConn {
 public:
  BodyConn(net::ConnPtr raw, std::shared_ptr<xhttp::h1::BodyReader> body)
      : WrapperConn(std::move(raw)), body_(std::move(body)) {}
  Task<Result<size_t>> Read(net::MutableBytes p) override { return body_->Read(p); }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // A zero-length chunk is the end mark of chunked coding, so an empty write must not reach
    // WriteChunk.
    if (b.empty()) co_return size_t(0);
    auto w = co_await xhttp::h1::WriteChunk(*conn_, b);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  // The first Close returns at once and leaves the final chunk to a spawned task, since Close
  // itself cannot await the network; the task holds its own reference to the connection. A second
  // Close shuts the connection directly, without waiting for that task.
  Result<> Close() override {
    if (!ending_.exchange(true)) {
      task::Spawn(conn_->GetExecutor(), Finish(conn_), "sudoku tunnel body end");
      return Ok();
    }
    return conn_->Close();
  }

 private:
  static Task<void> Finish(net::ConnPtr c) {
    (void)c->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    (void)co_await xhttp::h1::FinishChunks(*c);
    (void)c->Close();
  }
  std::shared_ptr<xhttp::h1::BodyReader> body_;
  std::atomic<bool> ending_{false};
};

struct Head {
  std::string method, target, proto;
  http1::Header header;  // first value of a name wins on Get
};

// Splits the request line at its first two spaces and gives nullopt when there are fewer. In "GET
// /session?auth=x HTTP/1.1" the spaces sit at 3 and 19, so the target is the 15 bytes from offset
// 4.
std::optional<Head> ParseHead(std::string_view text) {
  Head h;
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  h.method = std::string(line.substr(0, s1));
  h.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  h.proto = std::string(line.substr(s2 + 1));
  // The npos case needs its own branch: npos + 1 wraps to 0, which would remove nothing.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  while (!text.empty()) {
    nl = text.find('\n');
    line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = Lower(line.substr(0, colon));
    // Names are stored in lower case, so two spellings of one name count as duplicates and the
    // first stays.
    if (name.empty() || h.header.Has(name)) continue;
    h.header.Add(std::move(name), std::string(TrimView(line.substr(colon + 1))));
  }
  return h;
}

std::string_view Reason(int status) {
  switch (status) {
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    default: return http1::StatusText(status);
  }
}

// Trailing newlines go before the length is taken, so Content-Length matches the bytes sent:
// status 410 with the text "gone" gives 4. Empty text falls back to the reason phrase.
std::string SimpleResponse(int status, std::string_view text) {
  std::string body(text.empty() ? Reason(status) : text);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, Reason(status), body.size(), body);
}

// Shared by pulls and one-shot streams. The cache headers and X-Accel-Buffering, which nginx
// honours, ask proxies on the way not to store or hold back the chunks.
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

// The deadline covers this one write and is lifted afterwards, because one-shot and WebSocket
// connections stay in use once their head is sent.
Task<Result<>> WriteAll(net::Conn& c, std::string_view s) {
  (void)c.SetWriteDeadline(net::HandshakeDeadline());
  auto w = co_await c.Write(net::AsBytes(s));
  (void)c.SetWriteDeadline(net::kNoDeadline);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// An empty string means the random source failed; Authorize then answers 500.
std::string NewSessionToken() {
  std::array<std::byte, 16> b{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 16) != 1) return {};
  return http1::Base64Encode(b, true, false);
}

// The RFC 6455 answer to the client's key: SHA-1 over the key and the fixed GUID gives 20 bytes,
// which become 28 Base64 characters.
std::string WebSocketAccept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::byte, 20> d{};
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), reinterpret_cast<unsigned char*>(d.data()));
  return http1::Base64Encode(d, false, true);
}

// Connection is a comma list and is matched item by item: for "keep-alive, Upgrade" the first pass
// drops the first item and the second finds the upgrade token. Letter case is ignored.
bool LooksLikeUpgrade(const http1::Header& h) {
  if (!http1::EqualFold(TrimView(h.Get("upgrade")), "websocket")) return false;
  std::string_view c = h.Get("connection");
  while (!c.empty()) {
    auto comma = c.find(',');
    if (http1::EqualFold(TrimView(c.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    c.remove_prefix(comma + 1);
  }
  return false;
}

// The early data of an opening request ("ed"); false when it does not
// decode.
bool EarlyData(std::string_view query, Bytes& out) {
  const auto v = xhttp::QueryGet(query, "ed");
  const auto ed = TrimView(v);
  // Having no early data is normal: out stays empty and the callers skip the early step.
  if (ed.empty()) return true;
  auto d = http1::Base64Decode(ed, true);
  if (!d) return false;
  out.assign(d->begin(), d->end());
  return true;
}

}  // namespace

// The table's side of a session: pushes write into end and pulls read from it, while the Sudoku
// server holds the other end of the pipe. Once the session is in the table, last and down_done are
// used under Server::mu_.
struct Server::Session {
  std::shared_ptr<HalfPipeEnd> end;
  std::chrono::steady_clock::time_point last;
  bool down_done = false;  // the Sudoku server ended the downlink
};

// One request being served: the raw connection, every byte read from it
// and the parsed head.
struct Server::Request {
  net::ConnPtr raw;
  Bytes all;       // every byte read, in order
  size_t head_len = 0;  // of `all`, the head through its empty line
  Head head;
  std::string path;   // decoded, root stripped
  std::string query;  // raw

  // What was read past the head already belongs to the body or the WebSocket stream, so it must be
  // fed to the next reader first.
  Bytes Rest() const { return Bytes(all.begin() + std::ptrdiff_t(head_len), all.end()); }
  std::string Token() const {
    // A non-blank Authorization header wins over the auth query parameter.
    auto v = head.header.Get("authorization");
    if (!TrimView(v).empty()) return std::string(v);
    return xhttp::QueryGet(query, "auth");
  }
};

// Holds the server and the request by reference, so it may be used only while the HandleConn call
// that owns the request is running.
struct ServerOps {
  Server& s;
  Server::Request& q;

  HandleResult PassOn(bool rejected) const {
    HandleResult r;
    r.outcome = Outcome::kPassOn;
    // The read deadline must be lifted before this point, as HandleConn does, or it would follow
    // the connection to the next handler.
    r.conn = std::make_shared<ReplayConn>(q.raw, q.all);
    r.rejected = rejected;
    return r;
  }
  Task<HandleResult> Answer(int status, std::string_view text) const {
    (void)co_await WriteAll(*q.raw, SimpleResponse(status, text));
    (void)q.raw->Close();
    co_return HandleResult{};
  }
  // With pass_ set the client gets no answer from here: the connection is handed on and the status
  // and text remain in why. Otherwise they are sent and the connection is closed.
  Task<HandleResult> Reject(int status, std::string_view text) const {
    if (s.pass_) {
      auto r = PassOn(true);
      r.why = fmt::format("{} {}", status, text);
      co_return r;
    }
    co_return co_await Answer(status, text);
  }

  Task<HandleResult> Dispatch(const std::string& kind);
  Task<HandleResult> Session(std::string_view mode);
  Task<HandleResult> Authorize(Bytes early);
  Task<HandleResult> Push(bool poll);
  Task<HandleResult> Pull(bool poll);
  Task<HandleResult> OneShot();
  Task<HandleResult> WebSocket();
};

// Zero or negative limits select the defaults: 10 s for a pull, 120 s idle time and 1024 sessions.
std::shared_ptr<Server> Server::New(ServerSettings st) {
  auto s = std::make_shared<Server>();
  s->mode_ = NormalizeMode(st.mode);
  s->root_ = st.path_root;
  s->pass_ = st.pass_through_on_reject;
  s->auth_ = Auth::New(st.auth_key);
  s->pull_timeout_ = st.pull_read_timeout.count() > 0 ? st.pull_read_timeout : std::chrono::milliseconds(10000);
  s->idle_ = st.session_idle.count() > 0 ? st.session_idle : std::chrono::milliseconds(120000);
  s->max_sessions_ = st.max_sessions > 0 ? st.max_sessions : 1024;
  s->early_ = std::move(st.early);
  s->clock_ = st.clock ? st.clock : Clock::System();
  return s;
}

Server::~Server() { Close(); }

// Takes the table out under the lock and closes the ends after releasing it. Setting closed_ keeps
// StartSweeper from starting a task later, so sweep_cancel_ no longer changes when it is used
// here. A second call, as from the destructor, finds an empty table.
void Server::Close() {
  std::map<std::string, SessionPtr, std::less<>> all;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    all.swap(sessions_);
  }
  if (sweep_cancel_) sweep_cancel_();
  for (auto& [_, ses] : all) (void)ses->end->Close();
}

size_t Server::Sessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// Null for an unknown token. The returned pointer keeps the session object alive after a Drop,
// though its end is closed by then. Pass touch as false for a mere lookup that must not restart
// the idle time.
Server::SessionPtr Server::Get(const std::string& token, bool touch) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  if (touch) it->second->last = clock_->Now();
  return it->second;
}

void Server::Touch(const SessionPtr& ses) {
  std::lock_guard l(mu_);
  ses->last = clock_->Now();
}

// Of two racing calls the later finds no entry and does nothing. Closing the end gives the Sudoku
// server end of stream on its reads and an error on its writes.
void Server::Drop(const std::string& token) {
  SessionPtr ses;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    ses = std::move(it->second);
    sessions_.erase(it);
  }
  (void)ses->end->Close();
}

void Server::ReapIdle() {
  std::vector<SessionPtr> gone;
  {
    std::lock_guard l(mu_);
    const auto now = clock_->Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // With the default of 120 s, a session last used at second 0 goes in the first sweep from
      // second 120 on. It is collected here and closed after the unlock, so mu_ is not held while
      // pipe waiters are woken.
      if (now - it->second->last >= idle_) {
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ses : gone) (void)ses->end->Close();
}

// Called for each new session; the first call starts the task and later ones return at once.
void Server::StartSweeper(const Executor& ex) {
  {
    std::lock_guard l(mu_);
    if (sweeping_ || closed_) return;
    sweeping_ = true;
    std::tie(sweep_ctx_, sweep_cancel_) = task::Context::WithCancel(task::Context::Background());
  }
  // An eighth of the idle time, kept within 50 ms and 5 s: 120 s gives 15 s, cut to 5 s, and 200
  // ms gives 25 ms, raised to 50 ms.
  auto period = std::clamp<std::chrono::milliseconds>(idle_ / 8, std::chrono::milliseconds(50),
                                                      std::chrono::milliseconds(5000));
  // A weak reference lets the server be destroyed while the sweeper sleeps; the task takes a
  // strong one just for the sweep and ends when there is none.
  std::weak_ptr<Server> weak = weak_from_this();
  auto ctx = sweep_ctx_;
  // The state goes in as parameters, which are copied into the coroutine frame. Captures would
  // live in the lambda object, a temporary that may be gone when the task resumes.
  task::Spawn(
      ex,
      [](std::weak_ptr<Server> weak, task::Context ctx, std::chrono::milliseconds period) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!ctx.IsDone()) {
          t.expires_after(period);
          // Cancelling wakes the timer instead of letting the task sleep out its period. It is
          // posted to the timer's executor because a timer must not be used from two threads at
          // once.
          auto reg = ctx.AfterFunc([&t] { asio::post(t.get_executor(), [&t] { t.cancel(); }); });
          (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          reg.Stop();
          auto s = weak.lock();
          if (!s) co_return;
          s->ReapIdle();
        }
      }(weak, ctx, period),
      "sudoku tunnel sweeper");
}

// Reads just enough to classify the connection, then serves it or passes it on. The form comes
// from the x-sudoku-tunnel header or, without one, from what the token verifies for.
Task<HandleResult> Server::HandleConn(net::ConnPtr raw) {
  HandleResult out;
  if (!raw) {
    out.err = Error::New("nil conn");
    co_return out;
  }
  Request q;
  q.raw = raw;
  (void)raw->SetReadDeadline(net::Clock::now() + kHeadTime);
  uint8_t buf[kLine];
  while (q.all.size() < 4) {
    // Asks for no more than the missing bytes: with 1 byte held it asks for 3. A stream that is
    // not HTTP is thus told apart with four bytes taken.
    auto r = co_await raw->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), 4 - q.all.size()));
    if (!r) {
      (void)raw->SetReadDeadline(net::kNoDeadline);
      // A connection that fails before its first byte is reported as an error; one that stops
      // after one to three bytes is passed on with them.
      if (q.all.empty()) {
        out.err = r.error();
        co_return out;
      }
      co_return ServerOps{*this, q}.PassOn(false);
    }
    q.all.insert(q.all.end(), buf, buf + *r);
  }
  if (!sudoku::LooksLikeHTTPRequestStart(std::span<const uint8_t>(q.all).first(4))) {
    (void)raw->SetReadDeadline(net::kNoDeadline);
    co_return ServerOps{*this, q}.PassOn(false);
  }
  // The head: lines of at most 4 KiB, 32 KiB in all, within the deadline.
  size_t line_start = 0;
  bool complete = false;
  for (;;) {
    // Scanning restarts at the beginning of the unfinished line, not where the last read stopped,
    // so a line split over two reads is measured whole.
    size_t i = line_start;
    while (!complete && i < q.all.size()) {
      if (q.all[i] == '\n') {
        const size_t len = i + 1 - line_start;
        if (len > kLine) break;
        // An empty line is a lone LF or CR LF. It ends the head only after another line; at offset
        // 0 it is skipped.
        const bool empty = (len == 1) || (len == 2 && q.all[line_start] == '\r');
        if (empty && line_start > 0) {
          complete = true;
          q.head_len = i + 1;
        }
        line_start = i + 1;
      }
      ++i;
    }
    if (complete || i - line_start > kLine || q.all.size() > kMaxHead) break;
    auto r = co_await raw->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
    if (!r) break;
    q.all.insert(q.all.end(), buf, buf + *r);
  }
  (void)raw->SetReadDeadline(net::kNoDeadline);
  std::optional<Head> head;
  if (complete && q.head_len <= kMaxHead)
    head = ParseHead(std::string_view(reinterpret_cast<const char*>(q.all.data()), q.head_len));
  // A failed read, an expired deadline, an oversized head and a malformed request line end alike
  // here: the connection is passed on, not refused.
  if (!head) co_return ServerOps{*this, q}.PassOn(false);
  q.head = std::move(*head);
  ServerOps ops{*this, q};
  std::string kind = Lower(q.head.header.Get("x-sudoku-tunnel"));
  // A request without the header can still show its form through its token. This needs a key and a
  // tunnel path; lacking either, it is passed on as plain traffic.
  if (kind.empty() && auth_) {
    auto t = SplitTarget(q.head.target);
    if (t) {
      auto p = StripPathRoot(root_, t->first);
      if (p && IsTunnelPath(*p)) {
        q.query = t->second;
        const auto tok = q.Token();
        const auto now = clock_->UnixSeconds();
        const bool st = auth_->Verify(tok, "stream", q.head.method, *p, now);
        const bool po = auth_->Verify(tok, "poll", q.head.method, *p, now);
        // The token must verify for exactly one form. If it fits both or neither, kind stays empty
        // and the request is passed on below.
        if (st != po) kind = st ? "stream" : "poll";
      }
    }
  }
  if (kind.empty()) co_return ops.PassOn(false);
  co_return co_await ops.Dispatch(kind);
}

// Mode auto accepts the three forms, another mode just its own: a poll request in mode stream is
// rejected with 404.
Task<HandleResult> ServerOps::Dispatch(const std::string& kind) {
  const auto& m = s.mode_;
  const bool any = m == "auto";
  if (kind == "stream" && (m == "stream" || any)) co_return co_await Session("stream");
  if (kind == "poll" && (m == "poll" || any)) co_return co_await Session("poll");
  if (kind == "ws" && (m == "ws" || any)) co_return co_await WebSocket();
  co_return co_await Reject(404, "not found");
}

// Serves the stream and poll forms. Path and token are checked before a session is looked up, and
// a wrong path and a failed token get the same 404, so the client cannot tell them apart.
Task<HandleResult> ServerOps::Session(std::string_view mode) {
  auto t = SplitTarget(q.head.target);
  if (!t) co_return co_await Reject(400, "bad request");
  auto p = StripPathRoot(s.root_, t->first);
  if (!p || !IsTunnelPath(*p)) co_return co_await Reject(404, "not found");
  q.path = *p;
  q.query = t->second;
  if (!VerifyValue(s.auth_, q.Token(), mode, q.head.method, q.path, s.clock_->UnixSeconds()))
    co_return co_await Reject(404, "not found");
  const std::string token = xhttp::QueryGet(q.query, "token");
  const bool close = xhttp::QueryGet(q.query, "close") == "1";
  const bool fin = xhttp::QueryGet(q.query, "fin") == "1";
  const bool poll = mode == "poll";
  // Upper-cased for the comparisons below; the verification above used the method as it was sent.
  std::string method = q.head.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method == "GET") {
    if (token.empty() && q.path == "/session") {
      Bytes early;
      if (!EarlyData(q.query, early)) co_return co_await Reject(400, "bad request");
      co_return co_await Authorize(std::move(early));
    }
    if (!token.empty() && q.path == "/stream") {
      // With pass_ set, an unknown token is handed on here, before Pull would answer 403. The
      // lookup leaves the idle time alone.
      if (s.pass_ && !s.Get(token, false)) co_return co_await Reject(404, "not found");
      co_return co_await Pull(poll);
    }
    co_return co_await Reject(400, "bad request");
  }
  if (method == "POST") {
    if (!token.empty() && q.path == "/api/v1/upload") {
      if (s.pass_ && !s.Get(token, false)) co_return co_await Reject(404, "not found");
      if (close) {
        // Ends both directions and forgets the session. Without pass_, an unknown token also gets
        // 200, so a client may repeat its close.
        s.Drop(token);
        co_return co_await Answer(200, "OK");
      }
      if (fin) {
        // Closes the uplink alone: the Sudoku server reads end of stream, while the downlink still
        // carries bytes to pulls.
        if (auto ses = s.Get(token, true)) (void)ses->end->CloseWrite();
        co_return co_await Answer(200, "OK");
      }
      co_return co_await Push(poll);
    }
    // What remains is a POST that is no upload with a token. In the stream form it carries the
    // whole tunnel itself; the poll form has no such request.
    if (!poll) co_return co_await OneShot();
    co_return co_await Reject(400, "bad request");
  }
  co_return co_await Reject(400, "bad request");
}

// Opens a session and answers with its token. The session enters the table before the answer goes
// out, since the client may use the token on another connection at once.
Task<HandleResult> ServerOps::Authorize(Bytes early) {
  const auto token = NewSessionToken();
  if (token.empty()) co_return co_await Answer(500, "internal error");
  // A bounded table: replayed or hoarded session requests cannot grow it.
  if (s.Sessions() >= s.max_sessions_) co_return co_await Answer(503, "busy");
  const auto ex = q.raw->GetExecutor();
  // The Sudoku server gets server_end, possibly wrapped; session_end stays in the table for pushes
  // and pulls.
  auto [server_end, session_end] = NewHalfPipe(ex, ex);
  server_end->SetAddresses(q.raw->LocalAddr(), q.raw->RemoteAddr());
  net::ConnPtr handed = server_end;
  Bytes response;
  if (!early.empty() && s.early_) {
    // Runs before the table entry is made, so a failure has just the two pipe ends to close.
    auto prep = co_await s.early_(std::move(early));
    if (!prep) {
      (void)server_end->Close();
      (void)session_end->Close();
      co_return co_await Reject(404, "not found");
    }
    response = std::move(prep->response);
    if (prep->wrap) {
      auto w = prep->wrap(server_end);
      if (!w) {
        (void)server_end->Close();
        (void)session_end->Close();
        co_return co_await Answer(500, "internal error");
      }
      handed = std::make_shared<EarlyHandshakeConn>(*w, prep->user_hash);
    }
  }
  {
    std::lock_guard l(s.mu_);
    s.sessions_[token] = std::make_shared<Server::Session>(Server::Session{session_end, s.clock_->Now()});
  }
  s.StartSweeper(ex);
  // The body is one line with the token and, if the early step gave a response, a second line with
  // that response in Base64.
  std::string body = "token=" + token;
  if (!response.empty()) body += "\ned=" + http1::Base64Encode(std::as_bytes(std::span(response)), true, false);
  (void)co_await WriteAll(
      *q.raw, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
                          "Pragma: no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          body.size(), body));
  (void)q.raw->Close();
  HandleResult r;
  r.outcome = Outcome::kTunnel;
  r.conn = handed;
  co_return r;
}

// Reads the upload whole, then writes it into the pipe. That write returns once the other end has
// read the bytes, so a 200 means they were taken, and a client that waits for it before the next
// upload keeps its bytes in order.
Task<HandleResult> ServerOps::Push(bool poll) {
  const std::string token = xhttp::QueryGet(q.query, "token");
  auto ses = s.Get(token, true);
  if (!ses) co_return co_await Answer(403, "forbidden");
  auto framing = xhttp::h1::RequestFraming(q.head.header);
  if (!framing) co_return co_await Answer(400, "bad request");
  // With no framing in the header, the body runs to the end of the connection.
  if (framing->first == xhttp::h1::Framing::kNone) framing->first = xhttp::h1::Framing::kToEOF;
  auto body = std::make_shared<xhttp::h1::BodyReader>(q.raw, ToBuffer(q.Rest()), framing->first, framing->second);
  // A slow sender has the first-request time for its whole body.
  (void)q.raw->SetReadDeadline(net::HandshakeDeadline());
  auto data = co_await body->ReadAll(kMaxPush);
  (void)q.raw->SetReadDeadline(net::kNoDeadline);
  if (!data) {
    if (data.error().Is(http1::ErrBodyTooLarge) && !poll) co_return co_await Answer(413, "too large");
    co_return co_await Answer(400, "bad request");
  }
  auto deliver = [&](std::string_view piece) -> Task<bool> {
    (void)ses->end->SetWriteDeadline(net::Clock::now() + kPushWait);
    auto w = co_await ses->end->Write(net::AsBytes(piece));
    (void)ses->end->SetWriteDeadline(net::kNoDeadline);
    // The idle time restarts after the write too, as the wait for a reader may have taken up to 30
    // s.
    if (w) s.Touch(ses);
    co_return bool(w);
  };
  if (!poll) {
    if (!data->empty()) {
      const bool ok = co_await deliver(*data);
      if (!ok) {
        // Part of the piece may have been read before the write failed. Sending it again would
        // repeat bytes and going on would leave a gap, so the session is given up.
        s.Drop(token);
        co_return co_await Answer(410, "gone");
      }
    }
    co_return co_await Answer(200, "OK");
  }
  std::string_view rest = *data;
  // The poll form holds one Base64 text per line, decoded and delivered in order; blank lines are
  // skipped. A line that does not decode gives 400, with the lines before it already delivered.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = TrimView(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    auto d = http1::Base64Decode(line, false);
    if (!d) co_return co_await Answer(400, "bad request");
    if (d->empty()) continue;
    const bool ok = co_await deliver(*d);
    if (!ok) {
      s.Drop(token);
      co_return co_await Answer(410, "gone");
    }
  }
  co_return co_await Answer(200, "OK");
}

// Streams the downlink as chunks until the pipe stays silent for pull_timeout_, the stream ends or
// a write fails. After a timeout the session stays in the table and the client's next pull goes on
// from there.
Task<HandleResult> ServerOps::Pull(bool poll) {
  const std::string token = xhttp::QueryGet(q.query, "token");
  auto ses = s.Get(token, true);
  if (!ses) co_return co_await Answer(403, "forbidden");
  {
    std::unique_lock l(s.mu_);
    if (ses->down_done) {
      // Every byte went out before: "gone" tells the client its stream
      // ended, instead of empty pulls until the session is reaped (its
      // close request then ends the session).
      l.unlock();
      co_return co_await Answer(410, "gone");
    }
  }
  auto& raw = *q.raw;
  if (auto w = co_await WriteAll(raw, kChunkedHead); !w) {
    (void)raw.Close();
    HandleResult r;
    r.err = w.error();
    co_return r;
  }
  std::vector<std::byte> buf(kPullChunk);
  bool timed_out = false;
  for (;;) {
    (void)ses->end->SetReadDeadline(net::Clock::now() + s.pull_timeout_);
    // The deadline is set anew before each read, so it limits silence and not the length of the
    // pull.
    auto r = co_await ses->end->Read(buf);
    if (!r) {
      const auto& e = r.error();
      timed_out = e.Is(ErrTimeout);
      if (e.Is(ErrEOF)) {
        std::lock_guard l(s.mu_);
        // Kept for the next pull, which gets 410; this one still ends as a normal response.
        ses->down_done = true;
      }
      // A timeout, end of stream and a closed pipe are ordinary ends of a pull and leave the table
      // entry alone; another error drops it.
      if (!timed_out && !e.Is(ErrEOF) && !e.Is(ErrClosedPipe) && !e.Is(ErrClosed)) s.Drop(token);
      break;
    }
    // Bytes moving keep the session alive: a long download is no idle one.
    s.Touch(ses);
    std::string out;
    // Each piece gets its own Base64 text and newline, so the client can decode line by line: a
    // full 32768 bytes become 43692 characters plus the newline. out must outlive the write below,
    // since chunk is a view of it.
    if (poll) out = http1::Base64Encode(net::ConstBytes(buf.data(), *r), false, true) + "\n";
    const net::ConstBytes chunk = poll ? net::AsBytes(out) : net::ConstBytes(buf.data(), *r);
    (void)raw.SetWriteDeadline(net::Clock::now() + kPushWait);
    auto w = co_await xhttp::h1::WriteChunk(raw, chunk);
    (void)raw.SetWriteDeadline(net::kNoDeadline);
    if (!w) {
      // The client went away mid-pull: the bytes taken are lost, so the
      // session cannot go on.
      s.Drop(token);
      (void)raw.Close();
      co_return HandleResult{};
    }
  }
  (void)ses->end->SetReadDeadline(net::kNoDeadline);
  // A poll pull that ran into its timeout closes with an empty line, which carries no data.
  if (poll && timed_out) (void)co_await xhttp::h1::WriteChunk(raw, net::AsBytes(std::string_view("\n")));
  (void)raw.SetWriteDeadline(net::HandshakeDeadline());
  (void)co_await xhttp::h1::FinishChunks(raw);
  (void)raw.Close();
  co_return HandleResult{};
}

// Turns the POST itself into the tunnel: request body up, chunked response down. The response head
// goes out before the body is read, so both directions can run at once.
Task<HandleResult> ServerOps::OneShot() {
  auto framing = xhttp::h1::RequestFraming(q.head.header);
  if (!framing) {
    (void)q.raw->Close();
    HandleResult r;
    r.err = framing.error();
    co_return r;
  }
  if (framing->first == xhttp::h1::Framing::kNone) framing->first = xhttp::h1::Framing::kToEOF;
  if (auto w = co_await WriteAll(*q.raw, kChunkedHead); !w) {
    (void)q.raw->Close();
    HandleResult r;
    r.err = w.error();
    co_return r;
  }
  auto body = std::make_shared<xhttp::h1::BodyReader>(q.raw, ToBuffer(q.Rest()), framing->first, framing->second);
  auto c = std::make_shared<BodyConn>(q.raw, std::move(body));
  HandleResult r;
  r.outcome = Outcome::kTunnel;
  r.conn = c;
  co_return r;
}

// Checks the path, upgrade headers and token, then switches protocols and hands on the framed
// connection. Early data is prepared before the 101 because its response travels in that head, as
// X-Sudoku-Early.
Task<HandleResult> ServerOps::WebSocket() {
  auto t = SplitTarget(q.head.target);
  if (!t) co_return co_await Reject(400, "bad request");
  auto p = StripPathRoot(s.root_, t->first);
  if (!p || *p != "/ws") co_return co_await Reject(404, "not found");
  q.path = *p;
  q.query = t->second;
  if (!http1::EqualFold(TrimView(q.head.method), "GET")) co_return co_await Reject(400, "bad request");
  if (!LooksLikeUpgrade(q.head.header)) co_return co_await Reject(400, "bad request");
  if (!VerifyValue(s.auth_, q.Token(), "ws", q.head.method, q.path, s.clock_->UnixSeconds()))
    co_return co_await Reject(404, "not found");
  Bytes early;
  if (!EarlyData(q.query, early)) co_return co_await Reject(400, "bad request");
  std::optional<PreparedServerEarly> prep;
  if (!early.empty() && s.early_) {
    auto r = co_await s.early_(std::move(early));
    if (!r) co_return co_await Reject(404, "not found");
    prep = std::move(*r);
  }
  const auto key = TrimView(q.head.header.Get("sec-websocket-key"));
  if (key.empty() || TrimView(q.head.header.Get("sec-websocket-version")) != "13") {
    co_return co_await Answer(400, "bad request");
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + WebSocketAccept(key) + "\r\n";
  if (prep && !prep->response.empty())
    resp += "X-Sudoku-Early: " + http1::Base64Encode(std::as_bytes(std::span(prep->response)), true, false) + "\r\n";
  resp += "\r\n";
  if (auto w = co_await WriteAll(*q.raw, resp); !w) {
    (void)q.raw->Close();
    co_return HandleResult{};
  }
  net::ConnPtr ws = std::make_shared<vmess::WebsocketConn>(q.raw, false, ToBuffer(q.Rest()));
  if (prep && prep->wrap) {
    auto w = prep->wrap(ws);
    // The 101 has already been sent, so a failed wrap can no longer be answered with a status;
    // closing is what remains.
    if (!w) {
      (void)ws->Close();
      co_return HandleResult{};
    }
    ws = std::make_shared<EarlyHandshakeConn>(*w, prep->user_hash);
  }
  HandleResult r;
  r.outcome = Outcome::kTunnel;
  r.conn = ws;
  co_return r;
}

}  // namespace nimbra::sudoku::tunnel
