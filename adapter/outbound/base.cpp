/*
 * Turns parsed proxy options into dialer and TLS settings, supplies the default adapter behaviour,
 * and holds the connection wrappers and address helpers that protocol adapters share. An adapter's
 * options become a BaseSettings for the Base constructor, and DialOptions later turns the stored
 * values into dialer options. A dialled connection goes through NewConn or NewPacketConn, which
 * add a deadline layer where needed and record the adapter in the chain. AutoCloseProxyAdapter
 * then attaches itself to that connection through RefHolder, so the inner adapter is not closed by
 * its destructor while such connections live. Name lookups share ResolveIPWithResolver, and the
 * caller chooses the resolver.
 */
#include "adapter/outbound/base.h"

#include <cstring>
#include <random>

#include "common/json/json.h"
#include "common/utils/hash.h"
#include "common/net/deadline/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/ca/ca.h"
#include "transport/mux/client.h"
#include "component/proxydialer/proxydialer.h"
#include "log/log.h"

namespace nimbra::outbound {

// ---------------------------------------------------------------------------
// Options and the base

void RealityOptions::Describe(structure::Fields<RealityOptions>& f) {
  f("PublicKey", &RealityOptions::PublicKey, R"(proxy:"public-key")");
  f("ShortID", &RealityOptions::ShortID, R"(proxy:"short-id,omitempty")");
  f("SupportX25519MLKEM768", &RealityOptions::SupportX25519MLKEM768, R"(proxy:"support-x25519mlkem768,omitempty")");
}

// An empty public key is a success holding a null pointer, so callers must test the pointer as
// well as the Result before using REALITY.
Result<tls::RealityConfigPtr> RealityOptions::Parse() const {
  if (PublicKey.empty()) return tls::RealityConfigPtr();
  auto key = tls::reality::DecodeKey(PublicKey);
  // The length must be checked before the copy below, which writes key->size() bytes into the
  // fixed-size field without any bound of its own.
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  auto c = std::make_shared<tls::RealityConfig>();
  std::copy(key->begin(), key->end(), c->PublicKey.begin());
  // Two text characters make one byte, so 16 characters give 8 and pass, while 18 give 9 and are
  // refused before decoding.
  if (ShortID.size() / 2 > 8) return Fail(Error::New("invalid REALITY short id"));
  auto id = tls::reality::DecodeShortId(ShortID);
  if (!id) return Fail(Error::New("invalid REALITY short ID"));
  c->ShortID = *id;
  c->SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return tls::RealityConfigPtr(std::move(c));
}

// DialerForAPI, TunnelForAPI and ProviderName are left out on purpose: they have no profile key
// and must be filled in by code before NewDialer or Settings reads them.
void BasicOption::Describe(structure::Fields<BasicOption>& f) {
  f("TFO", &BasicOption::TFO, R"(proxy:"tfo,omitempty")");
  f("MPTCP", &BasicOption::MPTCP, R"(proxy:"mptcp,omitempty")");
  f("Interface", &BasicOption::Interface, R"(proxy:"interface-name,omitempty")");
  f("RoutingMark", &BasicOption::RoutingMark, R"(proxy:"routing-mark,omitempty")");
  f("IPVersion", &BasicOption::IPVersion, R"(proxy:"ip-version,omitempty")");
  f("DialerProxy", &BasicOption::DialerProxy, R"(proxy:"dialer-proxy,omitempty")");
}

// Picks the first match of three: an injected dialer, a hop through the named proxy, then the
// system dialer. Only the last one receives opts, so interface, mark and IP preference have no
// effect on the other two.
std::shared_ptr<constant::Dialer> BasicOption::NewDialer(DialOpts opts) const {
  if (DialerForAPI) return DialerForAPI;
  // The hop through another proxy ignores this adapter's socket options.
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return dialer::NewDialer(std::move(opts));
}

// UDP and XUDP are not set here and stay false; an adapter that supports them has to switch them
// on in the returned settings before constructing its Base.
BaseSettings BasicOption::Settings(std::string name, std::string addr, constant::AdapterType type) const {
  BaseSettings s;
  s.Name = std::move(name);
  s.Addr = std::move(addr);
  s.Type = type;
  s.ProviderName = ProviderName;
  s.TFO = TFO;
  s.MPTCP = MPTCP;
  s.Interface = Interface;
  s.RoutingMark = RoutingMark;
  s.Prefer = IPVersion.value;
  return s;
}

// dialer_ is not set here and starts out null, so DialServer answers ErrNoSupport until a derived
// adapter assigns one. The id is freshly generated for each object, so two adapters built from
// equal settings still differ in it.
Base::Base(const BaseSettings& s)
    : name_(s.Name),
      addr_(s.Addr),
      tp_(s.Type),
      pd_name_(s.ProviderName),
      udp_(s.UDP),
      xudp_(s.XUDP),
      tfo_(s.TFO),
      mptcp_(s.MPTCP),
      iface_(s.Interface),
      rmark_(s.RoutingMark),
      prefer_(s.Prefer),
      id_(utils::NewUUIDV4()) {}

// Default for adapters that do not override it: the call fails with ErrNoSupport when awaited,
// without touching the context or metadata.
Task<Result<constant::ConnPtr>> Base::DialContext(task::Context, const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(task::Context, const constant::Metadata&) {
  co_return Fail(ErrNoSupport);
}

Result<std::string> Base::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("id").String(id_.String()).Key("type").String(constant::ToString(tp_)).EndObject();
  return w.Take();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.XUDP = xudp_;
  i.TFO = tfo_;
  i.MPTCP = mptcp_;
  i.Interface = iface_;
  i.RoutingMark = rmark_;
  i.ProviderName = pd_name_;
  return i;
}

// Only settings that differ from their defaults yield an option: an empty interface, a zero mark,
// DualStack and false flags add nothing, so the dialer's own defaults stay in force.
DialOpts Base::DialOptions() const {
  DialOpts o;
  if (!iface_.empty()) o.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) o.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    // The flag selects the family: true restricts dialling to IPv4, false to IPv6. The two Prefer
    // cases below only order the families and do not exclude one.
    case constant::DNSPrefer::IPv4Only: o.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: o.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: o.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: o.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) o.push_back(dialer::WithTFO(true));
  if (mptcp_) o.push_back(dialer::WithMPTCP(true));
  return o;
}

