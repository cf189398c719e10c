/*
 * Keeps the process-wide resolvers, enhancer, DNS service and switches, and runs the address
 * lookups built on them. The replaceable objects sit in mutex-guarded slots that hand out shared
 * pointers, so a caller keeps the object it loaded even when a setter swaps it midway. A lookup
 * starts with the hosts table, and what that leaves open goes to literal parsing, a usable
 * resolver named by the caller or, failing that, the system resolver. The Resolve functions then
 * draw one address at random from the list. Calls to the enhancer and the service are forwards
 * that cope with an empty slot.
 */
#include "component/resolver/resolver.h"

#include <mutex>
#include <random>
#include <set>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/resolver/hosts_table.h"

#include "log/log.h"

namespace nimbra::resolver {

namespace {

template <typename T>
class Slot {
 public:
  // Returns a copy of the pointer, so the lock is held only for the copy and not while the object
  // is in use.
  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

// N separates slots of the same type: the three Resolver slots would be one and the same without
// it.
template <typename T, int N>
Slot<T>& Global() {
  static Slot<T>* s = new Slot<T>();  // outlives late lookups at exit
  return *s;
}
Slot<Resolver>& MainSlot() { return Global<Resolver, 0>(); }
Slot<Resolver>& ProxyServerSlot() { return Global<Resolver, 1>(); }
Slot<Resolver>& DirectSlot() { return Global<Resolver, 2>(); }
Slot<Enhancer>& EnhancerSlot() { return Global<Enhancer, 0>(); }
Slot<Service>& ServiceSlot() { return Global<Service, 0>(); }

struct Exclusions {
  std::mutex mu;
  std::set<std::string, std::less<>> set;
};
Exclusions& SystemDnsExclusions() {
  static Exclusions* e = new Exclusions();
  return *e;
}
// Kept apart from Global because it must start filled: the first use installs the getaddrinfo
// resolver, and static initialization makes that happen once even with several threads.
Slot<Resolver>& SystemSlot() {
  static Slot<Resolver>* s = [] {
    auto* x = new Slot<Resolver>();
    x->Store(NewSystemResolver());
    return x;
  }();
  return *s;
}
std::atomic<bool> g_ipv6_disabled{true};
std::atomic<bool> g_ip4p{false};

enum class Family { Any, V4, V6 };

class SystemResolver final : public Resolver {
 public:
  void ClearCache() override {}
  // True means usable: the lookups below ask a named resolver only when this returns true.
  bool Invalid() const override { return true; }
  void ResetConnection() override {}
  Task<Result<dns::msg::Msg>> ExchangeContext(task::Context, const dns::msg::Msg&) override {
    co_return Fail(Error(ErrNotSupported, "system resolver: message exchange not supported"));
  }
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context, std::string) override {
    co_return Fail(Error(ErrNotSupported, "system resolver: ECH lookup not supported"));
  }
  Task<Result<IPs>> LookupIP(task::Context ctx, std::string host) override { return Lookup(ctx, host, Family::Any); }
  Task<Result<IPs>> LookupIPv4(task::Context ctx, std::string host) override {
    return Lookup(ctx, host, Family::V4);
  }
  Task<Result<IPs>> LookupIPv6(task::Context ctx, std::string host) override {
    return Lookup(ctx, host, Family::V6);
  }

