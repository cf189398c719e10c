/*
 * Runs the tun inbound: it opens the device, puts a network stack on it and sends the flows to the
 * bridge. Listener::New parses the record, starts the interface monitor if needed, installs the
 * process-wide finder or routing mark, then opens the device and starts the stack. The stack calls
 * Handler, which answers hijacked DNS through the resolver, forwards pings and passes the rest on.
 * What New set up is recorded in Parts, which Close reads to undo it, also when New fails halfway.
 */
#include "listener/tun/tun.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <charconv>
#include <mutex>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "component/tun/device.h"
#include "component/tun/monitor.h"
#include "component/tun/stack.h"
#include "listener/bridge/bridge.h"
#include "log/log.h"

namespace nimbra::listener::tun {

namespace ntun = nimbra::tun;
using config::List;
using config::Prefix;
using namespace std::chrono_literals;

namespace {

constexpr auto kDnsReadTimeout = 10s;
constexpr auto kDnsRelayTimeout = 5s;
constexpr size_t kDnsMax = 2048;
constexpr uint32_t kDefaultOutputMark = 8228;

// Masks both the prefix and ip to the prefix length and compares the results; the family test
// keeps an IPv6 length off an IPv4 address. With a /30 whose last octet is 1, a neighbour ending
// in 2 also masks to 0 and matches, while one ending in 5 masks to 4 and does not.
bool InPrefixes(const List<Prefix>& list, const net::IP& ip) {
  for (const auto& p : list) {
    if (p.addr.is_v4() != ip.is_v4()) continue;
    auto a = p.Masked().addr;
    if (Prefix{ip, p.bits}.Masked().addr == a) return true;
  }
  return false;
}

// Gives the address after ip; ParseDnsHijack uses it to find the DNS address beside each tun
// address. The highest address wraps to all zeros.
net::IP Successor(const net::IP& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.to_v4().to_uint() + 1);
  auto b = ip.to_v6().to_bytes();
  // The work is in the condition: a byte that wraps from 255 to 0 carries into the one before it.
  // An ending of 00 ff becomes 01 00, and the loop stops at the first byte that does not wrap.
  for (int i = 15; i >= 0 && ++b[i] == 0; i--) {
  }
  return boost::asio::ip::address_v6(b);
}

cidr::Prefix ToCidr(const Prefix& p) { return cidr::Prefix{p.addr, p.bits}; }

// The stack's writer as the bridge wants it.
class BridgeWriter final : public bridge::PacketWriter {
 public:
  explicit BridgeWriter(ntun::PacketWriterPtr w) : w_(std::move(w)) {}
  // There is nothing to await here; success reports the whole packet as written. A v4-mapped
  // source is turned into plain IPv4 first.
  Task<Result<size_t>> WritePacket(net::ConstBytes b, const net::AddrPort& from) override {
    auto r = w_->WritePacket({reinterpret_cast<const uint8_t*>(b.data()), b.size()},
                             net::AddrPort(net::Unmap(from.addr), from.port));
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

 private:
  ntun::PacketWriterPtr w_;
};

bridge::InboundMetadata Describe(const net::AddrPort& src, const net::AddrPort& dst) {
  return {"tun", packet::Socksaddr::From(src.Unmapped()), packet::Socksaddr::From(dst.Unmapped())};
}

// The interface finder of auto-detect-interface.
class Finder final : public dialer::InterfaceFinder {
 public:
  Finder(std::string tun_name, ntun::DefaultInterfaceMonitor* monitor) : tun_(std::move(tun_name)), monitor_(monitor) {}
  std::string FindInterfaceName(const net::IP& dst) override {
    // Tried in order: the interface for dst itself, then the default one. The unspecified entries
    // skip the lookup by address and go straight to the monitor.
    const net::IP candidates[] = {dst, boost::asio::ip::address_v4::any(), boost::asio::ip::address_v6::any()};
    for (const auto& c : candidates) {
      std::string name = DefaultInterfaceName(c);
      // Binding to the tun itself would send the engine's own traffic back into the device, so the
      // next candidate is tried.
      if (name == tun_) {
        log::Warnln("[TUN] Auto detect interface for %s get same name with tun", dst.to_string());
        continue;
      }
      if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for %s get empty name.", dst.to_string());
        continue;
      }
      log::Debugln("[TUN] Auto detect interface for %s --> %s", dst.to_string(), name);
      return name;
    }
    log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst.to_string());
    return "<invalid>";
  }