// The dial error is rewritten with the server address in front, because the cause alone would not
// tell which proxy server failed.
Task<Result<net::ConnPtr>> Base::DialServer(task::Context ctx) {
  if (!dialer_) co_return Fail(ErrNoSupport);
  auto c = co_await dialer_->DialContext(std::move(ctx), "tcp", addr_);
  if (!c) co_return Fail(c.error().WithText(addr_ + " connect error: " + c.error().Message()));
  co_return std::move(*c);
}

// Writes the result into the caller's m, which must therefore outlive the task. An address already
// present is kept without a lookup, and Host is left in place, so code that prefers Host, such as
// SerializesSocksAddr, still sends the name.
Task<Result<>> Base::ResolveUDP(task::Context ctx, constant::Metadata& m) {
  if (m.DstIP) co_return Ok();
  // The engine's default resolver; the system's only while DNS is off.
  auto ip = co_await ResolveIPWithResolver(ctx, m.Host, prefer_, resolver::MainResolver());
  if (!ip) co_return Fail(ip.error().WithText("can't resolve ip: " + ip.error().Message()));
  m.DstIP = *ip;
  co_return Ok();
}

// ---------------------------------------------------------------------------
// Chain-carrying connections

namespace {

// Gives an empty string when the text does not split into host and port, so the RemoteDestination
// methods using it can return empty.
std::string HostOf(const std::string& hostport) {
  auto hp = net::SplitHostPort(hostport);
  return hp ? hp->first : std::string();
}

// Forwards I/O unchanged and adds only bookkeeping: the chain, the destination text and held
// references. Because the bytes are not altered, it can declare both directions replaceable by its
// Upstream.
class ChainConn final : public constant::Conn, public RefHolder {
 public:
  ChainConn(net::ConnPtr c, std::string adapter_addr) : conn_(std::move(c)), adapter_addr_(std::move(adapter_addr)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return conn_->Write(buf); }
  Result<> Close() override { return conn_->Close(); }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // A fast-open or lazily handshaking layer anywhere below (the deadline
  // layer in between does not answer for it) still owes its first write.
  bool NeedHandshake() const override { return net::NeedHandshake(*conn_); }

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  const constant::Chain& Chains() const override { return chains_.chain; }
  const constant::Chain& ProviderChains() const override { return chains_.providers; }
  // Tries the connection's actual remote address first, host before IP, and falls back to the host
  // part of the adapter's server address when the remote is empty or cannot be parsed.
  std::string RemoteDestination() const override {
    auto ra = conn_->RemoteAddr();
    if (!ra.Empty()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(ra)) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP) return m.DstIP->to_string();
      }
    }
    return HostOf(adapter_addr_);
  }
  // Replaces conn_ with a layer that holds ref, so ref lives as long as that layer. Call it before
  // the connection is handed out: a pointer taken from Upstream earlier would refer to the layer
  // beneath and not to the one holding ref.
  void AddRef(std::shared_ptr<void> ref) override { conn_ = net::NewRefConn(conn_, std::move(ref)); }

 private:
  net::ConnPtr conn_;
  std::string adapter_addr_;
  constant::ChainRecord chains_;
};

