/*
 * Serves an HTTP proxy on accepted connections. HandleConn reads one request head at a time,
 * authenticates it and then takes one of three paths: CONNECT hands the raw connection to the
 * tunnel, an upgrade request is relayed after one exchange of heads, and a plain request goes
 * through Forward. Forward talks to a pipe whose far end the tunnel routes, and the Client keeps
 * finished pipes for reuse. While an answer is read, WatchClient sends the request body and then
 * peeks at the client; the loop must wait for that peek before reading again, as both use the same
 * buffered connection.
 */
#include "listener/http/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/bufconn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "common/socks5/addr.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "log/log.h"

namespace nimbra::http {

namespace {

// ReadHead checks this after appending a piece without finding the end, so a head may pass the
// size by part of one buffered piece before it is refused.
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxIdle = 100;

using Header = std::pair<std::string, std::string>;

// The casts to unsigned char are needed because tolower is undefined for negative values, which a
// byte above 127 gives where char is signed.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower((unsigned char)c));
  return out;
}

// Keeps fields in arrival order with their spelling, and matches names without regard to case.
// Lookups are linear scans, and duplicates may be present.
struct Headers {
  std::vector<Header> list;
  const std::string* Get(std::string_view name) const {
    for (auto& h : list)
      if (IEquals(h.first, name)) return &h.second;
    return nullptr;
  }
  void Del(std::string_view name) {
    std::erase_if(list, [&](const Header& h) { return IEquals(h.first, name); });
  }
  void Set(std::string name, std::string value) {
    Del(name);
    list.emplace_back(std::move(name), std::move(value));
  }
  // Every comma-separated, trimmed token of every field called `name`.
  std::vector<std::string> Tokens(std::string_view name) const {
    // "close, , TE" yields close and TE: blank tokens are dropped. The tokens are copies, so
    // fields can be deleted while looping over them.
    std::vector<std::string> out;
    for (auto& h : list) {
      if (!IEquals(h.first, name)) continue;
      std::string_view v = h.second;
      while (!v.empty()) {
        auto c = v.find(',');
        auto t = Trim(v.substr(0, c));
        if (!t.empty()) out.emplace_back(t);
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
      }
    }
    return out;
  }
};

// A request or response head. For a request `a` is the method and `b` the
// target; for a response `a` is the status code and `b` the reason.
struct Head {
  std::string a, b;
  int major = 1, minor = 1;
  Headers headers;
};

// Accepts the exact shape HTTP/d.d, eight characters with one digit on each side of the dot, and
// changes h only on success.
bool ParseVersion(std::string_view v, Head& h) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit((unsigned char)v[5]) || v[6] != '.' ||
      !std::isdigit((unsigned char)v[7]))
    return false;
  h.major = v[5] - '0';
  h.minor = v[7] - '0';
  return true;
}

// Reads one head (through the empty line) without taking any byte past it.
Task<Result<std::string>> ReadHead(net::BufferedConn& c) {
  std::string head;
  for (;;) {
    if (c.Buffered() == 0) {
      // Peek brings bytes in without consuming them; nothing to show means the stream ended or
      // failed, also in the middle of a head.
      auto p = co_await c.Peek(1);
      if (p.bytes.empty()) co_return Fail(p.err ? *p.err : Error(ErrUnexpectedEOF));
    }
    auto avail = net::AsText(c.BufferedBytes());
    // The end mark may be split between two reads, so the last three bytes already taken are
    // searched together with the new ones. If head ends in \r\n\r and \n arrives, pos is 0 and
    // take is 0 + 4 - 3 = 1. What follows the mark stays buffered for the body.
    size_t keep = head.size() >= 3 ? 3 : head.size();
    std::string probe = head.substr(head.size() - keep) + std::string(avail);
    auto pos = probe.find("\r\n\r\n");
    size_t take = pos == std::string::npos ? avail.size() : pos + 4 - keep;
    // Appending comes before Discard, because avail points into the buffer.
    head.append(avail.substr(0, take));
    co_await c.Discard(take);
    if (pos != std::string::npos) co_return head;
    if (head.size() > kMaxHead) co_return Failf("http: head too large");
  }
}