 private:
  std::string DefaultInterfaceName(const net::IP& addr) {
    if (!addr.is_unspecified()) {
      if (auto i = iface::ResolveInterfaceByAddr(addr); i && *i) return (*i)->Name;
    }
    return monitor_->DefaultInterface();
  }
  std::string tun_;
  ntun::DefaultInterfaceMonitor* monitor_;
};

std::mutex g_finder_mu;  // makes the finder slot's install and removal compare-and-swap

// Receives the flows of the stack. DNS targets are tested first, so a hijacked query goes to the
// resolver and never to the bridge, for TCP and UDP alike.
class Handler final : public ntun::Handler {
 public:
  Handler(std::shared_ptr<bridge::ListenerHandler> b, std::vector<net::AddrPort> dns, List<Prefix> in4,
          List<Prefix> in6, bool disable_icmp)
      : bridge_(std::move(b)), dns_(std::move(dns)), inet4_(std::move(in4)), inet6_(std::move(in6)),
        disable_icmp_(disable_icmp) {}

  Task<void> NewConnection(net::ConnPtr conn, net::AddrPort src, net::AddrPort dst) override {
    if (ShouldHijackDns(dns_, dst)) {
      log::Debugln("[DNS] hijack tcp:%s", dst.String());
      auto r = co_await resolver::RelayDnsConn(task::Context::Background(), std::move(conn), kDnsReadTimeout);
      (void)r;
      co_return;
    }
    auto r = co_await bridge_->NewConnection(task::Context::Background(), std::move(conn), Describe(src, dst));
    (void)r;
  }

  void NewPacket(pool::Buffer payload, net::AddrPort src, net::AddrPort dst, ntun::PacketWriterPtr writer) override {
    if (ShouldHijackDns(dns_, dst)) {
      log::Debugln("[DNS] hijack udp:%s from %s", dst.String(), src.String());
      // NewPacket is no coroutine and cannot wait for the answer, so the relay runs as a task of
      // its own that owns the payload and the writer.
      task::Spawn(task::Workers().Next(), RelayDns(std::move(payload), dst, std::move(writer)), "tun dns");
      return;
    }
    bridge_->NewPacket(task::Context::Background(), src, std::move(payload), Describe(src, dst),
                       std::make_shared<BridgeWriter>(std::move(writer)));
  }

  bool PingLocally(const net::IP& src, const net::IP& dst) override {
    // True when ICMP forwarding is off, when dst lies in the tun's own prefixes, or when it is a
    // fake IP, which stands for a name and has no host behind it to answer.
    bool local = disable_icmp_ || InPrefixes(inet4_, dst) || InPrefixes(inet6_, dst) || resolver::IsFakeIP(dst);
    if (local)
      log::Infoln("[ICMP] %s %s --> %s using fake ping echo", dst.is_v4() ? "icmp" : "icmpv6", src.to_string(),
                  dst.to_string());
    else
      log::Infoln("[ICMP] %s %s --> %s using DIRECT", dst.is_v4() ? "icmp" : "icmpv6", src.to_string(), dst.to_string());
    return local;
  }

  void ForwardPing(const net::IP&, const net::IP& dst, std::span<const uint8_t> icmp, PingDone done) override {
    // icmp is only borrowed, and the task can run after this call returns, so the bytes are
    // copied.
    std::vector<uint8_t> req(icmp.begin(), icmp.end());
    task::Spawn(task::Workers().Next(), Ping(dst, std::move(req), std::move(done)), "tun ping");
  }

