// The API routes: configuration, proxies and groups, providers,
// connections, rules, DNS, caches, storage and restart.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <charconv>
#include <climits>
#include <filesystem>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "common/json/json.h"
#include "common/json/parse.h"
#include "common/structure/structure.h"
#include "common/yaml/node.h"
#include "common/task/blocking.h"
#include "common/task/context.h"
#include "common/task/spawn.h"
#include "common/utils/ranges.h"
#include "component/dialer/dialer.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "component/updater/geo.h"
#include "config/config.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/router.h"
#include "hub/route/websocket.h"
#include "listener/inbound/access.h"
#include "listener/listener.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace nimbra::route {

namespace {

namespace bj = boost::json;
namespace cp = constant::provider;
using namespace std::chrono_literals;

// An empty optional means broken JSON and nothing else: the document null parses and gives a value
// of the null kind. PatchConfigs and SetStorage depend on that difference.
std::optional<bj::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = json::Parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The whole text must be one number that fits T. from_chars has to stop at the very end, so "12x"
// fails, as do "" and "+", and "40000" fails for int16_t. One leading '+' is dropped first because
// from_chars does not accept it.
template <typename T>
std::optional<T> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// --- configuration ----------------------------------------------------------

// Secrets never leave through the general view: tokens, users, keys and
// passwords of the inbound records, the listener texts that carry them, and
// the user information and tokens of the data files' download locations
// (shown as the log names them).
void Redact(bj::value& v) {
  // Keys are compared whole and case-sensitively, at whatever depth they occur. A new setting that
  // carries a secret has to be added here or to the two names below, or GET /configs shows its
  // value.
  static const char* kSecretKeys[] = {"token", "users", "private-key", "password", "psk", "uuid", "ech-key"};
  if (v.is_array()) {
    for (auto& e : v.as_array()) Redact(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto& kv : v.as_object()) {
    std::string_view k = kv.key();
    bool secret = std::find(std::begin(kSecretKeys), std::end(kSecretKeys), k) != std::end(kSecretKeys) ||
                  k == "ss-config" || k == "vmess-config";
    // Download locations stay readable apart from what http::Redacted takes out, so this key is
    // handled by itself and neither blanked nor descended into.
    if (k == "geox-url" && kv.value().is_object()) {
      for (auto& url : kv.value().as_object())
        if (url.value().is_string()) url.value() = http::Redacted(url.value().get_string());
      continue;
    }
    if (!secret) {
      Redact(kv.value());
      continue;
    }
    auto& x = kv.value();
    if (x.is_string()) {
      // An empty string stays empty, so a reader can tell an unset secret from a set one.
      if (!x.get_string().empty()) x = "<redacted>";
    } else if (x.is_array()) {
      // Elements are replaced whole, records included: the list still shows how many entries there
      // are, but nothing of their content.
      for (auto& e : x.as_array()) e = "<redacted>";
    } else if (x.is_object()) {
      for (auto& e : x.as_object()) e.value() = "<redacted>";
    }
  }
}

Task<void> GetConfigs(Request&, ResponseWriter& w) {
  bj::value v = config::GeneralJson(hub::executor::GetGeneral());
  // Works in place on the tree, so it has to come before the encoding.
  Redact(v);
  ReplyJson(w, 200, json::Encode(v));
  co_return;
}

// Roots /a and /b give "[/a /b]"; no roots give "[]".
std::string SafePathsText() {
  std::string out = "[";
  auto roots = constant::Paths().SafePaths();
  for (size_t i = 0; i < roots.size(); ++i) out += (i ? " " : "") + roots[i];
  return out + "]";
}

// A payload wins over a path: when it is not empty, the path is type-checked but neither resolved,
// tested against the allowed roots nor read. With both empty the default configuration file is
// loaded. A path that is used must be absolute and lie under an allowed root.
Task<void> UpdateConfigs(Request& req, ResponseWriter& w) {
  auto v = ParseJson(req.body);
  if (!v || !v->is_object()) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  std::string path, payload;
  const auto& o = v->as_object();
  for (auto [key, out] : {std::pair{"path", &path}, std::pair{"payload", &payload}}) {
    auto* x = o.if_contains(key);
    // Null counts as absent; any other kind than a string refuses the request.
    if (!x || x->is_null()) continue;
    if (!x->is_string()) {
      ReplyError(w, 400, "Body invalid");
      co_return;
    }
    *out = std::string(x->get_string());
  }
  if (payload.empty()) {
    auto& paths = constant::Paths();
    if (path.empty()) {
      path = paths.Resolve(paths.Config());
    } else {
      if (!path.starts_with('/')) {
        ReplyError(w, 400, "path is not a absolute path");
        co_return;
      }
      if (!paths.IsSafePath(path)) {
        auto roots = paths.SafePaths();
        ReplyError(w, 400,
                   fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", path,
                               SafePathsText()));
        co_return;
      }
    }
  }
  // Reading and parsing a profile is blocking work.
  auto parse = [payload, path]() -> Result<config::Config> {
    // payload and path are captured by value, so the job does not reach into this coroutine's
    // locals while it runs.
    return payload.empty() ? hub::executor::ParseWithPath(path) : hub::executor::ParseWithBytes(payload);
  };
  auto parsing = task::RunBlocking(std::move(parse));
  auto parsed = co_await std::move(parsing);
  if (!parsed) {
    ReplyError(w, 400, parsed.error().Message());
    co_return;
  }
  // ApplyConfig takes its argument by reference, so cfg has to live in this frame until the await
  // is over. The executor is called directly and not through hub::ApplyConfig, so this handler
  // does not re-create the REST server.
  auto cfg = std::make_shared<config::Config>(std::move(*parsed));
  (void)co_await hub::executor::ApplyConfig(*cfg);
  w.NoContent();
}

// One member of a patch, type-checked; absent or null leaves it alone.
struct Patch {
  // Refers into the parsed body, which must outlive the Patch.
  const bj::object& o;
  // Once set it stays set. The readers return nullopt both for an absent member and for a bad one,
  // so a caller has to test this flag before it applies what was read.
  bool bad = false;

