/*
 * Answers HTTP/3 requests from a web site, either files under a directory or an upstream reached
 * over HTTP/1.1. NewMasquerade picks the handler from the URL scheme. A file request is decoded,
 * resolved below the root on the blocking pool and sent in chunks. A proxied request is read
 * whole, rewritten for the upstream and sent by Exchange on an idle or new connection, and its
 * answer is copied back; the connection returns to the shared idle pool only when the body had a
 * known end. Handlers hold their settings through shared pointers, while the tunnel pointer must
 * outlive them.
 */
#include "listener/hysteria2/masquerade.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/convert/internal.h"
#include "common/http1/http1.h"
#include "common/task/blocking.h"
#include "component/tls/client.h"
#include "constant/path.h"
#include "listener/inner/inner.h"

namespace nimbra::hysteria2server {
namespace {

namespace fs = std::filesystem;

// The body is a view and must stay valid until the task ends; callers here await it and pass
// literals. With head set, content-length still gives the size of the body that is left out, as
// HTTP allows for HEAD.
Task<void> Plain(http3::RequestStreamPtr st, int status, std::string_view body, bool head = false) {
  http3::Response r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(body.size())}};
  auto w = co_await st->Respond(r);
  if (!w || head) co_return;
  (void)co_await st->Write(net::AsBytes(body));
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path without its query, percent-decoded; nullopt for a bad
// escape or a NUL.
std::optional<std::string> DecodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); i++) {
    char c = target[i];
    if (c == '%') {
      // An escape needs two more characters: in "/a%4" the percent sign is at index 2 and the size
      // is 4, so 2 + 2 >= 4 and the path is refused.
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = FromHex(target[i + 1]), lo = FromHex(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For %2e, hi is 2 and lo is 14, which gives 46, a dot. Decoding comes before the path is
      // split, so OpenUnder sees escaped dots and slashes as real ones.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would end the name early in the C string given to fopen.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string_view ContentType(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".woff2", "font/woff2"},              {".mp4", "video/mp4"}};
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

struct Opened {
  std::shared_ptr<std::FILE> file;
  uint64_t size = 0;
  fs::path path;
};

// Runs on the blocking pool: the file a request path names, only when its
// real location (symbolic links followed) lies inside root.
std::optional<Opened> OpenUnder(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  fs::path p = root;
  for (auto seg : fs::path(rel)) {
    // The root element must be skipped: appending "/" to a path replaces it, and root would be
    // lost. A trailing slash yields an empty segment.
    if (seg == "/" || seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    p /= seg;
  }
  // canonical fails on a missing file, which ends as a 404. It resolves links, so the comparison
  // below sees the real location.
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(real, ec)) real = fs::canonical(real / "index.html", ec);
  if (ec) return std::nullopt;
  auto rs = root.native(), ps = real.native();
  // A plain prefix is not enough. With root /srv/www, the path /srv/www2/a shares the first 8
  // characters but has a 2 at index 8, so it is refused; /srv/www/a has a slash there and passes.
  // A root that ends in a slash, such as / itself, needs no such test.
  if (ps.size() <= rs.size() || ps.compare(0, rs.size(), rs) != 0 || (rs.back() != '/' && ps[rs.size()] != '/'))
    return std::nullopt;
  std::FILE* f = std::fopen(real.c_str(), "rb");
  if (!f) return std::nullopt;
  std::shared_ptr<std::FILE> file(f, &std::fclose);
  // Type and size are taken from the open handle, so they describe the very file that will be
  // read, even if the name is replaced meanwhile.
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Opened{std::move(file), static_cast<uint64_t>(st.st_size), real};
}

Task<void> ServeFile(std::shared_ptr<const fs::path> root, http3::RequestStreamPtr st) {
  const auto& req = st->GetRequest();
  bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) {
    http3::Response r;
    r.status = 405;
    r.headers = {{"allow", "GET, HEAD"}, {"content-type", "text/plain; charset=utf-8"}};
    auto w = co_await st->Respond(r);
    if (w) (void)co_await st->Write(net::AsBytes("405 method not allowed\n"));
    co_return;
  }
  auto rel = DecodePath(req.path);
  if (!rel) {
    co_await Plain(st, 400, "400 bad request\n", head);
    co_return;
  }
  // Closures are named before the co_await: g++ 12 destroys one made
  // inside it twice.
  auto open = [root, rel = *rel] { return OpenUnder(*root, rel); };
  auto opened = co_await task::RunBlocking(std::move(open));
  if (!opened) {
    co_await Plain(st, 404, "404 page not found\n", head);
    co_return;
  }
  http3::Response r;
  r.status = 200;
  r.headers = {{"content-type", std::string(ContentType(opened->path))},
               {"content-length", std::to_string(opened->size)}};
  auto w = co_await st->Respond(r);
  if (!w || head) co_return;
  auto file = opened->file;
  // Sends at most 64 KiB at a time, so a large file is not held whole in memory: 150000 bytes go
  // out as 65536, 65536 and 18928.
  for (uint64_t left = opened->size; left > 0;) {
    auto read = [file, want = std::min<uint64_t>(left, 64 * 1024)] {
      std::vector<std::byte> b(want);
      size_t n = std::fread(b.data(), 1, b.size(), file.get());
      b.resize(n);
      return b;
    };
    auto chunk = co_await task::RunBlocking(std::move(read));
    if (chunk.empty()) break;  // the file shrank: the stream ends short, as a reset would
    auto wr = co_await st->Write(std::as_bytes(std::span(chunk)));
    if (!wr) co_return;
    left -= std::min<uint64_t>(left, chunk.size());
  }
}

// --- reverse proxy -------------------------------------------------------

// Idle keep-alive connections to the upstream, the newest last. One that
// sat longer than kIdleFor is dropped rather than reused, as upstreams time
// idle connections out; the oldest goes when kMaxIdle are held.
class IdlePool {
 public:
  static constexpr size_t kMaxIdle = 16;
  static constexpr auto kIdleFor = std::chrono::seconds(30);

  net::ConnPtr Take() {
    std::vector<net::ConnPtr> stale;
    net::ConnPtr found;
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      // The newest is tried first. As entries are ordered by age, a stale one means that those
      // before it are stale too, and the loop then empties the pool.
      while (!idle_.empty() && !found) {
        auto [c, at] = std::move(idle_.back());
        idle_.pop_back();
        if (now - at < kIdleFor)
          found = std::move(c);
        else
          stale.push_back(std::move(c));
      }
    }
    for (auto& c : stale) (void)c->Close();
    return found;
  }
  void Put(net::ConnPtr c) {
    net::ConnPtr evicted;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() >= kMaxIdle) {
        evicted = std::move(idle_.front().first);
        idle_.erase(idle_.begin());
      }
      idle_.emplace_back(std::move(c), std::chrono::steady_clock::now());
    }
    if (evicted) (void)evicted->Close();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<net::ConnPtr, std::chrono::steady_clock::time_point>> idle_;
};