 private:
  static Task<void> RelayDns(pool::Buffer query, net::AddrPort dst, ntun::PacketWriterPtr writer) {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kDnsRelayTimeout);
    std::vector<uint8_t> answer(kDnsMax), spill;
    auto q = query.Content();
    // A view into query, which the coroutine frame owns as a parameter, so it stays valid across
    // the wait below.
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(q.data()), q.size());
    auto r = co_await resolver::RelayDnsPacketWithLimit(ctx, payload, answer, spill, kDnsMax);
    cancel();
    // On failure or timeout nothing is written and the client is left to retry. Otherwise the
    // answer goes out with dst as its source, the address the client asked.
    if (!r) co_return;
    (void)writer->WritePacket(*r, dst);
  }

  // One echo over a kernel ping socket, bound like the engine's own sockets.
  static Task<void> Ping(net::IP dst, std::vector<uint8_t> req, PingDone done) {
    using namespace asio::experimental::awaitable_operators;
    const bool v4 = dst.is_v4();
    // A datagram ICMP socket needs no raw-socket rights, but Linux limits it to the groups in
    // ping_group_range, so opening can fail. The kernel sets its own echo identifier and delivers
    // the matching replies.
    int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
    if (fd < 0) {
      log::Warnln("[ICMP] failed to connect to %s", dst.to_string());
      done({});
      co_return;
    }
    std::string name = dialer::GlobalInterface();
    if (name.empty())
      if (auto f = dialer::GlobalInterfaceFinder()) name = f->FindInterfaceName(dst);
    if (!name.empty()) (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size()));
    if (int mark = dialer::GlobalRoutingMark()) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      auto b = dst.to_v4().to_bytes();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      auto b = dst.to_v6().to_bytes();
      std::memcpy(&s->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    auto ex = co_await asio::this_coro::executor;
    // From here sd owns fd and closes it on return. The exit above comes before there is a
    // descriptor to close.
    asio::posix::stream_descriptor sd(ex, fd);
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      log::Warnln("[ICMP] failed to connect to %s", dst.to_string());
      done({});
      co_return;
    }
    log::Debugln("[ICMP] success connect to %s", dst.to_string());
    asio::steady_timer timer(ex, 5s);
    auto wait = sd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
    auto sleep = timer.async_wait(use_nothrow);
    // The first to finish cancels the other: index 0 means the wait on the socket ended, index 1
    // that the 5 seconds ran out.
    auto which = co_await (std::move(wait) || std::move(sleep));
    std::vector<uint8_t> reply(65536);
    // Since fd is non-blocking, recv returns -1 rather than hang if the wait ended without data.
    // Each return from Ping comes after one call of done, with an empty span for no reply.
    ssize_t n = which.index() == 0 ? ::recv(fd, reply.data(), reply.size(), 0) : -1;
    done(n > 0 ? std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)) : std::span<const uint8_t>());
  }

  std::shared_ptr<bridge::ListenerHandler> bridge_;
  std::vector<net::AddrPort> dns_;
  List<Prefix> inet4_, inet6_;
  bool disable_icmp_;
};

std::string PrefixList(const List<Prefix>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ' ';
    out += l[i].ToText();
  }
  return out + "]";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads an unsigned number with an optional base prefix: 0x, 0o, 0b, or a bare leading 0 for
// octal. So "0x1F" is 31, "010" is 8 and "08" is an error, while a lone "0" is read as decimal.
Result<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character it cannot use, so the end check turns "10a" into an
  // error instead of 10.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  if (v > max) return Failf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  return v;
}

}  // namespace

// Splits at the first colon and holds both ends to max. "1000:2000" gives {1000, 2000}; with max
// 65535, "1:70000" fails. A second colon stays in the end text, where ParseUint rejects it.
Result<std::pair<uint32_t, uint32_t>> ParseRange(std::string_view text, uint32_t max) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Failf("missing ':' in range: {}", text);
  if (colon == 0) return Failf("missing range start: {}", text);
  if (colon + 1 == text.size()) return Failf("missing range end: {}", text);
  auto start = ParseUint(text.substr(0, colon), max);
  if (!start) return Fail(start.error().Wrap("parse range start"));
  auto end = ParseUint(text.substr(colon + 1), max);
  if (!end) return Fail(end.error().Wrap("parse range end"));
  return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(*start), static_cast<uint32_t>(*end));
}

