/*
 * Opens TCP and UDP flows through a Trojan server. NewTrojan fills in defaults and builds the
 * carrier and, if enabled, the Shadowsocks cipher, which all flows of the adapter then share. Both
 * kinds of flow go through Dial: the carrier reaches the server, then StreamConnContext adds the
 * layers and writes the Trojan header, whose command follows the metadata's network. DialContext
 * returns that stream as it is, while ListenPacketContext puts packet framing on top.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"

namespace nimbra::outbound {

void TrojanSSOption::Describe(structure::Fields<TrojanSSOption>& f) {
  f("Enabled", &TrojanSSOption::Enabled, R"(proxy:"enabled,omitempty")");
  f("Method", &TrojanSSOption::Method, R"(proxy:"method,omitempty")");
  f("Password", &TrojanSSOption::Password, R"(proxy:"password,omitempty")");
}

void TrojanOption::Describe(structure::Fields<TrojanOption>& f) {
  DescribeServerKeys(f);
  f("Password", &TrojanOption::Password, R"(proxy:"password")");
  f("ALPN", &TrojanOption::ALPN, R"(proxy:"alpn,omitempty")");
  f("SNI", &TrojanOption::SNI, R"(proxy:"sni,omitempty")");
  DescribeServerTLSKeys(f);
  f("UDP", &TrojanOption::UDP, R"(proxy:"udp,omitempty")");
  f("Network", &TrojanOption::Network, R"(proxy:"network,omitempty")");
  f("ClientFingerprint", &TrojanOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  f("RealityOpts", &TrojanOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  f("ECHOpts", &TrojanOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("SSOpts", &TrojanOption::SSOpts, R"(proxy:"ss-opts,omitempty")");
  f("WSOpts", &TrojanOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  f("GrpcOpts", &TrojanOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption o) {
  // Set before the carrier settings are read from o, so they see the server's name when no SNI is
  // given.
  if (o.SNI.empty()) o.SNI = o.Server;
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Fail(ErrTrojanEmptyPassword);
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
  }
  // Trojan speaks no HTTP over the stream; the default ALPN only blends in.
  NIMBRA_TRY(auto carrier, Carrier::New(CarrierSettingsOf(o, CarrierFor::Trojan)));
  sscore::CipherPtr ss;
  // With the option off ss stays null, and StreamConnContext then leaves the layer out.
  if (o.SSOpts.Enabled) {
    NIMBRA_TRY(ss, sscore::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password));
  }
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Trojan);
  s.UDP = o.UDP;
  return std::make_shared<Trojan>(s, std::move(o), std::move(carrier), std::move(ss));
}

// The key is made from option_.Password because o has been moved from by then. Members are
// initialized in the order the class declares them, so option_ has to be declared before key_.
Trojan::Trojan(const BaseSettings& s, TrojanOption o, CarrierPtr carrier, sscore::CipherPtr ss)
    : Base(s), option_(std::move(o)), key_(trojan::MakeKey(option_.Password)), carrier_(std::move(carrier)),
      ss_(std::move(ss)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  // The carrier keeps a plain pointer to this adapter and must not dial once the adapter is gone.
  carrier_->SetServerDial([this](task::Context c) { return DialServer(std::move(c)); });
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(task::Context ctx, net::ConnPtr c0, const constant::Metadata& m) {
  // Done first, so a target that cannot be encoded fails before any handshake work.
  NIMBRA_CO_TRY(auto target, SerializesSocksAddr(m));
  auto c = co_await carrier_->Wrap(ctx, std::move(c0));
  if (!c) co_return Fail(c.error());
  auto conn = *c;
  // The Shadowsocks layer encrypts everything after TLS, the header too.
  if (ss_) conn = ss_->StreamConn(std::move(conn));
  // Cancelling the context closes the connection, which interrupts a header write that is still
  // pending.
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
  const uint8_t cmd = m.NetWork == constant::NetWork::UDP ? trojan::kCmdUDP : trojan::kCmdTCP;
  auto w = co_await trojan::WriteHeader(*conn, key_, cmd, target);
  reg.Stop();
  // Checked before the write's result, so a write broken by that close is reported as a
  // cancellation. The failing paths leave closing the connection to DialServerThen.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!w) co_return Fail(w.error());
  co_return conn;
}

Task<Result<net::ConnPtr>> Trojan::Dial(task::Context ctx, const constant::Metadata& m) {
  // m is held by reference, which holds because Dial waits for the step and its callers keep their
  // metadata until Dial returns.
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  ServerDial dial = [this](task::Context c) { return carrier_->Dial(std::move(c)); };
  auto c = co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
  co_return c;
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await Dial(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  // Must come before Dial, since the header's command is chosen from this field; any other value
  // would ask the server for a TCP stream.
  m.NetWork = constant::NetWork::UDP;
  auto c = co_await Dial(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  // Replies of several flows may be written at once: one frame at a time.
  auto pc = packet::NewThreadSafePacketConn(std::make_shared<trojan::PacketConn>(std::move(*c)));
  co_return NewPacketConn(std::move(pc), shared_from_this());
}

}  // namespace nimbra::outbound