struct Upstream {
  bool tls = false;
  std::string host;  // for dialing: host:port
  std::string server_name;
  std::string path;   // the target's path, joined in front of each request's
  std::string query;  // the target's query, put before each request's
  constant::Tunnel* tunnel = nullptr;
  std::shared_ptr<IdlePool> idle = std::make_shared<IdlePool>();
};

// Headers that concern one connection only and must not be passed on; Proxy uses this in both
// directions. Host is in the list because Proxy adds its own from the request's authority.
bool HopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive",       "proxy-connection", "transfer-encoding",
                                              "upgrade",    "te",               "trailer",          "proxy-authenticate",
                                              "proxy-authorization", "host"};
  for (auto h : kHop)
    if (http1::EqualFold(name, h)) return true;
  return false;
}

// Puts one slash at the seam whether both sides, one side or neither bring it. A target of
// /site/?a=1 and a request for /x?b=2 give /site/x?a=1&b=2. The visitor's query follows the
// configured one, and the result always begins with a slash.
std::string JoinTarget(const Upstream& u, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
  std::string out = u.path;
  bool a = !out.empty() && out.back() == '/', b = !path.empty() && path.front() == '/';
  if (a && b)
    out.append(path.substr(1));
  else if (!a && !b && !out.empty())
    out.append("/").append(path);
  else
    out.append(path);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  std::string q = u.query;
  if (!q.empty() && !query.empty()) q.push_back('&');
  q.append(query);
  if (!q.empty()) out.append("?").append(q);
  return out;
}

Task<Result<std::string>> ReadRequestBody(http3::RequestStream& st) {
  std::string body;
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await st.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return body;
      co_return Fail(n.error());
    }
    // Tested before appending, so the body does not grow past the limit. It is gathered whole
    // because Exchange may have to send it twice and the upstream is told its length.
    if (body.size() + *n > kMaxMasqueradeBody) co_return Fail(http1::ErrBodyTooLarge);
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<Result<net::ConnPtr>> DialUpstream(const Upstream& u, Executor ex) {
  NIMBRA_CO_TRY(auto c, inner::HandleTcp(u.tunnel, u.host, "", ex));
  if (!u.tls) co_return c;
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = u.server_name;
  // Offers only http/1.1, the one protocol the code below can speak to an upstream.
  cfg->NextProtos = {"http/1.1"};
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
  auto t = co_await tls::Client(ctx, c, cfg);
  cancel();
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(*t);
}

