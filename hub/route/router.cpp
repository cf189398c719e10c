/*
 * Matches requests to registered route patterns and decides who may reach them. Admit judges a
 * request head before its body is read; Serve later repeats the same host, origin and secret
 * checks, so a request admitted without a verdict is still stopped before its handler. In Serve
 * the order is fixed: refusal, then cross-origin headers, then route matching, then the secret,
 * then the handler. Both share Match, and neither changes the router, which is filled through
 * Handle and Mount beforehand.
 */
#include "hub/route/router.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <openssl/crypto.h>

#include "common/json/json.h"
#include "common/net/addr.h"

namespace nimbra::route {

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: passing a negative char to tolower is undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// One leading slash is dropped and empty segments are kept: "/" gives no segments, "/a/" gives "a"
// and "", and "/a//b" gives "a", "" and "b". Patterns and request paths both go through here, so a
// trailing slash makes a different path.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// Lower case, because ApplyCors lowers each requested name before looking it up here.
constexpr std::string_view kHeaders[] = {"content-type", "authorization", "origin"};

}  // namespace

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  std::string o = LowerAscii(origin);
  for (const auto& entry : allowed) {
    std::string e = LowerAscii(entry);
    if (e == "*") return true;
    // The first star stands for any run of characters, even none; a later star is compared
    // literally as part of the suffix.
    auto star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    std::string_view pre(e.data(), star), post(e.data() + star + 1, e.size() - star - 1);
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed.
    if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post)) return true;
  }
  return false;
}

bool IsPreflight(const Request& req) {
  return req.method == "OPTIONS" && req.HasHeader("Access-Control-Request-Method") && req.HasHeader("Origin");
}