  const bj::value* Get(std::string_view k) {
    auto* x = o.if_contains(k);
    return x && !x->is_null() ? x : nullptr;
  }
  std::optional<bool> Bool(std::string_view k) {
    auto* x = Get(k);
    if (!x) return std::nullopt;
    // The comma expression sets the flag and returns nullopt in one statement; the other readers
    // use the same form.
    if (!x->is_bool()) return bad = true, std::nullopt;
    return x->get_bool();
  }
  // A port key: a whole number out of range is named in `refusal`.
  std::optional<int> Port(std::string_view k) {
    auto* x = Get(k);
    if (!x) return std::nullopt;
    // The unsigned kind is refused outright, the signed one goes to CheckPort, and anything else,
    // such as 80.5 or "80", just sets bad. Whatever passes is therefore an int64, which get_int64
    // at the end requires.
    Result<> checked = Ok();
    if (x->is_uint64()) checked = Fail(config::NotAPort(k, std::to_string(x->get_uint64())));
    else if (x->is_int64()) checked = config::CheckPort(k, x->get_int64());
    else return bad = true, std::nullopt;
    if (!checked) {
      // The first refusal is kept. PatchConfigs reads port before socks-port, so when both are out
      // of range the reply names port.
      if (refusal.empty()) refusal = checked.error().Message();
      return bad = true, std::nullopt;
    }
    return static_cast<int>(x->get_int64());
  }
  std::string refusal;  // why the patch is refused, when one value says so
  std::optional<std::string> Text(std::string_view k) {
    auto* x = Get(k);
    if (!x) return std::nullopt;
    if (!x->is_string()) return bad = true, std::nullopt;
    return std::string(x->get_string());
  }
  std::optional<inbound::PrefixList> Prefixes(std::string_view k) {
    auto* x = Get(k);
    if (!x) return std::nullopt;
    if (!x->is_array()) return bad = true, std::nullopt;
    // One entry that is not a prefix discards the whole list. An empty array gives an empty list
    // and not nullopt, so it replaces the current list with an empty one.
    inbound::PrefixList out;
    for (const auto& e : x->get_array()) {
      if (!e.is_string()) return bad = true, std::nullopt;
      auto p = config::Prefix::FromText(std::string_view(e.get_string()));
      if (!p) return bad = true, std::nullopt;
      out.push_back(cidr::Prefix{p->addr, p->bits});
    }
    return out;
  }
  // "tun" and "tuic-server" are records; "enable" missing counts as false.
  std::optional<bool> Record(std::string_view k) {
    auto* x = Get(k);
    if (!x) return std::nullopt;
    if (!x->is_object()) return bad = true, std::nullopt;
    // {} and {"enable": null} read as false, while {"enable": 1} refuses the patch.
    auto* en = x->get_object().if_contains("enable");
    if (en && !en->is_null() && !en->is_bool()) return bad = true, std::nullopt;
    return en && en->is_bool() && en->get_bool();
  }
};

// The JSON kind each patchable TUN key must have; the values themselves
// (ranges, prefixes, the stack name) are checked when they are read.
enum class Kind { kBool, kText, kNumber, kTexts, kNumbers };
std::optional<Kind> TunKeyKind(std::string_view key) {
  static const std::pair<std::string_view, Kind> kKeys[] = {
      {"enable", Kind::kBool},
      {"auto-route", Kind::kBool},
      {"auto-detect-interface", Kind::kBool},
      {"gso", Kind::kBool},
      {"auto-redirect", Kind::kBool},
      {"strict-route", Kind::kBool},
      {"endpoint-independent-nat", Kind::kBool},
      {"recvmsgx", Kind::kBool},
      {"sendmsgx", Kind::kBool},
      {"device", Kind::kText},
      {"stack", Kind::kText},
      {"mtu", Kind::kNumber},
      {"gso-max-size", Kind::kNumber},
      {"iproute2-table-index", Kind::kNumber},
      {"iproute2-rule-index", Kind::kNumber},
      {"auto-redirect-input-mark", Kind::kNumber},
      {"auto-redirect-output-mark", Kind::kNumber},
      {"auto-redirect-iproute2-fallback-rule-index", Kind::kNumber},
      {"udp-timeout", Kind::kNumber},
      {"file-descriptor", Kind::kNumber},
      {"include-uid", Kind::kNumbers},
      {"exclude-uid", Kind::kNumbers},
      {"include-android-user", Kind::kNumbers},
  };
  // A nullopt result makes PatchedTun skip the key, so a new patchable setting has no effect until
  // it is entered, with its kind, in one of the two tables.
  for (const auto& [k, kind] : kKeys)
    if (k == key) return kind;
  static constexpr std::string_view kTextLists[] = {
      "dns-hijack",          "inet6-address",          "loopback-address",          "route-address",
      "route-address-set",   "route-exclude-address",  "route-exclude-address-set", "include-interface",
      "exclude-interface",   "include-uid-range",      "exclude-uid-range",         "include-package",
      "exclude-package",     "include-mac-address",    "exclude-mac-address",       "inet4-route-address",
      "inet6-route-address", "inet4-route-exclude-address", "inet6-route-exclude-address"};
  if (std::find(std::begin(kTextLists), std::end(kTextLists), key) != std::end(kTextLists)) return Kind::kTexts;
  return std::nullopt;
}

// A number is an integer of either signedness; 1.5 is a double and does not count. An empty array
// passes as both list kinds, since it has no element that could fail the test.
bool HasKind(const bj::value& v, Kind kind) {
  auto number = [](const bj::value& x) { return x.is_int64() || x.is_uint64(); };
  auto all = [&](auto pred) {
    if (!v.is_array()) return false;
    for (const auto& e : v.get_array())
      if (!pred(e)) return false;
    return true;
  };
  switch (kind) {
    case Kind::kBool: return v.is_bool();
    case Kind::kText: return v.is_string();
    case Kind::kNumber: return number(v);
    case Kind::kTexts: return all([](const bj::value& e) { return e.is_string(); });
    case Kind::kNumbers: return all(number);
  }
  return false;
}

// The TUN part of a patch over the last TUN settings handed to the listener
// layer: "enable" is false unless given; every other key given replaces the
// current value; the keys that cannot be patched, and unknown ones, are left
// alone.
Result<listener::config::Tun> PatchedTun(const bj::object& patch) {
  // The filtered patch. {"mtu": 1400, "device": null} becomes {"enable": false, "mtu": 1400}: the
  // null is dropped, and enable turns false because the patch does not ask for it. A request that
  // wants TUN to stay on has to send "enable": true each time.
  bj::object given;
  given["enable"] = false;
  for (const auto& kv : patch) {
    if (kv.value().is_null()) continue;
    auto kind = TunKeyKind(kv.key());
    if (!kind) continue;
    if (!HasKind(kv.value(), *kind)) return Failf("tun.{}: wrong type", std::string_view(kv.key()));
    given[kv.key()] = kv.value();
  }
  // Decoding over a copy of the current settings is what preserves the keys that are not in the
  // patch. The live settings are not changed here; PatchConfigs hands the result on after the
  // whole patch has been accepted.
  listener::config::Tun tun = listener::GetTunConf();
  static const structure::Decoder decoder({.tag_name = "json", .yaml_document = true});
  NIMBRA_TRY_VOID(decoder.Decode(yaml::FromJson(bj::value(std::move(given))), &tun));
  return tun;
}

// Works in two phases: all members are read and checked first, and only then is anything changed.
// A new member must be read above the p.bad test and applied below it, or a refused patch could be
// half carried out.
Task<void> PatchConfigs(Request& req, ResponseWriter& w) {
  auto v = ParseJson(req.body);
  if (v && v->is_null()) {  // no record at all: an empty patch
    w.NoContent();
    co_return;
  }
  if (!v || !v->is_object()) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  Patch p{v->as_object(), false, {}};
  auto port = p.Port("port"), socks = p.Port("socks-port"), redir = p.Port("redir-port"),
       tproxy = p.Port("tproxy-port"), mixed = p.Port("mixed-port");
  std::optional<listener::config::Tun> tun_patch;
  // The reason for a refused record goes to the log. The client sees "Body invalid", or the
  // message of a refused port when there is one.
  if (auto* t = p.Get("tun")) {
    auto patched = t->is_object() ? PatchedTun(t->get_object()) : Failf("tun: not an object");
    if (patched) {
      tun_patch = std::move(*patched);
    } else {
      log::Print(log::LogLevel::WARNING, "[API] PATCH /configs: " + patched.error().Message());
      p.bad = true;
    }
  }
  auto tuic_enable = p.Record("tuic-server");
  auto ss = p.Text("ss-config"), vmess = p.Text("vmess-config");
  auto allow_lan = p.Bool("allow-lan");
  auto skip = p.Prefixes("skip-auth-prefixes"), allowed = p.Prefixes("lan-allowed-ips"),
       disallowed = p.Prefixes("lan-disallowed-ips");
  auto bind = p.Text("bind-address");
  auto mode_text = p.Text("mode"), level_text = p.Text("log-level"), fpm_text = p.Text("find-process-mode");
  auto ipv6 = p.Bool("ipv6"), sniffing = p.Bool("sniffing"), tcp_concurrent = p.Bool("tcp-concurrent");
  auto iface = p.Text("interface-name");
  std::optional<config::TunnelMode> mode;
  std::optional<log::LogLevel> level;
  std::optional<config::FindProcessMode> fpm;
  // An unknown name refuses the patch just as a wrong type does, so the three names are converted
  // here, ahead of the p.bad test.
  if (mode_text) {
    auto m = config::ParseTunnelMode(*mode_text);
    if (m) mode = *m;
    else p.bad = true;
  }
  if (level_text) {
    auto l = log::ParseLevel(*level_text);
    if (l) level = *l;
    else p.bad = true;
  }
  if (fpm_text) {
    auto f = config::ParseFindProcessMode(*fpm_text);
    if (f) fpm = *f;
    else p.bad = true;
  }
  // Last exit before the changes: nothing above has altered a running setting, and nothing below
  // refuses the patch.
  if (p.bad) {
    ReplyError(w, 400, p.refusal.empty() ? std::string_view("Body invalid") : std::string_view(p.refusal));
    co_return;
  }
  auto& tun = tunnel::Default();
  if (allow_lan) listener::SetAllowLan(*allow_lan);
  if (skip) inbound::SetSkipAuthPrefixes(std::move(*skip));
  if (allowed) inbound::SetAllowedIPs(std::move(*allowed));
  if (disallowed) inbound::SetDisAllowedIPs(std::move(*disallowed));
  if (bind) listener::SetBindAddress(*bind);
  if (sniffing) tun.SetSniffing(*sniffing);
  if (tcp_concurrent) dialer::SetTcpConcurrent(*tcp_concurrent);
  if (iface) dialer::SetGlobalInterface(*iface);
  // Ports missing from the patch take the value in force, and the ReCreate calls run either way:
  // {"mode": "global"} still passes the current ports through all of them.
  auto ports = listener::GetPorts();
  listener::ReCreateHTTP(port.value_or(ports.Port), tun);
  listener::ReCreateSocks(socks.value_or(ports.SocksPort), tun);
  listener::ReCreateRedir(redir.value_or(ports.RedirPort), tun);
  listener::ReCreateTProxy(tproxy.value_or(ports.TProxyPort), tun);
  listener::ReCreateMixed(mixed.value_or(ports.MixedPort), tun);
  // Unlike the ports, TUN is left alone unless the patch holds a "tun" record.
  if (tun_patch) listener::ReCreateTun(std::move(*tun_patch), tun);
  listener::ReCreateShadowSocks(ss.value_or(ports.ShadowSocksConfig), tun);
  listener::ReCreateVmess(vmess.value_or(ports.VmessConfig), tun);
  if (tuic_enable && *tuic_enable) log::Print(log::LogLevel::ERROR, "Start TUIC server error: not available on this build");
  // The casts carry the bare number from one enumeration to another, so the config modes must keep
  // the same values as their tunnel and process counterparts.
  if (mode) tun.SetMode(static_cast<tunnel::TunnelMode>(*mode));
  if (fpm) tun.SetFindProcessMode(process::FindProcessMode(static_cast<int32_t>(*fpm)));
  if (level) log::SetLevel(*level);
  // The patch says whether IPv6 is on, the resolver stores whether it is off, hence the negation.
  if (ipv6) resolver::SetIPv6Disabled(!*ipv6);
  w.NoContent();
}

// Serves both POST /configs/geo and POST /upgrade/geo. The update goes through RunBlocking and the
// reply waits for it, so 204 or 500 tells how it ended.
Task<void> UpdateGeoDatabases(Request&, ResponseWriter& w) {
  auto job = [] { return updater::UpdateGeoDatabases(); };
  auto updating = task::RunBlocking(std::move(job));
  auto r = co_await std::move(updating);
  if (!r) {
    log::Print(log::LogLevel::ERROR, "[GEO] update GEO databases failed: " + r.error().Message());
    ReplyError(w, 500, r.error().Message());
    co_return;
  }
  w.NoContent();
}

// --- proxies and groups -----------------------------------------------------

constant::ProxyPtr FindProxy(const std::string& name) {
  // Searches the providers' proxies as well as the configured ones. An unknown name gives nullptr,
  // which WithProxy turns into a 404.
  auto all = tunnel::Default().ProxiesWithProviders();
  auto it = all->find(name);
  return it == all->end() ? nullptr : it->second;
}

// The result owns nothing: the local adapter handle is given up on return, so the caller has to
// hold p for as long as it uses the pointer. nullptr means that p is not a group.
outboundgroup::GroupBase* GroupOf(const constant::ProxyPtr& p) {
  auto a = p->Adapter();
  return dynamic_cast<outboundgroup::GroupBase*>(a.get());
}

// Callers insert this text raw into a larger document, so a proxy that cannot be marshalled still
// has to yield valid JSON.
std::string ProxyJson(const constant::Proxy& p) {
  auto j = p.MarshalJSON();
  return j ? *j : std::string("null");
}

Task<void> GetProxies(Request&, ResponseWriter& w) {
  auto all = tunnel::Default().ProxiesWithProviders();
  json::Writer j;
  j.BeginObject().Key("proxies").BeginObject();
  for (const auto& [name, p] : *all) j.Key(name).Raw(ProxyJson(*p));
  j.EndObject().EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

// The handler with the "{name}" proxy looked up first.
Handler WithProxy(Task<void> (*h)(Request&, ResponseWriter&, constant::ProxyPtr)) {
  // This lambda is not itself a coroutine: it looks the proxy up at once and passes on the task
  // that h creates. p goes into h's by-value parameter and so lives in that coroutine's frame,
  // which keeps the handle through a long delay test.
  return [h](Request& req, ResponseWriter& w) -> Task<void> {
    auto p = FindProxy(req.EscapedParam("name"));
    if (!p) {
      ReplyError(w, 404, "Resource not found");
      // A Task is due on this path too. The inner lambda captures nothing because its closure is a
      // temporary, already gone if the coroutine body runs later.
      return [](ResponseWriter&) -> Task<void> { co_return; }(w);
    }
    return h(req, w, std::move(p));
  };
}

Task<void> GetProxy(Request&, ResponseWriter& w, constant::ProxyPtr p) {
  ReplyJson(w, 200, ProxyJson(*p));
  co_return;
}

struct DelayParams {
  // Milliseconds. May be negative as parsed; the handlers raise it to 0 before they set a
  // deadline.
  int64_t timeout = 0;
  utils::IntRanges<uint16_t> expected;
};

// T sets the longest timeout accepted. timeout=40000 is refused for a single proxy, which reads
// int16_t (at most 32767), but accepted for a group, which reads int32_t. A missing timeout is
// refused as well.
template <typename T>
std::optional<DelayParams> ReadDelayParams(const Request& req) {
  auto t = ParseInt<T>(req.Query("timeout"));
  if (!t) return std::nullopt;
  auto e = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!e) return std::nullopt;
  return DelayParams{*t, std::move(*e)};
}

Task<void> GetProxyDelay(Request& req, ResponseWriter& w, constant::ProxyPtr p) {
  auto params = ReadDelayParams<int16_t>(req);
  if (!params) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(),
                                                  std::chrono::milliseconds(std::max<int64_t>(params->timeout, 0)));
  auto r = co_await p->URLTest(ctx, req.Query("url"), params->expected);
  // Sampled before cancel(), so the cancellation made here cannot be taken for a timeout.
  bool expired = ctx.Err().has_value();
  cancel();
  // Expiry outranks a result that came in anyway. A delay of 0 counts as a failure like an error
  // does, so a 200 carries a delay above 0.
  if (expired) {
    ReplyError(w, 504, "Timeout");
  } else if (!r || *r == 0) {
    ReplyError(w, 503, "An error occurred in the delay test");
  } else {
    json::Writer j;
    j.BeginObject().Key("delay").Uint(*r).EndObject();
    ReplyJson(w, 200, j.Take());
  }
}

