/*
 * Carries out the configuration requests: loading and applying the profile, patching single
 * settings, reading or checking a profile, and opening or closing the local listeners. The running
 * configuration is g_current, changed under the state lock, which is taken with co_await and
 * released by LockGuard. setupConfig installs a whole configuration and updateConfig edits the one
 * in place; on success both finish in UpdateListeners, which acts only while the listener flag is
 * set. getConfig and validateConfig take no lock. Shutdown drops the configuration and clears the
 * flags, so updateConfig is then refused until the next setup.
 */
#include "core/config_actions.h"

#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/json/parse.h"
#include "common/task/blocking.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "config/config.h"
#include "constant/path.h"
#include "core/profile.h"
#include "core/server.h"
#include "core/state.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "listener/inbound/access.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace nimbra::core {

namespace {

namespace bj = boost::json;

// Used by setupConfig when the request gives no "test-url", gives null, or does not decode.
constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

// Under the state lock.
std::shared_ptr<config::Config> g_current;
std::string g_test_url{kDefaultTestURL};

// Only releases the lock, so declare it directly after the awaited Lock() and never without one.
// As a local of the coroutine it lives across later co_awaits and unlocks on each co_return and on
// an exception.
struct LockGuard {
  ~LockGuard() { GetStateLock().Unlock(); }
};

inbound::PrefixList ToPrefixes(const std::vector<config::Prefix>& in) {
  inbound::PrefixList out;
  for (const auto& p : in) out.push_back(cidr::Prefix{p.addr, p.bits});
  return out;
}

bool ListenerLayerAvailable() { return true; }

// Re-creates the local listeners from the live configuration (state lock held).
void UpdateListeners() {
  // Does nothing until startListener has set the flag and a configuration is loaded. That lets
  // setupConfig and updateConfig call this without checking: while the listeners are stopped, new
  // values are just kept in g_current for the next start.
  if (!State().listeners_started || !g_current || !g_current->general) return;
  const auto& in = g_current->general->inbound;
  auto& tun = tunnel::Default();
  listener::PatchInboundListeners(g_current->listeners, tun, true);
  // The calls that re-create the port listeners receive just a port and the tunnel, so LAN access,
  // bind address and the prefix lists are handed over separately, ahead of them. Keep that order.
  listener::SetAllowLan(in.allow_lan);
  listener::SetBindAddress(in.bind_address);
  inbound::SetSkipAuthPrefixes(ToPrefixes(in.skip_auth_prefixes));
  inbound::SetAllowedIPs(ToPrefixes(in.lan_allowed_ips));
  inbound::SetDisAllowedIPs(ToPrefixes(in.lan_disallowed_ips));
  listener::ReCreateHTTP(in.port, tun);
  listener::ReCreateSocks(in.socks_port, tun);
  listener::ReCreateRedir(in.redir_port, tun);
  listener::ReCreateTProxy(in.tproxy_port, tun);
  listener::ReCreateMixed(in.mixed_port, tun);
  listener::ReCreateShadowSocks(in.shadowsocks_config, tun);
  listener::ReCreateVmess(in.vmess_config, tun);
  listener::ReCreateTun(in.tun, tun);
  {
    // The listener has its own record type, so the settings are copied field by field. A field
    // added to the profile's TUIC settings reaches the listener only if it is copied here too.
    const auto& t = in.tuic_server;
    listener::config::TuicServer rec;
    rec.Enable = t.enable;
    rec.Listen = t.listen;
    rec.Token.assign(t.token.begin(), t.token.end());
    rec.Users.insert(t.users.begin(), t.users.end());
    rec.Certificate = t.certificate;
    rec.PrivateKey = t.private_key;
    rec.ClientAuthType = t.client_auth_type;
    rec.ClientAuthCert = t.client_auth_cert;
    rec.EchKey = t.ech_key;
    rec.CongestionController = t.congestion_controller;
    rec.MaxIdleTime = t.max_idle_time;
    rec.AuthenticationTimeout = t.authentication_timeout;
    rec.ALPN.assign(t.alpn.begin(), t.alpn.end());
    rec.MaxUdpRelayPacketSize = t.max_udp_relay_packet_size;
    rec.MaxDatagramFrameSize = t.max_datagram_frame_size;
    rec.CWND = t.cwnd;
    rec.BBRProfile = t.bbr_profile;
    listener::ReCreateTuic(rec, tun);
  }
}

// Forces the desktop program's selections onto the selectable groups of the
// whole proxy table; names that are no such group are ignored.
void PatchSelectGroup(const bj::object& selected) {
  if (selected.empty()) return;
  auto all = tunnel::Default().AllProxies();
  for (const auto& [group, member] : selected) {
    // A member that is not a string is skipped by itself; the remaining selections still take
    // effect.
    if (!member.is_string()) continue;
    auto it = all->find(std::string(group));
    if (it == all->end()) continue;
    // The table's entries wrap the real adapter, so the cast is tried on the inner object. It
    // yields null for an adapter that is not SelectAble. The local variable keeps hold of the
    // adapter while ForceSet runs.
    auto adapter = it->second->Adapter();
    if (auto* s = dynamic_cast<outboundgroup::SelectAble*>(adapter.get()))
      s->ForceSet(std::string(member.get_string()));
  }
}

// Decodes the request without the lock, then under it loads the profile, replaces g_current,
// applies it, restores the selections and refreshes the listeners. Bad request data does not stop
// the setup, and neither does an unreadable profile: the built-in defaults are applied instead.
// Either error is reported as the text of a Success answer, so callers must look at the data and
// not just at the kind of reply.
Task<void> HandleSetupConfig(RequestPtr req) {
  if (!State().is_init.load()) {
    req->Success("not initialized");
    co_return;
  }
  std::string text = req->DataText();
  std::string test_url{kDefaultTestURL};
  bj::object selected;
  std::string decode_error;
  {
    // Text after the first complete value is ignored, so {} followed by other text still decodes
    // as an empty object. Inside the object a null member counts as absent, while one of another
    // wrong type sets ec.
    bj::parser p(bj::storage_ptr(), json::Options());
    boost::system::error_code ec;
    p.write_some(text, ec);  // the first value only
    bj::value v;
    if (!ec) v = p.release();
    if (!ec && !v.is_object()) ec = bj::make_error_code(bj::error::not_object);
    if (!ec) {
      const auto& o = v.as_object();
      if (auto* u = o.if_contains("test-url"); u && u->is_string()) test_url = u->get_string();
      else if (u && !u->is_null()) ec = bj::make_error_code(bj::error::not_string);
      if (auto* m = o.if_contains("selected-map"); m && m->is_object()) selected = m->get_object();
      else if (m && !m->is_null()) ec = bj::make_error_code(bj::error::not_object);
    }
    // Both settings are dropped together, so a half-valid request is not half used. With
    // {"test-url":"u","selected-map":5}, test_url is already "u" when the map is found to be no
    // object; it goes back to the default here, and the setup carries on.
    if (ec) {
      decode_error = json::Message(ec);
      test_url = kDefaultTestURL;
      selected.clear();
      log::Print(log::LogLevel::ERROR, "unmarshalRawConfig error " + decode_error);
    }
  }
  ::malloc_trim(0);
  co_await GetStateLock().Lock();
  LockGuard unlock;
  g_test_url = test_url;
  outboundgroup::SetDefaultTestURL(test_url);
  // Reading and parsing the profile may take as long as a data file's
  // download (a GEOIP or GEOSITE rule fetches a missing file while it is
  // parsed), so it runs on the blocking pool: this request's worker goes on
  // carrying connections, REST and the requests that take no state lock,
  // and the running profile decides every connection until the switch.
  std::string path = constant::JoinPath({constant::Paths().HomeDir(), constant::Paths().Config()});
  // Runs on another thread, so it captures the path and the key by value and touches neither
  // g_current nor the coroutine's locals. It returns a configuration together with the error text:
  // the parsed profile, else the built-in defaults, else an empty Config if even those fail to
  // parse.
  auto load = [path, key = LocalKey()]() -> std::pair<config::Config, std::string> {
    auto bytes = ReadProfile(path, key);
    Result<config::Config> parsed = bytes ? config::Parse(*bytes, path) : Result<config::Config>(Fail(bytes.error()));
    if (parsed) return {std::move(*parsed), std::string()};
    auto raw = config::DefaultRawConfig();
    auto def = config::ParseRawConfig(raw);
    return {def ? std::move(*def) : config::Config{}, parsed.error().Message()};
  };
  auto loading = task::RunBlocking(std::move(load));
  // The state lock stays held during this wait. updateConfig, startListener, stopListener and
  // shutdown therefore queue behind a slow load, while getConfig and validateConfig can still be
  // answered.
  auto loaded = co_await std::move(loading);
  std::string answer = std::move(loaded.second);
  g_current = std::make_shared<config::Config>(std::move(loaded.first));
  // Steps whose component is not built are logged by the apply step; the
  // answer only says whether the profile itself was read and parsed.
  (void)co_await hub::ApplyConfig(*g_current);
  // The groups are looked up in the tunnel's live proxy table, so this has to follow the apply
  // step; earlier, the selections would land on the previous profile's groups.
  PatchSelectGroup(selected);
  UpdateListeners();
  // If the request and the profile both failed, the request's error is the one reported.
  req->Success(bj::string(decode_error.empty() ? answer : decode_error));
}

// One decoded "updateConfig" request; every member present was validated.
struct Update {
  // Each optional tells "not mentioned, leave as it is" apart from a given value such as false.
  // The port stays 64 bits wide until its range has been checked, so that a huge number cannot
  // wrap into a valid one.
  std::optional<int64_t> mixed_port;
  std::optional<bool> sniffing, tcp_concurrent, unified_delay, ipv6, allow_lan;
  std::optional<config::FindProcessMode> find_process;
  std::optional<std::string> interface_name, external_controller;
  std::optional<config::TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<listener::config::Tun> tun;
  std::string tun_missing;  // set: "tun" lacks one of its five required keys
};

// Checks the request before anything is applied, so a wrong type or an unknown mode changes no
// setting. Keys are examined in the order of the code, not of the request, and the first bad one
// supplies the error. A missing "tun" key is the exception: it is recorded in tun_missing and the
// decode succeeds.
Result<Update> DecodeUpdate(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = json::Parse(text, ec);
  if (ec) return Fail(Error::New(json::Message(ec)));
  if (!v.is_object()) return Fail(Error::New("json: cannot unmarshal into UpdateParams"));
  const auto& o = v.as_object();
  Update u;
  // Treats null like an absent key. The two helpers below rely on this and leave their output
  // untouched in both cases.
  auto get = [&](std::string_view k) -> const bj::value* {
    auto* x = o.if_contains(k);
    return x && !x->is_null() ? x : nullptr;
  };
  auto type_error = [](std::string_view k, std::string_view t) {
    return Fail(Error::New(fmt::format("json: cannot unmarshal into field {} of type {}", k, t)));
  };
  auto boolean = [&](std::string_view k, std::optional<bool>& out) -> Result<> {
    if (auto* x = get(k)) {
      if (!x->is_bool()) return type_error(k, "bool");
      out = x->get_bool();
    }
    return Ok();
  };
  auto text_of = [&](std::string_view k, std::optional<std::string>& out) -> Result<> {
    if (auto* x = get(k)) {
      if (!x->is_string()) return type_error(k, "string");
      out = std::string(x->get_string());
    }
    return Ok();
  };
  if (auto* x = get("mixed-port")) {
    // A whole number too large for int64 is still a number, only no port.
    if (x->is_uint64()) return Fail(config::NotAPort("mixed-port", std::to_string(x->get_uint64())));
    if (!x->is_int64()) return type_error("mixed-port", "int");
    NIMBRA_TRY_VOID(config::CheckPort("mixed-port", x->get_int64()));
    u.mixed_port = x->get_int64();
  }
  NIMBRA_TRY_VOID(boolean("sniffing", u.sniffing));
  std::optional<std::string> s;
  NIMBRA_TRY_VOID(text_of("find-process-mode", s));
  if (s) {
    NIMBRA_TRY(auto m, config::ParseFindProcessMode(*s));
    u.find_process = m;
  }
  NIMBRA_TRY_VOID(boolean("tcp-concurrent", u.tcp_concurrent));
  NIMBRA_TRY_VOID(text_of("interface-name", u.interface_name));
  NIMBRA_TRY_VOID(boolean("unified-delay", u.unified_delay));
  s.reset();
  NIMBRA_TRY_VOID(text_of("mode", s));
  if (s) {
    NIMBRA_TRY(auto m, config::ParseTunnelMode(*s));
    u.mode = m;
  }
  // text_of does not clear its output when the key is absent, so the shared s must be reset before
  // each reuse. Without this, {"mode":"Global"} would pass "Global" on to ParseLevel and fail over
  // a log level nobody sent.
  s.reset();
  NIMBRA_TRY_VOID(text_of("log-level", s));
  if (s) {
    NIMBRA_TRY(auto l, log::ParseLevel(*s));
    u.log_level = l;
  }
  NIMBRA_TRY_VOID(boolean("ipv6", u.ipv6));
  NIMBRA_TRY_VOID(boolean("allow-lan", u.allow_lan));
  NIMBRA_TRY_VOID(text_of("external-controller", u.external_controller));
  if (auto* t = get("tun")) {
    if (!t->is_object()) return type_error("tun", "tunSchema");
    const auto& to = t->get_object();
    auto has = [&](std::string_view k) { return to.contains(k) && !to.at(k).is_null(); };
    listener::config::Tun tun;
    auto* en = to.if_contains("enable");
    if (en && !en->is_null() && !en->is_bool()) return type_error("tun.enable", "bool");
    // "enable" is not one of the five required keys: absent or null it reads as false, and that
    // false is applied like a given one.
    tun.Enable = en && en->is_bool() && en->get_bool();
    // A key of the wrong type ends the decode at once, whereas an absent or null one is left for
    // the check after the last key. An empty array counts as present.
    if (has("device")) {
      if (!to.at("device").is_string()) return type_error("tun.device", "string");
      tun.Device = to.at("device").get_string();
    }
    if (has("stack")) {
      if (!to.at("stack").is_string()) return type_error("tun.stack", "string");
      NIMBRA_TRY(auto stack, constant::ParseTUNStack(std::string_view(to.at("stack").get_string())));
      tun.Stack = stack;
    }
    if (has("auto-route")) {
      if (!to.at("auto-route").is_bool()) return type_error("tun.auto-route", "bool");
      tun.AutoRoute = to.at("auto-route").get_bool();
    }
    if (has("dns-hijack")) {
      if (!to.at("dns-hijack").is_array()) return type_error("tun.dns-hijack", "[]string");
      std::vector<std::string> hijack;
      for (const auto& e : to.at("dns-hijack").get_array()) {
        if (!e.is_string()) return type_error("tun.dns-hijack", "[]string");
        hijack.emplace_back(e.get_string());
      }
      tun.DNSHijack = config::List<std::string>(std::move(hijack));
    }
    if (has("route-address")) {
      if (!to.at("route-address").is_array()) return type_error("tun.route-address", "[]netip.Prefix");
      std::vector<config::Prefix> routes;
      for (const auto& e : to.at("route-address").get_array()) {
        if (!e.is_string()) return type_error("tun.route-address", "[]netip.Prefix");
        NIMBRA_TRY(auto p, config::Prefix::FromText(std::string_view(e.get_string())));
        routes.push_back(p);
      }
      tun.RouteAddress = config::List<config::Prefix>(std::move(routes));
    }
    // A missing one of the five fails the request only after the keys
    // before "tun" were applied.
    for (std::string_view k : {"device", "stack", "dns-hijack", "auto-route", "route-address"})
      if (!has(k)) {
        // Only the first missing key is named. For {"enable":true} the loop stops at its first
        // entry and the text becomes "tun: missing required key device".
        u.tun_missing = fmt::format("tun: missing required key {}", k);
        break;
      }
    u.tun = std::move(tun);
  }
  return u;
}

// Decoding comes before the lock, so a bad request neither waits nor changes anything. Most
// settings are written twice, into g_current and into the component that uses them, so that a
// later rebuild from g_current agrees with what is running. The mixed port, LAN access and tun are
// only stored, because UpdateListeners reads them from there.
Task<void> HandleUpdateConfig(RequestPtr req) {
  auto u = DecodeUpdate(req->DataText());
  if (!u) {
    req->Success(bj::string(u.error().Message()));
    co_return;
  }
  co_await GetStateLock().Lock();
  LockGuard unlock;
  // Tested under the lock, since a shutdown may have dropped g_current while this request waited.
  // The general part is tested too, as the code below dereferences it.
  if (!State().is_init.load() || !g_current || !g_current->general) {
    req->Success("not initialized");
    co_return;
  }
  auto& g = *g_current->general;
  auto& tun = tunnel::Default();
  if (u->mixed_port) g.inbound.mixed_port = static_cast<int>(*u->mixed_port);
  if (u->sniffing) {
    g.sniffing = *u->sniffing;
    tun.SetSniffing(*u->sniffing);
  }
  if (u->find_process) {
    g.find_process_mode = *u->find_process;
    // The cast goes through the number, so the two enums must keep the same values for the same
    // modes. The tunnel mode below depends on this as well.
    tun.SetFindProcessMode(process::FindProcessMode(static_cast<int32_t>(*u->find_process)));
  }
  if (u->tcp_concurrent) {
    g.tcp_concurrent = *u->tcp_concurrent;
    dialer::SetTcpConcurrent(*u->tcp_concurrent);
  }
  if (u->interface_name) {
    g.interface_name = *u->interface_name;
    dialer::SetGlobalInterface(*u->interface_name);
  }
  if (u->unified_delay) {
    g.unified_delay = *u->unified_delay;
    adapter::SetUnifiedDelay(*u->unified_delay);
  }
  if (u->mode) {
    g.mode = *u->mode;
    tun.SetMode(static_cast<tunnel::TunnelMode>(*u->mode));
  }
  if (u->log_level) {
    g.log_level = *u->log_level;
    log::SetLevel(*u->log_level);
  }
  if (u->ipv6) {
    g.ipv6 = *u->ipv6;
    // The resolver's switch has the opposite sense: "ipv6":true becomes disabled = false.
    resolver::SetIPv6Disabled(!*u->ipv6);
  }
  if (u->allow_lan) g.inbound.allow_lan = *u->allow_lan;
  // The comparison keeps a request that repeats the current address from re-creating the
  // controller's server.
  if (u->external_controller && g_current->controller &&
      *u->external_controller != g_current->controller->external_controller) {
    g_current->controller->external_controller = *u->external_controller;
    // The debug pages follow the live log level, not the profile's.
    auto rc = hub::RouteConfig(*g_current);
    // A "log-level" in the same request has been set further up and so already counts here; this
    // block must stay below that one.
    rc.IsDebug = log::Level() == log::LogLevel::DEBUG;
    route::ReCreateServer(rc);
  }
  // Everything applied above stays in force. The return comes before the tun settings are copied
  // and before the listeners are refreshed, so an incomplete "tun" object never reaches g_current.
  if (!u->tun_missing.empty()) {
    LogPanic("action updateConfig", u->tun_missing);
    req->Error(bj::string("internal panic: " + u->tun_missing));
    co_return;
  }
  if (u->tun) {
    // Copied field by field because the request covers just these settings; assigning the whole
    // record would reset the profile's other tun options to their defaults.
    auto& t = g.inbound.tun;
    t.Enable = u->tun->Enable;
    t.Device = u->tun->Device;
    t.Stack = u->tun->Stack;
    t.DNSHijack = u->tun->DNSHijack;
    t.AutoRoute = u->tun->AutoRoute;
    t.RouteAddress = u->tun->RouteAddress;
  }
  UpdateListeners();
  req->Success("");
}

// The path resolved once, as opening it would: relative to the working
// directory, every symbolic link followed. That path is checked and that
// path is read, refusing a link that appears at its end meanwhile.
Result<std::string> ReadRequestedProfile(const std::string& path) {
  std::string abs = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno(errno, "getwd"));
    abs = std::string(cwd) + "/" + path;
  }
  char real[PATH_MAX];
  // realpath fails when the file does not exist. The cleaned path then goes through the same
  // check, so a missing file inside the permitted directories is reported by the read and one
  // outside them by the path check.
  std::string resolved = ::realpath(abs.c_str(), real) ? std::string(real) : constant::CleanPath(abs);
  if (!constant::Paths().IsSafePath(resolved)) return Fail(constant::Paths().ErrNotSafePath(path));
  return ReadProfile(resolved, LocalKey(), /*no_follow=*/true);
}