using ResolveFn = std::function<Task<Result<>>(task::Context, constant::Metadata&)>;

// Packet counterpart of ChainConn. It also owns a shared_ptr to its adapter, because ResolveUDP
// can be called long after the dial and is answered by that adapter.
class ChainPacketConn final : public constant::PacketConn, public RefHolder {
 public:
  ChainPacketConn(net::PacketConnPtr pc, std::string name, std::string addr, ProxyAdapterPtr adapter)
      : conn_(std::move(pc)),
        adapter_name_(std::move(name)),
        conn_id_(utils::NewUUIDV4().String()),
        adapter_addr_(std::move(addr)),
        adapter_(std::move(adapter)) {}

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override { return conn_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    return conn_->WriteTo(buf, to);
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Result<> Close() override { return conn_->Close(); }
  // The adapter name and the id drawn once in the constructor travel with the local address, so
  // connections sharing one underlying address can still be told apart, and repeated calls report
  // the same id.
  net::Addr LocalAddr() const override { return net::NewCustomAddr(adapter_name_, conn_id_, conn_->LocalAddr()); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  const constant::Chain& Chains() const override { return chains_.chain; }
  const constant::Chain& ProviderChains() const override { return chains_.providers; }
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }
  // Returns the adapter's task directly, so m is held by reference and must stay valid until that
  // task finishes.
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override {
    return adapter_->ResolveUDP(std::move(ctx), m);
  }
  void AddRef(std::shared_ptr<void> ref) override { conn_ = packet::NewRefPacketConn(conn_, std::move(ref)); }

 private:
  net::PacketConnPtr conn_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
  ProxyAdapterPtr adapter_;
  constant::ChainRecord chains_;
};

}  // namespace