bool IsSelector(const constant::ProxyPtr& p) { return p->Type() == constant::AdapterType::Selector; }

Task<void> UpdateProxy(Request& req, ResponseWriter& w, constant::ProxyPtr p) {
  auto v = ParseJson(req.body);
  const bj::value* name = v && v->is_object() ? v->as_object().if_contains("name") : nullptr;
  if (!name || !name->is_string()) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  // Held until the handler ends, so that s, which points into the adapter, stays valid.
  auto a = p->Adapter();
  auto* s = dynamic_cast<outboundgroup::SelectAble*>(a.get());
  if (!s) {
    ReplyError(w, 400, "Must be a Selector");
    co_return;
  }
  std::string member(name->get_string());
  if (auto r = s->Set(member); !r) {
    ReplyError(w, 400, "Selector update error: " + r.error().Message());
    co_return;
  }
  // Stored only after Set has accepted the member, so a refused name does not reach the cache
  // file.
  cachefile::Cache()->SetSelected(p->Name(), member);
  w.NoContent();
}

// A url-test or fallback group forgets its fixed choice.
bool Unfix(const constant::ProxyPtr& p) {
  auto a = p->Adapter();
  auto* s = dynamic_cast<outboundgroup::SelectAble*>(a.get());
  // A selector can be set too, but keeps its choice. The false tells the caller that nothing was
  // changed: UnfixedProxy answers 400, GetGroupDelay simply goes on.
  if (!s || IsSelector(p)) return false;
  s->ForceSet("");
  // The running group and the stored choice are changed together, so the two do not disagree.
  cachefile::Cache()->SetSelected(p->Name(), "");
  return true;
}