// Expects text ending in the empty line, as ReadHead returns it, since each line end is looked up
// on the assumption that it exists. For a response "HTTP/1.1 404 Not Found" the cuts at the first
// two blanks give a = 404 and b = Not Found; the reason may be missing.
Result<Head> ParseHead(std::string_view text, bool request) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return Failf("malformed HTTP start line");
  auto s2 = line.find(' ', s1 + 1);
  if (request) {
    if (s2 == std::string_view::npos || !ParseVersion(line.substr(s2 + 1), h)) return Failf("malformed HTTP request");
    h.a = std::string(line.substr(0, s1));
    h.b = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    if (h.a.empty() || h.b.empty()) return Failf("malformed HTTP request");
  } else {
    if (!ParseVersion(line.substr(0, s1), h)) return Failf("malformed HTTP response");
    h.a = std::string(line.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1));
    if (s2 != std::string_view::npos) h.b = std::string(line.substr(s2 + 1));
    if (h.a.size() != 3 || !std::all_of(h.a.begin(), h.a.end(), [](char c) { return std::isdigit((unsigned char)c); }))
      return Failf("malformed HTTP status code");
  }
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Failf("malformed HTTP header");
    h.headers.list.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return h;
}

std::string Serialize(const Head& h, bool request) {
  std::string out;
  if (request) out = h.a + " " + h.b + fmt::format(" HTTP/{}.{}\r\n", h.major, h.minor);
  else out = fmt::format("HTTP/{}.{} {} {}\r\n", h.major, h.minor, h.a, h.b);
  for (auto& [k, v] : h.headers.list) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

void RemoveProxyHeaders(Headers& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}
void RemoveHopByHopHeaders(Headers& h) {
  // Connection names further fields that belong to this hop, so it is read before it is deleted
  // itself. Transfer-Encoding goes too: a caller that passes a chunked body on takes the framing
  // beforehand and sets the field again.
  for (auto& name : h.Tokens("Connection")) h.Del(name);
  RemoveProxyHeaders(h);
  for (auto n : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) h.Del(n);
}

// How a message body is framed.
struct Framing {
  bool chunked = false;
  std::optional<uint64_t> length;  // none and not chunked: until the stream ends
};
Result<Framing> FramingOf(const Headers& h) {
  Framing f;
  auto te = h.Tokens("Transfer-Encoding");
  // chunked has to be the last coding, as only then does the body mark its own end. When present
  // it wins over Content-Length.
  if (!te.empty()) {
    if (!IEquals(te.back(), "chunked")) return Failf("unsupported transfer encoding");
    f.chunked = true;
    return f;
  }
  if (auto* cl = h.Get("Content-Length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    // The whole value must be digits: "12a" stops early and a blank value gives no number, so both
    // fail, as does a value beyond 64 bits.
    if (ec != std::errc() || end != cl->data() + cl->size()) return Failf("bad Content-Length");
    f.length = n;
  }
  return f;
}

// `src_failed`, when given, is set when the failure was the source's.
Task<Result<>> CopyN(net::Conn& dst, net::BufferedConn& src, uint64_t n, bool* src_failed = nullptr) {
  pool::Buffer buf(16 * 1024);
  while (n > 0) {
    // Asks for no more than n, so bytes of the next message stay in src.
    auto want = static_cast<size_t>(std::min<uint64_t>(n, buf.Cap()));
    auto r = co_await src.Read(buf.Storage().subspan(0, want));
    if (!r && src_failed) *src_failed = true;
    // The end of the stream before n bytes is a cut-off body, not a normal end.
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
    auto w = co_await dst.Write(buf.Storage().subspan(0, *r));
    if (!w) co_return Fail(w.error());
    n -= *r;
  }
  co_return Ok();
}

// Returns the line with its \r\n so CopyChunked can send it on as it came. Lines over 4096 bytes
// fail.
Task<Result<std::string>> ReadLine(net::BufferedConn& c) {
  std::string line;
  for (;;) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    line.push_back(static_cast<char>(*b));
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") co_return line;
    if (line.size() > 4096) co_return Failf("http: line too long");
  }
}

// Passes a chunked body through unchanged, trailers included.
Task<Result<>> CopyChunked(net::Conn& dst, net::BufferedConn& src, bool* src_failed) {
  bool ignored = false;
  if (!src_failed) src_failed = &ignored;
  for (;;) {
    auto line = co_await ReadLine(src);
    if (!line) {
      *src_failed = true;
      co_return Fail(line.error());
    }
    uint64_t size = 0;
    // Cuts a chunk extension off: "1a;x=1\r\n" leaves 1a, which is 26 in base 16.
    auto hex = line->substr(0, line->find_first_of(";\r"));
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (ec != std::errc() || hex.empty()) {
      *src_failed = true;
      co_return Failf("http: bad chunk size");
    }
    NIMBRA_CO_TRY_VOID(co_await dst.Write(net::AsBytes(*line)));
    if (size == 0) break;
    // The two extra bytes are the \r\n after the chunk data, so a chunk of 26 copies 28 bytes.
    NIMBRA_CO_TRY_VOID(co_await CopyN(dst, src, size + 2, src_failed));
  }
  // After the zero chunk come optional trailer lines; the empty line ends the body.
  for (;;) {
    auto line = co_await ReadLine(src);
    if (!line) {
      *src_failed = true;
      co_return Fail(line.error());
    }
    NIMBRA_CO_TRY_VOID(co_await dst.Write(net::AsBytes(*line)));
    if (*line == "\r\n") co_return Ok();
  }
}

Task<Result<>> CopyUntilEOF(net::Conn& dst, net::BufferedConn& src, bool* src_failed) {
  pool::Buffer buf(16 * 1024);
  for (;;) {
    auto r = co_await src.Read(buf.Storage());
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return Ok();
      if (src_failed) *src_failed = true;
      co_return Fail(r.error());
    }
    NIMBRA_CO_TRY_VOID(co_await dst.Write(buf.Storage().subspan(0, *r)));
  }
}