// 6, 8 or 20 octets in hexadecimal: pairs grouped by colons or hyphens, or
// groups of four digits separated by dots.
Result<> ParseMAC(std::string_view s) {
  auto bad = [&] { return Failf("address {}: invalid MAC address", s); };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  size_t octets = 0;
  // The size test comes first, so s[4] exists. 14 characters are three dotted groups: (14 + 1) / 5
  // * 2 = 6 octets.
  if (s.size() >= 14 && s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    for (size_t i = 0; i < s.size(); ++i)
      if ((i % 5 == 4) ? s[i] != '.' : !hex(s[i])) return bad();
    octets = (s.size() + 1) / 5 * 2;
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    if ((s.size() + 1) % 3 != 0) return bad();
    // Comparing with s[2] rejects a mix of colons and hyphens. 17 characters give (17 + 1) / 3 = 6
    // octets.
    for (size_t i = 0; i < s.size(); ++i)
      if ((i % 3 == 2) ? s[i] != s[2] : !hex(s[i])) return bad();
    octets = (s.size() + 1) / 3;
  } else {
    return bad();
  }
  if (octets != 6 && octets != 8 && octets != 20) return bad();
  return Ok();
}

// Collects the addresses whose traffic counts as DNS: the configured entries, then the address
// after each tun address on port 53. The latter are also added to dns_server_ip if it is not null.
// One bad entry fails the whole list.
Result<std::vector<net::AddrPort>> ParseDnsHijack(const config::Tun& t, std::vector<std::string>* dns_server_ip) {
  std::vector<net::AddrPort> out;
  for (const auto& entry : t.DNSHijack) {
    std::string_view e = entry;
    if (auto at = e.find("://"); at != std::string_view::npos) e = e.substr(at + 3);
    std::string text(e);
    if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
    auto ap = net::AddrPort::Parse(text);
    // A target without a port is a DNS server: port 53.
    if (!ap)
      if (auto ip = net::ParseIP(text.starts_with('[') && text.ends_with(']') ? text.substr(1, text.size() - 2) : text))
        ap = net::AddrPort(*ip, 53);
    if (!ap) return Fail(ap.error().WithText("parse dns-hijack url error: " + ap.error().Message()));
    out.push_back(ap->Unmapped());
  }
  for (const auto* list : {&t.Inet4Address, &t.Inet6Address}) {
    for (const auto& p : *list) {
      net::IP next = Successor(p.addr);
      out.emplace_back(next, 53);
      if (dns_server_ip) dns_server_ip->push_back(next.to_string());
    }
  }
  return out;
}

bool ShouldHijackDns(const std::vector<net::AddrPort>& targets, const net::AddrPort& dst) {
  const net::AddrPort d = dst.Unmapped();
  for (const auto& t : targets) {
    if (t.addr == d.addr && t.port == d.port) return true;
    // An unspecified address stands for every destination on the target's
    // own port, never on every port.
    if (t.addr.is_unspecified() && d.port == t.port) return true;
  }
  return false;
}

// What a running listener holds. A null pointer, zero mark or empty list means there is nothing of
// that kind to undo, so Close skips it. Members are destroyed in reverse order, which puts the
// stack before the device it was given by raw pointer.
struct Listener::Parts {
  std::shared_ptr<Handler> handler;
  std::unique_ptr<ntun::Device> device;
  std::shared_ptr<ntun::Stack> stack;
  std::unique_ptr<ntun::DefaultInterfaceMonitor> monitor;
  std::shared_ptr<Finder> finder;
  int32_t output_mark = 0;
  std::vector<std::string> dns_server_ip;
};

