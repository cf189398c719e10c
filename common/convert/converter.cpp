/*
 * Turns a subscription body, a list of share links with one per line, into YAML proxy entries.
 * ConvertsV2Ray undoes an outer base64 layer if there is one, splits the text into lines and picks
 * a converter by the link's scheme. A converter parses the URL, takes a name, writes the common
 * keys and then adds options from the query. They share one Registry for the whole call, which
 * keeps count of repeated names. A link that can't be converted is logged and skipped, and the
 * call fails only when no entry is left.
 */
#include "common/convert/converter.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "common/convert/internal.h"
#include "common/utils/ranges.h"
#include "log/log.h"

namespace nimbra::convert {
namespace detail {

// The registry holds, for each base name, how many repeats were seen. The first "a" is returned as
// it is, the next ones become "a-01" and "a-02".
std::string UniqueName(Registry& names, const std::string& name) {
  auto [it, inserted] = names.try_emplace(name, 0);
  if (inserted) return name;
  return fmt::format("{}-{:02d}", name, ++it->second);
}

// Integers become floating-point nodes, so those beyond 2^53 may lose their last digits. Arrays
// and objects are walked here instead of being handed over whole, so that integers nested inside
// them get the same treatment.
yaml::Node FromJsonValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return yaml::Node::Float(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return yaml::Node::Float(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      yaml::Sequence items;
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) items.push_back(FromJsonValue(e));
      return yaml::Node::NewSequence(std::move(items));
    }
    case boost::json::kind::object: {
      yaml::Mapping m;
      m.reserve(v.get_object().size());
      for (const auto& e : v.get_object()) m.Append(std::string(e.key()), FromJsonValue(e.value()));
      return yaml::Node::NewMapping(std::move(m));
    }
    default:
      return yaml::FromJson(v);
  }
}