Task<Result<>> CopyBody(net::Conn& dst, net::BufferedConn& src, const Framing& f, bool* src_failed = nullptr) {
  if (f.chunked) co_return co_await CopyChunked(dst, src, src_failed);
  if (f.length) co_return co_await CopyN(dst, src, *f.length, src_failed);
  co_return co_await CopyUntilEOF(dst, src, src_failed);
}

std::string_view Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "";
  }
}

Head ResponseWith(const Head& req, int code) {
  Head h;
  h.a = std::to_string(code);
  h.b = std::string(Reason(code));
  h.major = req.major;
  h.minor = req.minor;
  if (code == 407) h.headers.Set("Proxy-Authenticate", "Basic");
  h.headers.Set("Content-Length", "0");
  return h;
}

// Strict decoder: the length must be a multiple of 4 and = may stand only in the last two places
// of the last group. "dTpw" has the values 29, 19, 41, 48 and gives u:p; "dTo=" has one pad and
// gives the two bytes u:.
std::optional<std::string> DecodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[j] = val(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

struct AuthResult {
  int refusal = 0;  // 0, 403 or 407
  std::string user;
};

// 407 asks for credentials that are missing, 403 refuses ones that are wrong or cannot be decoded.
// Without an authenticator the request passes, and a user name found in the field is still
// reported.
AuthResult Authenticate(const Head& req, const auth::Authenticator* a, const std::string& remote) {
  std::string cred;
  if (auto* v = req.headers.Get("Proxy-Authorization"); v && v->size() > 5 && IEquals(v->substr(0, 6), "Basic "))
    cred = v->substr(6);
  if (cred.empty() && a) return {407, ""};
  std::string user, pass;
  bool decoded = false;
  if (auto text = DecodeBase64(cred)) {
    auto colon = text->find(':');
    if (colon != std::string::npos) {
      user = text->substr(0, colon);
      pass = text->substr(colon + 1);
      decoded = true;
    }
  }
  if (!a || (decoded && a->Verify(user, pass))) {
    log::Debugln("Auth success from %s -> %s", remote, user);
    return {0, user};
  }
  log::Infoln("Auth failed from %s", remote);
  return {403, user};
}

// "http://host[:port]/path" into authority and origin-form path.
bool SplitAbsolute(std::string_view target, std::string& scheme, std::string& authority, std::string& path) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = Lower(target.substr(0, sep));
  auto rest = target.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  authority = std::string(rest.substr(0, slash));
  path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!path.empty() && path[0] == '?') path = "/" + path;
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty();
}

// Drops port 80 from an authority, keeping IPv6 hosts bracketed.
std::string WithoutPort80(const std::string& authority) {
  auto hp = net::SplitHostPort(authority);
  // "h:80" becomes h and "[::1]:80" becomes [::1]; other ports, or no port, leave the text as it
  // is.
  if (!hp || hp->second != "80") return authority;
  if (hp->first.find(':') != std::string::npos) return "[" + hp->first + "]";
  return hp->first;
}
std::string WithPort(const std::string& authority) {
  if (net::SplitHostPort(authority)) return authority;
  return authority + ":80";
}