// A true result means the response is complete and the caller must stop. With a plain "*" entry
// the answer is "*"; otherwise the caller's own origin is echoed, which is why Vary names Origin.
bool ApplyCors(const Cors& cors, const Request& req, ResponseWriter& w) {
  std::string origin = req.Header("Origin");
  const bool every = std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") != cors.AllowOrigins.end();
  if (IsPreflight(req)) {
    w.status = 200;
    w.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    std::string method = Upper(req.Header("Access-Control-Request-Method"));
    bool ok = OriginAllowed(cors.AllowOrigins, origin) &&
              std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
    std::string requested = req.Header("Access-Control-Request-Headers");
    std::vector<std::string> asked;
    // Walks the comma-separated list, skipping empty items. An absent header takes one pass and
    // adds nothing; the first name not in kHeaders ends the loop through ok.
    for (size_t start = 0; ok && start <= requested.size();) {
      auto comma = requested.find(',', start);
      std::string h = LowerAscii(Trim(std::string_view(requested).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!h.empty()) {
        if (std::find(std::begin(kHeaders), std::end(kHeaders), h) == std::end(kHeaders)) ok = false;
        asked.push_back(h);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A denied preflight still gets status 200, but without any allow header, and that absence
    // makes the browser withhold the real request.
    if (!ok) return true;
    w.Set("Access-Control-Allow-Origin", every ? "*" : origin);
    w.Set("Access-Control-Allow-Methods", method);
    if (!asked.empty()) {
      std::string joined;
      for (const auto& h : asked) joined += (joined.empty() ? "" : ", ") + CanonicalKey(h);
      w.Set("Access-Control-Allow-Headers", joined);
    }
    if (cors.AllowPrivateNetwork && req.Header("Access-Control-Request-Private-Network") == "true")
      w.Set("Access-Control-Allow-Private-Network", "true");
    w.Set("Access-Control-Max-Age", "300");
    return true;
  }
  w.Add("Vary", "Origin");
  if (!origin.empty() && OriginAllowed(cors.AllowOrigins, origin)) w.Set("Access-Control-Allow-Origin", every ? "*" : origin);
  return false;
}

namespace {

// The host part of a Host header ("name", "name:port", "[v6]:port"), lower case.
std::string HostOf(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string_view::npos ? std::string() : LowerAscii(host.substr(1, close - 1));
  }
  auto colon = host.find(':');
  // The port is cut only when there is exactly one colon, so "localhost:9090" becomes "localhost"
  // while a bare "::1" stays whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    host = host.substr(0, colon);
  std::string out = LowerAscii(host);
  // A fully qualified "localhost." counts as "localhost".
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// In any case, unlike the routes' exact test (IsWebSocket): the origin check
// covers every upgrade a browser may ask for.
bool AsksForWebSocket(const Request& req) { return LowerAscii(req.Header("Upgrade")) == "websocket"; }

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// An Origin naming the very host and port the request was sent to.
bool SameOrigin(const Request& req, std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string host = req.Header("Host");
  return !host.empty() && LowerAscii(origin.substr(sep + 3)) == LowerAscii(host);
}

}  // namespace

bool LoopbackHost(std::string_view host) {
  std::string h = HostOf(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = net::ParseIP(h);
  return ip && ip->is_loopback();
}

std::optional<std::string_view> Refusal(const Cors& cors, bool open, const Request& req) {
  // Without a secret a page whose name was rebound to a loopback address
  // would be served as if it were local: only loopback names pass.
  if (open && !req.unix_endpoint && req.HasHeader("Host") && !LoopbackHost(req.Header("Host")))
    return "Host not allowed";
  // A browser sends simple requests and WebSocket upgrades of any page
  // without asking first; the handler must not run for a page not allowed.
  if (!AsksForWebSocket(req) && SafeMethod(req.method)) return std::nullopt;
  std::string origin = req.Header("Origin");
  // Clients other than browsers usually send no Origin, so an empty one passes here and is left to
  // the secret check.
  if (origin.empty() || OriginAllowed(cors.AllowOrigins, origin) || SameOrigin(req, origin)) return std::nullopt;
  return "Origin not allowed";
}

bool Authorized(const Request& req, std::string_view secret) {
  if (req.Header("Upgrade") == "websocket") {
    std::string token = req.Query("token");
    // A non-empty token decides alone: if it is wrong, the Authorization header is not tried.
    if (!token.empty()) return SafeEqual(token, secret);
  }
  std::string h = req.Header("Authorization");
  auto blank = h.find(' ');
  if (blank == std::string::npos) return false;
  // The scheme is matched with exact case, and everything after the first blank is compared, so
  // further blanks count as part of the secret.
  if (std::string_view(h).substr(0, blank) != "Bearer") return false;
  return SafeEqual(std::string_view(h).substr(blank + 1), secret);
}

void ReplyJson(ResponseWriter& w, int code, std::string json_text) { w.Json(code, std::move(json_text)); }

void ReplyError(ResponseWriter& w, int code, std::string_view message) {
  json::Writer j;
  j.BeginObject().Key("message").String(message).EndObject();
  w.Json(code, j.Take());
}

void ResponseWriter::Error(int code, std::string_view message) { ReplyError(*this, code, message); }

void Router::Handle(std::string method, std::string pattern, Handler h, bool auth) {
  Route r;
  r.method = std::move(method);
  r.segs = Split(pattern);
  if (!r.segs.empty() && r.segs.back() == "*") {
    r.segs.pop_back();
    r.rest = true;
  }
  r.auth = auth;
  r.h = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::Mount(std::string prefix, Handler h, bool auth) { Handle("", prefix + "/*", std::move(h), auth); }

const Router::Route* Router::Match(const std::vector<std::string>& segs, std::string_view method,
                                   std::set<std::string>& allow, bool& any_path) const {
  // The best match: a fixed segment before a parameter before the rest.
  const Route* best = nullptr;
  std::vector<int> best_rank;
  for (const auto& r : routes_) {
    std::vector<int> rank;
    bool ok = true;
    if (r.rest) {
      if (segs.size() < r.segs.size()) ok = false;
    } else if (segs.size() != r.segs.size()) {
      ok = false;
    }
    for (size_t i = 0; ok && i < r.segs.size(); ++i) {
      const auto& p = r.segs[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        rank.push_back(1);
      } else {
        if (p != segs[i]) ok = false;
        rank.push_back(0);
      }
    }
    if (!ok) continue;
    rank.push_back(r.rest ? 2 : 0);
    any_path = true;
    // HEAD is also served by GET routes. A route matching by path alone adds its method to allow,
    // from which Serve builds the 405 answer.
    if (!r.method.empty() && r.method != method && !(method == "HEAD" && r.method == "GET")) {
      allow.insert(r.method);
      continue;
    }
    if (!best || rank < best_rank) {
      best = &r;
      best_rank = std::move(rank);
    }
  }
  return best;
}

Admission Router::Admit(const Request& req, ResponseWriter& w) const {
  if (auto refused = Refusal(cors, secret.empty(), req); refused) {
    ReplyError(w, 403, *refused);
    return {.refused = true};
  }
  // No secret configured, or a unix endpoint, counts as authenticated without looking at
  // credentials.
  if (secret.empty() || req.unix_endpoint || Authorized(req, secret)) return {.authenticated = true};
  std::set<std::string> allow;
  bool any_path = false;
  const Route* best = Match(Split(req.raw_path), req.method, allow, any_path);
  // Preflights, open routes and unknown paths are answered by Serve; their
  // bodies stay small until the secret is shown.
  if (!best || !best->auth || IsPreflight(req)) return {};
  // Preflights have already returned, so this only adds headers, letting an allowed page read the
  // 401.
  ApplyCors(cors, req, w);
  ReplyError(w, 401, "Unauthorized");
  return {.refused = true};
}

Task<void> Router::Serve(Request& req, ResponseWriter& w) const {
  if (auto refused = Refusal(cors, secret.empty(), req); refused) {
    ReplyError(w, 403, *refused);
    co_return;
  }
  // Must come before the secret check, because browsers send preflights without credentials.
  if (ApplyCors(cors, req, w)) co_return;
  auto segs = Split(req.raw_path);
  std::set<std::string> allow;
  bool any_path = false;
  const Route* best = Match(segs, req.method, allow, any_path);
  if (!best) {
    if (any_path && !allow.empty()) {
      std::string methods;
      for (const auto& m : allow) methods += (methods.empty() ? "" : ", ") + m;
      w.Set("Allow", methods);
      w.status = 405;
      co_return;
    }
    w.Text(404, "404 page not found\n");
    co_return;
  }
  if (best->auth && !secret.empty() && !req.unix_endpoint && !Authorized(req, secret)) {
    ReplyError(w, 401, "Unauthorized");
    co_return;
  }
  for (size_t i = 0; i < best->segs.size(); ++i) {
    const auto& p = best->segs[i];
    // Match has ensured that segs is at least as long as the pattern, so the index is valid.
    if (p.size() > 2 && p.front() == '{') req.params[p.substr(1, p.size() - 2)] = segs[i];
  }
  if (best->rest) {
    std::string rest;
    for (size_t i = best->segs.size(); i < segs.size(); ++i) rest += "/" + segs[i];
    req.params["*"] = rest;
  }
  // best points into routes_, so no route may be added while a handler is suspended here: growing
  // the vector could move it.
  co_await best->h(req, w);
}

}  // namespace nimbra::route
