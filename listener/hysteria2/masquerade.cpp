#include "listener/hysteria2/masquerade.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>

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
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = FromHex(target[i + 1]), lo = FromHex(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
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
    if (seg == "/" || seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    p /= seg;
  }
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(real, ec)) real = fs::canonical(real / "index.html", ec);
  if (ec) return std::nullopt;
  auto rs = root.native(), ps = real.native();
  if (ps.size() <= rs.size() || ps.compare(0, rs.size(), rs) != 0 || (rs.back() != '/' && ps[rs.size()] != '/'))
    return std::nullopt;
  std::FILE* f = std::fopen(real.c_str(), "rb");
  if (!f) return std::nullopt;
  std::shared_ptr<std::FILE> file(f, &std::fclose);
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

struct Upstream {
  bool tls = false;
  std::string host;  // for dialing: host:port
  std::string server_name;
  std::string path;   // the target's path, joined in front of each request's
  std::string query;  // the target's query, put before each request's
  constant::Tunnel* tunnel = nullptr;
};

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive",       "proxy-connection", "transfer-encoding",
                                              "upgrade",    "te",               "trailer",          "proxy-authenticate",
                                              "proxy-authorization", "host"};
  for (auto h : kHop)
    if (http1::EqualFold(name, h)) return true;
  return false;
}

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
    if (body.size() + *n > kMaxMasqueradeBody) co_return Fail(http1::ErrBodyTooLarge);
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<Result<net::ConnPtr>> DialUpstream(const Upstream& u, Executor ex) {
  NIMBRA_CO_TRY(auto c, inner::HandleTcp(u.tunnel, u.host, "", ex));
  if (!u.tls) co_return c;
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = u.server_name;
  cfg->NextProtos = {"http/1.1"};
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(10));
  auto t = co_await tls::Client(ctx, c, cfg);
  cancel();
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(*t);
}

Task<Result<>> CopyBody(net::Conn& from, pool::Buffer& rest, http3::RequestStream& to, std::optional<uint64_t> length) {
  if (!rest.Empty()) {
    auto c = rest.Content();
    size_t n = length ? std::min<uint64_t>(*length, c.size()) : c.size();
    NIMBRA_CO_TRY_VOID(co_await to.Write(c.first(n)));
    if (length) *length -= n;
  }
  std::vector<std::byte> buf(32 * 1024);
  while (!length || *length > 0) {
    auto n = co_await from.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF) && !length) co_return Ok();
      co_return Fail(n.error());
    }
    size_t take = length ? std::min<uint64_t>(*length, *n) : *n;
    NIMBRA_CO_TRY_VOID(co_await to.Write(std::span(buf).first(take)));
    if (length) *length -= take;
  }
  co_return Ok();
}

Task<void> Proxy(std::shared_ptr<const Upstream> u, http3::RequestStreamPtr st) {
  const auto& req = st->GetRequest();
  auto body = co_await ReadRequestBody(*st);
  if (!body) {
    if (body.error().Is(http1::ErrBodyTooLarge)) co_await Plain(st, 413, "413 request entity too large\n");
    co_return;
  }
  auto conn = co_await DialUpstream(*u, st->GetExecutor());
  if (!conn) {
    co_await Plain(st, 502, "");
    co_return;
  }
  net::ConnPtr up = *conn;
  http1::Request out;
  out.method = req.method;
  out.target = JoinTarget(*u, req.path);
  // The upstream sees the Host the visitor asked for.
  out.header.Add("Host", req.authority);
  for (const auto& [name, value] : req.headers)
    if (!HopByHop(name)) out.header.Add(http1::CanonicalKey(name), value);
  if (!body->empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    out.header.Set("Content-Length", std::to_string(body->size()));
  out.header.Set("Connection", "close");
  std::string head = http1::Serialize(out);
  (void)up->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
  auto w = co_await up->Write(net::AsBytes(head));
  if (w && !body->empty()) w = co_await up->Write(net::AsBytes(*body));
  if (!w) {
    (void)up->Close();
    co_await Plain(st, 502, "");
    co_return;
  }
  std::optional<http1::Response> final;
  pool::Buffer rest;
  for (;;) {  // interim answers (100 Continue) are skipped
    auto h = co_await http1::ReadHead(*up, 64 * 1024);
    if (!h) break;
    auto r = http1::ParseResponse(h->text);
    if (!r) break;
    rest = std::move(h->rest);
    if (r->status >= 200 || r->status < 100) {
      final = std::move(*r);
      break;
    }
    up = http1::PutBack(up, std::move(rest));
    rest = {};
  }
  if (!final || final->status < 200) {
    (void)up->Close();
    co_await Plain(st, 502, "");
    co_return;
  }
  http1::Response& resp = *final;
  (void)up->SetReadDeadline(net::kNoDeadline);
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
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h3.headers.emplace_back(std::move(lower), value);
  }
  if (whole) h3.headers.emplace_back("content-length", std::to_string(whole->size()));
  auto rw = co_await st->Respond(h3);
  if (rw && !no_body) {
    if (whole) {
      (void)co_await st->Write(net::AsBytes(*whole));
    } else {
      std::optional<uint64_t> length;
      if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec == std::errc() && p == cl.data() + cl.size()) length = n;
      }
      auto copied = co_await CopyBody(*up, rest, *st, length);
      if (!copied) st->Cancel(http3::kInternalError);
    }
  }
  (void)up->Close();
}

}  // namespace

http3::Session::Handler FileServer(std::string root) {
  std::error_code ec;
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