// Takes its arguments by value, since the spawned task outlives the call to Dial. The tunnel is a
// bare pointer and has to outlive the task.
Task<void> RunInTunnel(net::ConnPtr far, socks5::Addr target, net::ConnPtr source, inbound::Additions additions,
                       constant::Tunnel* tunnel) {
  auto [c, m] = inbound::NewHTTP(target, *source, std::move(far), additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

// One upstream connection: our end of the pipe into the tunnel, and the
// tunnel's end, closed as well when the exchange is abandoned so the routed
// connection ends even while its destination stays silent.
struct UpConn {
  net::BufferedConnPtr conn;
  net::ConnPtr far;
  void Close() const { (void)conn->Close(); }
  void Abort() const {
    (void)conn->Close();
    if (far) (void)far->Close();
  }
};

struct Upstream {
  std::string key;
  UpConn up;
};

// The client of one proxied connection: dials into the tunnel and keeps
// idle upstream connections for reuse.
struct Client {
  net::ConnPtr source;
  constant::Tunnel* tunnel = nullptr;
  std::vector<Upstream> idle;

  void CloseIdle() {
    for (auto& u : idle) u.up.Close();
    idle.clear();
  }
  // Succeeds before anything is connected: the tunnel task runs on its own, so an unreachable
  // destination shows up later as a failed write or read on the pipe.
  Result<UpConn> Dial(const std::string& authority, const inbound::Additions& additions) {
    auto target = socks5::ParseAddr(WithPort(authority));
    if (target.Empty()) return Fail(socks5::ErrAddressNotSupported);
    auto ex = source->GetExecutor();
    auto [near, far] = net::deadline::Pipe(ex);
    task::Spawn(ex, RunInTunnel(far, std::move(target), source, additions, tunnel), "http upstream");
    return UpConn{net::NewBufferedConn(near), far};
  }
  // Keys are compared as written, so h and h:80 do not share a connection. The entry leaves the
  // list, which keeps one exchange per connection.
  std::optional<UpConn> TakeIdle(const std::string& key) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->key != key) continue;
      auto c = std::move(it->up);
      idle.erase(it);
      return c;
    }
    return std::nullopt;
  }
  void PutIdle(std::string key, UpConn c) {
    if (idle.size() >= kMaxIdle) {
      idle.front().up.Close();
      idle.erase(idle.begin());
    }
    idle.push_back({std::move(key), std::move(c)});
  }
};

std::atomic<int64_t> g_head_timeout_ms{60'000};

// The client's side of one exchange, run beside the upstream read: the
// request body first, then a one-byte peek (nothing is consumed) that ends
// the exchange when the client goes away. The loop reads the next request
// only after the peek has returned.
struct ClientWatch {
  task::Event body_done, peek_done;
  bool body_ok = true;   // valid once body_done is set
  bool in_flight = true;  // cleared by the loop when the exchange is over
};
using ClientWatchPtr = std::shared_ptr<ClientWatch>;

Task<void> WatchClient(ClientWatchPtr w, net::BufferedConnPtr bc, UpConn up, std::optional<Framing> body) {
  if (body) {
    bool client_failed = false;
    auto r = co_await CopyBody(*up.conn, *bc, *body, &client_failed);
    w->body_ok = r.has_value();
    w->body_done.Set();
    if (!r) {
      // Without the rest of the body the upstream cannot answer.
      if (client_failed && w->in_flight) up.Abort();
      w->peek_done.Set();
      co_return;
    }
  } else {
    w->body_done.Set();
  }
  auto p = co_await bc->Peek(1);
  // No bytes means the client went away. in_flight is checked because, once the exchange is over,
  // the same upstream may sit in the idle list.
  if (p.bytes.empty() && w->in_flight) up.Abort();
  w->peek_done.Set();
}

// Sends the request (head and body from the client) and writes the response
// back. Returns whether the client connection stays open; an error means
// nothing was written to the client yet (the caller answers 502).
struct Exchange {
  bool wrote = false;
  bool keep = false;
};

// Informational answers passed on before the final one (a server that
// keeps sending them is cut off).
inline constexpr int kMaxInterim = 8;
// How long a body the client is still sending may hold the connection after
// the final answer was passed on (the server answered before reading it).
inline constexpr auto kBodyGrace = std::chrono::seconds(1);

// The next head from the upstream, within the head time-out.
Task<Result<Head>> ReadResponseHead(net::BufferedConn& up) {
  (void)up.SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(g_head_timeout_ms.load()));
  // The deadline covers this head alone and is lifted after success and failure alike, so a slow
  // body is not cut off.
  auto text = co_await ReadHead(up);
  (void)up.SetReadDeadline(net::kNoDeadline);
  if (!text) co_return Fail(text.error());
  co_return ParseHead(*text, false);
}