 private:
  // Takes its arguments by value because the LookupIP functions return the task without awaiting
  // it; their own host is gone by the time the body resumes. A result without addresses is a
  // success with an empty list, which PickOne and PickAny turn into ErrNoAddress.
  static Task<Result<IPs>> Lookup(task::Context ctx, std::string host, Family fam) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto ex = co_await asio::this_coro::executor;
    auto res = std::make_shared<asio::ip::tcp::resolver>(ex);
    // The callback holds only a weak pointer, so one that runs after the lookup has finished finds
    // nothing to cancel.
    std::weak_ptr<asio::ip::tcp::resolver> weak = res;
    // getaddrinfo runs on Asio's private resolver thread; cancelling only
    // abandons the answer.
    auto reg = ctx.AfterFunc([weak, ex] {
      // An Asio resolver must not be used from two threads at once, so the cancel is posted to the
      // lookup's executor instead of running wherever the context is cancelled.
      asio::post(ex, [weak] {
        if (auto r = weak.lock()) r->cancel();
      });
    });
    auto flags = asio::ip::resolver_base::flags();
    asio::ip::tcp::resolver::results_type results;
    boost::system::error_code ec;
    if (fam == Family::V4) {
      std::tie(ec, results) = co_await res->async_resolve(asio::ip::tcp::v4(), host, "", flags, use_nothrow);
    } else if (fam == Family::V6) {
      std::tie(ec, results) = co_await res->async_resolve(asio::ip::tcp::v6(), host, "", flags, use_nothrow);
    } else {
      std::tie(ec, results) = co_await res->async_resolve(host, "", flags, use_nothrow);
    }
    reg.Stop();
    // Tested before ec: a cancelled resolve also sets ec, and the caller should see the context's
    // reason, not the aborted operation.
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("lookup " + host));
    if (ec) co_return Fail(Error::FromCode(ec, "lookup " + host));
    IPs out;
    for (const auto& entry : results) {
      auto ip = entry.endpoint().address();
      bool seen = false;
      for (const auto& o : out) seen = seen || o == ip;
      if (!seen) out.push_back(ip);
    }
    co_return out;
  }
};

std::optional<net::IP> Literal(std::string_view host) {
  auto ip = net::ParseIP(host);
  if (!ip) return std::nullopt;
  return *ip;
}

}  // namespace

// The hosts entry of host with the addresses the filter keeps.
template <typename Keep>
IPs HostsAddrs(std::string_view host, Keep keep) {
  IPs out;
  auto table = HostsTable();
  auto [value, found] = table->Search(host, false);
  // An empty list means "go on": it covers a missing entry and one whose addresses are all
  // filtered out, so a host with only IPv4 entries still has its IPv6 lookup sent further.
  if (!found || !value || value->IsDomain) return out;
  for (const auto& ip : value->IPs)
    if (keep(ip)) out.push_back(ip);
  return out;
}

// True for plain IPv4 only, not for the mapped form. Table entries built by NewHostValueByIPs are
// unmapped already.
bool IsV4Form(const net::IP& ip) { return ip.is_v4(); }

// n must be at least 1, as n - 1 would wrap around at 0; the callers test for an empty list first.
// The generator is per thread and so needs no lock.
size_t RandIndex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

Result<net::IP> PickOne(const Result<IPs>& r, const std::string& host, bool prefer6) {
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(Error(ErrNoAddress).WithText(fmt::format("{}: {}", ErrNoAddress.text, host)));
  auto [v4, v6] = SortationAddr(*r);
  const IPs& first = prefer6 ? v6 : v4;
  const IPs& second = prefer6 ? v4 : v6;
  const IPs& pick = first.empty() ? second : first;
  return pick[RandIndex(pick.size())];
}

Result<net::IP> PickAny(const Result<IPs>& r, const std::string& host) {
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(Error(ErrNoAddress).WithText(fmt::format("{}: {}", ErrNoAddress.text, host)));
  return (*r)[RandIndex(r->size())];
}

template <typename T, typename Fn>
void InBackground(std::shared_ptr<T> target, Fn fn, std::string_view name) {
  if (!target) return;
  // The lambda captures nothing and gets target and function as parameters, because the closure is
  // a temporary that is gone before the task runs, while parameters live in the coroutine frame.
  task::Spawn(
      task::Workers().Next(),
      [](std::shared_ptr<T> t, Fn f) -> Task<void> {
        f(*t);
        co_return;
      }(std::move(target), std::move(fn)),
      name);
}

