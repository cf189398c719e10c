#include "listener/listener.h"

#include <mutex>
#include <set>
#include <tuple>

#include "common/net/addr.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/shadowsocks/server.h"
#include "listener/vmess/vmess.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tuic/tuic.h"
#include "listener/tunnel/tunnel.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace nimbra::listener {
namespace {

std::mutex settings_mu;
bool allow_lan = false;
std::string bind_address = "*";

// One slot of a general-section port: a TCP half and, for some kinds, a UDP
// half. Closing frees the port before Clear returns.
template <class Tcp, class Udp>
struct Slot {
  std::mutex mu;
  std::shared_ptr<Tcp> tcp;
  std::shared_ptr<Udp> udp;

  void Clear() {
    if (tcp) (void)tcp->Close();
    if (udp) (void)udp->Close();
    tcp.reset();
    udp.reset();
  }
};
using PortSlot = Slot<socks::Listener, socks::UDPListener>;
PortSlot http_slot, socks_slot, mixed_slot;
Slot<redir::Listener, tproxy::UDPListener> redir_slot;
Slot<tproxy::Listener, tproxy::UDPListener> tproxy_slot;

std::mutex inbound_mu;
std::map<std::string, InboundListenerPtr> inbounds;

// A fixed-target tunnel server as the manager keeps it.
template <class T>
class TunnelServer final : public TunnelInbound {
 public:
  explicit TunnelServer(std::shared_ptr<T> s) : s_(std::move(s)) {}
  std::string Address() const override { return s_->Address(); }
  Result<> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<T> s_;
};

Result<TunnelInboundPtr> StartTcpTunnel(const std::string& address, const std::string& target,
                                        const std::string& proxy, constant::Tunnel& tunnel) {
  NIMBRA_TRY(auto l, fixedtunnel::Listener::New(address, target, proxy, tunnel));
  return std::make_shared<TunnelServer<fixedtunnel::Listener>>(std::move(l));
}
Result<TunnelInboundPtr> StartUdpTunnel(const std::string& address, const std::string& target,
                                        const std::string& proxy, constant::Tunnel& tunnel) {
  NIMBRA_TRY(auto pc, fixedtunnel::PacketConn::NewUDP(address, target, proxy, tunnel));
  return std::make_shared<TunnelServer<fixedtunnel::PacketConn>>(std::move(pc));
}

std::mutex tunnel_mu;
std::map<std::string, TunnelInboundPtr> tcp_tunnels, udp_tunnels;
TunnelStarter tcp_tunnel_start = StartTcpTunnel, udp_tunnel_start = StartUdpTunnel;

std::string PortAddress(int port) {
  std::lock_guard lock(settings_mu);
  if (!allow_lan) return fmt::format("127.0.0.1:{}", port);
  if (bind_address == "*") return fmt::format(":{}", port);
  return fmt::format("{}:{}", bind_address, port);
}

bool PortOff(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return !hp || hp->second.empty() || hp->second == "0";
}

int PortOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return 0;
  try {
    return std::stoi(hp->second);
  } catch (...) {
    return 0;
  }
}

socks::AuthServer DefaultServer(const std::string& addr) {
  return socks::AuthServer{.Enable = true, .Listen = addr, .AuthStore = socks::DefaultAuthStore()};
}

using TcpStart = Result<socks::ListenerPtr> (*)(const socks::AuthServer&, constant::Tunnel&, inbound::Additions);

// The SOCKS and mixed pattern: a TCP half and a SOCKS UDP half on one
// address, both or neither.
void ReCreatePair(PortSlot& slot, int port, constant::Tunnel& tunnel, TcpStart start, std::string_view what) {
  std::lock_guard lock(slot.mu);
  auto addr = PortAddress(port);
  if (slot.tcp && slot.udp && slot.tcp->RawAddress() == addr && slot.udp->RawAddress() == addr) return;
  slot.Clear();
  if (PortOff(addr)) return;
  auto tcp = start(DefaultServer(addr), tunnel, {});
  if (!tcp) {
    log::Errorln(fmt::format("Start {} server error: %s", what), tcp.error());
    return;
  }
  auto udp = socks::NewUDP(addr, tunnel);
  if (!udp) {
    (void)(*tcp)->Close();
    log::Errorln(fmt::format("Start {} server error: %s", what), udp.error());
    return;
  }
  slot.tcp = *tcp;
  slot.udp = *udp;
  log::Infoln(fmt::format("{} proxy listening at: %s", what), slot.tcp->Address());
}