// A negative native handle means there is no system socket to rely on for deadlines, so the
// deadline layer goes in first. It must sit below ChainConn, whose SetReadDeadline and
// SetWriteDeadline simply forward down.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  if (c->NativeHandle() < 0) c = net::NewDeadlineConn(std::move(c));
  auto out = std::make_shared<ChainConn>(std::move(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

// Anything other than a kernel UDP socket gets the deadline layer before wrapping. Passing the
// adapter as a shared_ptr matters, since the wrapper stores it for later ResolveUDP calls.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& a) {
  if (!packet::IsKernelUdp(*pc)) pc = net::deadline::NewEnhancePacketConn(std::move(pc));
  auto out = std::make_shared<ChainPacketConn>(std::move(pc), a->Name(), a->Addr(), a);
  out->AppendToChains(*a);
  return out;
}

// ---------------------------------------------------------------------------
// Auto-close wrapper

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() {
  // The last owner let go: close now unless Close already ran.
  if (!closed_) (void)Close();
}

// The lock is held across the inner close, so a concurrent caller waits and then receives the same
// stored result. A failed close is stored too and is not retried.
Result<> AutoCloseProxyAdapter::Close() {
  std::lock_guard lk(mu_);
  if (!closed_) {
    log::Debugln("Closing outdated proxy [%s]", inner_->Name());
    closed_ = inner_->Close();
  }
  return *closed_;
}

// The connection takes a shared reference to this wrapper, which delays the closing destructor
// until the connection is gone. This needs the wrapper to be owned by a shared_ptr, as
// shared_from_this throws otherwise. A connection that is no RefHolder is returned as it is and
// does not extend the adapter's life.
Task<Result<constant::ConnPtr>> AutoCloseProxyAdapter::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await inner_->DialContext(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  if (auto* ar = dynamic_cast<RefHolder*>(c->get())) ar->AddRef(shared_from_this());
  co_return std::move(*c);
}

Task<Result<constant::PacketConnPtr>> AutoCloseProxyAdapter::ListenPacketContext(task::Context ctx,
                                                                                const constant::Metadata& m) {
  auto c = co_await inner_->ListenPacketContext(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  if (auto* ar = dynamic_cast<RefHolder*>(c->get())) ar->AddRef(shared_from_this());
  co_return std::move(*c);
}

// ---------------------------------------------------------------------------
// TLS towards servers

Result<tls::ConfigPtr> NewServerTLSConfig(const ServerTLSOption& o) {
  // opt shares this object rather than copying it, so the server name and verification flag set
  // here are already in place when the certificate component works on it.
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = o.ServerName;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.Fingerprint = o.Fingerprint;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  return ca::GetTLSConfig(opt);
}

// An unrecognised name is not an error: it yields nullopt, which is also the default of
// ServerTLSHandshake's fp parameter.
std::optional<tls::HelloIdentity> ClientFingerprint(std::string_view name) {
  auto [id, ok] = tls::GetFingerprint(name);
  if (!ok) return std::nullopt;
  return id;
}

// Takes ownership of c and passes it into the handshake, so the caller must not use it afterwards,
// whatever the outcome. addr serves only to label the error.
Task<Result<net::ConnPtr>> ServerTLSHandshake(task::Context ctx, net::ConnPtr c, tls::ConfigPtr cfg,
                                              std::string addr, std::optional<tls::HelloIdentity> fp,
                                              bool http11, ech::ConfigPtr ech) {
  auto t = co_await tls::ClientWithFingerprint(std::move(ctx), std::move(c), std::move(cfg), fp, http11,
                                               std::move(ech));
  if (!t) co_return Fail(t.error().WithText(addr + " connect error: " + t.error().Message()));
  co_return net::ConnPtr(std::move(*t));
}

// ---------------------------------------------------------------------------
// Address helpers

std::array<uint8_t, 8> XUDPGlobalID(const constant::Metadata& m) {
  std::array<uint8_t, 8> id{};
  // Without a full source there is nothing to tell flows apart by, so the all-zero id is returned
  // instead of a hash of an incomplete address.
  if (m.SrcPort == 0 || !m.SrcIP) return id;
  const uint64_t h = utils::MapHash(m.SourceAddress());
  std::memcpy(id.data(), &h, 8);
  return id;
}

// Works on a copy, leaving the caller's destination intact. DstIP is cleared because the real
// address would otherwise travel along with the marker host; the source fields are kept.
constant::Metadata PacketAddrMarker(const constant::Metadata& m) {
  constant::Metadata marker = m;
  marker.Host = std::string(mux::kPacketAddrDestination);
  marker.DstIP.reset();
  marker.DstPort = mux::kPacketAddrPort;
  return marker;
}

// Layout is a type byte, the address, then the port in big-endian order: port 443 becomes 0x01
// 0xBB. Buffers start uninitialized, so each branch must fill every byte.
Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& m) {
  auto put_port = [&m](std::span<std::byte> b) {
    b[b.size() - 2] = std::byte(m.DstPort >> 8);
    b[b.size() - 1] = std::byte(m.DstPort & 0xff);
  };
  // A host name wins over an IP, leaving the lookup to the far side. With neither present the
  // result is a domain address of length zero.
  if (!m.Host.empty() || !m.DstIP) {
    if (m.Host.size() > 255) return Fail(ErrHostTooLong);
    // The extra 4 bytes are type, length and two for the port, so an 11-character host takes 15
    // bytes. The 255 limit above exists because the length must fit in one byte.
    auto a = socks5::Addr::Uninitialized(4 + m.Host.size());
    auto b = a.MutableBytes();
    b[0] = std::byte(socks5::kAtypDomainName);
    b[1] = std::byte(m.Host.size());
    std::memcpy(b.data() + 2, m.Host.data(), m.Host.size());
    put_port(b);
    return a;
  }
  if (m.DstIP->is_v4()) {
    // One type byte, 4 address bytes and 2 port bytes make 7; the IPv6 form below has 16 address
    // bytes and so takes 19.
    auto a = socks5::Addr::Uninitialized(7);
    auto b = a.MutableBytes();
    b[0] = std::byte(socks5::kAtypIPv4);
    auto ip = m.DstIP->to_v4().to_bytes();
    std::memcpy(b.data() + 1, ip.data(), 4);
    put_port(b);
    return a;
  }
  auto a = socks5::Addr::Uninitialized(19);
  auto b = a.MutableBytes();
  b[0] = std::byte(socks5::kAtypIPv6);
  auto ip = m.DstIP->to_v6().to_bytes();
  std::memcpy(b.data() + 1, ip.data(), 16);
  put_port(b);
  return a;
}

namespace {
net::IP Pick(const resolver::IPs& ips) {
  // One generator per thread avoids both a lock and reseeding on each call.
  thread_local std::mt19937 rng{std::random_device{}()};
  // ips must not be empty: size() - 1 would wrap around and the index would run past the end. Both
  // bounds are inclusive, so three addresses draw from 0 to 2.
  return ips[std::uniform_int_distribution<size_t>(0, ips.size() - 1)(rng)];
}
}  // namespace

Task<Result<net::IP>> ResolveIPWithResolver(task::Context ctx, std::string host, constant::DNSPrefer prefer,
                                            resolver::ResolverPtr r) {
  using P = constant::DNSPrefer;
  // The Only preferences query a single family and never fall back to the other; the Prefer ones
  // and DualStack continue below.
  if (prefer == P::IPv4Only || prefer == P::IPv6Only) {
    // An if, not ?: around co_await, which g++ 12 miscompiles.
    auto lookup = prefer == P::IPv4Only ? &resolver::LookupIPv4WithResolver : &resolver::LookupIPv6WithResolver;
    auto ips = co_await lookup(ctx, host, r);
    if (!ips) co_return Fail(ips.error());
    if (ips->empty()) co_return Fail(resolver::ErrNoAddress);
    co_return Pick(*ips);
  }
  auto ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Fail(ips.error());
  auto [v4, v6] = resolver::SortationAddr(*ips);
  // Only IPv6Prefer puts IPv6 first; DualStack and IPv4Prefer both try IPv4 first. With IPv6Prefer
  // and a host that has only IPv4 addresses, first is empty and one of the IPv4 addresses is
  // returned.
  const auto& first = prefer == P::IPv6Prefer ? v6 : v4;
  const auto& second = prefer == P::IPv6Prefer ? v4 : v6;
  if (!first.empty()) co_return net::Unmap(Pick(first));
  if (!second.empty()) co_return Pick(second);
  co_return Fail(resolver::ErrNoAddress);
}

// The unnamed network argument is ignored. The proxy-server resolver is used here, whereas
// Base::ResolveUDP looks up destinations through the main one.
Task<Result<net::AddrPort>> ResolveUDPAddr(task::Context ctx, std::string, std::string address,
                                           constant::DNSPrefer prefer) {
  NIMBRA_CO_TRY(auto hp, net::SplitHostPort(address));
  auto ip = co_await ResolveIPWithResolver(ctx, hp.first, prefer, resolver::ProxyServerResolver());
  if (!ip) co_return Fail(ip.error());
  // This call returns the port along with the address, so the port must be parsed from its result
  // and not from hp.second.
  auto [cip, port] = resolver::LookupIP4P(*ip, hp.second);
  uint32_t p = 0;
  // At most five digits keeps an accepted value within 99999, well inside uint32_t. So "70000"
  // reaches the range check below, while "123456" and an empty port are reported as invalid
  // syntax.
  bool ok = !port.empty() && port.size() <= 5;
  for (char ch : port) {
    if (ch < '0' || ch > '9') ok = false;
    else p = p * 10 + uint32_t(ch - '0');
  }
  if (!ok) co_return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", port);
  if (p > 65535) co_return Failf("strconv.ParseUint: parsing \"{}\": value out of range", port);
  co_return net::AddrPort(cip, static_cast<uint16_t>(p));
}

}  // namespace nimbra::outbound
