#include "adapter/outbound/socks5.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/task/spawn.h"
#include "transport/socks5/socks5.h"

namespace nimbra::outbound {

void Socks5Option::Describe(structure::Fields<Socks5Option>& f) {
  DescribeServerKeys(f);
  f("UserName", &Socks5Option::UserName, R"(proxy:"username,omitempty")");
  f("Password", &Socks5Option::Password, R"(proxy:"password,omitempty")");
  f("TLS", &Socks5Option::TLS, R"(proxy:"tls,omitempty")");
  f("UDP", &Socks5Option::UDP, R"(proxy:"udp,omitempty")");
  DescribeServerTLSKeys(f);
  f("ClientFingerprint", &Socks5Option::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option o) {
  tls::ConfigPtr cfg;
  // The server name is always the server: there is no key of its own.
  if (o.TLS) {
    NIMBRA_TRY(cfg, NewServerTLSConfig(o, o.Server));
  }
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Socks5);
  s.UDP = o.UDP;
  return std::make_shared<Socks5>(s, std::move(o), std::move(cfg));
}

Socks5::Socks5(const BaseSettings& s, Socks5Option o, tls::ConfigPtr tls)
    : Base(s), option_(std::move(o)), tls_(std::move(tls)) {
  if (tls_) fp_ = ClientFingerprint(option_.ClientFingerprint);
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Task<Result<net::ConnPtr>> Socks5::Secure(task::Context ctx, net::ConnPtr c) {
  if (!tls_) co_return c;
  co_return co_await ServerTLSHandshake(std::move(ctx), std::move(c), tls_, addr_, fp_);
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<socks5::Addr>> Socks5::Handshake(task::Context ctx, net::ConnPtr c, socks5::AddrView target,
                                             uint8_t cmd) {
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  socks5::User user{option_.UserName, option_.Password};
  socks5::User* login = option_.UserName.empty() ? nullptr : &user;
  auto r = co_await socks5::ClientHandshake(*c, target, cmd, login);
  reg.Stop();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return r;
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(task::Context ctx, net::ConnPtr c0, const constant::Metadata& m) {
  NIMBRA_CO_TRY(auto target, SerializesSocksAddr(m));
  auto c = co_await Secure(ctx, c0);
  if (!c) co_return Fail(c.error());
  auto r = co_await Handshake(std::move(ctx), *c, target, socks5::kCmdConnect);
  if (!r) co_return Fail(r.error());
  co_return std::move(*c);
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(task::Context ctx, const constant::Metadata& m) {
  ServerDial dial = [this](task::Context c) { return DialServer(std::move(c)); };
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  co_return co_await DialConnThen(std::move(ctx), *this, std::move(dial), std::move(step));
}

namespace {

// Datagrams to and from the relay in the SOCKS5 UDP header; the association
// lives as long as its control connection.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr pc, net::AddrPort relay, net::ConnPtr ctrl)
      : pc_(std::move(pc)), relay_(relay.Unmapped()), ctrl_(std::move(ctrl)) {}

  Executor GetExecutor() const override { return pc_->GetExecutor(); }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      // Only the relay speaks for the association: anything else is forged.
      if (r->from.Unmapped() != relay_) continue;
      NIMBRA_CO_TRY(auto pkt, socks5::DecodeUDPPacket(net::ConstBytes(buf.data(), r->n)));
      auto from = pkt.target.UDPAddr();
      if (!from) co_return Fail(ErrParseUDPAddr);
      size_t n = pkt.payload.size();
      std::memmove(buf.data(), pkt.payload.data(), n);
      co_return net::ReadFromResult{n, *from};
    }
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override {
    auto target = socks5::AddrFromStdAddrPort(to.Unmapped());
    NIMBRA_CO_TRY(auto pkt, socks5::EncodeUDPPacket(target, b));
    auto w = co_await pc_->WriteTo(pkt.Content(), relay_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Result<> Close() override {
    (void)ctrl_->Close();
    return pc_->Close();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort relay_;
  net::ConnPtr ctrl_;
};

// Reads the control connection until it ends, then ends the association.
Task<void> WatchControl(net::ConnPtr ctrl, net::PacketConnPtr pc) {
  std::array<std::byte, 512> sink;
  for (;;) {
    auto r = co_await ctrl->Read(sink);
    if (!r) break;
  }
  (void)ctrl->Close();
  (void)pc->Close();
}

}  // namespace

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  auto secured = co_await Secure(ctx, raw);
  if (!secured) {
    (void)raw->Close();
    co_return Fail(secured.error());
  }
  // The association's control connection: the TLS one when TLS is on.
  auto ctrl = *secured;
  auto fail = [&ctrl](Error e) {
    (void)ctrl->Close();
    return Fail(std::move(e));
  };
  auto any = socks5::AddrFromStdAddrPort(net::AddrPort(asio::ip::address_v4::any(), 0));
  auto bound = co_await Handshake(ctx, ctrl, any, socks5::kCmdUDPAssociate);
  if (!bound) co_return fail(bound.error().WithText("client hanshake error: " + bound.error().Message()));
  auto relay = bound->UDPAddr();
  if (!relay) co_return fail(Error(ErrInvalidUDPBindAddress));
  if (relay->addr.is_unspecified()) {
    auto hp = net::SplitHostPort(addr_);
    if (!hp) co_return fail(hp.error());
    auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    relay = net::AddrPort(server->addr, relay->port);
  }
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *relay);
  if (!pc) co_return fail(pc.error());
  task::Spawn(ctrl->GetExecutor(), WatchControl(ctrl, *pc), "socks5 udp control");
  auto spc = std::make_shared<SocksPacketConn>(*pc, *relay, ctrl);
  co_return NewPacketConn(std::move(spc), shared_from_this());
}

}  // namespace nimbra::outbound