Task<void> UnfixedProxy(Request&, ResponseWriter& w, constant::ProxyPtr p) {
  if (Unfix(p)) w.NoContent();
  else ReplyError(w, 400, "Body invalid");
  co_return;
}

// Reads Proxies(), without the provider proxies that GetProxies includes, and writes an array
// where GetProxies writes an object keyed by name.
Task<void> GetGroups(Request&, ResponseWriter& w) {
  auto all = tunnel::Default().Proxies();
  json::Writer j;
  j.BeginObject().Key("proxies").BeginArray();
  for (const auto& [name, p] : *all)
    if (GroupOf(p)) j.Raw(ProxyJson(*p));
  j.EndArray().EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

Task<void> GetGroup(Request&, ResponseWriter& w, constant::ProxyPtr p) {
  if (GroupOf(p)) ReplyJson(w, 200, ProxyJson(*p));
  else ReplyError(w, 404, "Resource not found");
  co_return;
}

// Not a read-only GET: Unfix first drops the fixed choice of a group that is not a selector. Any
// failure of the group test is answered with 504, whether or not the deadline was the cause.
Task<void> GetGroupDelay(Request& req, ResponseWriter& w, constant::ProxyPtr p) {
  auto* g = GroupOf(p);
  if (!g) {
    ReplyError(w, 404, "Resource not found");
    co_return;
  }
  (void)Unfix(p);
  auto params = ReadDelayParams<int32_t>(req);
  if (!params) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(),
                                                  std::chrono::milliseconds(std::max<int64_t>(params->timeout, 0)));
  auto r = co_await g->URLTest(ctx, req.Query("url"), params->expected);
  cancel();
  if (!r) {
    ReplyError(w, 504, r.error().Message());
    co_return;
  }
  json::Writer j;
  j.BeginObject();
  // Holds the members found in the result map; one without an entry is simply missing from the
  // reply.
  for (const auto& [name, d] : *r) j.Key(name).Uint(d);
  j.EndObject();
  ReplyJson(w, 200, j.Take());
}

