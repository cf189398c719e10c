/*
 * Turns a network name and a host:port into a connection, or a local address into an unconnected
 * UDP socket. A dial folds its options into one struct, resolves the host to a list of addresses
 * and hands the list to a serial, parallel or two-family strategy, each of which ends in
 * dialContext for a single address. The racing strategies spawn tasks that report through a shared
 * Race, which outlives the dial so that late connections are still closed. Interface and routing
 * mark come from the call's options first and from process-wide settings otherwise.
 */
#include "component/dialer/dialer.h"

#include <deque>
#include <mutex>
#include <optional>

#include "component/dialer/socket.h"
#include "component/dialer/sockopt.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"

#include <boost/asio/ip/v6_only.hpp>

namespace nimbra::dialer {

namespace {

std::atomic<bool> g_tcp_concurrent{false};
std::atomic<int32_t> g_mark{0};
std::mutex g_mu;
std::string g_iface;            // guarded by g_mu
InterfaceFinderPtr g_finder;    // guarded by g_mu

constexpr auto kFallbackTick = std::chrono::milliseconds(300);

using IPs = resolver::IPs;
// The dial of one family's list of addresses.
using FamilyDial = Task<Result<net::ConnPtr>> (*)(task::Context, std::string, IPs, std::string, option);

Task<Result<net::ConnPtr>> dialContext(task::Context ctx, std::string network, net::IP dst, std::string port,
                                       option opt);

// What one racing task reports. The race lives on the executor of the dial:
// the racers are spawned there, so the state needs no lock.
struct DialResult {
  net::IP ip;
  Result<net::ConnPtr> conn = Fail(ErrNoIPAddress);
  bool isPrimary = false;
};

// Shared by the dial and its racers, because losers can finish after the dial has returned. At
// most one coroutine may sit in Wait: expires_at cancels a wait already pending on the timer.
struct Race {
  using Clock = std::chrono::steady_clock;
  explicit Race(const Executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled to wake the waiting dial
  std::deque<DialResult> results;
  // Racers that have not reported yet; the dial raises it when spawning, Deliver lowers it.
  int running = 0;
  bool returned = false;

  // Takes the one report of a racer. After Finish nobody reads the queue, so a connection arriving
  // then is closed here or it would leak.
  void Deliver(DialResult r) {
    running--;
    if (returned) {
      if (r.conn) (void)(*r.conn)->Close();
      return;
    }
    results.push_back(std::move(r));
    // Has no effect when the dial is not waiting; the queued result then makes its next Wait
    // return at once.
    wake.cancel();
  }
  // Called on every way out: later successes are closed by their racers,
  // queued ones here.
  void Finish() {
    returned = true;
    for (auto& r : results)
      if (r.conn) (void)(*r.conn)->Close();
    results.clear();
  }
  // Waits until a result arrives or `until` passes; true on a timer tick.
  Task<bool> Wait(Clock::time_point until) {
    // A cancel sent before this call is not remembered by the timer, so the queue is checked
    // before sleeping.
    if (!results.empty()) co_return false;
    wake.expires_at(until);
    auto [ec] = co_await wake.async_wait(use_nothrow);
    // The timer can expire just as a result is queued; the result then goes first and no tick is
    // reported.
    co_return !ec && results.empty();
  }
};

Task<void> FamilyRacer(std::shared_ptr<Race> race, FamilyDial dial, task::Context ctx, std::string network, IPs ips,
                       std::string port, option opt, bool primary) {
  auto r = co_await dial(ctx, network, ips, port, opt);
  race->Deliver(DialResult{{}, std::move(r), primary});
}

Task<void> AddressRacer(std::shared_ptr<Race> race, task::Context ctx, std::string network, net::IP ip,
                        std::string port, option opt) {
  auto r = co_await dialContext(ctx, network, ip, port, opt);
  race->Deliver(DialResult{ip, std::move(r), true});
}

// Tries the addresses in the given order and stops at the first success. If the second of three
// answers, the third is not tried and the first one's error is dropped.
Task<Result<net::ConnPtr>> serialDialContext(task::Context ctx, std::string network, IPs ips, std::string port,
                                             option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress);
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Fail(Error::Join(errs));
}

// Dials the addresses at once and returns the first connection. Each racer delivers exactly once,
// so the loop ends after as many results as addresses, and the joined error comes back when the
// last one has failed.
Task<Result<net::ConnPtr>> parallelDialContext(task::Context parent, std::string network, IPs ips,
                                               std::string port, option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress);
  if (ips.size() == 1) co_return co_await dialContext(parent, network, ips[0], port, opt);
  auto ex = co_await asio::this_coro::executor;
  // The losers' pending connects are abandoned once a winner is returned.
  auto [ctx, cancel] = task::Context::WithCancel(parent);
  auto race = std::make_shared<Race>(ex);
  for (const auto& ip : ips) {
    race->running++;
    task::Spawn(ex, AddressRacer(race, ctx, network, ip, port, opt), "dialer-parallel");
  }
  std::vector<Error> errs;
  size_t taken = 0;
  while (taken < ips.size()) {
    co_await race->Wait(Race::Clock::time_point::max());
    while (!race->results.empty()) {
      auto r = std::move(race->results.front());
      race->results.pop_front();
      taken++;
      if (r.conn) {
        auto conn = *r.conn;
        // Finish goes before cancel, so a racer that still succeeds from here on closes its own
        // connection.
        race->Finish();
        cancel();
        co_return conn;
      }
      errs.push_back(r.conn.error());
    }
  }
  race->Finish();
  co_return Fail(Error::Join(errs));
}

// Races the two families, each over its own list with the given dial. Without a preference both
// are primary and the first success wins; with prefer 4, an IPv6 success is held as fallback while
// IPv4 still has time. If one family has no addresses, the other is dialed without a race.
Task<Result<net::ConnPtr>> dualStackDialContext(task::Context parent, FamilyDial dial, std::string network, IPs ips,
                                                std::string port, option opt) {
  auto [v4, v6] = resolver::SortationAddr(ips);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress);
  if (v6.empty()) co_return co_await dial(parent, network, v4, port, opt);
  if (v4.empty()) co_return co_await dial(parent, network, v6, port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = task::Context::WithCancel(parent);
  auto race = std::make_shared<Race>(ex);
  race->running = 2;
  task::Spawn(ex, FamilyRacer(race, dial, ctx, network, v4, port, opt, opt.prefer != 6), "dialer-ipv4");
  task::Spawn(ex, FamilyRacer(race, dial, ctx, network, v6, port, opt, opt.prefer != 4), "dialer-ipv6");

  std::vector<Error> errs;
  // Holds the non-preferred connection during the wait, and the winner once the loop is left.
  net::ConnPtr fallback;
  // Ticks count from the start of the race, not from the fallback's arrival. With the primary
  // still pending, a fallback made at 50 ms is returned at 300 ms, one made at 310 ms at 600 ms.
  auto tick = Race::Clock::now() + kFallbackTick;
  for (;;) {
    bool ticked = co_await race->Wait(tick);
    if (ticked) {
      tick += kFallbackTick;
      if (fallback) break;
      continue;
    }
    bool primary_won = false;
    while (!race->results.empty()) {
      auto r = std::move(race->results.front());
      race->results.pop_front();
      if (r.conn) {
        if (r.isPrimary) {
          if (fallback) (void)fallback->Close();
          fallback = *r.conn;
          primary_won = true;
          break;
        }
        // At least one of the two racers is primary, so this cannot overwrite an earlier fallback.
        fallback = *r.conn;
        continue;
      }
      auto e = r.conn.error().Wrap("connect failed");
      // The preferred family's error leads the joined message; when both are primary, the later
      // failure ends up in front.
      if (r.isPrimary) errs.insert(errs.begin(), e);
      else errs.push_back(e);
    }
    // Once both racers have reported, a held fallback is returned without waiting for the tick.
    if (primary_won || (race->running == 0 && race->results.empty())) break;
  }
  race->Finish();
  if (fallback) {
    cancel();
    co_return fallback;
  }
  co_return Fail(Error::Join(errs));
}

bool IsSingleStack(std::string_view n) {
  return n == "tcp4" || n == "tcp6" || n == "udp4" || n == "udp6";
}

struct Parsed {
  IPs ips;
  std::string port;
};

// Splits the address and resolves its host to the families the network allows. The port stays
// text, because dialContext parses the one that LookupIP4P hands back.
Task<Result<Parsed>> parseAddr(task::Context ctx, std::string network, std::string address,
                               resolver::ResolverPtr r) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  if (!r) r = resolver::ProxyServerResolver();
  // Each branch assigns: no error value is built on the way to success.
  std::optional<Result<IPs>> found;
  if (network == "tcp4" || network == "udp4") {
    found = co_await resolver::LookupIPv4WithResolver(ctx, hp->first, r);
  } else if (network == "tcp6" || network == "udp6") {
    found = co_await resolver::LookupIPv6WithResolver(ctx, hp->first, r);
  } else {
    found = co_await resolver::LookupIPWithResolver(ctx, hp->first, r);
  }
  Result<IPs>& ips = *found;
  if (!ips) co_return Fail(ips.error().Wrap("dns resolve failed"));
  for (auto& ip : *ips) ip = net::Unmap(ip);
  co_return Parsed{std::move(*ips), hp->second};
}

