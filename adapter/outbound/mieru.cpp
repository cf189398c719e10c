/*
 * Turns a mieru option record into a proxy adapter whose traffic runs through one mieru client.
 * Construction validates the record, derives a client configuration from it and stores that in the
 * client without starting it. A dial then adds the dialer and resolver callbacks to the stored
 * configuration and starts the client if it is not running, under the mutex that Close also takes.
 * TCP and UDP share the rest of the path: both open a stream on the client, and UDP wraps its
 * stream as a packet connection.
 */
#include "adapter/outbound/mieru.h"

#include <charconv>

#include "adapter/outbound/http.h"
#include "common/net/packet/packet.h"
#include "component/resolver/resolver.h"

namespace nimbra::outbound {

void MieruOption::Describe(structure::Fields<MieruOption>& f) {
  using T = MieruOption;
  f.Embed("BasicOption", &T::Basic);
  f("Name", &T::Name, R"(proxy:"name")");
  f("Server", &T::Server, R"(proxy:"server")");
  f("Port", &T::Port, R"(proxy:"port,omitempty")");
  f("PortRange", &T::PortRange, R"(proxy:"port-range,omitempty")");
  f("Transport", &T::Transport, R"(proxy:"transport")");
  f("UDP", &T::UDP, R"(proxy:"udp,omitempty")");
  f("UserName", &T::UserName, R"(proxy:"username")");
  f("Password", &T::Password, R"(proxy:"password")");
  f("Multiplexing", &T::Multiplexing, R"(proxy:"multiplexing,omitempty")");
  f("HandshakeMode", &T::HandshakeMode, R"(proxy:"handshake-mode,omitempty")");
  f("TrafficPattern", &T::TrafficPattern, R"(proxy:"traffic-pattern,omitempty")");
}

namespace {

// The whole text must be one number: parsing has to reach the end, so "20x" and "2-3" give
// nothing. A leading minus is accepted, so "1--5" yields an end of -5, which the range check in
// ValidateMieruOption then refuses.
std::optional<int> Decimal(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The position of a name is its value: BuildMieruClientConfig casts the index straight to the
// enum, so the order here must follow mieru::MultiplexingLevel. MULTIPLEXING_HIGH at index 4
// becomes kHigh, for example.
constexpr std::string_view kMultiplexing[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                               "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
// Same rule as above, for mieru::HandshakeMode: HANDSHAKE_NO_WAIT at index 2 becomes kNoWait.
constexpr std::string_view kHandshake[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

template <size_t N>
int IndexOf(const std::string_view (&names)[N], std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return int(i);
  return -1;
}

// The debug format adds the quotes and escapes control characters, so an odd pattern stays
// readable inside an error message.
std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

Error Plain(std::string_view text) { return Error::New(std::string(text)); }

// The packet side of the mieru dialer: a socket towards one server address.
Task<Result<net::PacketConnPtr>> ListenPacket(std::shared_ptr<constant::Dialer> dialer, task::Context ctx,
                                              net::AddrPort server) {
  if (!server.IsValid()) co_return Fail(Error::New(fmt::format("invalid address {}", server.String())));
  co_return co_await dialer->ListenPacket(std::move(ctx), "udp", "", server);
}

// The server's name through the proxy-server resolver, one address.
Task<Result<net::IP>> LookupIP(task::Context ctx, std::string host, constant::DNSPrefer prefer) {
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), host, prefer, resolver::ProxyServerResolver());
  if (!ip) co_return Fail(ip.error().Wrap("can't resolve ip"));
  co_return *ip;
}

}  // namespace

Result<> ValidateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail(Plain("name is empty"));
  if (o.Server.empty()) return Fail(Plain("server is empty"));
  // Together with the next check this lets exactly one of the two through. Zero means "not set",
  // while a negative port counts as set and fails the range check.
  if (o.Port == 0 && o.PortRange.empty()) return Fail(Plain("either port or port-range must be set"));
  if (o.Port != 0) {
    if (!o.PortRange.empty()) return Fail(Plain("port and port-range cannot be set at the same time"));
    if (o.Port < 1 || o.Port > 65535) return Fail(Plain("port must be between 1 and 65535"));
  }
  if (!o.PortRange.empty()) {
    // Splits at the first dash: "2000-2010" gives 2000 and 2010. Without a dash both ends stay
    // empty, so "1000:2000" gets the same format error as text that is not a number.
    const auto dash = o.PortRange.find('-');
    std::optional<int> begin, end;
    if (dash != std::string::npos) {
      begin = Decimal(std::string_view(o.PortRange).substr(0, dash));
      end = Decimal(std::string_view(o.PortRange).substr(dash + 1));
    }
    if (!begin || !end) return Fail(Plain("invalid port-range format"));
    if (*begin < 1 || *begin > 65535) return Fail(Plain("begin port must be between 1 and 65535"));
    if (*end < 1 || *end > 65535) return Fail(Plain("end port must be between 1 and 65535"));
    // Equal ends are allowed, so "443-443" is a range of one port.
    if (*end < *begin) return Fail(Plain("begin port must be less than or equal to end port"));
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Plain("transport must be TCP or UDP"));
  if (o.UserName.empty()) return Fail(Plain("username is empty"));
  if (o.Password.empty()) return Fail(Plain("password is empty"));
  // An empty level or mode is valid and leaves the client configuration's own default in place.
  if (!o.Multiplexing.empty() && IndexOf(kMultiplexing, o.Multiplexing) < 0)
    return Fail(Plain(fmt::format("invalid multiplexing level: {}", o.Multiplexing)));
  if (!o.HandshakeMode.empty() && IndexOf(kHandshake, o.HandshakeMode) < 0)
    return Fail(Plain(fmt::format("invalid handshake mode: {}", o.HandshakeMode)));
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(p.error().WithText(fmt::format("failed to decode traffic pattern {}: {}",
                                                          Quoted(o.TrafficPattern), p.error().Message())));
    auto v = mieru::ValidateTrafficPattern(*p);
    if (!v) return Fail(v.error().WithText(
        fmt::format("invalid traffic pattern {}: {}", Quoted(o.TrafficPattern), v.error().Message())));
  }
  return Ok();
}