namespace {

using yaml::Mapping;
using yaml::Node;

// Removes the carriage return left over when a body with CRLF line ends is split at the newline,
// and spaces after the link.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The mapping's first keys, shared by every scheme.
Mapping Base(std::string_view name, std::string_view type, std::string_view server, std::string_view port) {
  Mapping m;
  m.reserve(16);
  SetStr(m, "name", name);
  SetStr(m, "type", type);
  SetStr(m, "server", server);
  SetStr(m, "port", port);
  return m;
}

// Leaves the key out when there is no value, where SetStr would write an empty string. The
// converters choose between the two key by key.
void SetIfNotEmpty(Mapping& m, std::string key, std::string_view v) {
  if (!v.empty()) SetStr(m, std::move(key), v);
}

// Cuts at the first colon only, so a password may contain colons: "m:p:q" gives "m" and "p:q".
// Without a colon the second part is empty.
std::pair<std::string, std::string> CutColon(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

Result<Node> ConvertSS(Registry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  // Taken before the legacy branch below replaces u, because the display name stands in the outer
  // link's fragment. The name stays counted even if the link is rejected later.
  const std::string name = UniqueName(names, u->fragment);
  if (u->Port().empty()) {
    // Legacy form: the whole authority is base64 of "method:password@host:port".
    // Links in the wild come padded and unpadded.
    auto decoded = DecodeBody(u->Hostname());
    if (!decoded) return Failf("ss: no port, and the link is not base64");
    // With the scheme put in front, the decoded text goes through the same URL parser, which
    // splits it into user info, host and port.
    auto inner = ParseURL("ss://" + *decoded);
    if (!inner) return Fail(inner.error().Wrap("ss: the decoded link"));
    u = std::move(inner);
  }
  std::string method, password;
  if (u->has_password) {
    method = u->username;
    password = u->password;
  } else {
    auto decoded = DecodeB64(u->username, B64::UrlRaw);
    if (!decoded) decoded = DecodeB64(u->username, B64::StdPadded);
    // A failed decode becomes an empty text, which has no colon, so the next check covers both
    // kinds of failure.
    const std::string text = decoded.value_or("");
    if (text.find(':') == std::string::npos) return Failf("ss: the user info is no method:password");
    std::tie(method, password) = CutColon(text);
    // The first reading may yield a pair that the method does not accept. The user info is then
    // decoded once more, as unpadded standard base64, and that reading replaces both parts.
    if (!ShadowsocksMethodAccepts(method, password)) {
      std::tie(method, password) = CutColon(DecodeB64(u->username, B64::StdRaw).value_or(""));
    }
  }
  const Values q = u->Query();
  Mapping m = Base(name, "ss", u->Hostname(), u->Port());
  SetStr(m, "cipher", method);
  SetStr(m, "password", password);
  SetBool(m, "udp", true);
  if (Get(q, "udp-over-tcp") == "true" || Get(q, "uot") == "1") SetBool(m, "udp-over-tcp", true);

  const std::string& plugin = Get(q, "plugin");
  // The plugin value is a name followed by options, separated by semicolons. It is rewritten as a
  // query so that ParseQuery can split it: "obfs-local;obfs=http" becomes
  // "pluginName=obfs-local&obfs=http". A value without a semicolon adds no plugin keys.
  if (plugin.find(';') != std::string::npos) {
    std::string raw = "pluginName=" + plugin;
    std::replace(raw.begin(), raw.end(), ';', '&');
    const Values pq = ParseQuery(raw);
    const std::string& plugin_name = Get(pq, "pluginName");
    Mapping opts;
    // Matched by part of the name, so "obfs-local" and "simple-obfs" both end up as "obfs". A
    // plugin that matches neither branch leaves the entry without plugin keys.
    if (plugin_name.find("obfs") != std::string::npos) {
      SetStr(m, "plugin", "obfs");
      SetStr(opts, "mode", Get(pq, "obfs"));
      SetStr(opts, "host", Get(pq, "obfs-host"));
      m.Set("plugin-opts", Node::NewMapping(std::move(opts)));
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      SetStr(m, "plugin", "v2ray-plugin");
      const std::string& mode = Get(pq, "mode");
      const std::string& host = Get(pq, "host");
      // Links may carry the mode and host under the obfs key names instead, so those serve as the
      // fallback.
      SetStr(opts, "mode", mode.empty() ? Get(pq, "obfs") : mode);
      SetStr(opts, "host", host.empty() ? Get(pq, "obfs-host") : host);
      SetStr(opts, "path", Get(pq, "path"));
      SetBool(opts, "tls", plugin.find("tls") != std::string::npos);
      m.Set("plugin-opts", Node::NewMapping(std::move(opts)));
    }
  }
  return Node::NewMapping(std::move(m));
}

// The whole link after the scheme is base64. Decoded, it reads
// server:port:protocol:cipher:obfs:password, then "/?" and the parameters. The password and the
// text parameters are base64 once more inside it.
Result<Node> ConvertSSR(Registry& names, std::string_view rest) {
  auto decoded = TryDecodeBase64(rest);
  if (!decoded) return Failf("ssr: the link is not base64");
  const std::string_view text = *decoded;
  const size_t sep = text.find("/?");
  if (sep == std::string_view::npos) return Failf("ssr: no \"/?\" before the parameters");
  std::vector<std::string_view> fields;
  // Splits at each colon, and the piece after the last one ends the loop. A server address that
  // itself contains colons gives more than six fields, so such a link is refused.
  for (std::string_view head = text.substr(0, sep);;) {
    const size_t colon = head.find(':');
    fields.push_back(head.substr(0, colon));
    if (colon == std::string_view::npos) break;
    head = head.substr(colon + 1);
  }
  if (fields.size() != 6) return Failf("ssr: {} fields where 6 are needed", fields.size());
  const std::string password = DecodeB64(URLSafe(fields[5]), B64::UrlRaw).value_or("");
  bool ok = true;
  // Converted before parsing, because "+" in a query commonly stands for a space and would spoil
  // the base64 values. It also gives them the alphabet that the decodes below expect.
  const Values q = ParseQuery(URLSafe(text.substr(sep + 2)), &ok);
  if (!ok) return Failf("ssr: malformed parameters");
  const std::string remarks = DecodeB64(Get(q, "remarks"), B64::UrlRaw).value_or("");
  const std::string obfs_param = DecodeB64(Get(q, "obfsparam"), B64::UrlRaw).value_or("");
  const std::string proto_param = DecodeB64(Get(q, "protoparam"), B64::UrlRaw).value_or("");

  Mapping m = Base(UniqueName(names, remarks), "ssr", fields[0], fields[1]);
  SetStr(m, "protocol", fields[2]);
  SetStr(m, "cipher", fields[3]);
  SetStr(m, "obfs", fields[4]);
  SetStr(m, "password", password);
  SetBool(m, "udp", true);
  SetIfNotEmpty(m, "obfs-param", obfs_param);
  SetIfNotEmpty(m, "protocol-param", proto_param);
  return Node::NewMapping(std::move(m));
}

// A link named after its fragment, with its query read.
struct NamedLink {
  URL u;
  std::string name;
  Values q;
};

Result<NamedLink> ReadNamedLink(Registry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  // The URL is moved into the link here, so the fragment and the query are read from l.u from now
  // on, not from u.
  NamedLink l{std::move(*u), {}, {}};
  l.name = UniqueName(names, l.u.fragment);
  l.q = l.u.Query();
  return l;
}

Result<Node> ConvertTrojan(Registry& names, std::string_view line) {
  auto link = ReadNamedLink(names, line);
  if (!link) return Fail(link.error());
  const URL* u = &link->u;
  const std::string& name = link->name;
  const Values& q = link->q;
  Mapping m = Base(name, "trojan", u->Hostname(), u->Port());
  // The link has the password in the place of a user name, in front of the "@".
  SetStr(m, "password", u->username);
  SetBool(m, "udp", true);
  SetBool(m, "skip-cert-verify", ParseBool(Get(q, "allowInsecure")));
  SetIfNotEmpty(m, "sni", Get(q, "sni"));
  if (const auto& alpn = Get(q, "alpn"); !alpn.empty()) m.Set("alpn", SplitList(alpn));
  // The transport name is written whatever it is, but only ws and grpc get an options block.
  // Without a type the entry has no network key.
  if (const std::string network = Lower(Get(q, "type")); !network.empty()) {
    SetStr(m, "network", network);
    if (network == "ws") {
      Mapping headers;
      SetStr(headers, "User-Agent", RandUserAgent());
      Mapping ws;
      SetStr(ws, "path", Get(q, "path"));
      ws.Set("headers", Node::NewMapping(std::move(headers)));
      m.Set("ws-opts", Node::NewMapping(std::move(ws)));
    } else if (network == "grpc") {
      Mapping grpc;
      SetStr(grpc, "grpc-service-name", Get(q, "serviceName"));
      m.Set("grpc-opts", Node::NewMapping(std::move(grpc)));
    }
  }
  const std::string& fp = Get(q, "fp");
  // Both branches are views, so choosing between the literal and the query value makes no extra
  // string. The view stays valid because q lives in link until the function returns.
  SetStr(m, "client-fingerprint", fp.empty() ? std::string_view("chrome") : std::string_view(fp));
  SetIfNotEmpty(m, "fingerprint", Get(q, "pcs"));
  return Node::NewMapping(std::move(m));
}

Result<Node> ConvertTUIC(Registry& names, std::string_view line) {
  auto link = ReadNamedLink(names, line);
  if (!link) return Fail(link.error());
  const URL* u = &link->u;
  const std::string& name = link->name;
  const Values& q = link->q;
  Mapping m = Base(name, "tuic", u->Hostname(), u->Port());
  SetBool(m, "udp", true);
  // Two forms of credentials: "user:password" is written as uuid and password, a user part alone
  // as token.
  if (u->has_password) {
    SetStr(m, "uuid", u->username);
    SetStr(m, "password", u->password);
  } else {
    SetStr(m, "token", u->username);
  }
  SetIfNotEmpty(m, "congestion-controller", Get(q, "congestion_control"));
  if (const auto& alpn = Get(q, "alpn"); !alpn.empty()) m.Set("alpn", SplitList(alpn));
  SetIfNotEmpty(m, "sni", Get(q, "sni"));
  if (Get(q, "disable_sni") == "1") SetBool(m, "disable-sni", true);
  SetIfNotEmpty(m, "udp-relay-mode", Get(q, "udp_relay_mode"));
  return Node::NewMapping(std::move(m));
}

// An empty value counts as missing, so "up=&upmbps=50" yields 50. The result is a reference, so q
// has to outlive its use.
const std::string& Either(const Values& q, std::string_view key, std::string_view fallback) {
  const std::string& v = Get(q, key);
  return v.empty() ? Get(q, fallback) : v;
}

Result<Node> ConvertHysteria(Registry& names, std::string_view line) {
  auto link = ReadNamedLink(names, line);
  if (!link) return Fail(link.error());
  const URL* u = &link->u;
  const std::string& name = link->name;
  const Values& q = link->q;
  Mapping m = Base(name, "hysteria", u->Hostname(), u->Port());
  SetStr(m, "sni", Get(q, "peer"));
  SetStr(m, "obfs", Get(q, "obfs"));
  if (const auto& alpn = Get(q, "alpn"); !alpn.empty()) m.Set("alpn", SplitList(alpn));
  SetStr(m, "auth_str", Get(q, "auth"));
  SetStr(m, "protocol", Get(q, "protocol"));
  SetStr(m, "up", Either(q, "up", "upmbps"));
  SetStr(m, "down", Either(q, "down", "downmbps"));
  SetBool(m, "skip-cert-verify", ParseBool(Get(q, "insecure")));
  return Node::NewMapping(std::move(m));
}

// The Hysteria 2 keys both link forms carry in their queries.
void Hysteria2Query(Mapping& m, const Values& q) {
  SetStr(m, "obfs", Get(q, "obfs"));
  SetStr(m, "obfs-password", Get(q, "obfs-password"));
  SetStr(m, "sni", Get(q, "sni"));
  SetBool(m, "skip-cert-verify", ParseBool(Get(q, "insecure")));
  if (const auto& alpn = Get(q, "alpn"); !alpn.empty()) m.Set("alpn", SplitList(alpn));
}

// The port of a hysteria2 link may be a hopping set: a comma-separated list
// of ports and ranges ("443,5000-6000"). It is cut from the authority (a URL
// holds one port), and comes back empty for a plain port.
std::string CutPortSet(std::string& line) {
  const size_t start = line.find("://");
  if (start == std::string::npos) return {};
  // The authority ends at the first "/", "?" or "#", or at the end of the text. Colons and "@"
  // signs further on, in the query or fragment, are thus ignored.
  const size_t end = std::min(line.find_first_of("/?#", start + 3), line.size());
  // The last "@" before that end counts, so a password that contains "@" or ":" is not mistaken
  // for the host.
  const size_t at = line.rfind('@', end);
  const size_t host = at == std::string::npos || at < start ? start + 3 : at + 1;
  // In a bare IPv6 address such as "[::1]" the last colon lies left of the bracket and belongs to
  // the address, so there is no port to cut.
  const size_t bracket = line.rfind(']', end);
  const size_t colon = line.rfind(':', end - 1);
  if (colon == std::string::npos || colon < host || (bracket != std::string::npos && bracket > colon &&
                                                     bracket >= host))
    return {};
  std::string spec = line.substr(colon + 1, end - colon - 1);
  // A single port stays in the line, where ParseURL reads it as usual.
  if (spec.find_first_of(",-") == std::string::npos) return {};
  line.erase(colon, end - colon);
  return spec;
}

Result<Node> ConvertHysteria2(Registry& names, std::string_view text) {
  // Works on a copy, because CutPortSet edits the line while the caller still needs the original
  // for its log message.
  std::string line(text);
  const std::string ports = CutPortSet(line);
  auto link = ReadNamedLink(names, line);
  if (!link) return Fail(link.error());
  const URL* u = &link->u;
  const std::string& name = link->name;
  const Values& q = link->q;
  std::string port = u->Port();
  if (!ports.empty()) {
    // The adapter hops over the set; the first port stands as the server's.
    auto set = utils::NewUnsignedRanges<uint16_t>(ports);
    if (!set) return Fail(set.error().Wrap("hysteria2: port set"));
    port.clear();
    // Returning false stops the walk at the first port. Going on would overwrite port with each
    // later one, and for "443,5000-6000" the result should be 443.
    set->Range([&port](uint16_t p) {
      port = std::to_string(p);
      return false;
    });
    if (port.empty()) return Failf("hysteria2: port set {:?} holds no port", ports);
  }
  // Reached with an empty port only if the link named neither a port nor a set.
  if (port.empty()) port = "443";
  Mapping m = Base(name, "hysteria2", u->Hostname(), port);
  if (!ports.empty()) SetStr(m, "ports", ports);
  Hysteria2Query(m, q);
  // The user info is taken as one text, so a password written as "user:pass" is not split.
  SetIfNotEmpty(m, "password", u->UserInfoText());
  SetStr(m, "fingerprint", Get(q, "pinSHA256"));
  SetStr(m, "down", Get(q, "down"));
  SetStr(m, "up", Get(q, "up"));
  return Node::NewMapping(std::move(m));
}

// hysteria2+realm://TOKEN@RENDEZVOUS[:port]/REALM?auth=..: the server is
// found through the rendezvous (HTTPS, or plain HTTP in the "+http" form),
// whose host stands in as the server name. A link without a token or with
// other than one path segment names no realm and is dropped.
Result<Node> ConvertHysteria2Realm(Registry& names, std::string_view line, bool plain_http) {
  auto link = ReadNamedLink(names, line);
  if (!link) return Fail(link.error());
  const URL& u = link->u;
  const Values& q = link->q;
  // The URL parser split the user info at a colon, so a token that contains one is put together
  // again here.
  std::string token = u.username;
  if (u.has_password) token += ":" + u.password;
  std::string_view realm = u.path;
  // The path "/room" names the realm "room". After the first slash is gone, any other slash means
  // more than one segment and the link is refused.
  if (realm.starts_with('/')) realm.remove_prefix(1);
  if (token.empty() || realm.empty() || realm.find('/') != std::string_view::npos || u.Hostname().empty())
    return Failf("hysteria2+realm: a token, a rendezvous host and one realm are needed");
  std::string port = u.Port();
  if (port.empty()) port = plain_http ? "80" : "443";
  Mapping m = Base(link->name, "hysteria2", u.Hostname(), port);
  Hysteria2Query(m, q);
  SetIfNotEmpty(m, "password", Get(q, "auth"));
  SetIfNotEmpty(m, "fingerprint", Get(q, "pinSHA256"));
  Mapping r;
  SetBool(r, "enable", true);
  SetStr(r, "server-url",
         fmt::format("{}://{}{}", plain_http ? "http" : "https", u.host, u.Port().empty() ? ":" + port : ""));
  SetStr(r, "token", token);
  SetStr(r, "realm-id", realm);
  // Unlike the other parameters, this one may be repeated, so all its values are taken, in order.
  // Without any the key is left out.
  if (auto it = q.find("stun"); it != q.end()) {
    yaml::Sequence stun;
    for (const auto& s : it->second) stun.push_back(Str(s));
    r.Set("stun-servers", Node::NewSequence(std::move(stun)));
  }
  m.Set("realm-opts", Node::NewMapping(std::move(r)));
  return Node::NewMapping(std::move(m));
}

// Names a link that has no fragment after its address, for example "h:1080".
std::string HostPortName(const URL& u, const std::string& host, const std::string& port) {
  return u.fragment.empty() ? fmt::format("{}:{}", host, port) : u.fragment;
}

Result<Node> ConvertHTTPOrSocks(Registry& names, std::string_view line, std::string_view scheme) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  const std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return Failf("no host or port");
  // Comes after the host and port check, so a link refused there uses up no name.
  const std::string name = UniqueName(names, HostPortName(*u, host, port));
  std::string username, password;
  if (const std::string info = u->UserInfoText(); !info.empty()) {
    // User info may be base64 or plain. Plain "user:pass" contains a colon, which is not in the
    // base64 alphabet, so its decode fails and the text is used as it stands.
    const std::string text = DecodeBody(info).value_or(info);
    std::vector<std::string_view> pieces;
    for (std::string_view s = text;;) {
      const size_t colon = s.find(':');
      pieces.push_back(s.substr(0, colon));
      if (colon == std::string_view::npos) break;
      s = s.substr(colon + 1);
    }
    username = pieces[0];
    if (pieces.size() == 2) password = pieces[1];
  }
  // An https link gives an http entry with tls switched on further down; the three socks spellings
  // all give socks5.
  const bool http = scheme == "http" || scheme == "https";
  Mapping m = Base(name, http ? "http" : "socks5", host, port);
  SetStr(m, "username", username);
  SetStr(m, "password", password);
  SetBool(m, "skip-cert-verify", false);
  if (scheme == "https") SetBool(m, "tls", true);
  return Node::NewMapping(std::move(m));
}

Result<Node> ConvertAnyTLS(Registry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  // A link with a single credential uses it as the password. It is written as the user name as
  // well.
  const std::string password = u->has_password ? u->password : u->username;
  const std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return Failf("no host or port");
  const std::string name = UniqueName(names, HostPortName(*u, host, port));
  const Values q = u->Query();
  Mapping m = Base(name, "anytls", host, port);
  SetStr(m, "username", u->username);
  SetStr(m, "password", password);
  SetStr(m, "sni", Get(q, "sni"));
  SetStr(m, "fingerprint", Get(q, "hpkp"));
  SetBool(m, "skip-cert-verify", Get(q, "insecure") == "1");
  SetBool(m, "udp", true);
  return Node::NewMapping(std::move(m));
}

// One line may list several server ports, each with its own transport.
Result<> ConvertMierus(Registry& names, std::string_view line, std::vector<Node>& out) {
  auto u = ParseURL(line);
  if (!u) return Fail(u.error());
  const std::string host = u->Hostname();
  if (host.empty()) return Failf("no host");
  const Values q = u->Query();
  // The base name is the fragment, else the "profile" parameter, else the host.
  std::string base = u->fragment.empty() ? Get(q, "profile") : u->fragment;
  if (base.empty()) base = host;
  auto ports_it = q.find("port");
  auto protocols_it = q.find("protocol");
  if (ports_it == q.end() || protocols_it == q.end() || ports_it->second.size() != protocols_it->second.size())
    return Failf("mierus: \"port\" and \"protocol\" must come in pairs");
  const auto& ports = ports_it->second;
  const auto& protocols = protocols_it->second;
  // The i-th port belongs to the i-th protocol. With ports "100-200" and "300" and protocols "TCP"
  // and "UDP", two entries result, named "base:100-200/TCP" and "base:300/UDP".
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string name = UniqueName(names, fmt::format("{}:{}/{}", base, ports[i], protocols[i]));
    const bool range = ports[i].find('-') != std::string::npos;
    // Starts as a valid 0 because a range skips the number parsing below and is written as text
    // instead.
    Result<int64_t> port = 0;
    if (!range) {
      port = Atoi(ports[i]);
      if (!port) {
        // A bad port loses only its own entry, and the other pairs of the line are still
        // converted. The message counts ports from one.
        WarnDropped(port.error().Wrap(fmt::format("mierus: port {}", i + 1)), line);
        continue;
      }
    }
    Mapping m;
    SetStr(m, "name", name);
    SetStr(m, "type", "mieru");
    SetStr(m, "server", host);
    SetStr(m, "transport", protocols[i]);
    SetBool(m, "udp", true);
    SetStr(m, "username", u->username);
    SetStr(m, "password", u->password);
    if (range) {
      SetStr(m, "port-range", ports[i]);
    } else {
      // Written as an integer, unlike the text port that Base sets. This and the range form are
      // why the common keys are filled in by hand here.
      m.Set("port", Node::Int(*port));
    }
    SetIfNotEmpty(m, "multiplexing", Get(q, "multiplexing"));
    SetIfNotEmpty(m, "handshake-mode", Get(q, "handshake-mode"));
    SetIfNotEmpty(m, "traffic-pattern", Get(q, "traffic-pattern"));
    out.push_back(Node::NewMapping(std::move(m)));
  }
  return Ok();
}

}  // namespace
}  // namespace detail

