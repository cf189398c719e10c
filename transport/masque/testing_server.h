// A CONNECT-IP server for the tests, on our own HTTP/3 and HTTP/2 server
// layers: QUIC on one loopback UDP port, TLS + HTTP/2 on a TCP port, both
// with the test PKI's ECDSA certificate and a required client certificate.
// Each tunnel answers at IP level through a user-space stack of its own
// (component/tun): TCP to any address is accepted and echoed, UDP is echoed
// from the address it was sent to.
//
// Per request: over HTTP/3 the path "/status/N" answers status N; over
// HTTP/2 (which names no path) an authority "sN.test" does. The path
// "/hang" and the authority "hang.test" are never answered.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/http2/http2.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tun/ustack.h"
#include "transport/http3/http3.h"
#include "transport/masque/masque.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::masque::testing {

inline std::string B64(const std::vector<uint8_t>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh P-256 key as the profile holds it (SEC 1 DER, base64).
inline std::string NewClientKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  int n = i2d_PrivateKey(k, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PrivateKey(k, &p);
  EVP_PKEY_free(k);
  return B64(der);
}

// The public key of a PEM certificate file, PKIX DER in base64.
inline std::string CertKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  int n = i2d_PUBKEY(X509_get0_pubkey(x), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PUBKEY(X509_get0_pubkey(x), &p);
  X509_free(x);
  return B64(der);
}


struct ServerOptions {
  std::vector<AssignedAddress> assign;           // ADDRESS_ASSIGN after the response
  std::optional<std::vector<IpRange>> routes;    // ROUTE_ADVERTISEMENT after that
  bool junk_capsule = false;                     // a capsule of type 5 before both
  // HTTP/2 only: a capsule header claiming this length, then nothing.
  std::optional<uint64_t> h2_oversized_capsule;
};

struct Seen {
  std::string method, protocol, authority, path, capsule_protocol;
  bool user_agent_present = false;
  std::string user_agent, connect_proto, pq_enabled;
  std::vector<uint8_t> client_cert;  // DER of the leaf
  std::optional<uint64_t> setting_connect_ip;
  bool client_h3_datagram = false;
  std::vector<IpRange> client_routes;
  int tunnels = 0;
  int packets = 0;          // IP packets received
  std::vector<uint8_t> ttl; // the TTL or hop limit of each
  std::vector<uint16_t> syn_mss;  // the MSS option of each TCP SYN (0: none)
};

// The MSS option of a TCP SYN, 0 when it has none.
inline uint16_t SynMss(ByteView p) {
  size_t ih = IpVersion(p) == 4 ? size_t(p[0] & 0x0f) * 4 : 40;
  const uint8_t* t = p.data() + ih;
  size_t th = size_t(t[12] >> 4) * 4;
  for (size_t i = 20; i + 1 < th && t[i] != 0;) {
    if (t[i] == 1) {
      i++;
      continue;
    }
    if (t[i] == 2 && t[i + 1] == 4 && i + 4 <= th) return uint16_t(t[i + 2] << 8 | t[i + 3]);
    if (t[i + 1] < 2) break;
    i += t[i + 1];
  }
  return 0;
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerOptions o) : opt_(std::move(o)) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;

  static std::shared_ptr<Server> Start(ServerOptions o = {}) {
    auto s = std::make_shared<Server>(std::move(o));
    task::Event up;
    task::Spawn(s->io_->get_executor(), s->Run(up), "masque test server");
    s->thread_ = std::thread([io = s->io_.get()] { io->run(); });
    task::RunSyncVoid([up]() -> Task<void> { co_await up.Wait(); });
    return s;
  }

  uint16_t udp_port = 0, tcp_port = 0;

  Seen Snapshot() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Ends every open tunnel (its stream, not the connection).
  void CloseTunnels() {
    std::vector<std::shared_ptr<net::Conn>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(open_);
    }
    for (auto& c : all) (void)c->Close();
  }
  // Sends a raw IP packet into every open tunnel.
  void Inject(Bytes packet) {
    std::vector<std::function<void(ByteView)>> sinks;
    {
      std::lock_guard lk(mu_);
      sinks = sinks_;
    }
    for (auto& s : sinks) s(packet);
  }
  // Closes the listeners and destroys what still runs (the tasks hold the
  // server, so the destructor alone would never come).
  void Stop() {
    if (stopped_.exchange(true)) return;
    task::Spawn(io_->get_executor(), Drain(this), "masque test server stop");
    if (thread_.joinable()) thread_.join();
    std::vector<std::weak_ptr<tun::NetStack>> stacks;
    {
      std::lock_guard lk(mu_);
      open_.clear();
      sinks_.clear();
      stacks.swap(stacks_);
    }
    // A tunnel's task may not have come to close its stack, whose
    // connections live on the workers: until closed they retransmit into
    // the tunnel's queue, a channel of the executor ended below.
    for (auto& w : stacks)
      if (auto st = w.lock()) st->Close();
    quic_.reset();
    tcp_.reset();
    io_.reset();
  }

 private:
  using Out = task::Channel<pool::Buffer>;

  // The next packet for the client; none once the tunnel ended. (Its
  // channel is never closed: Asio's channel can take a sender waiting on a
  // closed channel for a receiver. The end sends an empty buffer instead.)
  static Task<std::optional<pool::Buffer>> NextOut(std::shared_ptr<Out> out, task::Event ended) {
    auto [ec, b] = co_await out->async_receive(use_nothrow);
    if (ec || ended.IsSet()) co_return std::nullopt;
    co_return std::move(b);
  }
  static void End(Out& out, task::Event& ended) {
    ended.Set();
    (void)out.try_send(boost::system::error_code{}, pool::Buffer{});
  }

  // Closes everything and waits until each connection is gone: a task
  // still waiting on one would keep it (and itself) alive past the end.
  static Task<void> Drain(Server* self) {
    if (self->quic_) (void)self->quic_->Close();
    if (self->tcp_) self->tcp_->close();
    std::vector<quic::ConnectionPtr> qs;
    std::vector<http2::SessionPtr> hs;
    {
      std::lock_guard lk(self->mu_);
      qs.swap(self->quic_conns_);
      hs.swap(self->h2_sessions_);
    }
    for (auto& c : qs) {
      (void)c->CloseWithError(0, "");
      (void)co_await c->Done();
    }
    for (auto& h : hs) {
      h->Close();
      co_await h->Done();
    }
    self->io_->stop();
  }

  Task<void> Run(task::Event up) {
    auto ex = co_await asio::this_coro::executor;
    auto pc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    auto stls = quic::testing::ServerTls({"h3"});
    stls->ClientAuthMode = tls::ClientAuth::RequireAny;
    sc.tls = stls;
    sc.transport.enable_datagrams = true;
    quic_ = *quic::Listen(pc, sc);
    udp_port = pc->LocalAddr().ip.port;
    tcp_ = std::make_unique<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp_port = tcp_->local_endpoint().port();
    task::Spawn(ex, AcceptTcp(shared_from_this()), "masque test h2");
    up.Set();
    for (;;) {
      auto c = co_await quic_->Accept();
      if (!c) break;
      task::Spawn(ex, ServeQuic(shared_from_this(), *c), "masque test h3 conn");
    }
  }

  static Task<void> ServeQuic(std::shared_ptr<Server> self, quic::ConnectionPtr c) {
    {
      std::lock_guard lk(self->mu_);
      self->quic_conns_.push_back(c);
    }
    http3::Options o;
    o.settings.h3_datagram = true;
    o.settings.enable_connect_protocol = true;
    std::weak_ptr<Server> weak = self;
    // Named before the co_await: g++ 12 destroys a closure made inside one
    // twice.
    http3::Session::Handler handler = [weak](http3::RequestStreamPtr st) { return H3Handler(weak, st); };
    auto s = co_await http3::Session::Server(c, o, handler);
    if (!s) co_return;
    auto peer = co_await (*s)->PeerSettings();
    if (peer) {
      std::lock_guard lk(self->mu_);
      self->seen_.setting_connect_ip = peer->Get(kSettingConnectIp);
      self->seen_.client_h3_datagram = peer->h3_datagram;
      auto certs = c->TlsState().PeerCertificates;
      if (!certs.empty()) self->seen_.client_cert = certs[0];
    }
    (void)co_await c->Done();
  }

  static Task<void> H3Handler(std::weak_ptr<Server> weak, http3::RequestStreamPtr st) {
    auto me = weak.lock();
    if (me) co_await me->ServeH3(st);
  }
  static Task<void> H2Handler(std::weak_ptr<Server> weak, http2::StreamPtr st) {
    auto me = weak.lock();
    if (me) co_await me->ServeH2(st);
  }

  int Status(std::string_view key) {
    auto at = key.find("/status/");
    if (at != std::string_view::npos) return std::atoi(std::string(key.substr(at + 8)).c_str());
    if (key.size() > 6 && key[0] == 's' && key.find(".test") != std::string_view::npos)
      return std::atoi(std::string(key.substr(1)).c_str());
    return 200;
  }

  Bytes Controls(bool h2) const {
    Bytes out;
    if (opt_.junk_capsule) http3::AppendCapsule(out, 5, std::vector<uint8_t>{1, 2, 3});
    if (!opt_.assign.empty()) {
      Bytes v;
      AppendAddresses(v, opt_.assign);
      http3::AppendCapsule(out, kCapsuleAddressAssign, v);
    }
    if (opt_.routes) {
      Bytes v;
      AppendRoutes(v, *opt_.routes);
      http3::AppendCapsule(out, kCapsuleRouteAdvertisement, v);
    }
    if (h2 && opt_.h2_oversized_capsule) {
      quic::AppendVarint(out, kCapsuleDatagram);
      quic::AppendVarint(out, *opt_.h2_oversized_capsule);
    }
    return out;
  }

  // The stack that answers one tunnel; `send` takes what it puts out.
  std::shared_ptr<tun::NetStack> Stack(std::shared_ptr<Out> out) {
    tun::NetStack::Options so;
    so.mtu = 1280;
    so.addresses = {asio::ip::make_address("192.0.2.1")};
    // Weakly: the stack may outlive the server's executor (its connections
    // live on the workers), and the queue must die with the tunnel's task,
    // before that executor's channel service goes.
    so.output = [weak = std::weak_ptr<Out>(out)](std::span<const uint8_t> p) {
      auto out = weak.lock();
      if (!out) return;
      pool::Buffer b(p.size());
      b.Write(std::as_bytes(p));
      (void)out->try_send(boost::system::error_code{}, std::move(b));
    };
    auto holder = std::make_shared<std::weak_ptr<tun::NetStack>>();
    so.other = [holder](tun::ip::Packet& p) {
      auto st = holder->lock();
      if (!st || p.proto != tun::ip::kUDP || p.l4_len < 8) return;
      std::span<const uint8_t> payload(p.L4() + 8, p.l4_len - 8);
      (void)st->SendUDP(net::AddrPort(p.Dst(), p.DstPort()), net::AddrPort(p.Src(), p.SrcPort()), payload);
    };
    so.accept = [](net::ConnPtr c, net::AddrPort, net::AddrPort) {
      task::Spawn(c->GetExecutor(), Echo(c), "masque test echo");
    };
    auto st = tun::NetStack::New(std::move(so));
    *holder = st;
    return st;
  }

  static Task<void> Echo(net::ConnPtr c) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
      if (!w) break;
    }
    (void)c->Close();
  }

  void Record(ByteView p) {
    std::lock_guard lk(mu_);
    seen_.packets++;
    if (!p.empty()) seen_.ttl.push_back(IpVersion(p) == 4 && p.size() >= 20 ? p[8] : p.size() >= 40 ? p[7] : 0);
    if (IsTcpSyn(p)) seen_.syn_mss.push_back(SynMss(p));
  }

  // A tunnel's outgoing queue and its stack, the tunnel counted and open to
  // Inject and CloseTunnels.
  std::pair<std::shared_ptr<Out>, std::shared_ptr<tun::NetStack>> Begin(std::shared_ptr<net::Conn> st, Executor ex) {
    // Room for a whole TCP window of the stack: HTTP/2 carries every packet.
    auto out = std::make_shared<Out>(ex, 1024);
    auto stack = Stack(out);
    std::lock_guard lk(mu_);
    seen_.tunnels++;
    open_.push_back(std::move(st));
    stacks_.push_back(stack);
    sinks_.push_back([out](ByteView p) {
      pool::Buffer b(p.size());
      b.Write(std::as_bytes(p));
      (void)out->try_send(boost::system::error_code{}, std::move(b));
    });
    return {out, stack};
  }

  Task<void> ServeH3(http3::RequestStreamPtr st) {
    const auto& rq = st->GetRequest();
    {
      std::lock_guard lk(mu_);
      seen_.method = rq.method, seen_.protocol = rq.protocol, seen_.authority = rq.authority, seen_.path = rq.path;
      seen_.capsule_protocol = std::string(http3::Find(rq.headers, "capsule-protocol"));
      seen_.user_agent_present = false;
      for (const auto& f : rq.headers)
        if (f.name == "user-agent") seen_.user_agent_present = true, seen_.user_agent = f.value;
    }
    if (rq.path == "/hang") {
      CapsuleReader idle(*st);
      (void)co_await idle.Next();  // until the client gives up
      co_return;
    }
    http3::Response r;
    r.status = Status(rq.path);
    (void)co_await st->Respond(r);
    if (r.status < 200 || r.status > 299) co_return;
    Bytes ctl = Controls(false);
    if (!ctl.empty()) (void)co_await st->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(ctl.data()), ctl.size()));
    auto ex = st->GetExecutor();
    auto [out, stack] = Begin(st, ex);
    task::Event ended;
    task::Spawn(ex, H3Writer(st, out, ended), "masque test h3 writer");
    task::Spawn(ex, H3Datagrams(shared_from_this(), st, stack), "masque test h3 datagrams");
    CapsuleReader reader(*st);
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) break;
      if (c->type == kCapsuleRouteAdvertisement) {
        auto routes = ParseRoutes(ByteView(reinterpret_cast<const uint8_t*>(c->value.Content().data()), c->value.Len()));
        std::lock_guard lk(mu_);
        if (routes) seen_.client_routes = *routes;
      }
    }
    End(*out, ended);
    stack->Close();
  }

  static Task<void> H3Writer(http3::RequestStreamPtr st, std::shared_ptr<Out> out, task::Event ended) {
    for (;;) {
      auto next = co_await NextOut(out, ended);
      if (!next) break;
      pool::Buffer& b = *next;
      Bytes d(b.Len() + 1);
      d[0] = 0;
      std::memcpy(d.data() + 1, b.Content().data(), b.Len());
      (void)co_await st->SendDatagram(net::ConstBytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
    }
  }

  static Task<void> H3Datagrams(std::shared_ptr<Server> self, http3::RequestStreamPtr st,
                                std::shared_ptr<tun::NetStack> stack) {
    for (;;) {
      auto d = co_await st->ReceiveDatagram();
      if (!d) break;
      auto c = d->Content();
      if (c.empty() || c[0] != std::byte{0}) continue;
      std::span<uint8_t> p(reinterpret_cast<uint8_t*>(c.data()) + 1, c.size() - 1);
      self->Record(p);
      stack->Input(p);
    }
  }

  static Task<void> AcceptTcp(std::shared_ptr<Server> self) {
    tls::ServerConfig cfg = *quic::testing::ServerTls({"h2"});
    cfg.ClientAuthMode = tls::ClientAuth::RequireAny;
    auto srv = tls::Server::New(cfg);
    if (!srv) co_return;
    for (;;) {
      auto [ec, sock] = co_await self->tcp_->async_accept(use_nothrow);
      if (ec) break;
      task::Spawn(sock.get_executor(), ServeTcp(self, *srv, net::NewTcpConn(std::move(sock))), "masque test tls");
    }
  }

  static Task<void> ServeTcp(std::shared_ptr<Server> self, std::shared_ptr<tls::Server> srv, net::ConnPtr raw) {
    auto c = co_await srv->Handshake(task::Context::Background(), raw);
    if (!c) co_return;
    {
      std::lock_guard lk(self->mu_);
      const auto& certs = (*c)->State().PeerCertificates;
      if (!certs.empty()) self->seen_.client_cert = certs[0];
    }
    std::weak_ptr<Server> weak = self;
    auto s = http2::Session::Server(*c, [weak](http2::StreamPtr st) { return H2Handler(weak, st); });
    if (!s) co_return;
    {
      std::lock_guard lk(self->mu_);
      self->h2_sessions_.push_back(*s);
    }
    co_await (*s)->Done();
  }

  Task<void> ServeH2(http2::StreamPtr st) {
    const auto& rq = st->GetRequest();
    {
      std::lock_guard lk(mu_);
      seen_.method = rq.method, seen_.authority = rq.authority, seen_.path = rq.path;
      seen_.user_agent_present = false;
      for (const auto& f : rq.headers)
        if (f.name == "user-agent") seen_.user_agent_present = true, seen_.user_agent = f.value;
      seen_.connect_proto = std::string(http2::Find(rq.headers, "cf-connect-proto"));
      seen_.pq_enabled = std::string(http2::Find(rq.headers, "pq-enabled"));
    }
    if (rq.authority.starts_with("hang.test")) {
      co_await st->Gone();
      co_return;
    }
    http2::Response r;
    r.status = Status(rq.authority);
    bool ok = r.status >= 200 && r.status <= 299;
    (void)st->Respond(r, ok);
    if (!ok) co_return;
    Bytes ctl = Controls(true);
    if (!ctl.empty()) (void)co_await st->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(ctl.data()), ctl.size()));
    auto ex = co_await asio::this_coro::executor;
    auto [out, stack] = Begin(st, ex);
    task::Event ended;
    task::Spawn(ex, H2Writer(st, out, ended), "masque test h2 writer");
    CapsuleReader reader(*st);
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) break;
      if (c->type != kCapsuleDatagram) continue;
      std::span<uint8_t> p(reinterpret_cast<uint8_t*>(c->value.Content().data()), c->value.Len());
      Record(p);
      stack->Input(p);
    }
    End(*out, ended);
    stack->Close();
  }

  static Task<void> H2Writer(http2::StreamPtr st, std::shared_ptr<Out> out, task::Event ended) {
    for (;;) {
      auto next = co_await NextOut(out, ended);
      if (!next) break;
      pool::Buffer& b = *next;
      Bytes d;
      http3::AppendCapsule(d, kCapsuleDatagram, ByteView(reinterpret_cast<const uint8_t*>(b.Content().data()), b.Len()));
      auto w = co_await st->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
      if (!w) break;
    }
  }

  ServerOptions opt_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  quic::ListenerPtr quic_;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_;
  mutable std::mutex mu_;
  Seen seen_;
  std::vector<std::shared_ptr<net::Conn>> open_;
  std::vector<std::function<void(ByteView)>> sinks_;
  std::vector<std::weak_ptr<tun::NetStack>> stacks_;  // closed by Stop
  std::vector<quic::ConnectionPtr> quic_conns_;
  std::vector<http2::SessionPtr> h2_sessions_;
};

}  // namespace nimbra::masque::testing