Task<Result<Exchange>> Forward(Client& client, const net::BufferedConnPtr& bcp, Head req, const std::string& authority,
                               bool keep_alive, const inbound::Additions& additions, ClientWatchPtr& watch) {
  auto& bc = *bcp;
  // Taken first, because RemoveHopByHopHeaders deletes Transfer-Encoding further down.
  NIMBRA_CO_TRY(auto req_framing, FramingOf(req.headers));
  bool reused = false;
  UpConn up;
  if (auto idle = client.TakeIdle(authority)) {
    up = std::move(*idle);
    reused = true;
  } else {
    NIMBRA_CO_TRY(auto c, client.Dial(authority, additions));
    up = std::move(c);
  }
  RemoveHopByHopHeaders(req.headers);
  if (req_framing.chunked) req.headers.Set("Transfer-Encoding", "chunked");
  auto head = Serialize(req, true);
  auto w = co_await up.conn->Write(net::AsBytes(head));
  // A reused connection may have been closed while idle. No body byte has been read from the
  // client yet, so the same head can go out again on a fresh one; a failure there is final.
  if (!w && reused) {
    up.Close();
    NIMBRA_CO_TRY(auto c, client.Dial(authority, additions));
    up = std::move(c);
    w = co_await up.conn->Write(net::AsBytes(head));
  }
  if (!w) {
    up.Abort();
    co_return Fail(w.error());
  }
  // The body goes up while answers come down: a client that waits for
  // "100 Continue" sends its body only after it has seen one.
  const bool has_body = req_framing.chunked || (req_framing.length && *req_framing.length > 0);
  // Set before the watcher starts, so the caller can see through watch how far the body got even
  // when Forward returns an error.
  watch = std::make_shared<ClientWatch>();
  auto exec = co_await asio::this_coro::executor;
  task::Spawn(exec, WatchClient(watch, bcp, up, has_body ? std::optional(req_framing) : std::nullopt), "http client watch");

  Result<Head> head_read = co_await ReadResponseHead(*up.conn);
  bool wrote = false;
  // 101 is final, not informational. Answers 0 to 7 are passed on and a ninth turns into an error.
  for (int interim = 0; head_read && head_read->a.size() == 3 && head_read->a[0] == '1' && head_read->a != "101";
       ++interim) {
    if (interim == kMaxInterim) {
      head_read = Failf("http: too many informational responses");
      break;
    }
    RemoveHopByHopHeaders(head_read->headers);
    auto wi = co_await bc.Write(net::AsBytes(Serialize(*head_read, false)));
    if (!wi) {
      up.Abort();
      co_return Exchange{true, false};
    }
    wrote = true;
    head_read = co_await ReadResponseHead(*up.conn);
  }
  if (!head_read) {
    up.Abort();
    // An error would make the caller add a 502 after the interim answer, so the connection is
    // ended instead.
    if (wrote) co_return Exchange{true, false};
    co_return Fail(head_read.error());
  }
  Head resp = std::move(*head_read);
  auto framing_r = FramingOf(resp.headers);
  if (!framing_r) {
    up.Abort();
    if (wrote) co_return Exchange{true, false};
    co_return Fail(framing_r.error());
  }
  auto framing = *framing_r;
  const int code = std::atoi(resp.a.c_str());
  // These answers have no body whatever their headers say. Without this a HEAD answer with
  // Content-Length: 500 would wait for 500 bytes that do not come.
  if (req.a == "HEAD" || code / 100 == 1 || code == 204 || code == 304) framing = Framing{false, 0};
  bool upstream_close = false;
  for (auto& t : resp.headers.Tokens("Connection"))
    if (IEquals(t, "close")) upstream_close = true;
  if (resp.major == 1 && resp.minor == 0) upstream_close = true;
  RemoveHopByHopHeaders(resp.headers);

  // A body of known length tells the client where it ends, so its connection can stay open even if
  // the upstream closes. Example: keep-alive client, upstream says close, length 500 gives close =
  // false; with length 0 it stays true.
  bool close = upstream_close;
  if (!keep_alive) close = true;
  else if (framing.length && *framing.length > 0) close = false;
  if (!framing.chunked && !framing.length) close = true;  // the body ends with the stream
  if (framing.chunked) resp.headers.Set("Transfer-Encoding", "chunked");
  if (!close) {
    resp.headers.Set("Proxy-Connection", "keep-alive");
    resp.headers.Set("Connection", "keep-alive");
    resp.headers.Set("Keep-Alive", "timeout=4");
  } else {
    resp.headers.Set("Connection", "close");
  }
  Exchange ex{true, !close};
  auto wh = co_await bc.Write(net::AsBytes(Serialize(resp, false)));
  if (!wh) {
    up.Abort();
    co_return Exchange{true, false};
  }
  auto body = co_await CopyBody(bc, *up.conn, framing);
  if (!body) {
    up.Abort();
    co_return Exchange{true, false};
  }
  // The answer is through but the upload is not: wait for whichever comes first, its end or the
  // grace time.
  if (!watch->body_done.IsSet()) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer grace(exec, kBodyGrace);
    auto expired = grace.async_wait(use_nothrow);
    auto sent = watch->body_done.Wait();
    co_await (std::move(expired) || std::move(sent));
  }
  // A request body that did not go up whole leaves both connections out of step.
  if (!watch->body_done.IsSet() || !watch->body_ok) {
    up.Abort();
    co_return Exchange{true, false};
  }
  // Reusable only if the answer had its own end mark and the upstream did not ask to close.
  if (!upstream_close && (framing.chunked || framing.length)) client.PutIdle(authority, std::move(up));
  else up.Close();
  co_return ex;
}

