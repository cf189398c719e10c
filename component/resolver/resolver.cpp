#include "component/resolver/resolver.h"

#include <mutex>

#include "log/log.h"

namespace nimbra::resolver {

namespace {

template <typename T>
class Slot {
 public:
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

Slot<Resolver>& ProxyServerSlot() {
  static Slot<Resolver> s;
  return s;
}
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
  bool Invalid() const override { return true; }
  void ResetConnection() override {}
  Task<Result<IPs>> LookupIP(task::Context ctx, std::string host) override { return Lookup(ctx, host, Family::Any); }
  Task<Result<IPs>> LookupIPv4(task::Context ctx, std::string host) override {
    return Lookup(ctx, host, Family::V4);
  }
  Task<Result<IPs>> LookupIPv6(task::Context ctx, std::string host) override {
    return Lookup(ctx, host, Family::V6);
  }

 private:
  static Task<Result<IPs>> Lookup(task::Context ctx, std::string host, Family fam) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto ex = co_await asio::this_coro::executor;
    auto res = std::make_shared<asio::ip::tcp::resolver>(ex);
    std::weak_ptr<asio::ip::tcp::resolver> weak = res;
    // getaddrinfo runs on Asio's private resolver thread; cancelling only
    // abandons the answer.
    auto reg = ctx.AfterFunc([weak, ex] {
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

ResolverPtr NewSystemResolver() { return std::make_shared<SystemResolver>(); }
ResolverPtr ProxyServerResolver() { return ProxyServerSlot().Load(); }
void SetProxyServerResolver(ResolverPtr r) { ProxyServerSlot().Store(std::move(r)); }
ResolverPtr SystemDNSResolver() { return SystemSlot().Load(); }
void SetSystemDNSResolver(ResolverPtr r) { SystemSlot().Store(std::move(r)); }
bool IPv6Disabled() { return g_ipv6_disabled.load(); }
void SetIPv6Disabled(bool off) { g_ipv6_disabled.store(off); }
void SetIP4PEnable(bool on) { g_ip4p.store(on); }

Task<Result<IPs>> LookupIPv4WithResolver(task::Context ctx, std::string host, ResolverPtr r) {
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
  if (r && r->Invalid()) {
    if (IPv6Disabled()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = Literal(host)) co_return IPs{net::Unmap(*ip)};
  auto sys = SystemDNSResolver();
  co_return co_await sys->LookupIP(ctx, host);
}

std::pair<net::IP, std::string> LookupIP4P(const net::IP& addr, std::string port) {
  if (!g_ip4p.load() || !addr.is_v6()) return {addr, std::move(port)};
  auto b = addr.to_v6().to_bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {addr, std::move(port)};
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