// The call's own choice goes first, then the global name, then the finder; empty means no binding.
// The finder runs on a copied pointer with g_mu released, so a slow lookup does not hold up the
// setters.
std::string PickInterface(const option& opt, const net::IP& dst) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  auto name = GlobalInterface();
  if (!name.empty()) return name;
  if (auto f = GlobalInterfaceFinder()) return f->FindInterfaceName(dst);
  return {};
}

// Accepts one to five decimal digits. The length limit keeps v at 99999 or below, so it cannot
// overflow before the range test: 65535 passes, 65536 fails.
Result<uint16_t> ParsePort(std::string_view p) {
  unsigned v = 0;
  if (p.empty() || p.size() > 5) return Failf("invalid port {}", p);
  for (char c : p) {
    if (c < '0' || c > '9') return Failf("invalid port {}", p);
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return Failf("invalid port {}", p);
  return static_cast<uint16_t>(v);
}

// Dials one address. A netDialer in the options takes over before any socket setup, so interface,
// mark, fast open and multipath settings are not applied to its connections.
Task<Result<net::ConnPtr>> dialContext(task::Context ctx, std::string network, net::IP dst0, std::string port0,
                                       option opt) {
  auto [dst, port] = resolver::LookupIP4P(dst0, port0);
  if (opt.netDialer) {
    std::string address = net::JoinHostPort(dst.to_string(), port);
    co_return co_await opt.netDialer->DialContext(ctx, network, address);
  }

  auto p = ParsePort(port);
  if (!p) co_return Fail(p.error());
  net::AddrPort to(dst, *p);
  // The socket's own family decides the network the preparation steps see.
  std::string sockNet = std::string(network.substr(0, 3)) + (dst.is_v4() ? "4" : "6");

  detail::SocketPlan plan;
  plan.settings.mptcp = opt.mpTcp;
  auto name = PickInterface(opt, dst);
  if (!name.empty()) {
    auto b = opt.fallbackBind ? fallbackBindIfaceToDialer(name, plan.settings, sockNet, dst)
                              : bindIfaceToDialer(name, plan.settings, sockNet, dst);
    if (!b) co_return Fail(b.error());
  }
  // Zero in the options counts as unset and lets the global mark through.
  plan.mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark();
  if (opt.tfo && network.starts_with("tcp")) {
    auto ex = co_await asio::this_coro::executor;
    co_return detail::NewTfoConn(ex, sockNet, to, plan);
  }
  co_return co_await detail::DialSocket(ctx, sockNet, to, plan);
}

Result<net::AddrPort> ParseLocal(std::string_view network, const std::string& address) {
  bool v4 = network.ends_with('4');
  net::IP any = v4 ? net::IP(asio::ip::address_v4::any()) : net::IP(asio::ip::address_v6::any());
  if (address.empty()) return net::AddrPort(any, 0);
  NIMBRA_TRY(auto hp, net::SplitHostPort(address));
  NIMBRA_TRY(auto port, ParsePort(hp.second.empty() ? "0" : hp.second));
  if (hp.first.empty()) return net::AddrPort(any, port);
  NIMBRA_TRY(auto ip, net::ParseIP(hp.first));
  return net::AddrPort(net::Unmap(ip), port);
}

}  // namespace

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool v) {
  return [v](option& o) { o.fallbackBind = v; };
}
Option WithAddrReuse(bool v) {
  return [v](option& o) { o.addrReuse = v; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool v) {
  return [v](option& o) { o.tfo = v; };
}
Option WithMPTCP(bool v) {
  return [v](option& o) { o.mpTcp = v; };
}
// Replaces the whole struct and so discards what earlier options set; it belongs first in a list.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> opts) {
  return [opts = std::move(opts)](option& o) {
    for (const auto& f : opts) f(o);
  };
}