Task<void> HandleUpgrade(net::BufferedConnPtr bc, Head req, std::string authority, Client& client,
                         inbound::Additions additions) {
  // Keeps Connection and Upgrade in place, as the destination needs them to switch protocols.
  RemoveProxyHeaders(req.headers);
  auto up = client.Dial(authority, additions);
  if (!up) {
    (void)bc->Close();
    co_return;
  }
  auto upc = up->conn;
  auto w = co_await upc->Write(net::AsBytes(Serialize(req, true)));
  Result<Head> resp = Fail(ErrUnexpectedEOF);
  if (w) {
    auto text = co_await ReadHead(*upc);
    if (text) resp = ParseHead(*text, false);
  }
  if (!resp) {
    (void)upc->Close();
    (void)bc->Close();
    co_return;
  }
  RemoveProxyHeaders(resp->headers);
  auto wr = co_await bc->Write(net::AsBytes(Serialize(*resp, false)));
  // Only 101 turns the pair into a raw stream; any other answer ends with both sides closed.
  if (wr && resp->a == "101") {
    co_await net::Relay(bc, upc);
    co_return;
  }
  (void)upc->Close();
  (void)bc->Close();
}

}  // namespace

void SetResponseHeaderTimeout(std::chrono::milliseconds d) { g_head_timeout_ms.store(d.count()); }