// The host-and-port, user and password of "scheme://user:password@host:port".
struct UserURL {
  std::string host, user, password;
};

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("invalid control character in URL"));
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (i + 2 >= s.size()) return Failf("invalid URL escape {:?}", std::string(s.substr(i)));
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<UserURL> ReadUserURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(Error::New("missing protocol scheme"));
  auto rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  UserURL u;
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    auto info = rest.substr(0, at);
    auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon));
    if (!user) return Fail(user.error());
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1));
      if (!pass) return Fail(pass.error());
      u.password = *pass;
    }
    rest = rest.substr(at + 1);
  }
  auto host = Unescape(rest);
  if (!host) return Fail(host.error());
  u.host = *host;
  return u;
}

std::mutex ss_mu, vmess_mu;
std::shared_ptr<constant::MultiAddrListener> ss_listener;  // under ss_mu
std::shared_ptr<vmessserver::Listener> vmess_listener;  // under vmess_mu

std::string TunnelKey(const std::string& addr, const std::string& target, const std::string& proxy) {
  return fmt::format("{}/{}/{}", addr, target, proxy);
}

}  // namespace

void SetAllowLan(bool allow) {
  std::lock_guard lock(settings_mu);
  allow_lan = allow;
}
bool AllowLan() {
  std::lock_guard lock(settings_mu);
  return allow_lan;
}
void SetBindAddress(std::string addr) {
  std::lock_guard lock(settings_mu);
  bind_address = std::move(addr);
}
std::string BindAddress() {
  std::lock_guard lock(settings_mu);
  return bind_address;
}

void ReCreateHTTP(int port, constant::Tunnel& tunnel) {
  std::lock_guard lock(http_slot.mu);
  auto addr = PortAddress(port);
  if (http_slot.tcp && http_slot.tcp->RawAddress() == addr) return;
  http_slot.Clear();
  if (PortOff(addr)) return;
  auto l = http::NewWithConfig(DefaultServer(addr), tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error());
    return;
  }
  http_slot.tcp = *l;
  log::Infoln("HTTP proxy listening at: %s", http_slot.tcp->Address());
}

void ReCreateSocks(int port, constant::Tunnel& tunnel) {
  ReCreatePair(socks_slot, port, tunnel, &socks::NewWithConfig, "SOCKS");
}

void ReCreateMixed(int port, constant::Tunnel& tunnel) {
  ReCreatePair(mixed_slot, port, tunnel, &mixed::NewWithConfig, "Mixed(http+socks)");
}

namespace {

// The redir and tproxy pattern: the TCP half decides; a UDP half that cannot
// start is only a warning.
template <class SlotT, class Start>
void ReCreateTransparent(SlotT& slot, int port, constant::Tunnel& tunnel, Start start, std::string_view failure,
                         std::string_view udp_warning, std::string_view listening) {
  std::lock_guard lock(slot.mu);
  auto addr = PortAddress(port);
  if (slot.tcp && slot.tcp->RawAddress() == addr) return;
  slot.Clear();
  if (PortOff(addr)) return;
  auto tcp = start(addr, tunnel);
  if (!tcp) {
    log::Errorln(failure, tcp.error());
    return;
  }
  slot.tcp = *tcp;
  if (auto udp = tproxy::NewUDP(addr, tunnel); udp) slot.udp = *udp;
  else log::Warnln(udp_warning, udp.error());
  log::Infoln(listening, slot.tcp->Address());
}

}  // namespace

void ReCreateRedir(int port, constant::Tunnel& tunnel) {
  ReCreateTransparent(redir_slot, port, tunnel,
                      [](const std::string& a, constant::Tunnel& t) { return redir::Listener::New(a, t); },
                      "Start Redir server error: %s", "Failed to start Redir UDP Listener: %s",
                      "Redirect proxy listening at: %s");
}

void ReCreateTProxy(int port, constant::Tunnel& tunnel) {
  ReCreateTransparent(tproxy_slot, port, tunnel,
                      [](const std::string& a, constant::Tunnel& t) { return tproxy::Listener::New(a, t); },
                      "Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s",
                      "TProxy server listening at: %s");
}

