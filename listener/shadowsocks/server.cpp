#include "listener/shadowsocks/server.h"

#include <chrono>

#include "common/task/spawn.h"
#include "listener/bridge/server.h"
#include "log/log.h"
#include "ntp/clock.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/method/method.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/simple-obfs/obfs.h"

namespace nimbra::sslistener {
namespace {

using namespace std::chrono_literals;

// How long a client has from accept to send its request. A failed one is
// read on until the same moment, so the close tells a prober nothing of
// where its bytes stopped making sense.
constexpr auto kHandshakeTimeout = 30s;

int64_t EngineNow() { return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(); }

packet::Socksaddr ToSocksaddr(const socks5::Addr& a) {
  if (a.IsDomain()) return packet::Socksaddr::Domain(std::string(a.Domain()), a.Port());
  auto ap = a.UDPAddr();
  return ap ? packet::Socksaddr::From(*ap) : packet::Socksaddr();
}

using Wrap = net::ConnPtr (*)(net::ConnPtr);

Task<void> ServeConn(ssmethod::MethodPtr method, bridge::ListenerHandlerPtr handler, Wrap obfs,
                     shadowtls::ServicePtr stls, net::ConnPtr raw) {
  net::ConnPtr c = obfs ? obfs(raw) : raw;
  auto deadline = net::Clock::now() + kHandshakeTimeout;
  (void)raw->SetReadDeadline(deadline);
  inbound::Additions adds;
  if (stls) {
    // Whoever is not ours has been talking to the handshake server.
    auto front = co_await stls->Accept(task::Context::Background(), c);
    if (!front) {
      log::Debugln("[ShadowSocks] %s: %s", raw->RemoteAddr().String(), front.error().Message());
      (void)raw->Close();
      co_return;
    }
    c = std::move(front->conn);
    if (!front->user.empty()) adds.push_back(inbound::WithInUser(front->user));
    // Past an authenticated front the request has a time of its own.
    deadline = net::Clock::now() + kHandshakeTimeout;
    (void)raw->SetReadDeadline(deadline);
  }
  auto acc = co_await method->Accept(c);
  if (!acc) {
    log::Debugln("[ShadowSocks] %s: %s", raw->RemoteAddr().String(), acc.error().Message());
    (void)raw->SetReadDeadline(deadline);
    co_await ssmethod::Drain(*raw);
    (void)raw->Close();
    co_return;
  }
  (void)raw->SetReadDeadline(net::kNoDeadline);
  // The Shadowsocks user, when the method names one, comes after the front's.
  if (!acc->user.empty()) adds.push_back(inbound::WithInUser(acc->user));
  co_await handler->HandleSocket(std::move(acc->target), std::move(acc->conn), std::move(adds));
}

// Answers of one datagram's flow, sealed for its client.
class ReplyWriter final : public bridge::PacketWriter {
 public:
  ReplyWriter(ssmethod::MethodPtr m, packet::EnhancePacketConnPtr pc, net::AddrPort client, ssmethod::ServerPacket p)
      : m_(std::move(m)), pc_(std::move(pc)), client_(client), p_(std::move(p)) {}
  Task<Result<size_t>> WritePacket(net::ConstBytes b, const net::AddrPort& from) override {
    pool::Buffer out(pool::kMaxSize);
    auto sealed = m_->SealReply(out.Storage(), p_, socks5::AddrFromStdAddrPort(from.Unmapped()), b);
    if (!sealed) co_return Fail(sealed.error());
    auto w = co_await pc_->WriteTo(*sealed, client_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  ssmethod::MethodPtr m_;
  packet::EnhancePacketConnPtr pc_;
  net::AddrPort client_;
  ssmethod::ServerPacket p_;
};

Task<void> ServeUdp(ssmethod::MethodPtr method, bridge::ListenerHandlerPtr handler, packet::EnhancePacketConnPtr pc,
                    std::shared_ptr<const std::atomic<bool>> closed) {
  auto ctx = bridge::WithInAddr(task::Context::Background(), pc->LocalAddr());
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (closed->load()) co_return;
      continue;
    }
    auto buf = std::move(r->buffer);
    auto p = method->OpenPacket(buf.Content());
    if (!p) continue;  // not ours: dropped without a word
    size_t off = size_t(p->payload.data() - buf.Content().data());
    size_t len = p->payload.size();
    buf.Advance(off);
    buf.Truncate(len);
    bridge::InboundMetadata md{"shadowsocks", packet::Socksaddr::From(r->from), ToSocksaddr(p->target)};
    auto user = p->user ? bridge::WithUser(ctx, p->user->name) : ctx;
    auto writer = std::make_shared<ReplyWriter>(method, pc, r->from, std::move(*p));
    handler->NewPacket(user, r->from, std::move(buf), std::move(md), std::move(writer));
  }
}

Task<void> ServeKcp(std::shared_ptr<const kcptun::Server> kcp, packet::EnhancePacketConnPtr pc,
                    std::function<Task<void>(net::ConnPtr)> serve) {
  // Its end (the socket closed) is the listener's to report, not ours.
  (void)co_await kcp->Serve(std::move(pc), std::move(serve));
}

// A handshake server reached through the tunnel, forced through `proxy`
// when one is named. A dest that is not a host and port names no server.
shadowtls::HandshakeServer HandshakeTarget(const listener::config::ShadowTLSHandshakeOptions& o,
                                          constant::Tunnel* tunnel) {
  shadowtls::HandshakeServer h;
  auto d = std::make_shared<bridge::Dialer>(tunnel, o.Proxy);
  h.Dial = [d](task::Context ctx, std::string address) { return d->DialContext(std::move(ctx), "tcp", std::move(address)); };
  if (net::SplitHostPort(o.Dest)) h.Address = o.Dest;
  return h;
}

Result<shadowtls::ServicePtr> NewShadowTLS(const listener::config::ShadowTLS& st, constant::Tunnel* tunnel) {
  shadowtls::ServiceConfig sc;
  sc.Version = st.Version;
  sc.Password = st.Password;
  if (st.Version >= 2) {
    for (const auto& [name, o] : st.HandshakeForServerName) {
      auto h = HandshakeTarget(o, tunnel);
      if (h.Address.empty())
        return Fail(Error(shadowtls::ErrMissingHandshake, fmt::format("shadow-tls handshake for {}: dest {} is not a host and port", name, o.Dest)));
      sc.HandshakeForServerName.emplace(name, std::move(h));
    }
  }
  sc.Wildcard = st.WildcardSNI == "all"      ? shadowtls::WildcardSNI::kAll
                : st.WildcardSNI == "authed" ? shadowtls::WildcardSNI::kAuthed
                                             : shadowtls::WildcardSNI::kOff;
  for (const auto& u : st.Users) sc.Users.push_back({u.Name, u.Password});
  sc.Handshake = HandshakeTarget(st.Handshake, tunnel);
  sc.StrictMode = st.StrictMode;
  return shadowtls::Service::New(std::move(sc));
}

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(const listener::config::ShadowsocksServer& cfg,
                                                         constant::Tunnel& tunnel, inbound::Additions additions) {
  bridge::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::SHADOWSOCKS;
  lc.Additions = bridge::ServerAdditions(std::move(additions), "DEFAULT-SHADOWSOCKS");
  lc.UDPTimeout = 300s;
  lc.MuxOption = cfg.MuxOption;
  NIMBRA_TRY(auto handler, bridge::ListenerHandler::New(std::move(lc)));

  const bool legacy = ssmethod::GroupOf(cfg.Cipher) == ssmethod::Group::kOther;
  Result<ssmethod::MethodPtr> method = Fail(ssmethod::ErrUnknownMethod);
  if (!cfg.Users.empty()) {
    std::vector<ssmethod::UserKey> users;
    for (const auto& u : cfg.Users) users.push_back({u.Name, u.Password});
    method = ssmethod::NewWithUsers(cfg.Cipher, cfg.Password, users, EngineNow);
  } else if (legacy) {
    method = ssmethod::NewLegacy(cfg.Cipher, cfg.Password);
  } else if (ssmethod::GroupOf(cfg.Cipher) == ssmethod::Group::k2022 && cfg.Password.find(':') != std::string::npos) {
    // A chain of keys is a client's; a server names its users instead.
    return Fail(Error(ss2022::ErrBadKey, "bad key: a server takes one key, its users theirs under \"users\""));
  } else {
    method = ssmethod::New(cfg.Cipher, cfg.Password, EngineNow);
  }
  if (!method) return Fail(method.error());
  // The legacy path takes no ShadowTLS and no kcptun settings.
  shadowtls::ServicePtr stls;
  if (!legacy && cfg.ShadowTLS.Enable) {
    NIMBRA_TRY(stls, NewShadowTLS(cfg.ShadowTLS, &tunnel));
  }
  std::shared_ptr<const kcptun::Server> kcp;
  if (!legacy && cfg.KcpTun.Enable) {
    NIMBRA_TRY(auto k, kcptun::Server::New(cfg.KcpTun.Config));
    kcp = std::make_shared<const kcptun::Server>(std::move(k));
  }
  Wrap obfs = nullptr;
  if (cfg.SimpleObfs.Enable) {
    if (cfg.SimpleObfs.Mode == "http") obfs = &obfs::NewHTTPObfsServer;
    else if (cfg.SimpleObfs.Mode == "tls") obfs = &obfs::NewTLSObfsServer;
    else return Fail(Error(ErrUnsupportedObfs, fmt::format("unsupported simple obfs mode: {}", cfg.SimpleObfs.Mode)));
  }

  bridge::ServerListener::Options o;
  o.Listen = cfg.Listen;
  o.Name = "ShadowSocks";
  o.ConfigText = cfg.String();
  o.Udp = cfg.Udp;
  auto m = *method;
  o.ServeConn = [m, handler, obfs, stls](net::ConnPtr c) { return ServeConn(m, handler, obfs, stls, std::move(c)); };
  o.ServeUdp = [m, handler](packet::EnhancePacketConnPtr pc, std::shared_ptr<const std::atomic<bool>> closed) {
    return ServeUdp(m, handler, std::move(pc), std::move(closed));
  };
  if (kcp) {
    // kcptun carries the TCP side over each address's UDP socket, in place
    // of both the TCP listener and the datagram service there.
    o.Tcp = false;
    o.Udp = true;
    o.ServeUdp = [kcp, serve = o.ServeConn](packet::EnhancePacketConnPtr pc, std::shared_ptr<const std::atomic<bool>>) {
      return ServeKcp(kcp, std::move(pc), serve);
    };
  }
  NIMBRA_TRY(auto l, bridge::ServerListener::Open(std::move(o)));
  return std::shared_ptr<constant::MultiAddrListener>(std::move(l));
}

}  // namespace nimbra::sslistener