// Validation comes first because the code below relies on it: the name lookups cannot give -1, and
// the pattern is dereferenced without a check.
Result<mieru::ClientConfig> BuildMieruClientConfig(const MieruOption& o) {
  if (auto v = ValidateMieruOption(o); !v) return Fail(v.error().Wrap("failed to validate mieru option"));
  mieru::ClientConfig c;
  c.profile_name = o.Name;
  c.user = o.UserName;
  c.password = o.Password;
  // Only one of the two fields is filled: "::1" parses as an address and goes to server_ip,
  // "proxy.example" goes to server_domain.
  if (net::ParseIP(o.Server)) c.server_ip = o.Server;
  else c.server_domain = o.Server;
  mieru::PortBinding b;
  if (o.Port != 0) b.port = o.Port;
  else b.port_range = o.PortRange;
  b.protocol = o.Transport == "UDP" ? mieru::TransportProtocol::kUDP : mieru::TransportProtocol::kTCP;
  c.ports.push_back(b);
  if (!o.Multiplexing.empty()) c.multiplexing = mieru::MultiplexingLevel(IndexOf(kMultiplexing, o.Multiplexing));
  if (!o.HandshakeMode.empty()) c.handshake = mieru::HandshakeMode(IndexOf(kHandshake, o.HandshakeMode));
  // Decoding this same string already succeeded during validation, so the result is used directly.
  if (!o.TrafficPattern.empty()) c.traffic_pattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  c.bypass_dialer_dns = true;
  return c;
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption o) {
  auto cfg = BuildMieruClientConfig(o);
  if (!cfg) return Fail(cfg.error().Wrap("failed to build mieru client config"));
  int port = o.Port;
  // The adapter's address has room for one port, so a range is represented by its first:
  // "2000-2010" gives 2000. The client configuration still holds the full range.
  if (port == 0) port = *Decimal(std::string_view(o.PortRange).substr(0, o.PortRange.find('-')));
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, port), constant::AdapterType::Mieru);
  s.UDP = o.UDP;
  s.XUDP = false;
  // The option is moved here, so everything read from it, such as UDP above, has to come earlier.
  auto m = std::make_shared<Mieru>(s, std::move(o));
  if (auto r = m->client_.Store(std::move(*cfg)); !r) return Fail(r.error().Wrap("failed to store mieru client config"));
  return m;
}