Result<std::shared_ptr<Listener>> Listener::New(config::Tun options, constant::Tunnel& tunnel,
                                                inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;
  if (options.FileDescriptor == 0 && options.Device.empty()) options.Device = std::string(kDefaultDevice);
  if (options.FileDescriptor > 0)
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s", options.FileDescriptor,
                options.Device);

  ntun::Options dev;
  dev.name = options.Device;
  dev.mtu = options.MTU == 0 ? 9000 : options.MTU;
  dev.gso = options.GSO;
  for (const auto& p : options.Inet4Address) dev.inet4_address.push_back(ToCidr(p));
  for (const auto& p : options.Inet6Address) dev.inet6_address.push_back(ToCidr(p));
  dev.auto_route = options.AutoRoute;
  dev.strict_route = options.StrictRoute;
  dev.table_index = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  dev.rule_index = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  // Sorted by the prefix's own family, not by the list it came from, so the mixed and the
  // per-family lists can be merged.
  for (const auto* l : {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress})
    for (const auto& p : *l) (p.Is4() ? dev.route4 : dev.route6).push_back(ToCidr(p));
  for (const auto* l : {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress})
    for (const auto& p : *l) (p.Is4() ? dev.route_exclude4 : dev.route_exclude6).push_back(ToCidr(p));
  dev.include_interface.assign(options.IncludeInterface.begin(), options.IncludeInterface.end());
  dev.exclude_interface.assign(options.ExcludeInterface.begin(), options.ExcludeInterface.end());

  // Single values are one-value ranges ahead of the range texts.
  auto ranges = [](const auto& values, const List<std::string>& texts, uint32_t max, const char* what,
                   auto& out) -> Result<> {
    using T = typename std::decay_t<decltype(out)>::value_type::first_type;
    // A single 1000 becomes {1000, 1000}; a text such as "1000:2000" adds {1000, 2000} after it.
    // The first text that does not parse fails the load.
    for (auto v : values) out.emplace_back(T(v), T(v));
    for (const auto& text : texts) {
      auto p = ParseRange(text, max);
      if (!p) return Fail(p.error().Wrap(what));
      out.emplace_back(T(p->first), T(p->second));
    }
    return Ok();
  };
  NIMBRA_TRY_VOID(ranges(options.IncludeUID, options.IncludeUIDRange, 0xffffffff, "parse include_uid_range",
                         dev.include_uid));
  NIMBRA_TRY_VOID(ranges(options.ExcludeUID, options.ExcludeUIDRange, 0xffffffff, "parse exclude_uid_range",
                         dev.exclude_uid));
  NIMBRA_TRY_VOID(ranges(options.ExcludeSrcPort, options.ExcludeSrcPortRange, 0xffff,
                         "parse exclude_src_port_range", dev.exclude_src_port));
  NIMBRA_TRY_VOID(ranges(options.ExcludeDstPort, options.ExcludeDstPortRange, 0xffff,
                         "parse exclude_dst_port_range", dev.exclude_dst_port));
  // Hardware addresses only filter with auto-redirect, which Linux routing
  // rules cannot do here; they are still checked.
  for (const auto& m : options.IncludeMACAddress)
    if (auto r = ParseMAC(m); !r) return Fail(r.error().Wrap("parse include_mac_address"));
  for (const auto& m : options.ExcludeMACAddress)
    if (auto r = ParseMAC(m); !r) return Fail(r.error().Wrap("parse exclude_mac_address"));

  std::vector<std::string> dns_server_ip;
  NIMBRA_TRY(auto dns, ParseDnsHijack(options, &dns_server_ip));

  std::shared_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->parts_ = std::make_unique<Parts>();
  Parts& parts = *l->parts_;
  bridge::ListenerConfig bc;
  bc.Tunnel = &tunnel;
  bc.Type = constant::Type::TUN;
  bc.Additions = std::move(additions);
  NIMBRA_TRY(auto bridge_handler, bridge::ListenerHandler::New(std::move(bc)));
  parts.handler = std::make_shared<Handler>(std::move(bridge_handler), std::move(dns), options.Inet4Address,
                                            options.Inet6Address, options.DisableICMPForwarding);
  // Errors after this point leave through fail, which has Close undo the steps already recorded in
  // parts.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    parts.monitor = std::make_unique<ntun::DefaultInterfaceMonitor>();
    auto started = parts.monitor->Start(options.Device, [](const std::string& name) {
      if (name.empty())
        log::Errorln("[TUN] default interface lost by monitor");
      else
        log::Warnln("[TUN] default interface changed by monitor, => %s", name);
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (!started) return fail(started.error().Wrap("start DefaultInterfaceMonitor"));
    if (options.AutoDetectInterface) {
      std::lock_guard lock(g_finder_mu);
      // Only one listener in the process may own the slot. parts.finder is still unset here, so
      // the Close inside fail does not take g_finder_mu again, which would deadlock.
      if (dialer::GlobalInterfaceFinder()) return fail(Error(ErrTwoAutoDetect));
      parts.finder = std::make_shared<Finder>(options.Device, parts.monitor.get());
      dialer::SetGlobalInterfaceFinder(parts.finder);
    }
  }
  // Without the finder the engine's sockets skip the device by their mark.
  if (options.AutoRoute && !options.AutoDetectInterface) {
    uint32_t mark = options.AutoRedirectOutputMark ? options.AutoRedirectOutputMark : kDefaultOutputMark;
    dev.output_mark = mark;
    // A mark set elsewhere is kept. output_mark then stays 0, which tells Close and OnReload that
    // the global one is not this listener's.
    if (dialer::GlobalRoutingMark() == 0) {
      dialer::SetGlobalRoutingMark(static_cast<int32_t>(mark));
      parts.output_mark = static_cast<int32_t>(mark);
    }
  }

  // A device that fails at once fails for good; one that took a second or
  // more (a busy netlink) is tried up to three times in all.
  bool slow = false;
  auto open_timed = [&dev, &slow] {
    auto started = std::chrono::steady_clock::now();
    auto d = ntun::Device::Open(dev);
    slow = std::chrono::steady_clock::now() - started >= std::chrono::seconds(1);
    return d;
  };
  auto device = open_timed();
  // The first open counts as attempt 1. If all are slow failures, it logs 1/3 and reopens, logs
  // 2/3 and reopens, logs 3/3 and stops: three opens. A quick failure ends the loop early.
  for (int attempt = 1; !device && slow; ++attempt) {
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", device.error().Message(), attempt, 3);
    if (attempt == 3) break;
    device = open_timed();
  }
  if (!device) return fail(device.error().Wrap("configure tun interface"));
  parts.device = std::move(*device);
  // Recorded only now that the device is open, so after an earlier failure Close does not remove
  // blacklist entries that were never added.
  parts.dns_server_ip = dns_server_ip;
  resolver::AddSystemDnsBlacklist(parts.dns_server_ip);

  ntun::StackOptions so;
  so.device = parts.device.get();
  so.handler = parts.handler;
  so.udp_timeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.gso_max_size = options.GSOMaxSize;
  auto stack = ntun::NewStack(Lower(constant::ToString(options.Stack)), so);
  if (!stack) return fail(stack.error());
  if (auto s = (*stack)->Start(); !s) return fail(s.error());
  parts.stack = *stack;
  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string name = options.Device;
  if (options.FileDescriptor != 0) name = fmt::format("{}(fd={})", name, options.FileDescriptor);
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                             PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), dev.mtu,
                             options.AutoRoute ? "true" : "false", "false", constant::ToString(options.Stack));
  return l;
}