// --- providers --------------------------------------------------------------

cp::ProxyProviderPtr FindProvider(const std::string& name) {
  // The pointer is copied out of this local map before the map goes away.
  auto all = tunnel::Default().Providers();
  auto it = all.find(name);
  return it == all.end() ? nullptr : it->second;
}

std::string ProviderJson(const cp::ProxyProvider& p) {
  auto j = provider::MarshalJSON(p);
  return j ? *j : std::string("null");
}

Task<void> GetProviders(Request&, ResponseWriter& w) {
  json::Writer j;
  j.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, p] : tunnel::Default().Providers()) j.Key(name).Raw(ProviderJson(*p));
  j.EndObject().EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

// One handler for three routes. PUT is tested first and updates; of the GETs, the action
// "healthcheck" runs the check and everything else shows the provider.
Task<void> ProviderRoute(Request& req, ResponseWriter& w) {
  auto p = FindProvider(req.EscapedParam("providerName"));
  if (!p) {
    ReplyError(w, 404, "Resource not found");
    co_return;
  }
  std::string rest = req.Param("action");
  if (req.method == "PUT") {
    auto r = co_await p->Update();
    if (!r) ReplyError(w, 503, r.error().Message());
    else w.NoContent();
  } else if (rest == "healthcheck") {
    // The reply waits for the check to finish but says nothing about its outcome; that shows in
    // the provider's own JSON or in a proxy test.
    co_await p->HealthCheck();
    w.NoContent();
  } else {
    ReplyJson(w, 200, ProviderJson(*p));
  }
}

// A proxy inside one provider: GET it, or test it ("/healthcheck").
Task<void> ProviderProxy(Request& req, ResponseWriter& w) {
  auto p = FindProvider(req.EscapedParam("providerName"));
  constant::ProxyPtr proxy;
  if (p) {
    std::string name = req.EscapedParam("name");
    // The first proxy of that name wins. An unknown proxy and an unknown provider end in the same
    // 404.
    for (const auto& x : p->Proxies())
      if (x->Name() == name) {
        proxy = x;
        break;
      }
  }
  if (!proxy) {
    ReplyError(w, 404, "Resource not found");
    co_return;
  }
  // /providers/proxies/p/x/healthcheck matches the route with {check} and runs the delay test.
  // /providers/proxies/p/x comes in through the {action} route, which sets no check, and shows the
  // proxy.
  if (req.raw_path.ends_with("/healthcheck") && req.params.contains("check")) co_await GetProxyDelay(req, w, proxy);
  else co_await GetProxy(req, w, proxy);
}

// The concrete types are tried one by one, so a further kind of rule provider shows as null until
// it gets a line here.
std::string RuleProviderJson(const cp::RuleProvider& p) {
  if (auto* s = dynamic_cast<const rules::provider::RuleSetProvider*>(&p)) return s->MarshalJSON();
  if (auto* i = dynamic_cast<const rules::provider::InlineProvider*>(&p)) return i->MarshalJSON();
  return "null";
}

Task<void> GetRuleProviders(Request&, ResponseWriter& w) {
  json::Writer j;
  j.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, p] : tunnel::Default().RuleProviders()) j.Key(name).Raw(RuleProviderJson(*p));
  j.EndObject().EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

Task<void> UpdateRuleProvider(Request& req, ResponseWriter& w) {
  // This local map stays in the coroutine frame across the await below, so the iterator remains
  // valid even if the tunnel gets new providers meanwhile.
  auto all = tunnel::Default().RuleProviders();
  auto it = all.find(req.EscapedParam("name"));
  if (it == all.end()) {
    ReplyError(w, 404, "Resource not found");
    co_return;
  }
  auto r = co_await it->second->Update();
  if (!r) ReplyError(w, 503, r.error().Message());
  else w.NoContent();
}

// --- connections and rules ----------------------------------------------------

Task<void> GetConnections(Request& req, ResponseWriter& w) {
  // A plain request gets one snapshot; a WebSocket gets one per interval until a write fails.
  auto& m = statistic::DefaultManager();
  if (!IsWebSocket(req)) {
    ReplyJson(w, 200, m.Snapshot().MarshalJSON());
    co_return;
  }
  int64_t interval = 1000;
  // Checked before the upgrade, because after the handshake an HTTP error can no longer be sent.
  if (std::string t = req.Query("interval"); !t.empty()) {
    auto v = ParseInt<int64_t>(t);
    if (!v) {
      ReplyError(w, 400, "Body invalid");
      co_return;
    }
    interval = *v;
  }
  auto c = co_await WsUpgrade(req, w);
  if (!c) co_return;
  net::ConnPtr conn = std::move(*c);
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    std::string line = m.Snapshot().MarshalJSON() + "\n";
    auto r = co_await WsWriteServerText(conn, line);
    // A failed write is how the loop notices that the client has gone. An interval of 0 or less
    // sends one snapshot and closes.
    if (!r || interval <= 0) break;
    // Counted from the end of the write, so the real period is the interval plus the time spent on
    // the snapshot and on sending it.
    t.expires_after(std::chrono::milliseconds(interval));
    co_await t.async_wait(asio::use_awaitable);
  }
  (void)conn->Close();
}

Task<void> CloseAllConnections(Request&, ResponseWriter& w) {
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  w.NoContent();
  co_return;
}

Task<void> CloseConnection(Request& req, ResponseWriter& w) {
  // An id that is not found, perhaps because the connection has just ended, is answered with 204
  // as well.
  if (auto t = statistic::DefaultManager().Get(req.Param("id"))) (void)t->Close();
  w.NoContent();
  co_return;
}