// With a length, bytes of rest past it are left in rest.
Task<Result<>> CopyBody(net::Conn& from, pool::Buffer& rest, http3::RequestStream& to, std::optional<uint64_t> length) {
  // These bytes arrived together with the head, so they go first. With a length of 100 and 130
  // bytes in rest, 100 are written and 30 stay, which makes Proxy close the connection instead of
  // pooling it.
  if (!rest.Empty()) {
    auto c = rest.Content();
    size_t n = length ? std::min<uint64_t>(*length, c.size()) : c.size();
    NIMBRA_CO_TRY_VOID(co_await to.Write(c.first(n)));
    rest.Advance(n);
    if (length) *length -= n;
  }
  std::vector<std::byte> buf(32 * 1024);
  while (!length || *length > 0) {
    auto n = co_await from.Read(buf);
    if (!n) {
      // The end of the connection is the normal end of a body without a length; with one, it means
      // the body was cut short.
      if (n.error().Is(ErrEOF) && !length) co_return Ok();
      co_return Fail(n.error());
    }
    size_t take = length ? std::min<uint64_t>(*length, *n) : *n;
    NIMBRA_CO_TRY_VOID(co_await to.Write(std::span(buf).first(take)));
    if (length) *length -= take;
  }
  co_return Ok();
}

// The upstream's final answer to one request, on the connection it came on.
struct Answer {
  net::ConnPtr up;
  http1::Response resp;
  // Bytes read past the head, where the body starts; they must be consumed before reading from up
  // again.
  pool::Buffer rest;
};

// Methods a client may send again without changing what the upstream did.
bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

// Sends the request on an idle connection when there is one, else on a new
// one. An idle connection the upstream closed meanwhile fails before any
// answer; the request then goes once more on a new connection. A request
// that must not be sent twice never rides an idle connection, since the
// upstream may have read it before it closed.
Task<Result<Answer>> Exchange(const Upstream& u, Executor ex, std::string_view method, std::string_view head,
                              std::string_view body) {
  bool may_repeat = Idempotent(method);
  for (int attempt = 0;; ++attempt) {
    // Only the first pass may use the pool. A retry therefore has a fresh connection and reused is
    // false, so the loop makes two passes at most.
    net::ConnPtr up = attempt == 0 && may_repeat ? u.idle->Take() : nullptr;
    bool reused = up != nullptr;
    if (!up) {
      auto c = co_await DialUpstream(u, ex);
      if (!c) co_return Fail(c.error());
      up = *c;
    }
    (void)up->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto w = co_await up->Write(net::AsBytes(head));
    if (w && !body.empty()) w = co_await up->Write(net::AsBytes(body));
    if (!w) {
      (void)up->Close();
      if (reused) continue;
      co_return Fail(w.error());
    }
    bool answered = false;
    // The 30 seconds are not renewed inside this loop, so interim answers and the final head share
    // them.
    for (;;) {  // interim answers (100 Continue) are skipped
      auto h = co_await http1::ReadHead(*up, 64 * 1024);
      if (!h) break;
      // Set before parsing: once the upstream has replied with a head, even one that does not
      // parse, the request is not repeated.
      answered = true;
      auto r = http1::ParseResponse(h->text);
      if (!r) break;
      if (r->status >= 200 || r->status < 100) co_return Answer{up, std::move(*r), std::move(h->rest)};
      // The next head may already be in these bytes, so they are put back in front of the
      // connection.
      up = http1::PutBack(up, std::move(h->rest));
    }
    (void)up->Close();
    if (reused && !answered) continue;
    co_return Fail(Error::New("masquerade: no answer from the upstream"));
  }
}

// HTTP/1.0 or "Connection: close" (among other tokens) ends the connection.
bool WantsClose(const http1::Response& r) {
  for (std::string_view v : r.header.Values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      // Cut off before the token is trimmed; without a comma the view becomes empty and the loop
      // ends. "keep-alive, Close" gives keep-alive, then Close, which matches without regard to
      // case.
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      if (http1::EqualFold(token, "close")) return true;
    }
  }
  return r.proto != "HTTP/1.1";
}