void ReCreateShadowSocks(std::string_view url, constant::Tunnel& tunnel) {
  std::lock_guard lock(ss_mu);
  auto stop = [] {
    if (ss_listener) (void)ss_listener->Close();
    ss_listener.reset();
  };
  if (url.empty()) return stop();
  auto u = ReadUserURL(url);
  if (!u) {
    stop();
    log::Errorln("Parse ShadowSocks config error: %s", u.error());
    return;
  }
  config::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = u->host;
  s.Cipher = u->user;
  s.Password = u->password;
  s.Udp = true;
  if (ss_listener && ss_listener->Config() == s.String()) return;
  stop();
  auto l = sslistener::New(s, tunnel, {});
  if (!l) {
    log::Errorln("Start ShadowSocks server error: %s", l.error());
    return;
  }
  ss_listener = *l;
  log::Infoln("ShadowSocks proxy listening at: %s", s.Listen);
}
void ReCreateVmess(std::string_view url, constant::Tunnel& tunnel) {
  std::lock_guard lock(vmess_mu);
  auto stop = [] {
    if (vmess_listener) (void)vmess_listener->Close();
    vmess_listener.reset();
  };
  if (url.empty()) return stop();
  auto u = ReadUserURL(url);
  if (!u) {
    stop();
    log::Errorln("Parse Vmess config error: %s", u.error());
    return;
  }
  config::VmessServer rec;
  rec.Enable = true;
  rec.Listen = u->host;
  rec.Users.push_back({u->user, u->password, 1});
  if (vmess_listener && vmess_listener->Config() == rec.String()) return;
  stop();
  auto l = vmessserver::Listener::New(rec, tunnel);
  if (!l) {
    log::Errorln("Start Vmess server error: %s", l.error());
    return;
  }
  vmess_listener = *l;
  for (const auto& a : vmess_listener->AddrList()) log::Infoln("Vmess proxy listening at: %s", a.String());
}

namespace {
std::mutex tuic_mu;
std::shared_ptr<tuicserver::Listener> tuic_listener;  // under tuic_mu
}  // namespace

void ReCreateTuic(const config::TuicServer& rec, constant::Tunnel& tunnel) {
  std::lock_guard lock(tuic_mu);
  auto stop = [] {
    if (tuic_listener) (void)tuic_listener->Close();
    tuic_listener.reset();
  };
  if (!rec.Enable || rec.Listen.empty()) return stop();
  if (tuic_listener && tuic_listener->Config() == rec.String()) return;
  stop();
  auto l = tuicserver::Listener::New(rec, tunnel);
  if (!l) {
    log::Errorln("Start TUIC server error: %s", l.error());
    return;
  }
  tuic_listener = *l;
  for (const auto& a : tuic_listener->AddrList()) log::Infoln("TUIC proxy listening at: %s", a.String());
}

void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& wanted, constant::Tunnel& tunnel,
                           bool close_absent) {
  std::lock_guard lock(inbound_mu);
  for (const auto& [name, inbound] : wanted) {
    if (!inbound) continue;
    if (auto it = inbounds.find(name); it != inbounds.end()) {
      auto old_cfg = it->second->Config();
      auto new_cfg = inbound->Config();
      if (old_cfg && new_cfg && old_cfg->Equal(*new_cfg)) continue;
      (void)it->second->Close();
      inbounds.erase(it);
    }
    if (auto r = inbound->Listen(tunnel); !r) {
      log::Errorln("Listener %s listen err: %s", name, r.error());
      (void)inbound->Close();
      continue;
    }
    inbounds[name] = inbound;
  }
  if (!close_absent) return;
  for (auto it = inbounds.begin(); it != inbounds.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = inbounds.erase(it);
  }
}

void SetTunnelServers(TunnelStarter tcp, TunnelStarter udp) {
  std::lock_guard lock(tunnel_mu);
  tcp_tunnel_start = tcp ? std::move(tcp) : TunnelStarter(StartTcpTunnel);
  udp_tunnel_start = udp ? std::move(udp) : TunnelStarter(StartUdpTunnel);
}