Task<void> GetRules(Request&, ResponseWriter& w) {
  auto rules = tunnel::Default().Rules();
  json::Writer j;
  j.BeginObject().Key("rules").BeginArray();
  // The position in the list, counted for every rule whether wrapped or not. DisableRules takes
  // the same numbers.
  int index = 0;
  // One pass over the list's miss ledger instead of one per rule.
  rules::wrapper::MissReader misses;
  if (rules) {
    for (const auto& r : *rules) {
      // Type, payload and target come from the unwrapped rule, while the switch and the counters
      // below come from the wrapper. Rules without a wrapper get no "extra" object.
      constant::RulePtr rule = r;
      auto* wrapper = dynamic_cast<const constant::RuleWrapper*>(r.get());
      if (wrapper) rule = wrapper->Unwrap();
      // -1 stands for "no size"; GEOIP and GEOSITE rules alone report a real one.
      int64_t size = -1;
      if (auto* g = dynamic_cast<const constant::RuleGroup*>(rule.get());
          g && (rule->RuleType() == constant::RuleType::GEOIP || rule->RuleType() == constant::RuleType::GEOSITE))
        size = g->GetRecodeSize();
      j.BeginObject().Key("index").Int(index++).Key("type").String(constant::ToString(rule->RuleType()));
      j.Key("payload").String(rule->Payload()).Key("proxy").String(rule->Adapter()).Key("size").Int(size);
      if (wrapper) {
        j.Key("extra").BeginObject().Key("disabled").Bool(wrapper->IsDisabled());
        j.Key("hitCount").Uint(wrapper->HitCount()).Key("hitAt").String(json::FormatTime(wrapper->HitAt()));
        // The shared reader needs the concrete wrapper type; any other wrapper is asked for its
        // own counters.
        auto* own = dynamic_cast<const rules::wrapper::RuleWrapper*>(wrapper);
        auto m = own ? misses.Read(*own) : rules::wrapper::MissReader::Misses{wrapper->MissCount(), wrapper->MissAt()};
        j.Key("missCount").Uint(m.count).Key("missAt").String(json::FormatTime(m.at));
        j.EndObject();
      }
      j.EndObject();
    }
  }
  j.EndArray().EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

// {"0": true, "3": false} disables the first rule and enables the fourth. The numbers are
// positions in the current list, so they hold only until the rules are replaced.
Task<void> DisableRules(Request& req, ResponseWriter& w) {
  auto v = ParseJson(req.body);
  if (!v || !v->is_object()) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  // Collected first and applied afterwards, so one bad entry refuses the request before any rule
  // has changed.
  std::vector<std::pair<int64_t, bool>> changes;
  for (const auto& kv : v->as_object()) {
    auto i = ParseInt<int64_t>(kv.key());
    if (!i || !kv.value().is_bool()) {
      ReplyError(w, 400, "Body invalid");
      co_return;
    }
    changes.emplace_back(*i, kv.value().get_bool());
  }
  auto rules = tunnel::Default().Rules();
  for (auto [i, off] : changes) {
    // Positions outside the list, and below it rules without a wrapper, are skipped while the rest
    // still applies.
    if (!rules || i < 0 || i >= static_cast<int64_t>(rules->size())) continue;
    if (auto* wr = dynamic_cast<constant::RuleWrapper*>((*rules)[i].get())) wr->SetDisabled(off);
  }
  w.NoContent();
}

// --- DNS, caches and storage --------------------------------------------------

std::optional<uint16_t> TypeByName(std::string_view name) {
  // The counter is 32 bits wide because a uint16_t would wrap to 0 after 65535 and never end the
  // loop. IsKnownType comes first, so text produced for an unknown type cannot match. The
  // comparison is exact, upper and lower case included.
  for (uint32_t t = 1; t < 65536; ++t)
    if (dns::msg::IsKnownType(static_cast<uint16_t>(t)) && dns::msg::TypeToString(static_cast<uint16_t>(t)) == name)
      return static_cast<uint16_t>(t);
  return std::nullopt;
}

// Gives the data part much as a zone file writes it, fields separated by spaces in their usual
// order: an MX record with preference 10 gives "10 mail.example.". A kind not handled here gives
// an empty string.
std::string RecordData(const dns::msg::RR& rr) {
  namespace m = dns::msg;
  if (auto* ip = rr.As<m::IPData>()) return ip->Ip.to_string();
  if (auto* n = rr.As<m::NameData>()) return n->Target;
  if (auto* mx = rr.As<m::MXData>()) return fmt::format("{} {}", mx->Preference, mx->Mx);
  if (auto* srv = rr.As<m::SRVData>()) return fmt::format("{} {} {} {}", srv->Priority, srv->Weight, srv->Port, srv->Target);
  if (auto* soa = rr.As<m::SOAData>())
    return fmt::format("{} {} {} {} {} {} {}", soa->Ns, soa->Mbox, soa->Serial, soa->Refresh, soa->Retry, soa->Expire,
                       soa->Minttl);
  if (auto* txt = rr.As<m::TXTData>()) {
    std::string out;
    // Each string is quoted by itself, so the borders between them survive: a and b c become "a"
    // "b c".
    for (const auto& t : txt->Txt) out += (out.empty() ? "" : " ") + json::Quote(t);
    return out;
  }
  if (auto* raw = rr.As<m::RawData>()) {
    // The generic notation of RFC 3597 for types without a known layout: length, then hex. The two
    // bytes 0a 01 give \# 2 0a01.
    std::string out = fmt::format("\\# {} ", raw->Data.size());
    for (auto b : raw->Data) out += fmt::format("{:02x}", b);
    return out;
  }
  return "";
}

void WriteRecords(json::Writer& j, std::string_view key, const std::vector<dns::msg::RR>& rrs) {
  // An empty section leaves its key out altogether instead of writing an empty array.
  if (rrs.empty()) return;
  j.Key(key).BeginArray();
  for (const auto& rr : rrs) {
    j.BeginObject().Key("name").String(rr.Name).Key("type").Uint(rr.Type).Key("TTL").Uint(rr.Ttl);
    j.Key("data").String(RecordData(rr)).EndObject();
  }
  j.EndArray();
}

Task<void> QueryDNS(Request& req, ResponseWriter& w) {
  auto r = resolver::MainResolver();
  if (!r) {
    ReplyError(w, 500, "DNS section is disabled");
    co_return;
  }
  std::string type_name = req.Query("type");
  // A query without a type asks for an IPv4 address.
  if (type_name.empty()) type_name = "A";
  auto type = TypeByName(type_name);
  if (!type) {
    ReplyError(w, 400, "invalid query type");
    co_return;
  }
  dns::msg::Msg q;
  q.SetQuestion(dns::msg::Fqdn(req.Query("name")), *type);
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), 5s);
  auto a = co_await r->ExchangeContext(ctx, q);
  cancel();
  if (!a) {
    ReplyError(w, 500, a.error().Message());
    co_return;
  }
  json::Writer j;
  // Status is the response code of the DNS message. A reply that arrives with a nonzero code is
  // still answered with 200; the 500 above is for an exchange that gave no message.
  j.BeginObject().Key("Status").Int(a->Rcode).Key("Question").BeginArray();
  for (const auto& qq : a->Question)
    j.BeginObject().Key("Name").String(qq.Name).Key("Qtype").Uint(qq.Qtype).Key("Qclass").Uint(qq.Qclass).EndObject();
  j.EndArray();
  j.Key("TC").Bool(a->Truncated).Key("RD").Bool(a->RecursionDesired).Key("RA").Bool(a->RecursionAvailable);
  j.Key("AD").Bool(a->AuthenticatedData).Key("CD").Bool(a->CheckingDisabled);
  WriteRecords(j, "Answer", a->Answer);
  WriteRecords(j, "Authority", a->Ns);
  WriteRecords(j, "Additional", a->Extra);
  j.EndObject();
  ReplyJson(w, 200, j.Take());
}

