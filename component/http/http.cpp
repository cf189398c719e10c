// The only translation unit that includes Boost.Beast (its parser) and
// Boost.URL: both are heavy, so they stay out of the header.
#include "component/http/http.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url.hpp>
#include <openssl/evp.h>

#include "common/net/tcp.h"

namespace nimbra::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

namespace {

std::mutex g_mu;
std::string g_ua;
DialFunc g_dial;
TlsClientFunc g_tls;

constexpr int kMaxRedirects = 10;
constexpr size_t kHeaderLimit = 64 * 1024;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that stand for themselves anywhere after the scheme: the unreserved
// and sub-delimiter characters and the delimiters of the generic syntax.
// "[", "]" (host only), "#" (once) and "%" (before two hex digits) are
// decided by the caller.
bool PlainUrlByte(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

void PutEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Blanks and control bytes around a pasted link are no part of it.
std::string_view TrimEdges(std::string_view url) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  size_t first = 0, last = url.size();
  while (first < last && edge(url[first])) ++first;
  while (last > first && edge(url[last - 1])) --last;
  return url.substr(first, last - first);
}

// The URL as it goes on the wire (RFC 3986): what a link may carry but a
// request line may not (a blank, non-ASCII text, a stray "%", a second "#",
// an "@" of a password) is percent-encoded, an escape already there is kept.
// Blanks and control bytes around the whole text are dropped, as browsers do
// with a pasted link. The structure is not changed: every delimiter that
// splits the URL stays where it is.
std::string EncodeUrl(std::string_view url) {
  url = TrimEdges(url);
  std::string out;
  out.reserve(url.size() + 16);
  // The authority runs from "//" after the scheme to the first "/", "?" or
  // "#"; its user information ends at its last "@".
  size_t auth_begin = std::string_view::npos, auth_end = 0, host_begin = 0;
  if (size_t colon = url.find_first_of(":/?#");
      colon != std::string_view::npos && colon > 0 && url[colon] == ':' && url.substr(colon + 1, 2) == "//") {
    auth_begin = colon + 3;
    auth_end = std::min(url.size(), url.find_first_of("/?#", auth_begin));
    size_t at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
    host_begin = at == std::string_view::npos ? auth_begin : auth_begin + at + 1;
  }
  bool fragment = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool in_auth = auth_begin != std::string_view::npos && i >= auth_begin && i < auth_end;
    bool keep;
    if (c == '%') {
      keep = i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2]);
    } else if (c == '[' || c == ']') {
      keep = in_auth && i >= host_begin;
    } else if (c == '@') {
      keep = !in_auth || i + 1 == host_begin;
    } else if (c == '#') {
      keep = !fragment;
      fragment = true;
    } else {
      keep = PlainUrlByte(c);
    }
    if (keep) {
      out += c;
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

// Where the parts of a link lie as a reader of the log must take them. A
// password may hold a raw "#", "?" or "/" and a link may come without its
// scheme, so the user information is not read by the strict grammar (which
// would end it at the first "/", "?" or "#" and show the rest as host, port,
// path or fragment): it ends at the last "@" before the first "/" after the
// authority's start. When no "@" comes before that "/" but the text before
// it holds a ":" (a password cut by a "/", "user:1234/Secret@host"), the
// first "/" after the first "@" bounds it instead. A path holding an "@"
// (a mirror's "repo@release/file") stays readable when no port comes before
// it; otherwise more is hidden than the strict reading would, never less.
struct LinkParts {
  size_t authority = std::string_view::npos;  // after "//", or 0 for "user:pw@host" without a scheme
  size_t host = 0;                            // after the user information's "@"
  bool userinfo = false;
  size_t path = 0;                            // the end of host and port
  size_t query = std::string_view::npos;      // its "?"
  size_t fragment = std::string_view::npos;   // its "#"
};

LinkParts SplitLink(std::string_view t) {
  constexpr auto npos = std::string_view::npos;
  LinkParts p;
  size_t sep = t.find("://");
  bool scheme = sep != npos && sep > 0 && std::isalpha(static_cast<unsigned char>(t[0]));
  for (size_t i = 0; scheme && i < sep; ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (scheme) {
    p.authority = sep + 3;
  } else if (t.starts_with("//")) {
    p.authority = 2;
  } else if (!t.starts_with("/") && t.find('@') != npos) {
    p.authority = 0;
  }
  if (p.authority != npos) {
    size_t slash = std::min(t.size(), t.find('/', p.authority));
    size_t at = t.substr(0, slash).rfind('@');
    if (at != npos && at < p.authority) at = npos;
    if (at == npos) {
      size_t first_at = t.find('@', slash);
      if (first_at != npos && t.substr(p.authority, slash - p.authority).find(':') != npos)
        at = t.rfind('@', std::min(t.size(), t.find('/', first_at)) - 1);
    }
    if (at != npos) {
      p.userinfo = true;
      p.host = at + 1;
    } else if (p.authority == 0) {
      p.authority = npos;  // no user information: plain text or a path
    } else {
      p.host = p.authority;
    }
  }
  p.path = p.authority == npos ? 0 : std::min(t.size(), t.find_first_of("/?#", p.host));
  if (size_t q = t.find_first_of("?#", p.path); q != npos) {
    if (t[q] == '?') {
      p.query = q;
      p.fragment = t.find('#', q);
    } else {
      p.fragment = q;
    }
  }
  return p;
}

// Text as it would stand on the wire: what must be encoded is, an escape
// already there is kept; "[" and "]" only where `brackets` allows them.
void AppendEncoded(std::string& out, std::string_view s, bool brackets = false) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = c == '%'               ? i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])
                : c == '[' || c == ']' ? brackets
                : c == '#'             ? false
                                       : PlainUrlByte(c);
    if (keep) {
      out += c;
    } else {
      PutEscaped(out, c);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// A path segment that subscription services use as the key itself: 16 or
// more letters, digits, "-" and "_" (escapes read), holding both letters
// and digits. Words, dates and file names with an extension are no token.
bool TokenSegment(std::string_view seg) {
  size_t n = 0;
  bool alpha = false, digit = false;
  for (size_t i = 0; i < seg.size(); ++i, ++n) {
    auto c = static_cast<unsigned char>(seg[i]);
    if (c == '%' && i + 2 < seg.size() && IsHex(seg[i + 1]) && IsHex(seg[i + 2])) {
      c = static_cast<unsigned char>(HexValue(seg[i + 1]) * 16 + HexValue(seg[i + 2]));
      i += 2;
    }
    if (std::isalpha(c)) {
      alpha = true;
    } else if (std::isdigit(c)) {
      digit = true;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return n >= 16 && alpha && digit;
}

// The zone of an address literal ("%25eth0" of "[fe80::1%25eth0]"), read
// the way the request reads its host. The URL library takes no zone, and
// the dial takes the host as an address without one, so such a link is
// refused by name rather than sent elsewhere.
std::optional<std::string> ZoneOf(std::string_view wire) {
  size_t sep = wire.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  size_t from = sep + 3, end = std::min(wire.size(), wire.find_first_of("/?#", sep + 3));
  std::string_view host = wire.substr(from, end - from);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  size_t close = host.find(']'), pct = host.find('%');
  if (!host.starts_with('[') || pct == std::string_view::npos || pct > close) return std::nullopt;
  return std::string(host.substr(pct, std::min(close, host.size()) - pct));
}

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string host_header;
  std::string request_target;
  std::optional<std::pair<std::string, std::string>> userinfo;
};

Result<Target> ParseTarget(const urls::url_view& u) {
  Target t;
  // Without "//" what reads as a scheme is most likely a user name of a
  // link whose scheme was left out ("alice:pw@host/sub"): it is not named.
  if (!u.has_authority()) return Fail(Error::New("URL has no \"//\" after its scheme: it names no host"));
  t.scheme = Upper(std::string(u.scheme()));
  for (auto& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https")
    return Failf("unsupported protocol scheme \"{}\"", std::string(u.scheme()));
  t.host = u.host_address();
  if (t.host.empty()) return Fail(Error::New("http: no Host in request URL"));
  if (u.has_port()) {
    if (u.port_number() == 0) return Failf("invalid port \"{}\"", std::string(u.port()));
    t.port = u.port_number();
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  t.host_header = u.encoded_host_and_port();
  t.request_target = u.encoded_target();
  if (t.request_target.empty() || t.request_target[0] != '/') t.request_target.insert(0, "/");
  if (u.has_userinfo()) t.userinfo.emplace(std::string(u.user()), u.has_password() ? std::string(u.password()) : "");
  return t;
}

// The parts of a request that a redirect may change.
struct Pending {
  std::string method;
  urls::url url;
  Header header;
  std::optional<std::string> body;
};

std::string Serialize(const Pending& p, const Target& t) {
  std::string out = p.method + " " + t.request_target + " HTTP/1.1\r\nHost: " + t.host_header + "\r\n";
  for (const auto& [name, values] : p.header)
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  if (p.body) out += "Content-Length: " + std::to_string(p.body->size()) + "\r\n";
  out += "\r\n";
  if (p.body) out += *p.body;
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<Result<Response>> Exchange(task::Context ctx, const Pending& p, const Target& t, const Option& opt) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  DialFunc dial = opt.dial;
  if (!dial) {
    std::lock_guard lock(g_mu);
    dial = g_dial;
  }
  Result<net::ConnPtr> dialed = Fail(ErrNotSupported);
  if (dial) {
    dialed = co_await dial(ctx, t.host, t.port, opt.special_proxy);
  } else {
    dialed = co_await DialDirect(ctx, t.host, t.port);
  }
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr conn = *dialed;
  if (t.scheme == "https") {
    TlsClientFunc tls;
    {
      std::lock_guard lock(g_mu);
      tls = g_tls;
    }
    if (!tls) {
      conn->Close();
      co_return Fail(ErrNoTls);
    }
    auto wrapped = co_await tls(ctx, conn, t.host, opt.ca_option.zero_trust);
    if (!wrapped) {
      conn->Close();
      co_return Fail(wrapped.error());
    }
    conn = *wrapped;
  }
  // The context interrupts the exchange by closing the stream.
  auto reg = ctx.AfterFunc([conn] { conn->Close(); });
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};

  std::string wire = Serialize(p, t);
  auto w = co_await conn->Write(net::AsBytes(wire));
  if (!w) co_return Fail(ctx.Err() ? *ctx.Err() : w.error());

  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(kHeaderLimit);
  if (opt.body_limit > 0) {
    parser.body_limit(static_cast<uint64_t>(opt.body_limit));
  } else {
    parser.body_limit(boost::none);
  }
  if (p.method == "HEAD") parser.skip(true);

  // Body bytes go to the sink as they arrive, except those of a redirect
  // that is going to be followed.
  auto drain = [&]() -> Result<> {
    if (!opt.body_sink || !parser.is_header_done()) return Ok();
    auto& body = parser.get().body();
    if (body.empty()) return Ok();
    const auto& m = parser.get();
    bool followed = IsRedirect(static_cast<int>(m.result_int())) && m.find(bhttp::field::location) != m.end() &&
                    !m[bhttp::field::location].empty();
    Result<> r = followed ? Ok() : opt.body_sink(body);
    body.clear();
    return r;
  };

  std::string pending;
  std::vector<std::byte> buf(16 * 1024);
  while (!parser.is_done()) {
    auto n = co_await conn->Read(buf);
    beast::error_code ec;
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        // Beast completes a message that never began as a default "200 OK":
        // no status line means no response.
        if (!parser.is_header_done())
          co_return Fail(Error(ErrUnexpectedEOF).Wrap("server closed the connection before a complete response header"));
        parser.put_eof(ec);
        if (ec) co_return Fail(ErrUnexpectedEOF);
        break;
      }
      co_return Fail(ctx.Err() ? *ctx.Err() : n.error());
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec == bhttp::error::body_limit) co_return Fail(ErrBodyTooLarge);
      if (ec) co_return Fail(Error::New("malformed HTTP response: " + ec.message()));
      if (used == 0) break;
    }
    NIMBRA_CO_TRY_VOID(drain());
  }
  NIMBRA_CO_TRY_VOID(drain());
  auto& msg = parser.get();
  Response resp;
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.header[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  resp.body = std::move(msg.body());
  resp.url = std::string(p.url.buffer());
  co_return resp;
}

void DropCredentials(Header& h) {
  for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"})
    h.erase(name);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Redacted(std::string_view url) {
  constexpr auto npos = std::string_view::npos;
  std::string_view t = TrimEdges(url);
  LinkParts p = SplitLink(t);
  std::string out;
  out.reserve(t.size() + 16);
  if (p.authority != npos) {
    AppendEncoded(out, t.substr(0, p.authority));
    // The user information goes whole: a user name may be the token.
    if (p.userinfo) out += p.host - 1 > p.authority ? "xxxxx@" : "@";
    AppendEncoded(out, t.substr(p.host, p.path - p.host), true);
  }
  size_t path_end = std::min({t.size(), p.query, p.fragment});
  std::string_view path = t.substr(p.path, path_end - p.path);
  for (size_t from = 0;;) {
    size_t slash = std::min(path.size(), path.find('/', from));
    std::string_view seg = path.substr(from, slash - from);
    if (TokenSegment(seg)) {
      out += "xxxxx";
    } else {
      AppendEncoded(out, seg);
    }
    if (slash == path.size()) break;
    out += '/';
    from = slash + 1;
  }
  if (p.query != npos) {
    // Subscription links carry their tokens in the query: the keys stay, the
    // values do not, and a piece without "=" may be the token itself.
    out += '?';
    std::string_view query = t.substr(p.query + 1, std::min(t.size(), p.fragment) - p.query - 1);
    for (size_t from = 0;;) {
      size_t amp = std::min(query.size(), query.find('&', from));
      std::string_view piece = query.substr(from, amp - from);
      if (size_t eq = piece.find('='); eq == npos) {
        if (!piece.empty()) out += "xxxxx";
      } else {
        AppendEncoded(out, piece.substr(0, eq + 1));
        if (eq + 1 < piece.size()) out += "xxxxx";
      }
      if (amp == query.size()) break;
      out += '&';
      from = amp + 1;
    }
  }
  if (p.fragment != npos) {
    out += '#';
    AppendEncoded(out, t.substr(p.fragment + 1));
  }
  return out;
}

std::string Response::Status() const { return std::to_string(status) + " " + reason; }

std::string Response::Get(std::string_view name) const {
  auto it = header.find(CanonicalHeaderKey(name));
  return it == header.end() || it->second.empty() ? std::string() : it->second.front();
}

OptionFunc WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Option& o) { o.special_proxy = name; };
}
OptionFunc WithCAOption(CAOption ca) {
  return [ca](Option& o) { o.ca_option = ca; };
}
OptionFunc WithBodyLimit(int64_t limit) {
  return [limit](Option& o) { o.body_limit = limit; };
}
OptionFunc WithDialer(DialFunc dial) {
  return [dial = std::move(dial)](Option& o) { o.dial = dial; };
}
OptionFunc WithBodySink(std::function<Result<>(std::string_view)> sink) {
  return [sink = std::move(sink)](Option& o) { o.body_sink = sink; };
}

