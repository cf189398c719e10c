/*
 * Builds a TUIC adapter from its options and carries TCP and UDP over the client pool it owns.
 * NewTuic fills in defaults, derives the TLS, QUIC and client settings, and creates the pool last,
 * since the pool's dial callback reads everything set before it. That callback is the static Dial,
 * which holds the adapter weakly and opens one QUIC connection per call. DialContext and
 * ListenPacketContext ask the pool for streams or packet relays; with "udp-over-stream", UDP goes
 * through an ordinary pool stream instead.
 */
#include "adapter/outbound/tuic.h"

#include <fmt/format.h>

#include "adapter/outbound/http.h"
#include "common/net/packet/packet.h"
#include "common/uot/uot.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::outbound {

void TuicOption::Describe(structure::Fields<TuicOption>& f) {
  using T = TuicOption;
  // The common options are embedded and name, server and port listed by hand here, so a new shared
  // server key does not reach this type through a helper.
  f.Embed("BasicOption", &T::Basic);
  f("Name", &T::Name, R"(proxy:"name")");
  f("Server", &T::Server, R"(proxy:"server")");
  f("Port", &T::Port, R"(proxy:"port")");
  f("Token", &T::Token, R"(proxy:"token,omitempty")");
  f("UUID", &T::UUID, R"(proxy:"uuid,omitempty")");
  f("Password", &T::Password, R"(proxy:"password,omitempty")");
  f("Ip", &T::Ip, R"(proxy:"ip,omitempty")");
  f("HeartbeatInterval", &T::HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")");
  f("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")");
  f("ReduceRtt", &T::ReduceRtt, R"(proxy:"reduce-rtt,omitempty")");
  f("RequestTimeout", &T::RequestTimeout, R"(proxy:"request-timeout,omitempty")");
  f("UdpRelayMode", &T::UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")");
  f("CongestionController", &T::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  f("DisableSni", &T::DisableSni, R"(proxy:"disable-sni,omitempty")");
  f("MaxUdpRelayPacketSize", &T::MaxUdpRelayPacketSize, R"(proxy:"max-udp-relay-packet-size,omitempty")");
  f("FastOpen", &T::FastOpen, R"(proxy:"fast-open,omitempty")");
  f("MaxOpenStreams", &T::MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")");
  f("CWND", &T::CWND, R"(proxy:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  f("SkipCertVerify", &T::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  f("Fingerprint", &T::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  f("Certificate", &T::Certificate, R"(proxy:"certificate,omitempty")");
  f("PrivateKey", &T::PrivateKey, R"(proxy:"private-key,omitempty")");
  f("ReceiveWindowConn", &T::ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")");
  f("ReceiveWindow", &T::ReceiveWindow, R"(proxy:"recv-window,omitempty")");
  f("DisableMTUDiscovery", &T::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")");
  f("MaxDatagramFrameSize", &T::MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")");
  f("SNI", &T::SNI, R"(proxy:"sni,omitempty")");
  f("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("UDPOverStream", &T::UDPOverStream, R"(proxy:"udp-over-stream,omitempty")");
  f("UDPOverStreamVersion", &T::UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty")");
}

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption o) {
  // Zero stands for a key left out and becomes version 1. After this check the stored version is
  // one of the two known ones, which ListenPacketContext relies on when it picks the marker host.
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = uot::kVersion1;
  if (o.UDPOverStreamVersion != uot::kVersion1 && o.UDPOverStreamVersion != uot::kVersion2)
    return Fail(Error::New(fmt::format("tuic {} unknown udp over stream protocol version: {}",
                                       ServerAddr(o.Server, o.Port), o.UDPOverStreamVersion)));
  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  // The frame size decides and the relay size is computed back from it. A relay size of 1000 with
  // no frame size survives the round trip, but 2000 pushes the frame over the limit, so it is cut
  // to 1400 and the relay size becomes 1400 minus the header. A frame size that is set overrides
  // the relay size altogether.
  if (o.MaxDatagramFrameSize == 0)
    o.MaxDatagramFrameSize = static_cast<int>(tuic::kPacketHeaderSize) + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - static_cast<int>(tuic::kPacketHeaderSize);

  // The certificate name comes from "sni" or "server", not from "ip", so dialing a fixed address
  // leaves the name to verify unchanged.
  NIMBRA_TRY(auto tls, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  NIMBRA_TRY(auto ech, o.ECHOpts.Parse());
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  // 0x0304 is TLS 1.3, the lowest version QUIC can run on.
  tls->MinVersion = 0x0304;
  // disable-sni: no name is sent when the name plays no part in verifying
  // the server (skipped, or a pinned certificate); our TLS settings verify
  // against the name they send, so otherwise the name stays.
  if (o.DisableSni && (o.SkipCertVerify || !o.Fingerprint.empty())) tls->ServerName.clear();

  // A set "ip" replaces the server only in the address that is dialed.
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Ip.empty() ? o.Server : o.Ip, o.Port), constant::AdapterType::Tuic);
  s.UDP = true;
  s.TFO = o.FastOpen;
  auto a = std::make_shared<Tuic>(s, std::move(o));
  a->tls_ = std::move(tls);
  a->ech_ = std::move(ech);
  // o has been moved from by now, so the rest reads the adapter's own copy with the defaults
  // filled in.
  const auto& opt = a->option_;

  auto& t = a->transport_;
  t.keep_alive_period = std::chrono::milliseconds(opt.HeartbeatInterval);
  // "recv-window-conn" sets the window of each stream and "recv-window" that of the whole
  // connection. A set value fixes both the initial and the largest window, so the window cannot
  // grow; without one, a stream starts at 1.5 MiB and may grow to 15 MiB.
  t.initial_stream_window = opt.ReceiveWindowConn > 0 ? uint64_t(opt.ReceiveWindowConn) : 1572864;
  t.max_stream_window = opt.ReceiveWindowConn > 0 ? uint64_t(opt.ReceiveWindowConn) : 15728640;
  t.initial_connection_window = opt.ReceiveWindow > 0 ? uint64_t(opt.ReceiveWindow) : 6710886;
  t.max_connection_window = opt.ReceiveWindow > 0 ? uint64_t(opt.ReceiveWindow) : 67108864;
  // Adds a tenth, rounded up, to the stream limit: 100 gives 110, and 15 gives 17.
  const uint64_t streams = uint64_t(opt.MaxOpenStreams) + (uint64_t(opt.MaxOpenStreams) + 9) / 10;
  t.max_incoming_streams = streams;
  t.max_incoming_uni_streams = streams;
  t.enable_datagrams = true;

  auto& c = a->client_option_;
  c.udp_relay_mode = tuic::ParseUdpRelayMode(opt.UdpRelayMode);
  c.max_udp_relay_packet_size = opt.MaxUdpRelayPacketSize;
  // A token alone selects version 4, even when a uuid and password are set too. The request
  // timeout and fast open are passed on only in that branch.
  if (!opt.Token.empty()) {
    c.version = tuic::kVersion4;
    c.token = tuic::GenTKN(opt.Token);
    c.request_timeout = std::chrono::milliseconds(opt.RequestTimeout);
    c.fast_open = opt.FastOpen;
  } else {
    // A uuid that does not parse is the all-zero UUID: the server refuses it.
    c.version = tuic::kVersion5;
    if (auto u = utils::ParseUUID(opt.UUID)) c.uuid = *u;
    c.password = opt.Password;
    // Version 5 has its own ceiling for one fragment's payload, so the relay size derived above
    // may shrink once more.
    c.max_udp_relay_packet_size = std::min<int64_t>(c.max_udp_relay_packet_size, tuic::kMaxFragmentPayload);
  }
  // The default of 100 keeps ten streams in reserve and gives 90 per connection; an explicit 100
  // looks the same and is treated alike. Other values are used as they are, but at least 1.
  int64_t per_conn = opt.MaxOpenStreams == 100 ? 90 : opt.MaxOpenStreams;
  c.max_open_streams = per_conn > 0 ? per_conn : 1;
  // The adapter owns the pool, so a shared pointer in the callback would form a cycle and the
  // destructor would not run. The weak pointer avoids that.
  a->pool_ = std::make_unique<tuic::PoolClient>(
      c, [weak = std::weak_ptr<Tuic>(a)](task::Context ctx) { return Tuic::Dial(weak, std::move(ctx)); });
  return a;
}

Tuic::Tuic(const BaseSettings& s, TuicOption o) : Base(s), option_(std::move(o)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

// Close tolerates a missing pool, which is the state of an adapter built by the constructor alone.
Tuic::~Tuic() { (void)Close(); }

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<> Tuic::Close() {
  if (pool_) pool_->Close();
  return Ok();
}

Task<Result<quic::ConnectionPtr>> Tuic::Dial(std::weak_ptr<Tuic> weak, task::Context ctx) {
  // The locked pointer keeps the adapter alive until this dial ends; once the adapter is gone, the
  // dial fails with ErrClosed.
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed);
  auto to = co_await ResolveUDPAddr(ctx, "udp", self->addr_, self->prefer_);
  if (!to) co_return Fail(to.error());
  quic::ClientConfig cfg;
  // Each connection its own copy: nothing changes under a running handshake.
  auto with_ech = co_await TlsForDial(self->tls_, self->ech_, ctx);
  if (!with_ech) co_return Fail(with_ech.error());
  tls::ConfigPtr dial_tls = *with_ech;
  // TlsForDial may hand back the shared settings themselves; only then is a copy made here.
  if (dial_tls == self->tls_) dial_tls = std::make_shared<tls::Config>(*self->tls_);
  cfg.tls = dial_tls;
  auto d = self->dialer_;
  // The socket is opened after resolving because the dialer is told the address it will talk to.
  auto pc = co_await d->ListenPacket(ctx, "udp", "", *to);
  if (!pc) co_return Fail(pc.error());
  cfg.transport = self->transport_;
  cfg.early_data = self->option_.ReduceRtt;
  auto c = co_await quic::Dial(ctx, *pc, *to, cfg);
  if (!c) co_return Fail(c.error());
  tuic::SetCongestionController(**c, self->option_.CongestionController, self->option_.CWND,
                                self->option_.BBRProfile);
  co_return *c;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(task::Context ctx, const constant::Metadata& m) {
  // An address that cannot be encoded fails here, before a pool stream is spent on it.
  NIMBRA_CO_TRY(auto target, SerializesSocksAddr(m));
  auto c = co_await pool_->DialContext(std::move(ctx), target);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  if (option_.UDPOverStream) {
    // The stream is opened to a marker host with port 0, which tells the server that UDP packets
    // follow. The real destination travels inside the UDP-over-TCP layer, so it must be a resolved
    // address.
    auto dest = m.UDPAddr();
    if (!dest) co_return Fail(Error::New("tuic: the destination has no address"));
    const auto host = option_.UDPOverStreamVersion == uot::kVersion2 ? uot::kMagicAddressV2 : uot::kMagicAddress;
    auto marker = socks5::AddrFromHostPort(host, 0);
    auto c = co_await pool_->DialContext(std::move(ctx), marker);
    if (!c) co_return Fail(c.error());
    auto pc = uot::NewClientConn(std::move(*c), option_.UDPOverStreamVersion, *dest);
    co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
  }
  auto pc = co_await pool_->ListenPacket(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

}  // namespace nimbra::outbound