Task<void> Proxy(std::shared_ptr<const Upstream> u, http3::RequestStreamPtr st) {
  const auto& req = st->GetRequest();
  auto body = co_await ReadRequestBody(*st);
  if (!body) {
    if (body.error().Is(http1::ErrBodyTooLarge)) co_await Plain(st, 413, "413 request entity too large\n");
    co_return;
  }
  http1::Request out;
  out.method = req.method;
  out.target = JoinTarget(*u, req.path);
  // The upstream sees the Host the visitor asked for.
  out.header.Add("Host", req.authority);
  for (const auto& [name, value] : req.headers)
    if (!HopByHop(name)) out.header.Add(http1::CanonicalKey(name), value);
  // The length comes from the buffered body and replaces one the visitor sent. Methods that
  // usually carry a body state it even when it is zero.
  if (!body->empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    out.header.Set("Content-Length", std::to_string(body->size()));
  std::string head = http1::Serialize(out);
  auto answer = co_await Exchange(*u, st->GetExecutor(), req.method, head, *body);
  if (!answer) {
    co_await Plain(st, 502, "");
    co_return;
  }
  net::ConnPtr up = answer->up;
  http1::Response& resp = answer->resp;
  pool::Buffer& rest = answer->rest;
  (void)up->SetReadDeadline(net::kNoDeadline);
  // These answers end at their head even when they state a Content-Length, so reading a body would
  // wait for bytes that do not come.
  bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
  bool chunked = false;
  for (auto v : resp.header.Values("Transfer-Encoding"))
    if (v.find("chunked") != std::string_view::npos) chunked = true;
  std::optional<std::string> whole;
  if (!no_body && chunked) {
    // Chunked bodies are decoded whole, so a broken one is still a 502.
    auto b = co_await http1::ReadBody(*up, resp, rest, 16 << 20);
    if (!b) {
      (void)up->Close();
      co_await Plain(st, 502, "");
      co_return;
    }
    whole = std::move(*b);
  }
  http3::Response h3;
  h3.status = resp.status;
  for (const auto& [name, value] : resp.header.Fields()) {
    if (HopByHop(name)) continue;
    if (whole && http1::EqualFold(name, "content-length")) continue;
    std::string lower(name);
    // HTTP/3 requires field names in lower case.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h3.headers.emplace_back(std::move(lower), value);
  }
  if (whole) h3.headers.emplace_back("content-length", std::to_string(whole->size()));
  // The connection goes back for the next request only when the body
  // ended where its framing said and nothing after it was read.
  bool framed = no_body || whole.has_value();
  auto rw = co_await st->Respond(h3);
  if (rw && !no_body) {
    if (whole) {
      (void)co_await st->Write(net::AsBytes(*whole));
    } else {
      std::optional<uint64_t> length;
      if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        // A length counts only if the whole value was read as a number that fits; for 12x, p stops
        // at the x, length stays unset and the body is copied until the connection ends.
        if (ec == std::errc() && p == cl.data() + cl.size()) length = n;
      }
      auto copied = co_await CopyBody(*up, rest, *st, length);
      // The status has been sent already, so a failure can be shown only by resetting the stream.
      if (!copied) st->Cancel(http3::kInternalError);
      framed = copied && length.has_value();
    }
  }
  if (rw && framed && rest.Empty() && !WantsClose(resp))
    u->idle->Put(std::move(up));
  else
    (void)up->Close();
}

}  // namespace

http3::Session::Handler FileServer(std::string root) {
  std::error_code ec;
  // The root is made canonical because OpenUnder compares it as text with canonical paths; one
  // with an unresolved link could fail to match its own files. weakly_canonical also accepts a
  // directory that does not exist yet.
  fs::path canon = fs::weakly_canonical(fs::path(root), ec);
  auto r = std::make_shared<const fs::path>(ec ? fs::path(root) : canon);
  return [r](http3::RequestStreamPtr st) { return ServeFile(r, std::move(st)); };
}

Result<http3::Session::Handler> NewMasquerade(std::string_view url, constant::Tunnel* tunnel) {
  auto u = convert::detail::ParseURL(url);
  if (!u) return Fail(Error::New(fmt::format("parse masquerade URL: {}", u.error().Message())));
  if (u->scheme == "file") {
    // Like every other file the profile names, the site lies under the
    // home directory or a safe root.
    auto& paths = constant::Paths();
    std::string dir = paths.Resolve(u->path.empty() ? "/" : u->path);
    if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
    return FileServer(dir);
  }
  if (u->scheme == "http" || u->scheme == "https") {
    auto up = std::make_shared<Upstream>();
    up->tls = u->scheme == "https";
    std::string host = u->Hostname(), port = u->Port();
    if (host.empty()) return Fail(Error::New("parse masquerade URL: missing host"));
    if (port.empty()) port = up->tls ? "443" : "80";
    up->server_name = host;
    // A host with colons is an IPv6 address and needs brackets to keep its last group apart from
    // the port.
    up->host = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : host + ":" + port;
    up->path = u->path;
    up->query = u->raw_query;
    up->tunnel = tunnel;
    std::shared_ptr<const Upstream> cu = up;
    return http3::Session::Handler([cu](http3::RequestStreamPtr st) { return Proxy(cu, std::move(st)); });
  }
  return Fail(Error::New(fmt::format("unknown masquerade URL scheme: {}", u->scheme)));
}

}  // namespace nimbra::hysteria2server