Result<std::vector<yaml::Node>> ConvertsV2Ray(std::string_view body) {
  using namespace detail;
  // A plain list of links contains colons, so it fails to decode and is read as it is. text may
  // point into decoded, which must therefore live as long as the loop.
  const std::optional<std::string> decoded = DecodeBody(body);
  const std::string_view text = decoded ? std::string_view(*decoded) : body;

  std::vector<yaml::Node> out;
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  Registry names;
  names.reserve(200);

  for (std::string_view rest_of_body = text; !rest_of_body.empty();) {
    // On the last line no newline is found: substr then takes all that remains, and the rest
    // becomes empty, which ends the loop.
    const size_t nl = rest_of_body.find('\n');
    std::string_view piece = rest_of_body.substr(0, nl);
    rest_of_body = nl == std::string_view::npos ? std::string_view() : rest_of_body.substr(nl + 1);

    const std::string_view line = TrimEnd(piece);
    if (line.empty()) continue;
    // Lines without "://", such as notes, are passed over without a log entry, whereas an unknown
    // scheme is reported.
    const size_t sep = line.find("://");
    if (sep == std::string_view::npos) continue;
    // Lowercased for the comparisons only; the converters get the line with its original case.
    const std::string scheme = Lower(line.substr(0, sep));
    const std::string_view rest = line.substr(sep + 3);

    // A Result needs a state from the start. Each branch below either assigns its own outcome or
    // moves on to the next line.
    Result<yaml::Node> m = Fail(Error::New("unsupported scheme"));
    if (scheme == "ss") {
      m = ConvertSS(names, line);
    } else if (scheme == "ssr") {
      m = ConvertSSR(names, rest);
    } else if (scheme == "trojan") {
      m = ConvertTrojan(names, line);
    } else if (scheme == "tuic") {
      m = ConvertTUIC(names, line);
    } else if (scheme == "hysteria") {
      m = ConvertHysteria(names, line);
    } else if (scheme == "hysteria2" || scheme == "hy2") {
      m = ConvertHysteria2(names, line);
    } else if (scheme == "hysteria2+realm" || scheme == "hysteria2+realm+http") {
      m = ConvertHysteria2Realm(names, line, scheme.ends_with("+http"));
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      m = ConvertHTTPOrSocks(names, line, scheme);
    } else if (scheme == "anytls") {
      m = ConvertAnyTLS(names, line);
    } else if (scheme == "mierus") {
      // This converter puts its entries straight into out, since one line may yield several, and
      // so skips the shared push at the end of the loop.
      if (auto r = ConvertMierus(names, line, out); !r) WarnDropped(r.error(), line);
      continue;
    } else if (scheme == "vless") {
      m = ConvertVLess(names, line);
    } else if (scheme == "vmess") {
      m = ConvertVMess(names, line, rest);
    } else {
      m = Fail(Error::New(fmt::format("unsupported scheme {:?}", scheme)));
    }
    // A skipped link is told once, with its reason and without its secrets.
    if (m) out.push_back(std::move(*m));
    else WarnDropped(m.error(), line);
  }
  // Covers both a body without any links and one in which all of them were dropped.
  if (out.empty()) return Fail(ErrFormatInvalid);
  return out;
}

}  // namespace nimbra::convert
