// vless and vmess share links: the URL form of both, and the base64 JSON
// object that vmess links also come as.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "common/convert/converter.h"
#include "common/convert/internal.h"
#include "common/json/parse.h"
#include "log/log.h"

namespace nimbra::convert::detail {
namespace {

namespace json = boost::json;
using yaml::Mapping;
using yaml::Node;

Node MapNode(Mapping m) { return Node::NewMapping(std::move(m)); }

Node ListOf(std::string_view s) { return Node::NewSequence({Str(s)}); }

// ---- JSON access ----

std::optional<std::string_view> Text(const json::object& o, std::string_view key) {
  // An absent key and a value of another JSON type give the same answer, nullopt. The view points
  // into the object's own string, so it must not outlive the object.
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::string_view> NonEmptyText(const json::object& o, std::string_view key) {
  auto t = Text(o, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Accepts JSON numbers alone: 443 qualifies, the string "443" gives null. Callers then skip the
// key or, as in ReuseSettings, try it as text.
const json::value* Number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_number() ? v : nullptr;
}

// JSON numbers are read as 64-bit floats; an integer is made by truncation,
// clamped to the 64-bit range.
int64_t Truncate(const json::value& v) {
  // Integers are handled before the double path, since a double can't hold every integer above
  // 2^53 exactly.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    return v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v.get_uint64());
  }
  const double d = std::trunc(v.get_double());
  // Both bounds are checked before the cast because converting an out-of-range double to int64_t
  // is undefined. The literal is 2^63, one past the largest int64_t. So 2.9 gives 2, -2.9 gives -2
  // and 1e30 the maximum.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The value as read, or null when the key is absent.
Node Copied(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? FromJsonValue(*v) : Node();
}

// ---- XHTTP extra ----

Mapping ReuseSettings(const json::object& xmux) {
  // These counts come out as text whether the JSON holds a number or a string: 16 and "16" both
  // give "16", and 3.7 gives "3". Text is passed on unparsed, so a form such as "16-32" survives.
  // An empty string matches neither branch and leaves the key out.
  static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
      {"maxConnections", "max-connections"},     {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},   {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  Mapping m;
  for (const auto& [from, to] : kCounts) {
    if (const json::value* n = Number(xmux, from)) {
      SetStr(m, std::string(to), std::to_string(Truncate(*n)));
    } else if (auto t = NonEmptyText(xmux, from)) {
      SetStr(m, std::string(to), *t);
    }
  }
  // Unlike the counts, this one is written as an integer and taken from a JSON number only.
  if (const json::value* n = Number(xmux, "hKeepAlivePeriod")) m.Set("h-keep-alive-period", Node::Int(Truncate(*n)));
  return m;
}

// Used for the XHTTP options themselves and for their nested download settings. An xmux with no
// usable key, such as {"foo": 1}, adds nothing rather than an empty mapping.
void SetReuse(Mapping& m, const json::object& parent) {
  const json::object* xmux = Object(parent, "xmux");
  if (!xmux || xmux->empty()) return;
  Mapping reuse = ReuseSettings(*xmux);
  if (!reuse.empty()) m.Set("reuse-settings", MapNode(std::move(reuse)));
}

// Each field is optional and is left out when absent or of the wrong type; a wholly empty result
// makes ParseXHTTPExtra drop the download-settings key.
Mapping DownloadSettings(const json::object& d) {
  Mapping m;
  if (auto t = NonEmptyText(d, "address")) SetStr(m, "server", *t);
  if (const json::value* n = Number(d, "port")) m.Set("port", Node::Int(Truncate(*n)));
  if (auto sec = Text(d, "security")) {
    const std::string security = Lower(*sec);
    if (security == "tls" || security == "reality") {
      SetBool(m, "tls", true);
      if (const json::object* tls = Object(d, "tlsSettings")) {
        if (auto t = NonEmptyText(*tls, "serverName")) SetStr(m, "servername", *t);
        if (auto t = NonEmptyText(*tls, "fingerprint")) SetStr(m, "client-fingerprint", *t);
        if (const json::value* alpn = tls->if_contains("alpn"); alpn && alpn->is_array()) {
          yaml::Sequence items;
          for (const auto& e : alpn->get_array()) {
            if (e.is_string()) items.push_back(Str(e.get_string()));
          }
          if (!items.empty()) m.Set("alpn", Node::NewSequence(std::move(items)));
        }
        // Certificate checks are turned off only by the JSON value true; "true" as a string or 1
        // has no effect.
        if (const json::value* v = tls->if_contains("allowInsecure"); v && v->is_bool() && v->get_bool()) {
          SetBool(m, "skip-cert-verify", true);
        }
      }
      if (security == "reality") {
        if (const json::object* reality = Object(d, "realitySettings")) {
          Mapping opts;
          if (auto t = NonEmptyText(*reality, "publicKey")) SetStr(opts, "public-key", *t);
          if (auto t = NonEmptyText(*reality, "shortId")) SetStr(opts, "short-id", *t);
          if (!opts.empty()) m.Set("reality-opts", MapNode(std::move(opts)));
        }
      }
    }
  }
  if (const json::object* xs = Object(d, "xhttpSettings")) {
    if (auto t = NonEmptyText(*xs, "path")) SetStr(m, "path", *t);
    if (auto t = NonEmptyText(*xs, "host")) SetStr(m, "host", *t);
    if (const json::object* headers = Object(*xs, "headers"); headers && !headers->empty()) {
      m.Set("headers", FromJsonValue(*xs->if_contains("headers")));
    }
    if (const json::object* extra = Object(*xs, "extra")) SetReuse(m, *extra);
  }
  return m;
}

// Adds to opts, which already holds any path, host and mode from the URL. Keys of the wrong JSON
// type are skipped one by one, so one bad entry doesn't cost the others.
void ParseXHTTPExtra(const json::object& extra, Mapping& opts) {
  if (const json::value* v = extra.if_contains("noGRPCHeader"); v && v->is_bool() && v->get_bool()) {
    SetBool(opts, "no-grpc-header", true);
  }
  if (auto t = NonEmptyText(extra, "xPaddingBytes")) SetStr(opts, "x-padding-bytes", *t);
  // A false is written out here, whereas noGRPCHeader leaves a key only when true.
  if (const json::value* v = extra.if_contains("xPaddingObfsMode"); v && v->is_bool()) {
    SetBool(opts, "x-padding-obfs-mode", v->get_bool());
  }
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},
      {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},
      {"uplinkHttpMethod", "uplink-http-method"},
      {"sessionPlacement", "session-placement"},
      {"sessionKey", "session-key"},
      {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"},
  };
  for (const auto& [from, to] : kTexts) {
    if (auto t = NonEmptyText(extra, from)) SetStr(opts, std::string(to), *t);
  }
  static constexpr std::pair<std::string_view, std::string_view> kInts[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  for (const auto& [from, to] : kInts) {
    if (const json::value* n = Number(extra, from)) opts.Set(std::string(to), Node::Int(Truncate(*n)));
  }
  SetReuse(opts, extra);
  if (const json::object* d = Object(extra, "downloadSettings")) {
    Mapping download = DownloadSettings(*d);
    if (!download.empty()) opts.Set("download-settings", MapNode(std::move(download)));
  }
}

// ---- the URL form ----

Result<> HandleVShareLink(Registry& names, const URL& u, std::string_view scheme, Mapping& m) {
  // Fills m with what vless and vmess URLs have in common; the callers add their own keys
  // afterwards. On failure m may be partly filled, and both callers discard it.
  const Values q = u.Query();
  SetStr(m, "name", UniqueName(names, u.fragment));
  const std::string host = u.Hostname(), port = u.Port();
  if (host.empty()) return Failf("url.Hostname() is empty");
  if (port.empty()) return Failf("url.Port() is empty");
  SetStr(m, "type", scheme);
  SetStr(m, "server", host);
  SetStr(m, "port", port);
  SetStr(m, "uuid", u.username);
  SetBool(m, "udp", true);

  const std::string security = Lower(Get(q, "security"));
  // The suffix test lets "xtls" through as well as "tls". Without a match neither the tls key nor
  // the fingerprint and alpn keys are set.
  if (security.ends_with("tls") || security == "reality") {
    SetBool(m, "tls", true);
    const std::string& fp = Get(q, "fp");
    SetStr(m, "client-fingerprint", fp.empty() ? std::string_view("chrome") : std::string_view(fp));
    if (const auto& alpn = Get(q, "alpn"); !alpn.empty()) m.Set("alpn", SplitList(alpn));
    if (const auto& pcs = Get(q, "pcs"); !pcs.empty()) SetStr(m, "fingerprint", pcs);
  }
  if (const auto& sni = Get(q, "sni"); !sni.empty()) SetStr(m, "servername", sni);
  if (const auto& pbk = Get(q, "pbk"); !pbk.empty()) {
    Mapping reality;
    SetStr(reality, "public-key", pbk);
    SetStr(reality, "short-id", Get(q, "sid"));
    m.Set("reality-opts", MapNode(std::move(reality)));
  }
  // Three outcomes: "packet" sets packet-addr, "none" sets nothing, and everything else, an absent
  // parameter included, sets xudp.
  const std::string& encoding = Get(q, "packetEncoding");
  if (encoding == "packet") {
    SetBool(m, "packet-addr", true);
  } else if (encoding != "none") {
    SetBool(m, "xudp", true);
  }

  std::string network = Lower(Get(q, "type"));
  if (network.empty()) network = "tcp";
  // The two renames must stay exclusive. tcp with an http header becomes "http", while type=http
  // means "h2"; as two separate tests the first result would be renamed again to "h2".
  if (network == "tcp" && Lower(Get(q, "headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  SetStr(m, "network", network);

  const std::string& path = Get(q, "path");
  const std::string& host_header = Get(q, "host");
  if (network == "h2") {
    Mapping h2;
    SetStr(h2, "path", path.empty() ? std::string_view("/") : std::string_view(path));
    if (!host_header.empty()) h2.Set("host", ListOf(host_header));
    m.Set("h2-opts", MapNode(std::move(h2)));
  } else if (network == "http") {
    Mapping http;
    http.Set("path", ListOf(path.empty() ? std::string_view("/") : std::string_view(path)));
    if (const auto& method = Get(q, "method"); !method.empty()) SetStr(http, "method", method);
    Mapping headers;
    if (!host_header.empty()) headers.Set("Host", ListOf(host_header));
    http.Set("headers", MapNode(std::move(headers)));
    m.Set("http-opts", MapNode(std::move(http)));
  } else if (network == "grpc") {
    Mapping grpc;
    SetStr(grpc, "grpc-service-name", Get(q, "serviceName"));
    m.Set("grpc-opts", MapNode(std::move(grpc)));
  } else if (network == "xhttp") {
    Mapping xhttp;
    if (!path.empty()) SetStr(xhttp, "path", path);
    if (!host_header.empty()) SetStr(xhttp, "host", host_header);
    if (const auto& mode = Get(q, "mode"); !mode.empty()) SetStr(xhttp, "mode", mode);
    if (const auto& extra = Get(q, "extra"); !extra.empty()) {
      boost::system::error_code ec;
      // The extra parameter is a JSON document inside the query. If it doesn't parse or is no
      // object it is ignored, and the link still converts with its path, host and mode.
      const json::value v = nimbra::json::Parse(extra, ec);
      if (!ec && v.is_object()) ParseXHTTPExtra(v.get_object(), xhttp);
    }
    m.Set("xhttp-opts", MapNode(std::move(xhttp)));
  } else if (network == "ws" || network == "httpupgrade") {
    Mapping headers;
    SetStr(headers, "User-Agent", RandUserAgent());
    SetStr(headers, "Host", host_header);
    Mapping ws;
    SetStr(ws, "path", path);
    ws.Set("headers", MapNode(std::move(headers)));
    if (const auto& ed = Get(q, "ed"); !ed.empty()) {
      // A value of ed that is no number fails the whole link; in the JSON form, WebSocketPath
      // leaves such a value in the path instead.
      auto n = Atoi(ed);
      if (!n) return Failf("bad WebSocket max early data size: {}", n.error().Message());
      if (network == "ws") {
        ws.Set("max-early-data", Node::Int(*n));
        SetStr(ws, "early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        SetBool(ws, "v2ray-http-upgrade-fast-open", true);
      }
    }
    // Placed after the ed block so that an explicit name wins: ed=2048&eh=X first sets
    // Sec-WebSocket-Protocol, then X.
    if (const auto& eh = Get(q, "eh"); !eh.empty()) SetStr(ws, "early-data-header-name", eh);
    m.Set("ws-opts", MapNode(std::move(ws)));
  }
  return Ok();
}

// ---- the JSON form of vmess ----

// The WebSocket path of a JSON link: an "ed" query parameter becomes the
// early-data settings and leaves the path.
std::string WebSocketPath(std::string_view path, bool ws, Mapping& opts) {
  // Reads the path as a URL reference to reach its query. For "/ray?ed=2048" over WebSocket, opts
  // gets max-early-data 2048 and the header name, and "/ray" is returned. A path that doesn't
  // parse is returned as it came, with opts untouched.
  auto ref = ParseURL(path);
  if (!ref) return std::string(path);
  std::string out(path);
  Values q = ref->Query();
  if (const std::string ed = Get(q, "ed"); !ed.empty()) {
    if (auto n = Atoi(ed)) {
      if (ws) {
        opts.Set("max-early-data", Node::Int(*n));
        SetStr(opts, "early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        SetBool(opts, "v2ray-http-upgrade-fast-open", true);
      }
      q.erase("ed");
      ref->raw_query = EncodeQuery(q);
      ref->force_query = false;
      out = ref->String();
    }
  }
  // Unlike ed, the eh parameter stays in the returned path. It is read last so that it replaces
  // the default header name.
  if (const auto& eh = Get(q, "eh"); !eh.empty()) SetStr(opts, "early-data-header-name", eh);
  return out;
}

// Turns the decoded bytes of a vmess link into a mapping. nullopt means broken JSON, a value that
// is no object, or no string under ps; ConvertVMess makes one error of all three.
std::optional<Node> ConvertVMessJSON(Registry& names, std::string_view bytes) {
  json::stream_parser p(json::storage_ptr(), nimbra::json::Options({.allow_invalid_utf8 = true}));
  boost::system::error_code ec;
  // write_some stops after the first complete value, so bytes following the object are tolerated.
  // An object cut short leaves the parser not done, and finish then reports the error.
  p.write_some(bytes.data(), bytes.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return std::nullopt;
  const json::value v = p.release();
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();

  auto ps = Text(o, "ps");
  if (!ps) return std::nullopt;
  Mapping m;
  m.reserve(16);
  SetStr(m, "name", UniqueName(names, std::string(*ps)));
  SetStr(m, "type", "vmess");
  // These are passed on without a type check, so a missing address, port or id becomes a null
  // value, not a failure.
  m.Set("server", Copied(o, "add"));
  m.Set("port", Copied(o, "port"));
  m.Set("uuid", Copied(o, "id"));
  m.Set("alterId", o.contains("aid") ? Copied(o, "aid") : Node::Int(0));
  SetBool(m, "udp", true);
  SetBool(m, "xudp", true);
  // Starts as false so that the key is present in the result even when the link has no tls field;
  // a value ending in "tls" sets it to true below.
  SetBool(m, "tls", false);
  SetBool(m, "skip-cert-verify", false);
  auto scy = NonEmptyText(o, "scy");
  SetStr(m, "cipher", scy ? *scy : std::string_view("auto"));
  if (auto sni = NonEmptyText(o, "sni")) SetStr(m, "servername", *sni);

  auto tls = Text(o, "tls");
  if (tls && Lower(*tls).ends_with("tls")) SetBool(m, "tls", true);
  if (auto alpn = Text(o, "alpn"); tls && alpn) m.Set("alpn", SplitList(*alpn));

  auto net = Text(o, "net");
  if (!net) return MapNode(std::move(m));
  std::string network = Lower(*net);
  // A type of "http" decides whatever net says and must not go on to the rename: only net=http
  // without it becomes "h2".
  if (auto type = Text(o, "type"); type && *type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  SetStr(m, "network", network);

  auto path = NonEmptyText(o, "path");
  auto host = NonEmptyText(o, "host");
  if (network == "h2") {
    Mapping h2;
    SetStr(h2, "path", path ? *path : std::string_view("/"));
    if (host) h2.Set("host", ListOf(*host));
    m.Set("h2-opts", MapNode(std::move(h2)));
  } else if (network == "http") {
    Mapping http;
    http.Set("path", ListOf(path ? *path : std::string_view("/")));
    Mapping headers;
    if (host) headers.Set("Host", ListOf(*host));
    http.Set("headers", MapNode(std::move(headers)));
    m.Set("http-opts", MapNode(std::move(http)));
  } else if (network == "grpc") {
    Mapping grpc;
    grpc.Set("grpc-service-name", Copied(o, "path"));
    m.Set("grpc-opts", MapNode(std::move(grpc)));
  } else if (network == "ws" || network == "httpupgrade") {
    Mapping ws;
    // WebSocketPath adds its early-data keys to ws while the argument is evaluated, before SetStr
    // stores the path.
    SetStr(ws, "path", path ? WebSocketPath(*path, network == "ws", ws) : std::string("/"));
    Mapping headers;
    if (host) SetStr(headers, "Host", *host);
    ws.Set("headers", MapNode(std::move(headers)));
    m.Set("ws-opts", MapNode(std::move(ws)));
  }
  return MapNode(std::move(m));
}

}  // namespace

Result<yaml::Node> ConvertVLess(Registry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  // The host part may itself be encoded; if it decodes, the result takes its place. This must
  // precede HandleVShareLink, which reads host and port from the URL.
  if (auto decoded = DecodeBody(u->host)) u->host = std::move(*decoded);
  Mapping m;
  m.reserve(16);
  if (auto r = HandleVShareLink(names, *u, "vless", m); !r) return Fail(r.error());
  const Values q = u->Query();
  if (const std::string flow = Lower(Get(q, "flow")); !flow.empty()) SetStr(m, "flow", flow);
  if (const auto& enc = Get(q, "encryption"); !enc.empty()) SetStr(m, "encryption", enc);
  return MapNode(std::move(m));
}

Result<yaml::Node> ConvertVMess(Registry& names, std::string_view line, std::string_view rest) {
  // Decoding rest chooses the form. Once it decodes, the link is taken as JSON for good: a failure
  // there is returned, without a second try as a URL.
  if (auto decoded = DecodeBody(rest)) {
    auto node = ConvertVMessJSON(names, *decoded);
    if (!node) return Failf("vmess: the decoded link is no JSON object with a name (ps)");
    return std::move(*node);
  }
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  Mapping m;
  m.reserve(16);
  if (auto r = HandleVShareLink(names, *u, "vmess", m); !r) return Fail(r.error());
  // The URL form reads no alterId, so it is fixed at 0; the cipher falls back to "auto" as it does
  // for the JSON form.
  m.Set("alterId", Node::Int(0));
  const Values q = u->Query();
  const std::string& enc = Get(q, "encryption");
  SetStr(m, "cipher", enc.empty() ? std::string_view("auto") : std::string_view(enc));
  return MapNode(std::move(m));
}

}  // namespace nimbra::convert::detail
