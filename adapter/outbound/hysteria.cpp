/*
 * Connects TCP streams and UDP flows through one shared hysteria client per adapter. NewHysteria
 * checks the options, turns them into the client's configuration and creates the client last.
 * DialContext and ListenPacketContext each hand that client a fresh HyDialer, which ties name
 * lookup, ECH and the first socket to the calling context. UDP sessions come back wrapped in
 * HyPacketConn, which converts between the protocol's text addresses and parsed ones.
 */
#include "adapter/outbound/hysteria.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "adapter/outbound/http.h"
#include "common/http1/http1.h"
#include "common/utils/bandwidth.h"
#include "transport/hysteria/congestion/brutal.h"

namespace nimbra::outbound {
namespace {

// Resolves the server through the proxy-server resolver and opens sockets
// through the adapter's dialer. The first socket is opened under the
// dialling call's context; later ones (port hops, long after that call
// returned) under the background context, so that a finished call cannot
// stop the hopping.
class HyDialer final : public hysteria::PacketDialer {
 public:
  HyDialer(std::shared_ptr<constant::Dialer> d, constant::DNSPrefer prefer, ech::ConfigPtr ech, task::Context ctx)
      : dialer_(std::move(d)), prefer_(prefer), ech_(std::move(ech)), ctx_(std::move(ctx)) {}
  Task<Result<net::AddrPort>> RemoteAddr(std::string hostport) override {
    return ResolveUDPAddr(ctx_, "udp", std::move(hostport), prefer_);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(net::AddrPort remote) override {
    // The exchange yields true exactly once, even when calls run at the same time, so a single
    // socket gets the dialling context.
    task::Context ctx = first_.exchange(false) ? ctx_ : task::Context::Background();
    return dialer_->ListenPacket(std::move(ctx), "udp", "", remote);
  }
  Task<Result<>> PrepareTls(tls::Config& cfg) override { return ech::ClientHandle(ech_, ctx_, cfg); }

 private:
  std::shared_ptr<constant::Dialer> dialer_;
  constant::DNSPrefer prefer_;
  ech::ConfigPtr ech_;
  task::Context ctx_;
  std::atomic<bool> first_{true};
};

// A UDP session as a packet connection: addresses travel as text.
class HyPacketConn final : public net::PacketConn {
 public:
  explicit HyPacketConn(hysteria::UdpConnPtr s) : s_(std::move(s)) {}
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  // Copies one message into buf and drops what does not fit: 1500 bytes into a buffer of 1400
  // return 1400 with the truncated flag set. Messages with an unparsable source are skipped, so
  // the call waits on for the next one.
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    for (;;) {
      auto m = co_await s_->ReadFrom();
      if (!m) co_return Fail(m.error());
      auto from = net::AddrPort::Parse(m->address);
      if (!from) continue;  // a reply names an IP source; anything else is dropped
      size_t n = std::min(buf.size(), m->data.size());
      // An empty message may come with a null pointer, which memcpy must not be given even for
      // zero bytes.
      if (n) std::memcpy(buf.data(), m->data.data(), n);
      co_return net::ReadFromResult{n, *from, n < m->data.size()};
    }
  }
  // The message's own buffer when it came in one datagram: no copy.
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    for (;;) {
      auto m = co_await s_->ReadFrom();
      if (!m) co_return Fail(m.error());
      auto from = net::AddrPort::Parse(m->address);
      if (!from) continue;
      pool::Buffer b;
      auto held = m->datagram.Content();
      auto* at = reinterpret_cast<const std::byte*>(m->data.data());
      // The payload can be lent only if it lies wholly inside the datagram's buffer; a payload
      // stored elsewhere, or an empty one, takes the copying branch.
      if (!m->data.empty() && at >= held.data() && at + m->data.size() <= held.data() + held.size()) {
        b = std::move(m->datagram);
        // Cuts the buffer down to the payload: with data starting 20 bytes in and 100 bytes long,
        // 20 are skipped and 100 kept. The offset comes from pointers taken before the buffer was
        // moved.
        b.Advance(static_cast<size_t>(at - held.data()));
        b.Truncate(m->data.size());
      } else {
        // An empty message still gets a buffer of one byte, so that no buffer of size zero is
        // requested; Reset comes before the write.
        b = pool::Buffer(std::max<size_t>(m->data.size(), 1));
        b.Reset();
        b.Write(std::as_bytes(m->data));
      }
      co_return net::LentPacket{std::move(b), *from};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    std::string address = to.Unmapped().String();
    hysteria::ByteView payload(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    auto w = co_await s_->WriteTo(payload, address);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Result<> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(s_->LocalAddr()); }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  hysteria::UdpConnPtr s_;
};

}  // namespace

void HysteriaOption::Describe(structure::Fields<HysteriaOption>& f) {
  using T = HysteriaOption;
  f.Embed("BasicOption", &T::Basic);
  f("Name", &T::Name, R"(proxy:"name")");
  f("Server", &T::Server, R"(proxy:"server")");
  f("Port", &T::Port, R"(proxy:"port,omitempty")");
  f("Ports", &T::Ports, R"(proxy:"ports,omitempty")");
  f("Protocol", &T::Protocol, R"(proxy:"protocol,omitempty")");
  f("ObfsProtocol", &T::ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")");
  f("Up", &T::Up, R"(proxy:"up")");
  f("UpSpeed", &T::UpSpeed, R"(proxy:"up-speed,omitempty")");
  f("Down", &T::Down, R"(proxy:"down")");
  f("DownSpeed", &T::DownSpeed, R"(proxy:"down-speed,omitempty")");
  f("Auth", &T::Auth, R"(proxy:"auth,omitempty")");
  f("AuthString", &T::AuthString, R"(proxy:"auth-str,omitempty")");
  f("Obfs", &T::Obfs, R"(proxy:"obfs,omitempty")");
  f("SNI", &T::SNI, R"(proxy:"sni,omitempty")");
  f("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  DescribeServerTLSKeys(f);
  f("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")");
  f("ReceiveWindowConn", &T::ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")");
  f("ReceiveWindow", &T::ReceiveWindow, R"(proxy:"recv-window,omitempty")");
  f("DisableMTUDiscovery", &T::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")");
  f("FastOpen", &T::FastOpen, R"(proxy:"fast-open,omitempty")");
  f("HopInterval", &T::HopInterval, R"(proxy:"hop-interval,omitempty")");
}

// Both rates are required: text that is missing, unparsable or zero fails the whole configuration.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  auto up = utils::StringToBps(Up);
  if (!up || *up == 0) return Fail(Error::New("invaild upload speed: " + Up));
  auto down = utils::StringToBps(Down);
  if (!down || *down == 0) return Fail(Error::New("invaild download speed: " + Down));
  return std::pair{*up, *down};
}

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption o) {
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Hysteria);
  s.UDP = true;
  s.TFO = o.FastOpen;
  NIMBRA_TRY(auto tls, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  // 0x0304 is TLS 1.3, the lowest version QUIC may use.
  tls->MinVersion = 0x0304;
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;
  NIMBRA_TRY(auto ech, o.ECHOpts.Parse());
  // The order matters: obfs-protocol overrides protocol, and "udp" is filled in only when both are
  // empty.
  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  if (o.HopInterval == 0) o.HopInterval = 10;
  // The plain string is the fallback; a base64 auth value replaces it, and one that does not
  // decode fails the construction.
  std::string auth = o.AuthString;
  if (!o.Auth.empty()) {
    NIMBRA_TRY(auth, http1::Base64Decode(o.Auth, false));
  }
  // The text rates are checked even when the numeric ones below replace them, so up and down must
  // be valid in either case.
  NIMBRA_TRY(auto speed, o.Speed());
  // Mbps to bytes per second: one megabit is 125,000 bytes, so 100 becomes 12,500,000.
  if (o.UpSpeed != 0) speed.first = static_cast<uint64_t>(o.UpSpeed) * 125'000;
  if (o.DownSpeed != 0) speed.second = static_cast<uint64_t>(o.DownSpeed) * 125'000;

  // o is moved here. Whatever is needed later was taken out before, or is read through opt from
  // the adapter's own copy.
  auto a = std::make_shared<Hysteria>(s, std::move(o));
  a->ech_ = std::move(ech);
  const auto& opt = a->option_;
  auto& c = a->config_;
  c.server = a->addr_;
  c.ports = opt.Ports;
  c.protocol = opt.Protocol;
  c.auth = std::move(auth);
  c.send_bps = speed.first;
  c.recv_bps = speed.second;
  c.congestion = [](uint64_t bps) -> std::unique_ptr<quic::SendAlgorithm> {
    // A rate beyond what the sender counts in is no limit at all.
    auto b = hysteria::NewBrutalSender(static_cast<int64_t>(std::min<uint64_t>(bps, INT64_MAX)));
    // A sender that cannot be built is reported to the caller as null.
    if (!b) return nullptr;
    return std::move(*b);
  };
  if (!opt.Obfs.empty()) c.obfs = hysteria::NewXPlusObfuscator(opt.Obfs);
  c.quic.tls = std::move(tls);
  auto& t = c.quic.transport;
  // A configured size is used for both the initial and the maximum window, so the window starts at
  // its limit and has no room to grow. The defaults leave room: 1.5 MiB up to 15 MiB per stream,
  // 6.4 MiB up to 64 MiB per connection.
  t.initial_stream_window = opt.ReceiveWindowConn > 0 ? uint64_t(opt.ReceiveWindowConn) : 1572864;
  t.max_stream_window = opt.ReceiveWindowConn > 0 ? uint64_t(opt.ReceiveWindowConn) : 15728640;
  t.initial_connection_window = opt.ReceiveWindow > 0 ? uint64_t(opt.ReceiveWindow) : 6710886;
  t.max_connection_window = opt.ReceiveWindow > 0 ? uint64_t(opt.ReceiveWindow) : 67108864;
  t.keep_alive_period = std::chrono::seconds(10);
  t.path_mtu_discovery = !opt.DisableMTUDiscovery;
  t.enable_datagrams = true;
  c.hop_interval = std::chrono::seconds(opt.HopInterval);
  c.fast_open = opt.FastOpen;
  // Comes last because the client is built from the finished configuration; settings changed in c
  // before this line take effect, later ones may not.
  a->client_ = hysteria::Client::New(c);
  return a;
}

Hysteria::Hysteria(const BaseSettings& s, HysteriaOption o) : Base(s), option_(std::move(o)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Hysteria::~Hysteria() { (void)Close(); }

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// client_ is null until the last step of NewHysteria, so an adapter without a client closes with
// success. The destructor calls this too, so it can run a second time after an explicit Close.
Result<> Hysteria::Close() { return client_ ? client_->Close() : Ok(); }

// Makes a new dialer per call, because each one carries its caller's context and its own mark for
// the first socket.
hysteria::PacketDialerPtr Hysteria::Dialer(task::Context ctx) const {
  return std::make_shared<HyDialer>(dialer_, prefer_, ech_, std::move(ctx));
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(task::Context ctx, const constant::Metadata& m) {
  // A host name is passed on as it is, with no lookup here. Without one the destination IP is
  // used, in IPv4 form if it is a mapped address, and "<nil>" stands in when neither is set.
  std::string host = !m.Host.empty() ? m.Host : m.DstIP ? net::Unmap(*m.DstIP).to_string() : "<nil>";
  auto dialer = Dialer(ctx);
  auto c = co_await client_->DialTcp(std::move(host), m.DstPort, dialer);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // ResolveUDP needs metadata it can change, and md is const, so it works on a copy. It runs
  // before the client is asked for a session, so a failed lookup opens none.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto dialer = Dialer(ctx);
  auto u = co_await client_->DialUdp(dialer);
  if (!u) co_return Fail(u.error());
  co_return NewPacketConn(std::make_shared<HyPacketConn>(std::move(*u)), shared_from_this());
}

}  // namespace nimbra::outbound
