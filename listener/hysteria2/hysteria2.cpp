#include "listener/hysteria2/hysteria2.h"

#include <mutex>

#include "common/net/handshake.h"
#include "common/net/pending.h"
#include "listener/bridge/quic_listeners.h"
#include "common/socks5/addr.h"
#include "common/task/spawn.h"
#include "common/utils/bandwidth.h"
#include "listener/hysteria2/masquerade.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/hop.h"
#include "transport/hysteria2/packet_conn.h"
#include "transport/hysteria2/rendezvous.h"
#include "transport/hysteria2/salamander.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::hysteria2server {
namespace {

// Empty text and text that does not parse both give 0, so a bad rate does not make New fail.
uint64_t Rate(const std::string& text) {
  if (text.empty()) return 0;
  auto r = utils::StringToBps(text);
  return r ? *r : 0;
}

// Strings come in by value because a coroutine keeps its parameters in its own frame, so they
// outlive the caller's temporaries.
Task<Result<net::ConnPtr>> DialInner(constant::Tunnel* tunnel, std::string host, uint16_t port, std::string proxy) {
  std::string address = net::JoinHostPort(host, std::to_string(port));
  auto ex = co_await asio::this_coro::executor;
  co_return inner::HandleTcp(tunnel, address, proxy, ex);
}

struct PortSetSlot {
  std::mutex mu;
  std::shared_ptr<hysteria2::PortSet> set;
  // The set for the first socket, which serves it; null for the others,
  // which only join it.
  std::shared_ptr<hysteria2::PortSet> Join(net::PacketConnPtr pc) {
    // The check and the store share one lock, so two sockets served at the same time cannot both
    // become the first.
    std::lock_guard lock(mu);
    if (set) {
      set->Add(std::move(pc));
      return nullptr;
    }
    set = hysteria2::PortSet::New(std::move(pc));
    return set;
  }
};

struct RegistrationSlot {
  std::mutex mu;
  // Once set it stays set, so a socket that begins serving after Stop cannot start a registration
  // that nobody would end.
  bool stopped = false;
  std::shared_ptr<hysteria2::realm::Registration> r;
  void StartOnce(const hysteria2::realm::RendezvousOptions& o, std::shared_ptr<hysteria2::realm::RealmSocket> s) {
    std::lock_guard lock(mu);
    if (stopped || r) return;
    r = hysteria2::realm::Registration::Start(o, std::move(s));
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (r) r->Stop();
  }
};

// Until it logs in, the connection is one of the strangers the listener
// holds; it leaves them at its login, or when it ends.
Task<void> Serve(quic::ConnectionPtr c, std::shared_ptr<const hysteria2::ServerOptions> o,
                 std::shared_ptr<net::PendingSet> strangers) {
  std::weak_ptr<quic::Connection> weak = c;
  auto held = std::make_shared<net::Pending>(strangers->Admit(c->RemoteAddr(), [weak] {
    if (auto conn = weak.lock()) (void)conn->CloseWithError(hysteria2::kCloseNoError, "");
  }));
  // The handle is shared because the login callback and the end of this coroutine both use it.
  // After a login, the Leave below is the second one on the same handle.
  std::function<void()> on_login = [held] { held->Leave(); };
  (void)co_await hysteria2::ServeConnection(std::move(c), std::move(o), std::move(on_login));
  held->Leave();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::Hysteria2Server& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  l->additions_ = bridge::ServerAdditions(std::move(additions), "DEFAULT-HYSTERIA2");
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New(
                              {&tunnel, constant::Type::HYSTERIA2, l->additions_, {}, config.MuxOption}));

  auto alpn = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  NIMBRA_TRY(auto tls, bridge::NewServerTLS({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                             config.ClientAuthCert, config.EchKey, {}, alpn},
                                            &tunnel));
  if (!tls) return Fail(Error::New("hysteria2: the server needs a certificate and private key"));
  auto sc = std::make_shared<tls::ServerConfig>(tls->Config());
  sc->NextProtos = alpn;
  l->quic_.tls = std::move(sc);

  // Checked here, before any socket is opened, because the wrappers in ServeUdp dereference their
  // results without a test. The pair holds the two sizes passed to NewGecko.
  NIMBRA_TRY(auto gecko, config.CheckObfs());