std::string BaseName(const std::string& p) {
  std::string c = constant::CleanPath(p);
  auto slash = c.rfind('/');
  // "/home/x/a.yaml" gives "a.yaml". A lone "/" is returned whole, since cutting after its slash
  // would leave nothing.
  return slash == std::string::npos || c.size() == 1 ? c : c.substr(slash + 1);
}

// Answers with the profile's raw settings as JSON and leaves the running configuration alone.
// Failures go out through Error, with just the file's last path component in front of the cause.
Task<void> HandleGetConfig(RequestPtr req) {
  std::string path = req->DataText();
  auto bytes = ReadRequestedProfile(path);
  if (!bytes) {
    req->Error(bj::string(fmt::format("read profile {}: {}", BaseName(path), bytes.error().Message())));
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  if (!raw) {
    req->Error(bj::string(fmt::format("parse profile {}: {}", BaseName(path), raw.error().Message())));
    co_return;
  }
  req->Success(config::RawConfigJson(*raw));
}

Task<void> HandleValidateConfig(RequestPtr req) {
  auto bytes = ReadRequestedProfile(req->DataText());
  if (!bytes) {
    req->Success(bj::string(bytes.error().Message()));
    co_return;
  }
  // Only the raw decoding is tried here, not the full config::Parse that setupConfig runs, so a
  // profile accepted here can still be refused there. The verdict is the text of a Success answer,
  // unlike getConfig's Error.
  auto raw = config::UnmarshalRawConfig(*bytes);
  req->Success(bj::string(raw ? "" : raw.error().Message()));
}

Task<void> HandleStartListener(RequestPtr req) {
  co_await GetStateLock().Lock();
  LockGuard unlock;
  if (!ListenerLayerAvailable()) {
    req->Error("start listener: listener layer not available");
    co_return;
  }
  // Set before the call, because UpdateListeners returns early without it. If no profile is loaded
  // yet the flag stays set, and the next setupConfig opens the listeners.
  State().listeners_started = true;
  UpdateListeners();
  resolver::ResetConnection();
  req->Success(true);
}

Task<void> HandleStopListener(RequestPtr req) {
  co_await GetStateLock().Lock();
  LockGuard unlock;
  // With the flag cleared, a later updateConfig or setupConfig stores its values without opening
  // the listeners again.
  State().listeners_started = false;
  listener::StopListener();
  resolver::ResetConnection();
  req->Success(true);
}

// Shared by the "shutdown" request and the exit clean-up. Clearing is_init together with g_current
// makes later setup and update requests answer "not initialized".
Task<void> Shutdown() {
  StopLogForwarding();
  {
    // The inner block ends the guard's life, so the lock is already free while ForceGc is awaited.
    co_await GetStateLock().Lock();
    LockGuard unlock;
    State().listeners_started = false;
    listener::StopListener();
    hub::executor::Shutdown();
    g_current.reset();
    State().is_init = false;
  }
  co_await ForceGc();
}

Task<void> HandleShutdown(RequestPtr req) {
  co_await Shutdown();
  req->Success(true);
}

}  // namespace

void RegisterConfigActions() {
  hub::executor::BindTemporaryUpdateGeneral();
  // Each time the hook fires, the desktop program gets a "loaded" push carrying the provider's
  // name.
  hub::executor::SetProviderLoadedHook([](const std::string& name) { SendMessage("loaded", bj::string(name)); });
  RegisterMethod("setupConfig", HandleSetupConfig);
  RegisterMethod("updateConfig", HandleUpdateConfig);
  RegisterMethod("getConfig", HandleGetConfig);
  RegisterMethod("validateConfig", HandleValidateConfig);
  RegisterMethod("startListener", HandleStartListener);
  RegisterMethod("stopListener", HandleStopListener);
  RegisterMethod("shutdown", HandleShutdown);
  SetShutdownStep([]() -> Task<void> { co_await Shutdown(); });
}

}  // namespace nimbra::core