Task<void> FlushFakeIP(Request&, ResponseWriter& w) {
  // Without an active enhancer there is nothing to flush, and the reply is 204 just the same.
  if (auto e = resolver::ActiveEnhancer()) {
    if (auto r = e->FlushFakeIP(); !r) {
      ReplyError(w, 400, r.error().Message());
      co_return;
    }
  }
  w.NoContent();
}

Task<void> FlushDnsCache(Request&, ResponseWriter& w) {
  resolver::ClearCache();
  w.NoContent();
  co_return;
}

// In bytes; a body of exactly this size is still accepted.
constexpr size_t kStorageLimit = 1048576;

Task<void> GetStorage(Request& req, ResponseWriter& w) {
  auto cache = cachefile::Cache();
  std::optional<std::vector<uint8_t>> v;
  if (cache) v = cache->GetStorage(req.EscapedParam("key"));
  w.status = 200;
  w.Set("Content-Type", "application/json");
  // The stored bytes go out as they are, without a new encoding, which works because SetStorage
  // admits nothing but valid JSON. A missing key, like a missing cache, reads as null with status
  // 200.
  w.body = v ? std::string(v->begin(), v->end()) : std::string("null");
  co_return;
}

Task<void> SetStorage(Request& req, ResponseWriter& w) {
  // The size is tested before the parse, so an oversized body costs no parsing.
  if (req.body.size() > kStorageLimit) {
    ReplyError(w, 413, "payload exceeds 1MB limit");
    co_return;
  }
  // Parsed just to prove it valid; the original text is what gets stored. The document null
  // passes, since ParseJson returns a value for it.
  if (!ParseJson(req.body)) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  if (auto cache = cachefile::Cache()) {
    auto bytes = net::AsBytes(req.body);
    cache->SetStorage(req.EscapedParam("key"),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  w.NoContent();
}

Task<void> DeleteStorage(Request& req, ResponseWriter& w) {
  if (auto cache = cachefile::Cache()) cache->DeleteStorage(req.EscapedParam("key"));
  w.NoContent();
  co_return;
}

// --- DNS over HTTPS (RFC 8484) ---------------------------------------------------

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  std::string out;
  // Bits not yet written out collect at the low end. "AAE" has the values 0, 0 and 4: after two
  // characters 12 bits are held, byte 00 goes out and 4 remain; the third makes 10, byte 01 goes
  // out and 2 remain. Older bits that shift out at the top no longer matter, as at most the low 12
  // are read. A '=' is refused, since RFC 8484 uses the form without padding.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Valid lengths leave 0, 2 or 4 bits over; a length of 4n+1 leaves exactly 6.
  if (bits >= 6) return std::nullopt;  // a lone sixth of a byte is not base64
  return out;
}

Task<void> DohHandler(Request& req, ResponseWriter& w) {
  if (!resolver::MainResolver()) {
    w.Text(500, "DNS section is disabled");
    co_return;
  }
  std::string query;
  // The route is registered without a method, so telling GET from POST and refusing the rest is
  // done here.
  if (req.method == "GET") {
    auto d = Base64UrlDecode(req.Query("dns"));
    if (!d) {
      w.Text(500, "illegal base64 data in the dns parameter");
      co_return;
    }
    query = std::move(*d);
  } else if (req.method == "POST") {
    if (req.Header("Content-Type") != "application/dns-message") {
      w.Text(500, "invalid content-type");
      co_return;
    }
    // 65535 bytes is the most a DNS message can have with its 16-bit length; anything beyond is
    // cut off.
    query = req.body.substr(0, 65535);
  } else {
    w.Text(405, "method not allowed");
    co_return;
  }
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), 5s);
  // The result may be a view into one of these buffers, so both must live until its bytes have
  // been copied into the body. In the same way query has to outlive the await, because the packet
  // passed in is a view of it.
  std::vector<uint8_t> target(2048), spill;
  auto in = net::AsBytes(query);
  auto r = co_await resolver::RelayDnsPacketWithLimit(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()), target, spill, 2048);
  cancel();
  if (!r) {
    w.Text(500, r.error().Message());
    co_return;
  }
  w.status = 200;
  w.Set("Content-Type", "application/dns-message");
  w.body.assign(reinterpret_cast<const char*>(r->data()), r->size());
}

// --- restart --------------------------------------------------------------------


std::vector<std::string> ProcessArgs() {
  // An empty list means the command line could not be read; the restart then passes no arguments
  // beyond the program path.
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return out;
  // Read until nothing more comes, since files under /proc do not report their size beforehand.
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  // The kernel ends each argument with a NUL. Splitting at every one keeps empty arguments: a,
  // NUL, NUL, b, NUL gives "a", "" and "b".
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Never reset: once a restart has begun, the process ends whether it succeeds or fails.
std::atomic<bool> g_restarting{false};

}  // namespace

// Asks the kernel for the running binary, because argv[0] may be relative or a bare name. Needs
// /proc; without it the error is returned and Restart can still answer 500.
Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::New(ec.message()));
  return p.string();
}