// Runs the options in order on a fresh struct, so of two that set the same field the later wins.
option ApplyOptions(const std::vector<Option>& opts) {
  option o;
  for (const auto& f : opts) f(o);
  return o;
}

// Chooses how the resolved addresses are tried. A plain tcp or udp dial races the families, each
// one serially. The concurrent flag turns this into one flat race, or a parallel dial per family
// when a preference is set, since a flat race cannot honour one. Names with a family suffix skip
// the family race.
Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address,
                                       std::vector<Option> opts) {
  option opt = ApplyOptions(opts);
  if (opt.network == 4 || opt.network == 6) {
    // The option beats the caller's suffix: tcp6 with network 4 becomes tcp4.
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + (opt.network == 4 ? "4" : "6");
  }
  auto parsed = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!parsed) co_return Fail(parsed.error());
  // One address leaves every strategy below nothing to race or order: each
  // ends in this one dial, with its error as it is.
  if (parsed->ips.size() == 1 && (network == "tcp" || network == "udp" || IsSingleStack(network)))
    co_return co_await dialContext(ctx, network, parsed->ips[0], parsed->port, opt);
  bool concurrent = GetTcpConcurrent();
  if (network == "tcp" || network == "udp") {
    if (concurrent && (opt.prefer == 4 || opt.prefer == 6))
      co_return co_await dualStackDialContext(ctx, parallelDialContext, network, parsed->ips, parsed->port, opt);
    if (concurrent) co_return co_await parallelDialContext(ctx, network, parsed->ips, parsed->port, opt);
    co_return co_await dualStackDialContext(ctx, serialDialContext, network, parsed->ips, parsed->port, opt);
  }
  if (IsSingleStack(network)) {
    if (concurrent) co_return co_await parallelDialContext(ctx, network, parsed->ips, parsed->port, opt);
    co_return co_await serialDialContext(ctx, network, parsed->ips, parsed->port, opt);
  }
  // Names such as "ip" end here, after the lookup, so a bad address is reported before a bad
  // network.
  co_return Fail(ErrInvalidNetworkStack);
}

Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                              net::AddrPort remote, std::vector<Option> opts) {
  option opt = ApplyOptions(opts);
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (network != "udp" && network != "udp4" && network != "udp6")
    co_return Fail(Error::Format("listen {}: unknown network {}", network, network));
  ListenConfig lc;
  if (opt.addrReuse) addrReuseToListenConfig(lc);

  auto local = ParseLocal(network, address);
  if (!local) co_return Fail(local.error());
  // The socket's family: a wildcard "udp" listen is dual-stack IPv6.
  bool v4 = network == "udp4" || (network == "udp" && local->addr.is_v4() && !local->addr.is_unspecified());
  std::string sockNet = v4 ? "udp4" : "udp6";

  std::string name;
  auto rip = remote.valid ? net::Unmap(remote.addr) : net::IP();
  // A loopback peer is not reachable through an outside interface, so neither the option nor the
  // global name is applied to it.
  if (!(remote.valid && rip.is_loopback())) {
    name = opt.interfaceName;
    if (name.empty()) name = GlobalInterface();
    if (name.empty() && remote.valid) {
      if (auto f = GlobalInterfaceFinder()) name = f->FindInterfaceName(rip);
    }
  }
  if (!name.empty()) {
    auto bound = opt.fallbackBind ? fallbackBindIfaceToListenConfig(name, lc, sockNet, address, remote)
                                  : bindIfaceToListenConfig(name, lc, sockNet, address, remote);
    if (!bound) co_return Fail(bound.error());
    if (*bound != address) {
      auto nl = ParseLocal(network, *bound);
      if (!nl) co_return Fail(nl.error());
      local = nl;
      v4 = local->addr.is_v4();
      sockNet = v4 ? "udp4" : "udp6";
    }
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark();

  auto ex = co_await asio::this_coro::executor;
  const std::string what = "listen " + network + " " + address;
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  // Has to precede bind. It lets the IPv6 socket carry IPv4 traffic through mapped addresses.
  if (!ec && !v4) s.set_option(asio::ip::v6_only(false), ec);
  if (ec) co_return Fail(Error::FromCode(ec, what));
  // The hook runs before bind, because a setting like address reuse cannot help a bind already
  // made.
  if (lc.control) {
    auto r = lc.control(sockNet, address, s.native_handle());
    if (!r) co_return Fail(r.error().Wrap(what));
  }
  auto m = bindMark(s.native_handle(), mark);
  if (!m) co_return Fail(m.error().Wrap(what));
  net::IP bind_ip = local->addr;
  if (!v4 && bind_ip.is_v4()) bind_ip = asio::ip::make_address_v6(asio::ip::v4_mapped, bind_ip.to_v4());
  s.bind(asio::ip::udp::endpoint(bind_ip, local->port), ec);
  if (ec) co_return Fail(Error::FromCode(ec, what));
  co_return net::NewUdpConn(std::move(s));
}

Task<Result<net::ConnPtr>> Dialer::DialContext(task::Context ctx, std::string network, std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}
Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(task::Context ctx, std::string network, std::string address,
                                                      net::AddrPort raddr) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(raddr),
                              {WithOption(Opt)});
}

std::shared_ptr<Dialer> NewDialer(std::vector<Option> opts) {
  auto d = std::make_shared<Dialer>();
  d->Opt = ApplyOptions(opts);
  return d;
}

void SetTcpConcurrent(bool on) { g_tcp_concurrent.store(on); }
bool GetTcpConcurrent() { return g_tcp_concurrent.load(); }
void SetGlobalInterface(std::string name) {
  std::lock_guard lock(g_mu);
  g_iface = std::move(name);
}
std::string GlobalInterface() {
  std::lock_guard lock(g_mu);
  return g_iface;
}
void SetGlobalRoutingMark(int32_t mark) { g_mark.store(mark); }
int32_t GlobalRoutingMark() { return g_mark.load(); }
void SetGlobalInterfaceFinder(InterfaceFinderPtr f) {
  std::lock_guard lock(g_mu);
  g_finder = std::move(f);
}
// The returned copy keeps the finder alive for the caller even if another one is installed
// meanwhile.
InterfaceFinderPtr GlobalInterfaceFinder() {
  std::lock_guard lock(g_mu);
  return g_finder;
}

}  // namespace nimbra::dialer