ResolverPtr NewSystemResolver() { return std::make_shared<SystemResolver>(); }
ResolverPtr MainResolver() { return MainSlot().Load(); }
void SetMainResolver(ResolverPtr r) { MainSlot().Store(std::move(r)); }
ResolverPtr DirectConnResolver() { return DirectSlot().Load(); }
void SetDirectConnResolver(ResolverPtr r) { DirectSlot().Store(std::move(r)); }
EnhancerPtr ActiveEnhancer() { return EnhancerSlot().Load(); }
void SetActiveEnhancer(EnhancerPtr e) { EnhancerSlot().Store(std::move(e)); }
ServicePtr ActiveDNSService() { return ServiceSlot().Load(); }
void SetActiveDNSService(ServicePtr s) { ServiceSlot().Store(std::move(s)); }
ResolverPtr ProxyServerResolver() { return ProxyServerSlot().Load(); }
void SetProxyServerResolver(ResolverPtr r) { ProxyServerSlot().Store(std::move(r)); }
ResolverPtr SystemDNSResolver() { return SystemSlot().Load(); }
void SetSystemDNSResolver(ResolverPtr r) {
  // The lookups call through SystemDNSResolver without a null test, so null must not get into the
  // slot.
  if (!r) Fatal("resolver: the system DNS resolver cannot be removed");
  SystemSlot().Store(std::move(r));
}
bool IPv6Disabled() { return g_ipv6_disabled.load(); }
void SetIPv6Disabled(bool off) { g_ipv6_disabled.store(off); }
bool IP4PEnabled() { return g_ip4p.load(); }
void SetIP4PEnable(bool on) { g_ip4p.store(on); }

Task<Result<IPs>> LookupIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  if (auto hosts = HostsAddrs(host, IsV4Form); !hosts.empty()) co_return hosts;
  if (auto ip = Literal(host)) {
    auto u = net::Unmap(*ip);
    if (u.is_v4()) co_return IPs{u};
    co_return Fail(ErrWrongFamily);
  }
  if (r && r->Invalid()) co_return co_await r->LookupIPv4(ctx, host);
  auto sys = SystemDNSResolver();
  co_return co_await sys->LookupIPv4(ctx, host);
}

Task<Result<IPs>> LookupIPv6WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  if (IPv6Disabled()) co_return Fail(ErrIPv6Off);
  if (auto hosts = HostsAddrs(host, [](const net::IP& ip) { return !IsV4Form(ip); }); !hosts.empty()) co_return hosts;
  if (auto ip = Literal(host)) {
    auto u = net::Unmap(*ip);
    if (u.is_v4()) co_return Fail(ErrWrongFamily);
    co_return IPs{u};
  }
  if (r && r->Invalid()) co_return co_await r->LookupIPv6(ctx, host);
  auto sys = SystemDNSResolver();
  co_return co_await sys->LookupIPv6(ctx, host);
}

Task<Result<IPs>> LookupIPWithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  if (auto hosts = HostsAddrs(host, [](const net::IP&) { return true; }); !hosts.empty()) co_return hosts;
  // Unlike in the single-family lookups, a usable r comes before the literal test and so receives
  // address texts as well.
  if (r && r->Invalid()) {
    if (IPv6Disabled()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // Here r is null or unusable, so this ends at the literal test or the system resolver. An IPv6
  // literal fails with ErrWrongFamily on this path.
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = Literal(host)) co_return IPs{net::Unmap(*ip)};
  auto sys = SystemDNSResolver();
  co_return co_await sys->LookupIP(ctx, host);
}

Task<Result<net::IP>> ResolveIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  // host is copied, not moved, because the error text of an empty lookup needs it afterwards.
  auto ips = co_await LookupIPv4WithResolver(ctx, host, std::move(r));
  co_return PickAny(ips, host);
}

Task<Result<net::IP>> ResolveIPv6WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, std::move(r));
  co_return PickAny(ips, host);
}

Task<Result<net::IP>> ResolveIPWithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return PickOne(ips, host, false);
}

Task<Result<net::IP>> ResolveIPPrefer6WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return PickOne(ips, host, true);
}