Listener::~Listener() { (void)Close(); }

Result<> Listener::Close() {
  if (!parts_) return Ok();
  // Moving parts_ out makes a second call, such as the one from the destructor, return at once.
  auto parts = std::move(parts_);
  if (!parts->dns_server_ip.empty()) resolver::RemoveSystemDnsBlacklist(parts->dns_server_ip);
  // Cleared only while it still equals the value this listener set; a mark changed since then is
  // left alone.
  if (parts->output_mark != 0 && dialer::GlobalRoutingMark() == parts->output_mark) dialer::SetGlobalRoutingMark(0);
  if (parts->finder) {
    std::lock_guard lock(g_finder_mu);
    if (dialer::GlobalInterfaceFinder() == parts->finder) dialer::SetGlobalInterfaceFinder(nullptr);
  }
  // A failed step does not stop the ones after it; the last error is returned. The stack goes
  // first because it was given the device as a raw pointer.
  Result<> last = Ok();
  if (parts->stack)
    if (auto r = parts->stack->Close(); !r) last = r;
  if (parts->device)
    if (auto r = parts->device->Close(); !r) last = r;
  if (parts->monitor) parts->monitor->Close();
  return last;
}

// Puts back the mark and the finder if they have been cleared meanwhile. A slot that has been
// filled by something else is left as it is.
void Listener::OnReload() {
  if (!parts_) return;
  if (parts_->output_mark != 0 && dialer::GlobalRoutingMark() == 0) dialer::SetGlobalRoutingMark(parts_->output_mark);
  if (parts_->finder) {
    std::lock_guard lock(g_finder_mu);
    if (!dialer::GlobalInterfaceFinder()) dialer::SetGlobalInterfaceFinder(parts_->finder);
  }
}

}  // namespace nimbra::listener::tun
