// The endpoints: each slot holds one listening endpoint with its open HTTP
// connections; a re-creation closes every slot and opens the configured ones
// under one lock, so no endpoint ever runs outside its slot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>

#include "common/net/handshake.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/ech/ech.h"
#include "component/inbound/listen.h"
#include "component/tls/server.h"
#include "constant/path.h"
#include "hub/route/router.h"
#include "log/log.h"
#include "ntp/clock.h"

#ifndef NIMBRA_VERSION
#define NIMBRA_VERSION "v0.0.0-dev"
#endif

namespace nimbra::route {

namespace {

// Connections that have not shown the secret, per endpoint: past this many
// the oldest is closed, so strangers cannot pin more than a bounded share of
// memory and descriptors however many of them connect.
constexpr size_t kMaxStrangers = 256;

struct Endpoint {
  net::ListenerPtr listener;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::map<const net::Conn*, std::weak_ptr<net::Conn>> conns;
  // Strangers in the order they came, and where each stands in that order.
  using Strangers = std::list<std::pair<const net::Conn*, std::weak_ptr<net::Conn>>>;
  Strangers strangers;
  std::map<const net::Conn*, Strangers::iterator> stranger_at;

  void Track(const net::ConnPtr& c) {
    std::lock_guard lock(mu);
    conns[c.get()] = c;
  }
  void Untrack(const net::Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }

  // Counts a new connection as a stranger; the one it pushes out is closed.
  void AddStranger(const net::ConnPtr& c) {
    std::weak_ptr<net::Conn> oldest;
    {
      std::lock_guard lock(mu);
      stranger_at[c.get()] = strangers.insert(strangers.end(), {c.get(), c});
      if (strangers.size() > kMaxStrangers) {
        oldest = std::move(strangers.front().second);
        stranger_at.erase(strangers.front().first);
        strangers.pop_front();
      }
    }
    if (auto o = oldest.lock()) (void)o->Close();
  }
  // No longer a stranger: authenticated, or gone.
  void DropStranger(const net::Conn* c) {
    std::lock_guard lock(mu);
    auto it = stranger_at.find(c);
    if (it == stranger_at.end()) return;
    strangers.erase(it->second);
    stranger_at.erase(it);
  }
  // The listener and every HTTP connection, strangers still in their TLS
  // handshake too; taken-over ones are not tracked.
  void Close() {
    closed->store(true);
    if (listener) (void)listener->Close();
    std::map<const net::Conn*, std::weak_ptr<net::Conn>> open;
    Strangers waiting;
    {
      std::lock_guard lock(mu);
      open.swap(conns);
      waiting.swap(strangers);
      stranger_at.clear();
    }
    for (auto& [_, w] : open)
      if (auto c = w.lock()) (void)c->Close();
    for (auto& [_, w] : waiting)
      if (auto c = w.lock()) (void)c->Close();
  }
};
using EndpointPtr = std::shared_ptr<Endpoint>;

enum Slot { kTcp, kTls, kUnix, kPipe, kSlots };

std::mutex g_mu;
EndpointPtr g_slots[kSlots];
std::string g_tcp_address;

std::mutex g_ui_mu;
std::string g_ui_path;

std::shared_ptr<const Router> BuildRouter(bool debug, std::string secret, const std::string& doh, const Cors& cors) {
  auto r = std::make_shared<Router>();
  r->secret = std::move(secret);
  r->cors = cors;
  if (debug) AddDebugRoutes(*r);
  AddFrameRoutes(*r);
  AddApiRoutes(*r);
  AddUpgradeRoutes(*r);
  std::string ui = UIPath();
  if (!ui.empty()) AddUIRoutes(*r, ui);
  if (doh.starts_with('/')) AddDohRoute(*r, doh);
  return r;
}

// What one endpoint serves with: the router's two entry points.
struct Served {
  std::shared_ptr<const Handler> handler;
  Admit admit;
};

Served ServedBy(std::shared_ptr<const Router> r) {
  Served s;
  s.handler = std::make_shared<const Handler>([r](Request& req, ResponseWriter& w) { return r->Serve(req, w); });
  s.admit = [r](const Request& req, ResponseWriter& w) { return r->Admit(req, w); };
  return s;
}

Task<void> ServeOne(std::weak_ptr<Endpoint> weak, net::ConnPtr conn, tls::ServerPtr tls, Served served,
                    bool unix_endpoint) {
  // A stranger from the accept on: the handshake and the first request
  // share one deadline, and the count of strangers bounds how many wait.
  const net::TimePoint first_deadline = net::HandshakeDeadline();
  const net::Conn* raw = conn.get();
  {
    auto ep = weak.lock();
    if (!ep || ep->closed->load()) {
      (void)conn->Close();
      co_return;
    }
    ep->AddStranger(conn);
  }
  struct Forget {
    std::weak_ptr<Endpoint> ep;
    const net::Conn* raw;
    ~Forget() {
      if (auto e = ep.lock()) e->DropStranger(raw);
    }
  } forget{weak, raw};
  bool h2 = false;
  if (tls) {
    auto [ctx, cancel] = task::Context::WithDeadline(task::Context::Background(), first_deadline);
    auto c = co_await tls->Handshake(ctx, conn);
    cancel();
    if (!c) {
      log::Print(log::LogLevel::DEBUG, "[API] TLS handshake failed: " + c.error().Message());
      (void)conn->Close();
      co_return;
    }
    h2 = (*c)->State().NegotiatedProtocol == "h2";
    conn = std::move(*c);
  }
  auto ep = weak.lock();
  if (!ep || ep->closed->load()) {
    (void)conn->Close();
    co_return;
  }
  ep->Track(conn);
  const net::Conn* key = conn.get();
  ServeOptions opt;
  opt.unix_endpoint = unix_endpoint;
  opt.on_hijack = [ep, key] { ep->Untrack(key); };
  opt.admit = std::move(served.admit);
  opt.first_deadline = first_deadline;
  opt.stranger_time = net::HandshakeTimeout();
  opt.on_authenticated = [weak, raw] {
    if (auto e = weak.lock()) e->DropStranger(raw);
  };
  if (h2)
    co_await ServeH2(conn, std::move(served.handler), opt);
  else
    co_await ServeConn(conn, std::move(served.handler), opt);
  ep->Untrack(key);
}

void Serve(const EndpointPtr& ep, std::shared_ptr<const Router> router, tls::ServerPtr tls, bool unix_endpoint,
           std::string_view name) {
  auto ex = ep->listener->GetExecutor();
  std::weak_ptr<Endpoint> weak = ep;
  Served served = ServedBy(std::move(router));
  inbound::ServeConnections(
      ex, ep->listener, ep->closed,
      [weak, served, tls, unix_endpoint](net::ConnPtr c) {
        return ServeOne(weak, std::move(c), tls, served, unix_endpoint);
      },
      name);
}

// Without a secret the API is open to whoever reaches it: only loopback
// hosts are accepted then.
bool LoopbackOnly(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  const auto& host = hp->first;
  if (host == "localhost") return true;
  auto ip = net::ParseIP(host);
  return ip && ip->is_loopback();
}

Result<net::ListenerPtr> ListenTcp(const std::string& address) {
  return inbound::ListenContext(task::Context::Background(), task::Workers().Next(), "tcp", address);
}

// Logs the refusal of an open address without a secret.
bool RefusedWithoutSecret(const Config& cfg, const std::string& address, std::string_view kind) {
  if (!cfg.Secret.empty() || LoopbackOnly(address)) return false;
  log::Print(log::LogLevel::ERROR,
             fmt::format("External controller {}listen error: {} is not a loopback address and no secret is set; "
                         "set a secret to serve other interfaces",
                         kind, address));
  return true;
}

void StartTcp(const Config& cfg) {
  if (cfg.Addr.empty() || RefusedWithoutSecret(cfg, cfg.Addr, "")) return;
  auto l = ListenTcp(cfg.Addr);
  if (!l) {
    log::Print(log::LogLevel::ERROR, "External controller listen error: " + l.error().Message());
    return;
  }
  auto ep = std::make_shared<Endpoint>();
  ep->listener = std::move(*l);
  g_tcp_address = ep->listener->LocalAddr().String();
  log::Print(log::LogLevel::INFO, "RESTful API listening at: " + g_tcp_address);
  Serve(ep, BuildRouter(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.cors), nullptr, false, "controller");
  g_slots[kTcp] = ep;
}

Result<tls::ServerConfig> TlsConfig(const Config& cfg) {
  NIMBRA_TRY(auto loader, ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey));
  auto mode = tls::ParseClientAuthType(cfg.ClientAuthType);
  if (!cfg.ClientAuthCert.empty() && mode == tls::ClientAuth::None) mode = tls::ClientAuth::RequireAndVerify;
  tls::ServerConfig sc;
  sc.GetCertificate = std::move(loader);
  sc.ClientAuthMode = mode;
  if (tls::Verifies(mode)) {
    NIMBRA_TRY(auto roots, ca::LoadCertificates(cfg.ClientAuthCert));
    sc.ClientCAs = roots->Store();
  }
  sc.Time = [] { return ntp::Now(); };
  sc.NextProtos = {"h2", "http/1.1"};
  return sc;
}

void StartTls(const Config& cfg) {
  if (cfg.TLSAddr.empty() || RefusedWithoutSecret(cfg, cfg.TLSAddr, "tls ")) return;
  auto sc = TlsConfig(cfg);
  if (!sc) {
    log::Print(log::LogLevel::ERROR, "External controller tls listen error: " + sc.error().Message());
    return;
  }
  if (auto e = ech::LoadECHKey(cfg.EchKey, *sc); !e) {
    log::Print(log::LogLevel::ERROR, "External controller tls serve error: " + e.error().Message());
    return;
  }
  auto server = tls::Server::New(std::move(*sc));
  if (!server) {
    log::Print(log::LogLevel::ERROR, "External controller tls listen error: " + server.error().Message());
    return;
  }
  auto l = ListenTcp(cfg.TLSAddr);
  if (!l) {
    log::Print(log::LogLevel::ERROR, "External controller tls listen error: " + l.error().Message());
    return;
  }
  auto ep = std::make_shared<Endpoint>();
  ep->listener = std::move(*l);
  log::Print(log::LogLevel::INFO, "RESTful API tls listening at: " + ep->listener->LocalAddr().String());
  Serve(ep, BuildRouter(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.cors), *server, false, "controller tls");
  g_slots[kTls] = ep;
}

// A socket path inside the home directory or the safe roots; only a socket
// left there is removed, never another kind of file. The socket is the
// owner's alone (0600).
Result<net::ListenerPtr> ListenSocket(const std::string& path) {
  auto& paths = constant::Paths();
  if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Error::New("mkdir " + dir + ": " + ec.message()));
    ::chmod(dir.c_str(), 0755);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failf("{}: exists and is not a socket", path);
    ::unlink(path.c_str());
  }
  return inbound::ListenNamedPipe(task::Workers().Next(), path);
}