Task<Result<net::IP>> ResolveIP(task::Context ctx, std::string host) {
  co_return co_await ResolveIPWithResolver(ctx, std::move(host), MainResolver());
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(task::Context ctx, std::string host, ResolverPtr r) {
  if (r && r->Invalid()) co_return co_await r->ResolveECH(ctx, std::move(host));
  auto sys = SystemDNSResolver();
  co_return co_await sys->ResolveECH(ctx, std::move(host));
}

// The resolvers are loaded now, so the tasks clear these two even if a setter replaces them before
// the tasks run. An empty main slot starts no task.
void ClearCache() {
  InBackground(MainResolver(), [](Resolver& r) { r.ClearCache(); }, "dns-clear-cache");
  InBackground(SystemDNSResolver(), [](Resolver& r) { r.ClearCache(); }, "dns-clear-cache");
}

void ResetConnection() {
  InBackground(MainResolver(), [](Resolver& r) { r.ResetConnection(); }, "dns-reset-connection");
  InBackground(SystemDNSResolver(), [](Resolver& r) { r.ResetConnection(); }, "dns-reset-connection");
}

std::pair<std::string, bool> FindHostByIP(const net::IP& ip) {
  // Loaded once, so the null test and the call see the same enhancer even if SetActiveEnhancer
  // swaps it in between; the forwards below do the same.
  auto e = ActiveEnhancer();
  if (!e) return {"", false};
  return e->FindHostByIP(ip);
}

bool IsFakeIP(const net::IP& ip) {
  auto e = ActiveEnhancer();
  return e && e->IsFakeIP(ip);
}

bool IsFakeBroadcastIP(const net::IP& ip) {
  auto e = ActiveEnhancer();
  return e && e->IsFakeBroadcastIP(ip);
}

bool MappingEnabled() {
  auto e = ActiveEnhancer();
  return e && e->MappingEnabled();
}

Result<> FlushFakeIP() {
  auto e = ActiveEnhancer();
  if (!e) return Ok();
  return e->FlushFakeIP();
}

void StoreFakePoolState() {
  if (auto e = ActiveEnhancer()) e->StoreFakePoolState();
}

// The frame holds s across the wait, so a service replaced meanwhile lives until the answer is
// there. m is a reference, and the caller has to keep the message alive until the task is done.
Task<Result<dns::msg::Msg>> ServeMsg(task::Context ctx, const dns::msg::Msg& m) {
  auto s = ActiveDNSService();
  if (!s) co_return Fail(ErrNoAddress);
  co_return co_await s->ServeMsg(ctx, m);
}

// Entries are compared as text, so "::1" and "0:0:0:0:0:0:0:1" are different. They are not counted
// either: one removal undoes any number of additions.
void AddSystemDnsBlacklist(std::span<const std::string> addrs) {
  auto& ex = SystemDnsExclusions();
  std::lock_guard lock(ex.mu);
  for (const auto& a : addrs) ex.set.insert(a);
}

void RemoveSystemDnsBlacklist(std::span<const std::string> addrs) {
  auto& ex = SystemDnsExclusions();
  std::lock_guard lock(ex.mu);
  for (const auto& a : addrs) ex.set.erase(a);
}

// One listed address is enough for true; an empty span gives false.
bool IsSystemDnsBlacklisted(std::span<const std::string> addrs) {
  auto& ex = SystemDnsExclusions();
  std::lock_guard lock(ex.mu);
  for (const auto& a : addrs)
    if (ex.set.contains(a)) return true;
  return false;
}

std::pair<net::IP, std::string> LookupIP4P(const net::IP& addr, std::string port) {
  if (!g_ip4p.load() || !addr.is_v6()) return {addr, std::move(port)};
  auto b = addr.to_v6().to_bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {addr, std::move(port)};
  // For 2001::1bb:a00:5, bytes 10 and 11 are 0x01 and 0xBB, giving port 1 * 256 + 187 = 443, and
  // bytes 12 to 15 give 10.0.0.5.
  auto p = std::to_string(b[10] * 256 + b[11]);
  net::IP v4 = asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  log::Debugln("Convert IP4P address %s to %s", addr.to_string(), net::JoinHostPort(v4.to_string(), p));
  return {v4, p};
}

std::pair<IPs, IPs> SortationAddr(const IPs& ips) {
  std::pair<IPs, IPs> out;
  for (const auto& ip : ips) (net::Unmap(ip).is_v4() ? out.first : out.second).push_back(ip);
  return out;
}

}  // namespace nimbra::resolver