  std::shared_ptr<const hysteria2::realm::RendezvousOptions> realm;
  if (config.RealmOpts.realm.Enable) {
    const auto& r = config.RealmOpts.realm;
    auto ro = std::make_shared<hysteria2::realm::RendezvousOptions>();
    ro->server_url = r.ServerURL;
    ro->token = r.Token;
    ro->realm_id = r.RealmID;
    ro->stun_servers = r.STUNServers;
    // The closure outlives this call, so it keeps the address of the tunnel and its own copy of
    // the proxy name; the tunnel must live as long as the registration.
    ro->dial = [tunnel = &tunnel, proxy = config.RealmOpts.Proxy](task::Context, std::string host, uint16_t port) {
      return DialInner(tunnel, std::move(host), port, proxy);
    };
    NIMBRA_TRY_VOID(hysteria2::realm::CheckRendezvous(*ro));
    NIMBRA_TRY(ro->tls, hysteria2::realm::NewRendezvousTLS(
                            r.ServerURL, {r.SNI, r.SkipCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN}));
    realm = std::move(ro);
  }
  auto o = std::make_shared<hysteria2::ServerOptions>();
  if (!config.Masquerade.empty()) {
    NIMBRA_TRY(o->masquerade, NewMasquerade(config.Masquerade, &tunnel));
  }

  auto& t = l->quic_.transport;
  t.enable_datagrams = true;
  // Milliseconds, as for the TUIC listener; without it the protocol's 30 s.
  t.max_idle_timeout = config.MaxIdleTime > 0 ? std::chrono::milliseconds(config.MaxIdleTime)
                                              : std::chrono::milliseconds(30'000);
  t.max_incoming_streams = 1024;
  t.max_incoming_uni_streams = 16;  // HTTP/3 control and QPACK streams
  // A window of 0 in the configuration selects the default: 8 << 20 is 8388608 bytes (8 MiB) per
  // stream, and 20 << 20 is 20 MiB per connection. Initial and maximum defaults are equal, so with
  // neither set a window starts at its ceiling.
  t.initial_stream_window = config.InitialStreamReceiveWindow ? config.InitialStreamReceiveWindow : 8 << 20;
  t.max_stream_window = config.MaxStreamReceiveWindow ? config.MaxStreamReceiveWindow : 8 << 20;
  t.initial_connection_window =
      config.InitialConnectionReceiveWindow ? config.InitialConnectionReceiveWindow : 20 << 20;
  t.max_connection_window = config.MaxConnectionReceiveWindow ? config.MaxConnectionReceiveWindow : 20 << 20;

  o->tx = Rate(config.Up);
  o->rx = Rate(config.Down);
  o->ignore_client_bandwidth = config.IgnoreClientBandwidth;
  o->udp_mtu = config.UdpMTU > 0 ? static_cast<size_t>(config.UdpMTU) : 1197;
  o->auth_timeout = net::HandshakeTimeout();
  int64_t cwnd = config.CWND > 0 ? config.CWND : 32;
  // Runs later, once a connection exists, so the window and the profile are captured by value
  // rather than read from config, which may be gone by then.
  o->congestion = [cwnd, profile = config.BBRProfile](quic::Connection& c) {
    tuic::SetCongestionController(c, "bbr", cwnd, profile);
  };
  // A password shared by two users logs in as one of them.
  auto by_password = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [user, password] : config.Users) (*by_password)[password] = user;
  // The map is keyed by password, and its transparent comparator lets find take the string_view
  // without building a string. No match gives nullopt, a match the user's name.
  o->authenticate = [by_password](std::string_view auth) -> std::optional<std::string> {
    auto it = by_password->find(auth);
    if (it == by_password->end()) return std::nullopt;
    return it->second;
  };
  // The closures below may outlast the listener; a weak pointer keeps them from extending the
  // handler's life.
  std::weak_ptr<bridge::ListenerHandler> wh = l->handler_;
  o->on_tcp = [wh](net::ConnPtr stream, std::string address, std::string user) {
    auto h = wh.lock();
    auto dst = socks5::ParseAddr(address);
    if (!h || dst.Empty()) {
      (void)stream->Close();
      return;
    }
    inbound::Additions add;
    if (!user.empty()) add.push_back(inbound::WithInUser(user));
    auto ex = stream->GetExecutor();
    task::Spawn(ex, h->HandleSocket(std::move(dst), std::move(stream), std::move(add)), "hysteria2 stream");
  };
  o->on_udp = [wh](hysteria2::UdpSessionPtr s, std::string, std::string user) {
    auto h = wh.lock();
    if (!h) {
      s->Close();
      return;
    }
    auto ctx = task::Context::Background();
    if (!user.empty()) ctx = bridge::WithUser(ctx, user);
    auto ex = s->GetExecutor();
    net::PacketConnPtr pc = hysteria2::NewSessionPacketConn(std::move(s), net::Addr{});
    // Handler, context and connection go in as parameters, not captures: the lambda is a
    // temporary, and captures would die with it while the coroutine still runs.
    task::Spawn(
        ex,
        [](bridge::ListenerHandlerPtr h, task::Context ctx, net::PacketConnPtr pc) -> Task<void> {
          bridge::InboundMetadata m{"hysteria2", {}, {}};
          (void)co_await h->NewPacketConnection(ctx, pc, m);
          (void)pc->Close();
        }(h, ctx, pc),
        "hysteria2 flow");
  };
  l->option_ = std::move(o);