void StartSocket(Slot slot, const std::string& path, const Config& cfg, std::string_view kind) {
  auto l = ListenSocket(path);
  if (!l) {
    log::Print(log::LogLevel::ERROR, fmt::format("External controller {} listen error: {}", kind, l.error().Message()));
    return;
  }
  auto ep = std::make_shared<Endpoint>();
  ep->listener = std::move(*l);
  log::Print(log::LogLevel::INFO, fmt::format("RESTful API {} listening at: {}", kind, path));
  Serve(ep, BuildRouter(cfg.IsDebug, "", cfg.DohServer, cfg.cors), nullptr, true, "controller socket");
  g_slots[slot] = ep;
}

void StartUnix(const Config& cfg) {
  if (cfg.UnixAddr.empty()) return;
  StartSocket(kUnix, constant::Paths().Resolve(cfg.UnixAddr), cfg, "unix");
}

// The named pipe `\\.\pipe\NAME` is the socket NAME in the home directory.
void StartPipe(const Config& cfg) {
  if (cfg.PipeAddr.empty()) return;
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (cfg.PipeAddr.size() <= 8 || !std::string_view(cfg.PipeAddr).starts_with(kPrefix)) {
    log::Print(log::LogLevel::ERROR,
               fmt::format("External controller pipe listen error: windows namedpipe must start with \"{}\"", kPrefix));
    return;
  }
  std::string name = cfg.PipeAddr.substr(kPrefix.size());
  if (name.empty()) name = "pipe";
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    log::Print(log::LogLevel::ERROR, "External controller pipe listen error: invalid pipe name " + cfg.PipeAddr);
    return;
  }
  StartSocket(kPipe, constant::Paths().Resolve(name), cfg, "pipe");
}

// Without a secret every page the user opens could call the API through a
// "*" entry, so only the origins listed by name apply then.
Config WithSafeCors(Config cfg) {
  if (!cfg.Secret.empty()) return cfg;
  auto& list = cfg.cors.AllowOrigins;
  auto every = std::remove(list.begin(), list.end(), "*");
  if (every == list.end()) return cfg;
  list.erase(every, list.end());
  if (!cfg.Addr.empty() || !cfg.TLSAddr.empty())
    log::Print(log::LogLevel::WARNING,
               "External controller: the cross-origin entry \"*\" is ignored without a secret; "
               "list the dashboard origins in external-controller-cors or set a secret");
  return cfg;
}

}  // namespace

void ReCreateServer(const Config& given) {
  const Config cfg = WithSafeCors(given);
  std::lock_guard lock(g_mu);
  for (auto& s : g_slots) {
    if (s) s->Close();
    s.reset();
  }
  g_tcp_address.clear();
  StartTcp(cfg);
  StartTls(cfg);
  StartUnix(cfg);
  StartPipe(cfg);
}

void CloseAll() {
  std::lock_guard lock(g_mu);
  for (auto& s : g_slots) {
    if (s) s->Close();
    s.reset();
  }
  g_tcp_address.clear();
}

std::string TcpAddress() {
  std::lock_guard lock(g_mu);
  return g_tcp_address;
}

void SetUIPath(std::string path) {
  std::lock_guard lock(g_ui_mu);
  g_ui_path = std::move(path);
}

std::string UIPath() {
  std::lock_guard lock(g_ui_mu);
  return g_ui_path;
}

const char* Version() { return NIMBRA_VERSION; }

}  // namespace nimbra::route