void SetUA(std::string ua) {
  std::lock_guard lock(g_mu);
  g_ua = std::move(ua);
}
std::string UA() {
  std::lock_guard lock(g_mu);
  return g_ua;
}
void SetDialer(DialFunc dial) {
  std::lock_guard lock(g_mu);
  g_dial = std::move(dial);
}
void SetTlsClient(TlsClientFunc tls) {
  std::lock_guard lock(g_mu);
  g_tls = std::move(tls);
}

Task<Result<net::ConnPtr>> DialDirect(task::Context ctx, std::string host, uint16_t port) {
  if (auto ip = net::ParseIP(host)) co_return co_await net::DialTcp(net::AddrPort(*ip, port));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto reg = ctx.AfterFunc([&resolver, ex] { asio::post(ex, [&resolver] { resolver.cancel(); }); });
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
  reg.Stop();
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (ec) co_return Fail(Error::FromCode(ec, "lookup " + host));
  Error last = Error::New("no addresses for " + host);
  for (const auto& entry : results) {
    auto c = co_await net::DialTcp(net::AddrPort::From(entry.endpoint()));
    if (c) co_return c;
    last = c.error();
  }
  co_return Fail(last);
}

Task<Result<Response>> HttpRequest(task::Context ctx, std::string url, std::string method, Header header,
                                   std::optional<std::string> body, std::vector<OptionFunc> options) {
  Option opt;
  for (auto& f : options)
    if (f) f(opt);
  Pending p;
  p.method = Upper(std::move(method));
  if (p.method.empty()) p.method = "GET";
  for (char c : p.method)
    if (!std::isalpha(static_cast<unsigned char>(c))) co_return Failf("net/http: invalid method \"{}\"", p.method);
  // The URL itself is left out of the error: the caller names it redacted.
  const std::string wire = EncodeUrl(url);
  auto parsed = urls::parse_uri(wire);
  if (!parsed) {
    if (auto zone = ZoneOf(wire))
      co_return Failf("parse URL: an IPv6 address with a zone (\"{}\") is not supported", *zone);
    co_return Failf("parse URL: {}", parsed.error().message());
  }
  p.url = *parsed;
  for (auto& [name, values] : header) {
    auto& dst = p.header[CanonicalHeaderKey(name)];
    for (auto& v : values) dst.push_back(std::move(v));
  }
  for (const auto& [name, values] : p.header) {
    bool bad = name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos;
    for (const auto& v : values) bad = bad || HasLineBreak(v);
    if (bad) co_return Failf("net/http: invalid header field {:?}", name);
  }
  {
    auto it = p.header.find("User-Agent");
    if (it == p.header.end() || it->second.empty() || it->second.front().empty()) {
      std::string ua = UA();
      if (!ua.empty()) p.header["User-Agent"] = {ua};
    }
  }
  p.body = std::move(body);

  for (int hops = 0;; ++hops) {
    NIMBRA_CO_TRY(auto target, ParseTarget(p.url));
    if (target.userinfo)
      p.header["Authorization"] = {"Basic " + Base64(target.userinfo->first + ":" + target.userinfo->second)};
    auto resp = co_await Exchange(ctx, p, target, opt);
    if (!resp) co_return resp;
    std::string location = resp->Get("Location");
    if (!IsRedirect(resp->status) || location.empty()) co_return resp;
    if (hops + 1 > kMaxRedirects) co_return Fail(ErrTooManyRedirects);
    // A server names the next location as freely as a user does.
    const std::string next_wire = EncodeUrl(location);
    auto ref = urls::parse_uri_reference(next_wire);
    if (!ref)
      co_return Failf("failed to parse Location header \"{}\": {}", Redacted(location), ref.error().message());
    urls::url next;
    auto rr = urls::resolve(p.url, *ref, next);
    if (!rr) co_return Failf("failed to resolve Location \"{}\"", Redacted(location));
    auto next_target = ParseTarget(next);
    if (!next_target) co_return Fail(next_target.error());
    bool downgrade = target.scheme == "https" && next_target->scheme == "http";
    std::string old_host = target.host_header, new_host = next_target->host_header;
    for (auto* h : {&old_host, &new_host})
      for (auto& c : *h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (downgrade || old_host != new_host) DropCredentials(p.header);
    if (resp->status == 303 || ((resp->status == 301 || resp->status == 302) && p.method == "POST")) {
      if (p.method != "HEAD") p.method = "GET";
      p.body.reset();
      p.header.erase("Content-Type");
    }
    p.url = std::move(next);
  }
}

}  // namespace nimbra::http