Task<void> HandleConn(net::ConnPtr conn, constant::Tunnel& tunnel, socks::AuthStorePtr store,
                      inbound::Additions additions) {
  // Reserves the last slot, which the loop overwrites with the user of each request.
  additions.push_back(inbound::Placeholder());
  auto bc = net::NewBufferedConn(conn);
  Client client;
  client.source = conn;
  client.tunnel = &tunnel;
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string trusted_user;  // the user who authenticated this connection
  std::string last_user;
  const std::string remote = conn->RemoteAddr().String();

  ClientWatchPtr watching;  // the last exchange's peek, which the next read must not overtake
  for (;;) {
    if (watching) {
      // The peek returns when the next request's bytes arrive or the client leaves, so this also
      // waits out the idle time. Reading earlier would put two readers on bc.
      co_await watching->peek_done.Wait();
      watching.reset();
    }
    auto text = co_await ReadHead(*bc);
    if (!text) break;
    (void)bc->SetReadDeadline(net::kNoDeadline);  // the first request's, armed at accept
    auto parsed = ParseHead(*text, true);
    if (!parsed) break;
    Head req = std::move(*parsed);
    bool keep_alive = false;
    if (auto* pc = req.headers.Get("Proxy-Connection")) keep_alive = Lower(Trim(*pc)) == "keep-alive";

    auto ar = Authenticate(req, authenticator.get(), remote);
    std::optional<Head> resp;
    if (ar.refusal == 0) {
      // With an authenticator, the first user to authenticate is kept; later credentials on the
      // connection change the user of their own request only.
      if (!trusted || !authenticator) trusted_user = ar.user;
      trusted = true;
    } else if (ar.refusal == 407 && trusted) {
      // A connection that authenticated keeps its user for later requests.
      ar.user = trusted_user;
      ar.refusal = 0;
    } else {
      resp = ResponseWith(req, ar.refusal);
    }
    additions.back() = inbound::WithInUser(ar.user);

    if (!resp) {
      if (req.a == "CONNECT") {
        // The 200 goes out before the tunnel is asked to route, so it does not say that the
        // destination was reached.
        auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.major, req.minor, 200, "Connection established");
        auto w = co_await bc->Write(net::AsBytes(line));
        if (!w) break;
        client.CloseIdle();
        // bc is passed instead of conn because it may already hold bytes the client sent right
        // after the head.
        auto [c, m] = inbound::NewHTTPS(req.b, bc, additions);
        co_await tunnel.HandleTCPConn(std::move(c), std::move(m));
        co_return;
      }
      std::string scheme, authority, path;
      if (!SplitAbsolute(req.b, scheme, authority, path)) {
        resp = ResponseWith(req, 400);
      } else {
        // The absolute URI names the target; the Host field follows it.
        req.b = path;
        req.headers.Set("Host", WithoutPort80(authority));
        bool upgrade = false;
        for (auto& t : req.headers.Tokens("Connection"))
          if (IEquals(t, "Upgrade")) upgrade = true;
        if (upgrade) {
          co_await HandleUpgrade(bc, std::move(req), authority, client, additions);
          client.CloseIdle();
          co_return;
        }
        // Idle connections were routed under the previous user's name and must not serve another.
        if (ar.user != last_user) {
          client.CloseIdle();
          last_user = ar.user;
        }
        if (scheme != "http") {
          resp = ResponseWith(req, 502);
        } else {
          ClientWatchPtr watch;
          // req is copied, since a 502 answer and the framing check at the end of the loop still
          // need it.
          auto ex = co_await Forward(client, bc, req, authority, keep_alive, additions, watch);
          if (watch) {
            // Cleared before the next wait, or a client that leaves later would make the watcher
            // abort an upstream already in the idle list.
            watch->in_flight = false;
            // The request must have gone up whole to read the next one.
            if (!watch->body_done.IsSet() || !watch->body_ok) break;
          }
          if (ex && !ex->keep) break;
          watching = std::move(watch);
          if (!ex) {
            resp = ResponseWith(req, 502);
          } else {
            continue;
          }
        }
      }
    }
    // A generated response.
    bool close = !keep_alive;
    if (!close) {
      resp->headers.Set("Proxy-Connection", "keep-alive");
      resp->headers.Set("Connection", "keep-alive");
      resp->headers.Set("Keep-Alive", "timeout=4");
    } else {
      resp->headers.Set("Connection", "close");
    }
    auto w = co_await bc->Write(net::AsBytes(Serialize(*resp, false)));
    if (!w || close) break;
    // A refused request's body is not forwarded; skip it to stay in step.
    auto framing = FramingOf(req.headers);
    // Any body left unread would be taken for the next head, so the connection ends here. A
    // request without one, such as a first try answered with 407, loops back for another attempt.
    if (!framing || framing->chunked || (framing->length && *framing->length > 0)) break;
  }
  client.CloseIdle();
  (void)bc->Close();
}

// HandleConn is given to the listener as the function that serves each accepted connection.
Result<socks::ListenerPtr> NewWithConfig(const socks::AuthServer& config, constant::Tunnel& tunnel,
                                         inbound::Additions additions) {
  return socks::Listener::Start(config, tunnel, std::move(additions), "DEFAULT-HTTP", &HandleConn);
}

Result<socks::ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  socks::AuthServer config;
  config.Listen = std::string(addr);
  config.AuthStore = socks::DefaultAuthStore();
  return http::NewWithConfig(config, tunnel, std::move(additions));
}

}  // namespace nimbra::http
