#include "adapter/outbound/hysteria2.h"

#include "adapter/outbound/http.h"
#include "common/utils/bandwidth.h"
#include "component/tls/config.h"
#include "common/utils/ranges.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/hop.h"
#include "transport/tuic/common/congestion.h"
#include "transport/hysteria2/packet_conn.h"
#include "transport/hysteria2/rendezvous.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/connection.h"

namespace nimbra::outbound {
namespace {

// The parameters are taken by value so that the coroutine frame owns them, and the dialer with
// them, while the dial is suspended.
Task<Result<net::ConnPtr>> DialThrough(std::shared_ptr<constant::Dialer> d, task::Context ctx, std::string host,
                                       uint16_t port) {
  std::string address = net::JoinHostPort(host, std::to_string(port));
  co_return co_await d->DialContext(std::move(ctx), "tcp", address);
}

// The rendezvous settings; its requests go through the adapter's dialer.
hysteria2::realm::RendezvousOptions RendezvousOf(const Hysteria2RealmOpts& r, tls::ConfigPtr tls,
                                                 std::shared_ptr<constant::Dialer> d) {
  hysteria2::realm::RendezvousOptions o;
  o.server_url = r.ServerURL;
  o.token = r.Token;
  o.realm_id = r.RealmID;
  o.stun_servers = r.STUNServers;
  o.tls = std::move(tls);
  // The callback owns a reference to the dialer, so it stays usable as long as these options do.
  o.dial = [d](task::Context ctx, std::string host, uint16_t port) {
    return DialThrough(d, std::move(ctx), std::move(host), port);
  };
  return o;
}

// A missing or unparsable rate becomes 0 instead of an error, so a mistyped value does not stop
// the proxy from being created.
uint64_t Rate(const std::string& text) {
  if (text.empty()) return 0;
  auto r = utils::StringToBps(text);
  return r ? *r : 0;
}

}  // namespace

void Hysteria2Option::Describe(structure::Fields<Hysteria2Option>& f) {
  f.Embed("BasicOption", &Hysteria2Option::Basic);
  f("Name", &Hysteria2Option::Name, R"(proxy:"name")");
  f("Server", &Hysteria2Option::Server, R"(proxy:"server")");
  f("Port", &Hysteria2Option::Port, R"(proxy:"port,omitempty")");
  f("Ports", &Hysteria2Option::Ports, R"(proxy:"ports,omitempty")");
  f("HopInterval", &Hysteria2Option::HopInterval, R"(proxy:"hop-interval,omitempty")");
  f("Up", &Hysteria2Option::Up, R"(proxy:"up,omitempty")");
  f("Down", &Hysteria2Option::Down, R"(proxy:"down,omitempty")");
  f("Password", &Hysteria2Option::Password, R"(proxy:"password,omitempty")");
  hysteria2::ObfsSettings::DescribeInto(f);
  f("SNI", &Hysteria2Option::SNI, R"(proxy:"sni,omitempty")");
  f("ECHOpts", &Hysteria2Option::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("SkipCertVerify", &Hysteria2Option::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  f("Fingerprint", &Hysteria2Option::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  f("Certificate", &Hysteria2Option::Certificate, R"(proxy:"certificate,omitempty")");
  f("PrivateKey", &Hysteria2Option::PrivateKey, R"(proxy:"private-key,omitempty")");
  f("ALPN", &Hysteria2Option::ALPN, R"(proxy:"alpn,omitempty")");
  f("CWND", &Hysteria2Option::CWND, R"(proxy:"cwnd,omitempty")");
  f("BBRProfile", &Hysteria2Option::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  f("UDPMTU", &Hysteria2Option::UDPMTU, R"(proxy:"udp-mtu,omitempty")");
  hysteria2::ReceiveWindows::DescribeInto(f);
  f("RealmOpts", &Hysteria2Option::RealmOpts, R"(proxy:"realm-opts,omitempty")");
}

// Bounds are in seconds. A start of 0 becomes 30, other starts are raised to at least 5, and the
// end is never below the start: 0 and 0 give 30 and 30, 2 and 3 give 5 and 5, 10 and 60 stay as
// they are.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>> ParseHopInterval(std::string_view text) {
  NIMBRA_TRY(auto iv, utils::NewUnsignedRange<uint64_t>(text));
  uint64_t lo = iv.Start() == 0 ? 30 : std::max<uint64_t>(iv.Start(), 5), hi = std::max(iv.End(), lo);
  return std::pair{std::chrono::seconds(lo), std::chrono::seconds(hi)};
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option o) {
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Hysteria2);
  s.UDP = true;
  NIMBRA_TRY_VOID(o.CheckObfs());
  NIMBRA_TRY(auto tls, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  // QUIC needs TLS 1.3, which is 0x0304.
  tls->MinVersion = 0x0304;
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  NIMBRA_TRY(auto ech, o.ECHOpts.Parse());
  std::vector<uint16_t> hop_ports;
  std::chrono::milliseconds hop_min{0}, hop_max{0};
  if (!o.Ports.empty()) {
    NIMBRA_TRY(auto ranges, utils::NewUnsignedRanges<uint16_t>(o.Ports));
    // Expands the ranges into single ports; returning true asks for the next one.
    ranges.Range([&](uint16_t p) {
      hop_ports.push_back(p);
      return true;
    });
  }
  // Without ports the interval is never read, however it is written.
  if (!hop_ports.empty()) {
    NIMBRA_TRY(auto iv, ParseHopInterval(o.HopInterval));
    hop_min = iv.first;
    hop_max = iv.second;
  }
  // The single port is checked only when there are no ports to hop over, so a port set may come
  // without it.
  if (hop_ports.empty() && (o.Port <= 0 || o.Port > 65535)) return Fail(ErrInvalidPort);
  tls::ConfigPtr realm_tls;
  if (o.RealmOpts.Enable) {
    const auto& r = o.RealmOpts;
    if (!hop_ports.empty()) return Fail(Error::New("realm and port hopping are mutually exclusive"));
    // Checks the realm settings now, so that a bad one fails at construction and not at the first
    // dial. TLS and dialer are left null here; Session supplies the real ones.
    NIMBRA_TRY_VOID(hysteria2::realm::CheckRendezvous(RendezvousOf(r, nullptr, nullptr)));
    // The rendezvous server gets its own TLS configuration, built from the realm options and
    // separate from the one for the proxy server.
    NIMBRA_TRY(realm_tls, hysteria2::realm::NewRendezvousTLS(
                              r.ServerURL, {r.SNI, r.SkipCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN}));
  }
  // o is moved into the adapter here, which is why the rates below are read from option_.
  auto a = std::make_shared<Hysteria2>(s, std::move(o), std::move(tls));
  a->realm_tls_ = std::move(realm_tls);
  a->ech_ = std::move(ech);
  a->hop_ports_ = std::move(hop_ports);
  a->hop_min_ = hop_min;
  a->hop_max_ = hop_max;
  a->up_ = Rate(a->option_.Up);
  a->down_ = Rate(a->option_.Down);
  return a;
}

Hysteria2::Hysteria2(const BaseSettings& s, Hysteria2Option o, tls::ConfigPtr tls)
    : Base(s), option_(std::move(o)), tls_(std::move(tls)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// closed_ makes later Session calls fail and tells one still dialling to discard its result. The
// client is taken out under the lock but closed after it is released, so its shutdown does not run
// while mu_ is held.
Result<> Hysteria2::Close() {
  std::shared_ptr<hysteria2::Client> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(client_);
  }
  if (c) c->Close();
  return Ok();
}

// Returns the live client or builds a new one. The lock covers only the check: it must not be held
// across a co_await, where the coroutine may resume on another thread. The state is therefore
// checked again at the end.
Task<Result<std::shared_ptr<hysteria2::Client>>> Hysteria2::Session(task::Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrProxyRemoved);
    if (client_ && client_->Alive()) co_return client_;
  }
  // ECH first: its list may need a lookup, and no socket is open yet.
  auto dial_tls = co_await TlsForDial(tls_, ech_, ctx);
  if (!dial_tls) co_return Fail(dial_tls.error());
  auto raddr = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!raddr) co_return Fail(raddr.error());
  net::AddrPort remote = *raddr;
  net::PacketConnPtr use;
  if (option_.RealmOpts.Enable) {
    // One socket for STUN, punching and then QUIC.
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", net::AddrPort(asio::ip::address_v4::any(), 0));
    if (!pc) co_return Fail(pc.error());
    auto rs = hysteria2::realm::RealmSocket::New(*pc);
    auto rv = RendezvousOf(option_.RealmOpts, realm_tls_, dialer_);
    auto found = co_await hysteria2::realm::ConnectThroughRealm(ctx, rv, *rs);
    if (!found) {
      (void)rs->Close();
      co_return Fail(found.error());
    }
    // QUIC must go to the peer found through the realm, over the very socket that was used to
    // reach it, so both remote and use are replaced.
    remote = *found;
    use = rs;
  } else if (hop_ports_.empty()) {
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *raddr);
    if (!pc) co_return Fail(pc.error());
    use = *pc;
  } else {
    hysteria2::HopOptions ho;
    ho.ip = raddr->addr;
    ho.ports = hop_ports_;
    ho.min_interval = hop_min_;
    ho.max_interval = hop_max_;
    // Later sockets are opened by the hop task, outside this dial's context.
    auto dialer = dialer_;
    auto first = std::make_shared<task::Context>(ctx);
    ho.open = [dialer, first, to = *raddr]() mutable -> Task<Result<net::PacketConnPtr>> {
      // The first call takes this dial's context and clears the pointer; later calls find it empty
      // and use the background context, which does not end with the dial.
      auto c = first ? *first : task::Context::Background();
      first.reset();
      return dialer->ListenPacket(std::move(c), "udp", "", to);
    };
    auto h = co_await hysteria2::HopPacketConn::Open(std::move(ho));
    if (!h) co_return Fail(h.error());
    // QUIC is given the address the hopping connection reports for its peer, not the resolved one.
    remote = (*h)->Remote();
    use = *h;
  }
  if (option_.Obfs == "salamander" || option_.Obfs == "gecko") {
    auto s = option_.Obfs == "gecko" ? hysteria2::NewGecko(use, option_.ObfsPassword, option_.ObfsMinPacketSize,
                                                          option_.ObfsMaxPacketSize)
                                     : hysteria2::NewSalamander(use, option_.ObfsPassword);
    if (!s) co_return Fail(s.error());
    use = *s;
  }
  quic::ClientConfig cc;
  cc.tls = *dial_tls;
  auto& t = cc.transport;
  t.enable_datagrams = true;
  t.keep_alive_period = std::chrono::seconds(10);
  // Zero means not set. The defaults are 8 MiB per stream (8 << 20 = 8,388,608) and 20 MiB per
  // connection, the same for initial and maximum, so these windows start at full size.
  t.initial_stream_window = option_.InitialStreamReceiveWindow ? option_.InitialStreamReceiveWindow : 8 << 20;
  t.max_stream_window = option_.MaxStreamReceiveWindow ? option_.MaxStreamReceiveWindow : 8 << 20;
  t.initial_connection_window =
      option_.InitialConnectionReceiveWindow ? option_.InitialConnectionReceiveWindow : 20 << 20;
  t.max_connection_window = option_.MaxConnectionReceiveWindow ? option_.MaxConnectionReceiveWindow : 20 << 20;
  auto qc = co_await quic::Dial(ctx, use, remote, cc);
  if (!qc) co_return Fail(qc.error());
  hysteria2::ClientOptions co{.auth = option_.Password, .up = up_, .down = down_};
  // The window and profile are copied into the callback, so it does not depend on the adapter
  // still being there when it runs.
  co.congestion = [cwnd = option_.CWND > 0 ? option_.CWND : 32, profile = option_.BBRProfile](quic::Connection& c) {
    tuic::SetCongestionController(c, "bbr", cwnd, profile);
  };
  co.udp_mtu = option_.UDPMTU > 0 ? static_cast<size_t>(option_.UDPMTU) : 1197;
  auto c = co_await hysteria2::Client::Connect(*qc, co);
  if (!c) co_return Fail(c.error());
  std::lock_guard lock(mu_);
  // Close may have run while the dial was suspended. It could not see this client, so the client
  // is closed here; storing it would leave a live connection in a removed proxy.
  if (closed_) {
    (*c)->Close();
    co_return Fail(ErrProxyRemoved);
  }
  client_ = *c;
  co_return *c;
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await Session(ctx);
  if (!c) co_return Fail(c.error());
  // The target goes to the client as text, with no lookup in this method.
  std::string target = m.RemoteAddress();
  auto s = co_await (*c)->DialTcp(target);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  // Runs before Session, so a destination that fails to resolve does not cause a connection to the
  // server.
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto c = co_await Session(ctx);
  if (!c) co_return Fail(c.error());
  auto u = (*c)->ListenUdp();
  if (!u) co_return Fail(u.error());
  // The flow has no socket of its own; it reports the local address of the QUIC connection it
  // shares with the other flows and streams.
  auto local = net::Addr::Udp((*c)->Connection().LocalAddr());
  auto pc = hysteria2::NewSessionPacketConn(std::move(*u), std::move(local));
  co_return NewPacketConn(std::move(pc), shared_from_this());
}

}  // namespace nimbra::outbound