Mieru::Mieru(const BaseSettings& s, MieruOption o) : Base(s), option_(std::move(o)) {
  // Reads option_ and not o, which has been moved from by now.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// Holding the mutex from the check to the start means that of several simultaneous first dials one
// starts the client and the others find it running.
Result<> Mieru::EnsureClientIsRunning() {
  std::lock_guard l(mu_);
  if (client_.IsRunning()) return Ok();
  NIMBRA_TRY(auto cfg, client_.Load());
  // The callbacks capture copies of the dialer and the preference instead of this, so they do not
  // depend on the adapter's lifetime.
  auto dialer = dialer_;
  cfg.dial_tcp = [dialer](task::Context ctx, std::string addr) { return dialer->DialContext(std::move(ctx), "tcp", addr); };
  cfg.listen_udp = [dialer](task::Context ctx, net::AddrPort server) {
    return ListenPacket(dialer, std::move(ctx), server);
  };
  const auto prefer = prefer_;
  cfg.resolve = [prefer](task::Context ctx, std::string host) { return LookupIP(std::move(ctx), std::move(host), prefer); };
  // The callbacks are set on a loaded copy, so it has to be stored back before Start for the
  // client to use them.
  NIMBRA_TRY_VOID(client_.Store(std::move(cfg)));
  if (auto r = client_.Start(); !r) return Fail(r.error().Wrap("failed to start mieru client"));
  return Ok();
}

Result<> Mieru::Close() {
  // Takes the same mutex as the start, so a stop cannot fall in the middle of one. Closing an
  // adapter that is not running succeeds and does nothing.
  std::lock_guard l(mu_);
  if (client_.IsRunning()) return client_.Stop();
  return Ok();
}

Task<Result<net::ConnPtr>> Mieru::Stream(task::Context ctx, socks5::Addr target, bool udp) {
  if (auto r = EnsureClientIsRunning(); !r) co_return Fail(r.error());
  // The mutex was released when EnsureClientIsRunning returned, so it is not held across this
  // suspension. The target is not moved because the failure text still needs it.
  auto s = co_await client_.DialStream(std::move(ctx), target, udp);
  if (!s) co_return Fail(s.error().WithText(fmt::format("dial to {} failed: {}", target.String(), s.error().Message())));
  co_return *s;
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(task::Context ctx, const constant::Metadata& m) {
  // A host name wins over an address, so the name itself travels to the server, as in
  // "example.com:80". The destination address is used when there is no name.
  auto target = !m.Host.empty() ? socks5::AddrFromHostPort(m.Host, m.DstPort)
                                : socks5::AddrFromStdAddrPort(net::AddrPort(m.DstIP ? *m.DstIP : net::IP(), m.DstPort));
  auto s = co_await Stream(std::move(ctx), std::move(target), false);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // ResolveUDP writes its result into the metadata, and the caller's record is const, so a copy is
  // resolved.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto ap = m.UDPAddr();
  if (!ap) co_return Fail(Error::New("mieru: no UDP destination"));
  auto s = co_await Stream(std::move(ctx), socks5::AddrFromStdAddrPort(*ap), true);
  if (!s) co_return Fail(s.error());
  auto pc = std::make_shared<mieru::PacketConn>(std::move(*s));
  // shared_from_this requires the adapter to be owned by a shared_ptr, which NewMieru provides.
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

}  // namespace nimbra::outbound