void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel) {
  std::lock_guard lock(tunnel_mu);
  // (network, key) pairs; the key already holds address, target and proxy.
  using Entry = std::pair<std::string, std::string>;
  std::set<Entry> old_set;
  for (const auto& [key, _] : tcp_tunnels) old_set.emplace("tcp", key);
  for (const auto& [key, _] : udp_tunnels) old_set.emplace("udp", key);

  struct Wanted {
    std::string network;
    const config::Tunnel* t;
    std::string key;
  };
  std::vector<Wanted> wanted;
  std::set<Entry> new_set;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) {
      auto key = TunnelKey(t.Address, t.Target, t.Proxy);
      new_set.emplace(n, key);
      wanted.push_back({n, &t, std::move(key)});
    }
  }

  for (const auto& e : old_set) {
    if (new_set.contains(e)) continue;
    auto& table = e.first == "tcp" ? tcp_tunnels : udp_tunnels;
    if (auto it = table.find(e.second); it != table.end()) {
      (void)it->second->Close();
      table.erase(it);
    }
  }

  for (const auto& w : wanted) {
    if (old_set.contains({w.network, w.key})) continue;
    // A mapping entry may name any network; only tcp and udp have a server,
    // anything else must not quietly become a UDP tunnel.
    if (w.network != "tcp" && w.network != "udp") {
      log::Errorln("Start tunnel %s error: %s", w.t->Target, fmt::format("invalid tunnel network {}", w.network));
      continue;
    }
    bool is_tcp = w.network == "tcp";
    auto& table = is_tcp ? tcp_tunnels : udp_tunnels;
    if (table.contains(w.key)) continue;  // a duplicate entry of this apply
    const auto& start = is_tcp ? tcp_tunnel_start : udp_tunnel_start;
    Result<TunnelInboundPtr> r = start(w.t->Address, w.t->Target, w.t->Proxy, tunnel);
    if (!r) {
      log::Errorln("Start tunnel %s error: %s", w.t->Target, r.error());
      continue;
    }
    table[w.key] = *r;
    log::Infoln(is_tcp ? "Tunnel(tcp/%s) proxy %s listening at: %s" : "Tunnel(udp/%s) proxy %s listening at: %s",
                w.t->Target, w.t->Proxy, (*r)->Address());
  }
}

Ports GetPorts() {
  Ports p;
  auto port_of = [](auto& slot) {
    std::lock_guard lock(slot.mu);
    return slot.tcp ? PortOf(slot.tcp->Address()) : 0;
  };
  p.Port = port_of(http_slot);
  p.SocksPort = port_of(socks_slot);
  p.RedirPort = port_of(redir_slot);
  p.TProxyPort = port_of(tproxy_slot);
  p.MixedPort = port_of(mixed_slot);
  {
    std::lock_guard lock(ss_mu);
    if (ss_listener) p.ShadowSocksConfig = ss_listener->Config();
  }
  {
    std::lock_guard lock(vmess_mu);
    if (vmess_listener) p.VmessConfig = vmess_listener->Config();
  }
  return p;
}

namespace {
std::mutex tun_mu;
tun::ListenerPtr tun_listener;
config::Tun applied_tun;
}  // namespace

void ReCreateTun(config::Tun t, constant::Tunnel& tunnel) {
  t.Sort();
  std::lock_guard lock(tun_mu);
  if (tun_listener && t.Equal(applied_tun)) {
    tun_listener->OnReload();
    applied_tun = t;
    return;
  }
  if (tun_listener) {
    (void)tun_listener->Close();
    tun_listener.reset();
  }
  if (t.Enable) {
    auto l = tun::Listener::New(t, tunnel);
    if (l) {
      tun_listener = *l;
      log::Infoln("[TUN] Tun adapter listening at: %s", tun_listener->Address());
    } else {
      log::Errorln("Start TUN listening error: %s", l.error().Message());
      t.Enable = false;
    }
  }
  applied_tun = t;
}

config::Tun GetTunConf() {
  std::lock_guard lock(tun_mu);
  return tun_listener ? tun_listener->Options() : applied_tun;
}

void Cleanup() {
  std::lock_guard lock(tun_mu);
  if (tun_listener) (void)tun_listener->Close();
  tun_listener.reset();
}

void StopListener() {
  auto clear = [](auto& slot) {
    std::lock_guard lock(slot.mu);
    slot.Clear();
  };
  clear(socks_slot);
  clear(http_slot);
  clear(redir_slot);
  clear(tproxy_slot);
  clear(mixed_slot);
  {
    std::lock_guard lock(ss_mu);
    if (ss_listener) (void)ss_listener->Close();
    ss_listener.reset();
  }
  {
    std::lock_guard lock(vmess_mu);
    if (vmess_listener) (void)vmess_listener->Close();
    vmess_listener.reset();
  }
  Cleanup();
}

}  // namespace nimbra::listener