// Starts `path` with the same arguments and ends this process. Only the first
// of concurrent restarts runs, so two requests start one new process. The
// child gets only the standard streams: sockets of this process must not
// outlive it in the new one.
void RestartExecutable(const std::string& path) {
  if (g_restarting.exchange(true)) return;
  // A thread of its own lets the calling coroutine return while the restart blocks. It is detached
  // because it ends the process itself, and path is copied because the caller's string may be gone
  // by then.
  std::thread([path] {
    // Comes before the fork, so that what this process holds is closed by the time the new one
    // starts.
    hub::executor::Shutdown();
    auto args = ProcessArgs();
    std::string list;
    for (size_t i = 1; i < args.size(); ++i) list += (i > 1 ? " " : "") + json::Quote(args[i]);
    log::Print(log::LogLevel::INFO, fmt::format("restarting: {} [{}]", json::Quote(path), list));
    // Built before the fork on purpose: in the child of a process with several threads only
    // async-signal-safe calls are allowed, and allocating memory is not one of them. The pointers
    // lead into path and args, which must not change until execv. The first argument is the new
    // path, not the old argv[0].
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    // The exec's failure comes back through a pipe that a successful exec
    // closes: only then is the new process running.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      log::Print(log::LogLevel::ERROR, fmt::format("restarting: {}", std::strerror(errno)));
      std::_Exit(1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Marks every descriptor from 3 up to be closed by the exec instead of closing it now, so
      // the report pipe still works if execv fails. Where the call is not available, the loop
      // closes them one by one and spares the pipe's write end, which O_CLOEXEC closes on a
      // successful exec.
      if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
        for (int fd = 3; fd < 65536; ++fd)
          if (fd != report[1]) ::close(fd);
      ::execv(argv[0], argv.data());
      // Reached only when execv failed. errno is saved before another call can change it, and
      // _exit keeps the child from running the parent's exit handlers.
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Starts as the fork's error or 0. The parent's write end is closed next; if it stayed open,
    // the read below would never see the end of the pipe and would wait forever.
    int err = pid < 0 ? errno : 0;
    ::close(report[1]);
    if (pid > 0) {
      ssize_t n;
      do n = ::read(report[0], &err, sizeof err);
      while (n < 0 && errno == EINTR);
      // End of file means that the exec closed the pipe and the new program runs. Bytes received
      // are the child's errno; that child is exiting, so it is reaped here.
      if (n <= 0) err = 0;
      else ::waitpid(pid, nullptr, 0);
    }
    // Shutdown has already run, so a failed restart ends the process as well, with status 1 in
    // place of 0. _Exit skips static destructors, which would run while other threads are still at
    // work.
    if (err != 0) {
      log::Print(log::LogLevel::ERROR, fmt::format("restarting: {}", std::strerror(err)));
      std::_Exit(1);
    }
    std::_Exit(0);
  }).detach();
}

// The order matters: once RestartExecutable is called the process may end at any moment, so the
// reply is flushed and the connection closed first.
Task<void> ReplyOkAndRestart(ResponseWriter& w, std::string path) {
  ReplyJson(w, 200, R"({"status":"ok"})");
  // HTTP/2 does not allow the Connection header.
  if (!w.h2) w.Set("Connection", "close");
  (void)co_await w.Flush();
  (void)w.Hijack()->Close();
  RestartExecutable(path);
}

Task<void> Restart(Request&, ResponseWriter& w) {
  // Looked up before anything is sent or shut down, so a failure leaves the process running and
  // can still be reported.
  auto path = ExecutablePath();
  if (!path) {
    ReplyError(w, 500, "getting path: " + path.error().Message());
    co_return;
  }
  co_await ReplyOkAndRestart(w, *path);
}

// The names in braces are the keys the handlers read: WithProxy needs {name}, the provider
// handlers {providerName}, CloseConnection {id}. Renaming one here means changing its handler too,
// as the compiler does not notice a mismatch.
void AddApiRoutes(Router& r) {
  r.Handle("GET", "/configs", GetConfigs);
  r.Handle("PUT", "/configs", UpdateConfigs);
  r.Handle("PATCH", "/configs", PatchConfigs);
  r.Handle("POST", "/configs/geo", UpdateGeoDatabases);

  r.Handle("GET", "/proxies", GetProxies);
  r.Handle("GET", "/proxies/{name}", WithProxy(GetProxy));
  r.Handle("GET", "/proxies/{name}/delay", WithProxy(GetProxyDelay));
  r.Handle("PUT", "/proxies/{name}", WithProxy(UpdateProxy));
  r.Handle("DELETE", "/proxies/{name}", WithProxy(UnfixedProxy));
  r.Handle("GET", "/group", GetGroups);
  r.Handle("GET", "/group/{name}", WithProxy(GetGroup));
  r.Handle("GET", "/group/{name}/delay", WithProxy(GetGroupDelay));

  r.Handle("GET", "/providers/proxies", GetProviders);
  r.Handle("GET", "/providers/proxies/{providerName}", ProviderRoute);
  r.Handle("PUT", "/providers/proxies/{providerName}", ProviderRoute);
  r.Handle("GET", "/providers/proxies/{providerName}/{action}", [](Request& req, ResponseWriter& w) -> Task<void> {
    // The fixed "healthcheck" wins over a proxy of that name.
    if (req.Param("action") == "healthcheck") {
      co_await ProviderRoute(req, w);
      co_return;
    }
    // This route calls the segment "action", but ProviderProxy looks for "name", so the value is
    // copied over.
    req.params["name"] = req.Param("action");
    co_await ProviderProxy(req, w);
  });
  r.Handle("GET", "/providers/proxies/{providerName}/{name}/{check}", [](Request& req, ResponseWriter& w) -> Task<void> {
    // The last segment is a parameter, so any other word matches the route too and has to be
    // turned away here.
    if (req.Param("check") != "healthcheck") {
      w.Text(404, "404 page not found\n");
      co_return;
    }
    co_await ProviderProxy(req, w);
  });
  r.Handle("GET", "/providers/rules", GetRuleProviders);
  r.Handle("PUT", "/providers/rules/{name}", UpdateRuleProvider);

  r.Handle("GET", "/connections", GetConnections);
  r.Handle("DELETE", "/connections", CloseAllConnections);
  r.Handle("DELETE", "/connections/{id}", CloseConnection);
  r.Handle("GET", "/rules", GetRules);
  r.Handle("PATCH", "/rules/disable", DisableRules);
  r.Handle("GET", "/dns/query", QueryDNS);
  r.Handle("POST", "/cache/fakeip/flush", FlushFakeIP);
  r.Handle("POST", "/cache/dns/flush", FlushDnsCache);
  r.Handle("GET", "/storage/{key}", GetStorage);
  r.Handle("PUT", "/storage/{key}", SetStorage);
  r.Handle("DELETE", "/storage/{key}", DeleteStorage);

  r.Handle("POST", "/restart", Restart);
  r.Handle("POST", "/upgrade/geo", UpdateGeoDatabases);
}

// Both registrations lead to the same handler, and the empty method leaves the method check to
// DohHandler.
void AddDohRoute(Router& r, std::string path) {
  r.Handle("", path, DohHandler, false);
  r.Mount(path, DohHandler, false);
}

}  // namespace nimbra::route
