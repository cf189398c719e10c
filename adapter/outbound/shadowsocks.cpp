#include "adapter/outbound/shadowsocks.h"

#include "adapter/outbound/http.h"
#include "ntp/clock.h"
#include "transport/simple-obfs/obfs.h"

namespace nimbra::outbound {

void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  f.Embed("BasicOption", &ShadowSocksOption::Basic);
  f("Name", &ShadowSocksOption::Name, R"(proxy:"name")");
  f("Server", &ShadowSocksOption::Server, R"(proxy:"server")");
  f("Port", &ShadowSocksOption::Port, R"(proxy:"port")");
  f("Password", &ShadowSocksOption::Password, R"(proxy:"password")");
  f("Cipher", &ShadowSocksOption::Cipher, R"(proxy:"cipher")");
  f("UDP", &ShadowSocksOption::UDP, R"(proxy:"udp,omitempty")");
  f("Plugin", &ShadowSocksOption::Plugin, R"(proxy:"plugin,omitempty")");
  f("PluginOpts", &ShadowSocksOption::PluginOpts, R"(proxy:"plugin-opts,omitempty")");
  f("UDPOverTCP", &ShadowSocksOption::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")");
  f("UDPOverTCPVersion", &ShadowSocksOption::UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")");
  f("ClientFingerprint", &ShadowSocksOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void SimpleObfsOption::Describe(structure::Fields<SimpleObfsOption>& f) {
  f("Mode", &SimpleObfsOption::Mode, R"(obfs:"mode,omitempty")");
  f("Host", &SimpleObfsOption::Host, R"(obfs:"host,omitempty")");
}

namespace {

int64_t EngineNow() { return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(); }

}  // namespace

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption o) {
  const std::string addr = ServerAddr(o.Server, o.Port);
  auto method = ssmethod::New(o.Cipher, o.Password, EngineNow);
  if (!method) return Fail(method.error().WithText(fmt::format("ss {} cipher: {} initialize error: {}", addr, o.Cipher,
                                                               method.error().Message())));
  std::string mode;
  SimpleObfsOption obfs;
  structure::Decoder dec(structure::DecoderOption{"obfs", true});
  if (o.Plugin == "obfs") {
    obfs.Host = std::string(kDefaultObfsHost);
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &obfs);
      if (!d) return Fail(d.error().WithText(fmt::format("ss {} initialize obfs error: {}", addr, d.error().Message())));
    }
    if (obfs.Mode != "tls" && obfs.Mode != "http") return Failf("ss {} obfs mode error: {}", addr, obfs.Mode);
    mode = obfs.Mode;
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin" || o.Plugin == "shadow-tls" ||
             o.Plugin == "restls") {
    // Their carriers (WebSocket with Mux.Cool, ShadowTLS, RESTLS) are not
    // part of this engine yet: refuse rather than send plain Shadowsocks.
    return Failf("ss {} initialize {} error: the {} plug-in is not supported by this engine yet", addr, o.Plugin,
                 o.Plugin);
  } else if (o.Plugin == "kcptun") {
    return Failf("ss {} initialize kcptun-plugin error: the kcptun plug-in is not supported by this engine yet", addr);
  }
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = 1;
  if (o.UDPOverTCPVersion != 1 && o.UDPOverTCPVersion != 2)
    return Failf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion);
  if (o.UDPOverTCP)
    return Failf("ss {} udp-over-tcp is not supported by this engine yet", addr);
  auto s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Shadowsocks);
  s.UDP = o.UDP;
  return std::make_shared<ShadowSocks>(s, std::move(o), std::move(*method), std::move(mode), std::move(obfs));
}

ShadowSocks::ShadowSocks(const BaseSettings& s, ShadowSocksOption o, ssmethod::MethodPtr method,
                         std::string obfs_mode, SimpleObfsOption obfs)
    : Base(s), option_(std::move(o)), method_(std::move(method)), obfs_mode_(std::move(obfs_mode)), obfs_(std::move(obfs)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (obfs_mode_ == "tls") {
    c = obfs::NewTLSObfs(c, obfs_.Host);
  } else if (obfs_mode_ == "http") {
    c = obfs::NewHTTPObfs(c, obfs_.Host, std::to_string(option_.Port));
  }
  NIMBRA_CO_TRY(auto dest, SerializesSocksAddr(m));
  const bool early = c->NeedHandshake();
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  auto s = co_await method_->Client(c, dest, early);
  reg.Stop();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return s;
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  auto t = co_await StreamConnContext(std::move(ctx), raw, m);
  if (!t) {
    (void)raw->Close();
    co_return Fail(t.error());
  }
  co_return NewConn(std::move(*t), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(method_->PacketClient(*pc, *server), shared_from_this());
}

}  // namespace nimbra::outbound