  auto quic = std::make_shared<bridge::QuicListeners>();
  auto strangers = net::PendingSet::New();
  // One registration for the realm: the first socket's (a realm name
  // holds one server).
  auto registration = std::make_shared<RegistrationSlot>();
  bridge::ServerListener::Options so;
  so.Listen = config.Listen;
  so.Name = "hysteria2";
  so.ConfigText = config.String();
  so.Tcp = false;
  so.Udp = true;
  std::shared_ptr<const hysteria2::ServerOptions> opt = l->option_;
  // Every listen address feeds one QUIC listener, so a client that hops
  // between them (a port range) keeps its connection. A single address
  // needs no set, and QUIC then reads and writes its socket in batches.
  auto ports = config.Listen.find(',') == std::string::npos ? nullptr : std::make_shared<PortSetSlot>();
  so.ServeUdp = [quic, qc = l->quic_, opt, obfs = config.Obfs, obfs_password = config.ObfsPassword, gecko, realm,
                 registration, ports, strangers](packet::EnhancePacketConnPtr pc,
                                      std::shared_ptr<const std::atomic<bool>>) -> Task<void> {
    net::PacketConnPtr sock = pc;
    if (ports) {
      sock = ports->Join(pc);
      // A later socket has joined the set that the first one serves, so its own task ends at once.
      if (!sock) return []() -> Task<void> { co_return; }();
    }
    // Punch packets and STUN answers bypass the disguise and QUIC.
    if (realm) {
      auto rs = hysteria2::realm::RealmSocket::New(sock);
      registration->StartOnce(*realm, rs);
      sock = rs;
    }
    // Checked above: a password of the right length, sizes in range.
    if (obfs == "salamander") sock = *hysteria2::NewSalamander(sock, obfs_password);
    if (obfs == "gecko") sock = *hysteria2::NewGecko(sock, obfs_password, gecko.first, gecko.second);
    bridge::QuicListeners::OnConn on = [opt, strangers](quic::ConnectionPtr c) {
      auto ex = c->GetExecutor();
      task::Spawn(ex, Serve(std::move(c), opt, strangers), "hysteria2 connection");
    };
    return quic->Serve(std::move(sock), qc, std::move(on), "Hysteria2");
  };
  so.CloseServices = [quic, registration]() -> Result<> {
    // The registration stops first, and its slot then refuses a late start; after that the QUIC
    // listeners close.
    registration->Stop();
    return quic->Close();
  };
  // Opening comes last, since the closures above must be complete before a socket can be served.
  NIMBRA_TRY(l->server_, bridge::ServerListener::Open(std::move(so)));
  return l;
}

Result<> Listener::Close() {
  if (!server_) return Ok();
  return server_->Close();
}

}  // namespace nimbra::hysteria2server
