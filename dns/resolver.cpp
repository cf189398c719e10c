/*
 * Answers DNS queries from a cache and, on a miss, from upstream clients. ExchangeContext looks in
 * the cache first; a miss goes to ExchangeWithoutCache, where equal questions in progress share
 * one flight that picks clients by policy, main list or fallback and stores the answer. The
 * address and ECH lookups build a query and take the same path. A flight has its own timeout, so a
 * caller that gives up does not end it for the others. NewResolver wires the bootstrap, main,
 * proxy and direct resolvers; the last three may share clients but hold separate caches.
 */
#include "dns/resolver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;

constexpr int kMaxRetry = 3;
constexpr auto kDefaultIPv6Timeout = 100ms;
constexpr int64_t kDefaultCacheSize = 4096;

// Adapts a cache template to the dnsCache interface, so that newCache can choose the algorithm at
// run time.
template <typename C>
class CacheOf final : public dnsCache {
 public:
  template <typename... Opts>
  explicit CacheOf(Opts&&... opts) : c_(std::forward<Opts>(opts)...) {}
  void Clear() override { c_.Clear(); }
  std::tuple<std::shared_ptr<const msg::Msg>, std::chrono::sys_seconds, bool> GetWithExpire(
      const std::string& key) override {
    auto [v, exp, ok] = c_.GetWithExpire(key);
    return {std::move(v), exp, ok};
  }
  void SetWithExpire(const std::string& key, std::shared_ptr<const msg::Msg> m,
                     std::chrono::system_clock::time_point expires) override {
    c_.SetWithExpire(key, std::move(m), expires);
  }

 private:
  C c_;
};

// Every worker answers from the cache, and a hit reorders the recency list
// under the cache's lock: a large cache is split by key into shards of equal
// size, each with its own lock (recency and eviction then hold per shard).
constexpr size_t kCacheShards = 16;
// At this size each of the 16 shards still holds 64 entries; smaller caches are not split.
constexpr int64_t kMinShardedCache = 1024;

class ShardedCache final : public dnsCache {
 public:
  template <typename MakeShard>
  explicit ShardedCache(int64_t size, MakeShard make) {
    const int64_t n = static_cast<int64_t>(kCacheShards);
    // The remainder goes to the first shards: size 1030 gives 64 each with 6 left over, so six
    // shards hold 65 and ten hold 64, and the sum stays 1030.
    for (int64_t i = 0; i < n; ++i) shards_[static_cast<size_t>(i)] = make(size / n + (i < size % n ? 1 : 0));
  }
  void Clear() override {
    for (auto& s : shards_) s->Clear();
  }
  std::tuple<std::shared_ptr<const msg::Msg>, std::chrono::sys_seconds, bool> GetWithExpire(
      const std::string& key) override {
    return Shard(key).GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, std::shared_ptr<const msg::Msg> m,
                     std::chrono::system_clock::time_point expires) override {
    Shard(key).SetWithExpire(key, std::move(m), expires);
  }

 private:
  dnsCache& Shard(const std::string& key) { return *shards_[std::hash<std::string>{}(key) % kCacheShards]; }
  std::array<std::unique_ptr<dnsCache>, kCacheShards> shards_;
};

std::string LocalTime(std::chrono::sys_seconds t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool IsContextError(const Error& e) { return e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded); }

}  // namespace

// What one coalesced exchange yields: the answer or the failure, and for a
// failure the retry number of the call that produced it.
struct Resolver::Outcome {
  Result<msg::Msg> r;
  // Taken from a counter shared by the runs of one ExchangeWithoutCache call: 0 for the first
  // failure, 1 for the second.
  int retry = 0;
};

// A configured size of 0 means 4096, which makes 16 shards of 256 entries; an algorithm name other
// than arc selects LRU. The LRU is set up with stale entries allowed, the case that
// ExchangeContext serves with a refresh.
dnsCachePtr newCache(const Config& cfg) {
  int64_t size = cfg.CacheMaxSize == 0 ? kDefaultCacheSize : cfg.CacheMaxSize;
  using Value = std::shared_ptr<const msg::Msg>;
  using Arc = CacheOf<arc::ARC<std::string, Value>>;
  using Lru = CacheOf<lru::LruCache<std::string, Value>>;
  const bool arc = cfg.CacheAlgorithm == "arc";
  auto one = [arc](int64_t n) -> std::unique_ptr<dnsCache> {
    if (arc) return std::make_unique<Arc>(arc::WithSize(n));
    return std::make_unique<Lru>(lru::WithSize(n), lru::WithStale(true));
  };
  // Small caches keep one exact recency order.
  if (size < kMinShardedCache) return one(size);
  return std::make_shared<ShardedCache>(size, one);
}

void putMsgToCache(dnsCache& c, const msg::Question& q, const msg::Msg& m) {
  // ACME validation records change from one challenge to the next, so a cached one could make a
  // validation check fail.
  if (q.Qtype == msg::TypeTXT && q.Name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.Name);
    return;
  }
  // The cache gets its own copy because the caller still returns m, with its OPT record, to the
  // waiters.
  auto copy = std::make_shared<msg::Msg>(m);
  // OPT belongs to a single exchange and must not be cached. Its TTL field holds flags, so leaving
  // it in would also distort the minimum below.
  std::erase_if(copy->Extra, [](const msg::RR& rr) { return rr.Type == msg::TypeOPT; });
  uint32_t ttl;
  // Server failures are kept for 5 seconds whatever their records say, which spares a failing
  // upstream repeated questions.
  if (copy->Rcode == msg::RcodeServerFailure) {
    ttl = 5;
  } else {
    // The least TTL over the three sections, as over their concatenation.
    const bool any = !copy->Answer.empty() || !copy->Ns.empty() || !copy->Extra.empty();
    // The maximum is the neutral start for min: sections with least TTLs of 300 and 60 give 60.
    // Without any record the TTL is 0 and nothing is stored.
    ttl = any ? std::numeric_limits<uint32_t>::max() : 0;
    for (const auto* section : {&copy->Answer, &copy->Ns, &copy->Extra})
      if (!section->empty()) ttl = std::min(ttl, minimalTTL(*section));
  }
  if (ttl == 0) return;
  c.SetWithExpire(QuestionKey(q), std::move(copy), std::chrono::system_clock::now() + std::chrono::seconds(ttl));
}

std::tuple<msg::Msg, std::chrono::sys_seconds, bool> getMsgFromCache(dnsCache& c, const msg::Question& q) {
  auto [m, exp, ok] = c.GetWithExpire(QuestionKey(q));
  if (!ok || !m) return {msg::Msg{}, exp, false};
  // Returned as a copy, since ExchangeContext rewrites TTLs in it while the stored message is
  // const and shared.
  return {*m, exp, true};
}

Resolver::Resolver(Options o)
    : o_(std::move(o)), group_(std::make_shared<singleflight::Group<std::shared_ptr<const Outcome>>>()) {
  // ExchangeContext and RunFlight dereference the cache unchecked, so one must exist from here on.
  if (!o_.cache) o_.cache = newCache(Config{});
}

void Resolver::ClearCache() {
  if (o_.cache) o_.cache->Clear();
}

void Resolver::ResetConnection() {
  for (const auto& c : o_.main) c->ResetConnection();
  for (const auto& c : o_.fallback) c->ResetConnection();
  if (o_.defaultResolver) o_.defaultResolver->ResetConnection();
}

// The first policy with clients for the name decides. One that yields an empty list counts as no
// match and the search goes on; the root name, empty after trimming, matches none.
std::vector<ClientPtr> Resolver::MatchPolicy(const msg::Msg& m) const {
  if (o_.policy.empty() || m.Question.empty()) return {};
  auto domain = msg::TrimDots(m.Question[0].Name);
  if (domain.empty()) return {};
  for (const auto& p : o_.policy)
    if (auto clients = p->Match(domain); !clients.empty()) return clients;
  return {};
}

bool Resolver::ShouldOnlyQueryFallback(const msg::Msg& m) const {
  if (o_.fallback.empty() || o_.fallbackDomainFilters.empty() || m.Question.empty()) return false;
  auto domain = msg::TrimDots(m.Question[0].Name);
  if (domain.empty()) return false;
  for (const auto& f : o_.fallbackDomainFilters)
    if (f->MatchDomain(domain)) return true;
  return false;
}

// One address hit by one filter is enough to reject the answer. An answer without addresses is
// rejected too, so an empty result or a name error from the main servers also leads to the
// fallback.
bool Resolver::MainAnswerTrusted(const msg::Msg& m) const {
  auto ips = msgToIP(m);
  if (ips.empty()) return false;
  for (const auto& ip : ips)
    for (const auto& f : o_.fallbackIPFilters)
      if (f->MatchIp(ip)) return false;
  return true;
}

// The order of choice is a policy, then the fallback alone for filtered domains, then the main
// servers. With a fallback set, a failed main exchange is not reported: the result or error of the
// fallback takes its place.
Task<Result<msg::Msg>> Resolver::IPExchange(task::Context ctx, std::shared_ptr<const msg::Msg> query) {
  const msg::Msg& m = *query;
  if (auto clients = MatchPolicy(m); !clients.empty()) {
    auto r = co_await batchExchange(ctx, clients, query);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->Msg);
  }
  if (ShouldOnlyQueryFallback(m)) {
    auto r = co_await batchExchange(ctx, o_.fallback, query);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->Msg);
  }
  auto main = co_await batchExchange(ctx, o_.main, query);
  if (o_.fallback.empty()) {
    if (!main) co_return Fail(main.error());
    co_return std::move(main->Msg);
  }
  // The fallback is asked only when the main answer cannot be trusted.
  if (main && MainAnswerTrusted(main->Msg)) co_return std::move(main->Msg);
  auto fb = co_await batchExchange(ctx, o_.fallback, query);
  if (!fb) co_return Fail(fb.error());
  co_return std::move(fb->Msg);
}

// One run of the coalesced exchange, independent of every caller's context.
Task<Result<std::shared_ptr<const Resolver::Outcome>>> Resolver::RunFlight(std::shared_ptr<Resolver> self,
                                                                           std::shared_ptr<const msg::Msg> m,
                                                                           std::shared_ptr<std::atomic<int>> retry) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kExchangeTimeout);
  auto r = co_await self->ExchangeForFlight(ctx, m);
  cancel();
  auto out = std::make_shared<Outcome>();
  if (!r) {
    out->r = Fail(r.error());
    out->retry = retry->fetch_add(1);
  } else {
    // Storing comes before the flight ends, so a question that arrives afterwards can hit the
    // cache instead of starting another flight.
    if (r->Cache) putMsgToCache(*self->o_.cache, m->Question[0], r->Msg);
    out->r = std::move(r->Msg);
  }
  co_return std::shared_ptr<const Outcome>(std::move(out));
}

// The query must hold a question, which ExchangeContext has checked before it gets here.
Task<Result<msg::Msg>> Resolver::ExchangeWithoutCache(task::Context ctx, msg::Msg m) {
  auto self = shared_from_this();
  auto query = std::make_shared<const msg::Msg>(std::move(m));
  auto retry = std::make_shared<std::atomic<int>>(0);
  auto key = QuestionKey(query->Question[0]);
  auto group = group_;
  Flight::Func fn = [self, query, retry]() { return RunFlight(self, query, retry); };
  auto ex = co_await asio::this_coro::executor;

  // A failure that no other caller shared is asked once more in the background.
  auto retryable = [](const singleflight::Result<std::shared_ptr<const Outcome>>& res) {
    if (res.shared || !res.val) return false;
    // Failures numbered 0, 1 and 2 pass this test. The result of a rerun is not looked at by
    // whoever starts it, so each caller starts at most one.
    return !(*res.val)->r && (*res.val)->retry < kMaxRetry;
  };

  std::optional<singleflight::Result<std::shared_ptr<const Outcome>>> got;
  if (!ctx.CanBeDone()) {
    // The server's queries never give up, so the flight may run in this
    // frame: a miss spends no task, no result slot and no wake-up on it, and
    // the answer reaches the client before anything is torn down.
    got = co_await group->Do(key, fn);
  } else {
    auto rx = group->DoChan(ex, key, fn);
    if (rx.Ready()) {
      got = rx.TryReceive();
    } else {
      auto which = co_await (rx.Receive() || ctx.Wait());
      if (which.index() == 0) got = std::move(std::get<0>(which));
    }
    // The wait may end on the context although a result has arrived as well; a result that is
    // already there is preferred.
    if (!got) got = rx.TryReceive();
    if (!got) {
      // The caller gave up: watch the call, and retry it once if it fails alone.
      task::Spawn(
          ex,
          [](decltype(rx) rx, decltype(group) group, Executor ex, std::string key, decltype(fn) fn,
             decltype(retryable) retryable) -> Task<void> {
            // The lambda has no captures: its parameters live in the coroutine frame, while
            // captures would die with the temporary lambda object.
            auto res = co_await rx.Receive();
            if (retryable(res)) (void)group->DoChan(ex, key, fn);
          }(rx, group, ex, key, fn, retryable),
          "dns-exchange-watch");
      auto err = ctx.Err();
      co_return Fail(err ? *err : Error(ErrCanceled));
    }
  }

  if (!got->val) co_return Fail(got->val.error());
  const auto& outcome = *got->val;
  if (!outcome->r) {
    // The caller gets its failure at once; a later success of the rerun can still reach the cache
    // through RunFlight.
    if (retryable(*got)) (void)group->DoChan(ex, key, fn);
    co_return Fail(outcome->r.error());
  }
  if (outcome.use_count() == 1) {
    // No other waiter holds the outcome, made mutable by RunFlight: the
    // answer moves out instead of being copied.
    co_return std::move(*const_cast<Outcome&>(*outcome).r);
  }
  co_return *outcome->r;  // a copy: the outcome is shared with other waiters
}

Task<Result<BatchResult>> Resolver::ExchangeForFlight(task::Context ctx, std::shared_ptr<const msg::Msg> m) {
  // Only address questions go through the fallback logic, which judges addresses; other types use
  // a policy or the main list alone.
  if (isIPRequest(m->Question[0])) {
    auto r = co_await IPExchange(ctx, m);
    if (!r) co_return Fail(r.error());
    co_return BatchResult{std::move(*r), true};
  }
  if (auto clients = MatchPolicy(*m); !clients.empty()) co_return co_await batchExchange(ctx, clients, m);
  co_return co_await batchExchange(ctx, o_.main, m);
}

// m is taken by reference, so it must outlive the awaited call. An expired entry is answered at
// once and refreshed behind it, which trades a slightly old answer for no waiting.
Task<Result<msg::Msg>> Resolver::ExchangeContext(task::Context ctx, const msg::Msg& m) {
  if (m.Question.empty()) co_return Fail(ErrNoQuestion);
  const auto& q = m.Question[0];
  bool refresh = false;
  Result<msg::Msg> out;
  auto [cached, expiry, hit] = getMsgFromCache(*o_.cache, q);
  if (hit) {
    // The arguments cost more than the whole hit: build them only when read.
    if (log::Enabled(log::LogLevel::DEBUG))
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", msg::TrimDots(q.Name), msgToLogString(cached),
                   LocalTime(expiry));
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (expiry < now) {
      // A TTL of 1 makes the client ask again soon, when the refresh may have stored a new answer.
      setMsgTTL(cached, 1);
      refresh = true;
    } else {
      updateMsgTTL(cached, static_cast<uint32_t>((expiry - now).count()));
    }
    out = std::move(cached);
  } else {
    out = co_await ExchangeWithoutCache(ctx, m);
  }
  // A caller that was cancelled or ran out of time still leaves a query running, so that the next
  // one may find the answer cached.
  if (refresh || (!out && IsContextError(out.error()))) {
    auto ex = co_await asio::this_coro::executor;
    // The task owns a copy of the query and a reference to the resolver, as the caller's message
    // may be gone while it runs.
    task::Spawn(
        ex,
        [](std::shared_ptr<Resolver> self, msg::Msg m) -> Task<void> {
          auto [fresh, cancel] = task::Context::WithTimeout(task::Context::Background(), kExchangeTimeout);
          (void)co_await self->ExchangeWithoutCache(fresh, std::move(m));
          cancel();
        }(shared_from_this(), m),
        "dns-refresh");
  }
  co_return out;
}

Task<Result<resolver::IPs>> Resolver::LookupIPOfType(task::Context ctx, std::string host, uint16_t qtype) {
  // Literals are answered without a query. One that Unmap turns into IPv4 counts as IPv4, so
  // asking for its AAAA form gives ErrWrongFamily.
  if (auto ip = net::ParseIP(host)) {
    auto u = net::Unmap(*ip);
    bool v4 = u.is_v4();
    if (qtype == msg::TypeA && v4) co_return resolver::IPs{u};
    if (qtype == msg::TypeAAAA && !v4) co_return resolver::IPs{*ip};
    co_return Fail(resolver::ErrWrongFamily);
  }
  msg::Msg query;
  query.SetQuestion(msg::Fqdn(host), qtype);
  query.RecursionDesired = true;
  auto r = co_await ExchangeContext(ctx, query);
  if (!r) co_return Fail(r.error());
  auto ips = msgToIP(*r);
  // A valid reply without addresses becomes an error here, so a successful lookup has at least one
  // address.
  if (ips.empty()) co_return Fail(resolver::ErrNoAddress);
  co_return ips;
}

Task<Result<resolver::IPs>> Resolver::LookupIPv4(task::Context ctx, std::string host) {
  co_return co_await LookupIPOfType(ctx, std::move(host), msg::TypeA);
}

Task<Result<resolver::IPs>> Resolver::LookupIPv6(task::Context ctx, std::string host) {
  co_return co_await LookupIPOfType(ctx, std::move(host), msg::TypeAAAA);
}

namespace {

// The IPv6 side of a dual lookup: the list when it succeeded, set once.
struct V6Side {
  std::mutex mu;
  std::optional<resolver::IPs> ips;
  // Set after ips is written, and after a failure too; otherwise a failed AAAA lookup would cost
  // the full wait.
  task::Event done;
};

}  // namespace

// Both families are queried at once, but the IPv4 result is awaited first, and only then does the
// limited wait for IPv6 begin. With the default of 100 ms and IPv4 done after 30 ms, an IPv6
// answer at 120 ms is included and one at 140 ms is left out.
Task<Result<resolver::IPs>> Resolver::LookupIP(task::Context ctx, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // Held by shared pointer, because the AAAA task may go on after this function has returned.
  auto side = std::make_shared<V6Side>();
  task::Spawn(
      ex,
      [](std::shared_ptr<Resolver> self, task::Context ctx, std::string host, std::shared_ptr<V6Side> side) -> Task<void> {
        auto r = co_await self->LookupIPOfType(ctx, std::move(host), msg::TypeAAAA);
        if (r) {
          std::lock_guard lock(side->mu);
          side->ips = std::move(*r);
        }
        side->done.Set();
      }(shared_from_this(), ctx, host, side),
      "dns-lookup-aaaa");

  auto v4 = co_await LookupIPOfType(ctx, host, msg::TypeA);

  auto wait = o_.ipv6Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.ipv6Timeout)
                                         : std::chrono::steady_clock::duration(kDefaultIPv6Timeout);
  asio::steady_timer timer(ex, wait);
  auto which = co_await (side->done.Wait() || timer.async_wait(use_nothrow));
  // The event may be set although the timer won the race, so it is tested again.
  bool v6_ended = which.index() == 0 || side->done.IsSet();
  std::optional<resolver::IPs> v6;
  {
    std::lock_guard lock(side->mu);
    v6 = side->ips;
  }
  if (v6_ended && v6) {
    resolver::IPs out = v4 ? std::move(*v4) : resolver::IPs{};
    out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  }
  if (v6_ended) {
    // Both sides failed, and the general error replaces the one from IPv4.
    if (!v4) co_return Fail(resolver::ErrNoAddress);
    co_return std::move(*v4);
  }
  // The wait ended first: the IPv4 side decides, its failure included (an
  // empty success would hide why nothing was found).
  co_return v4;
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(task::Context ctx, std::string host) {
  msg::Msg query;
  query.SetQuestion(msg::Fqdn(host), msg::TypeHTTPS);
  query.RecursionDesired = true;
  auto r = co_await ExchangeContext(ctx, query);
  if (!r) co_return Fail(r.error());
  // The first HTTPS record that carries an ECH config decides; other records, such as a CNAME in
  // front of it, are passed over.
  for (const auto& rr : r->Answer) {
    if (rr.Type != msg::TypeHTTPS) continue;
    const auto* d = rr.As<msg::SVCBData>();
    if (!d) continue;
    if (const auto* p = d->Find(msg::SVCBECHConfig)) co_return p->Value;
  }
  co_return Fail(ErrNoECH);
}

void Resolvers::ClearCache() {
  if (Main) Main->ClearCache();
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}

// The bootstrap resolver is reached through Main, the only one of the three that NewResolver gives
// a defaultResolver. Clients shared between the resolvers can be reset more than once.
void Resolvers::ResetConnection() {
  if (Main) Main->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}

Task<Result<msg::Msg>> Resolvers::ExchangeContext(task::Context ctx, const msg::Msg& m) {
  // Main must be set here; NewResolver does so for every configuration.
  co_return co_await Main->ExchangeContext(ctx, m);
}
Task<Result<resolver::IPs>> Resolvers::LookupIP(task::Context ctx, std::string host) {
  co_return co_await Main->LookupIP(ctx, std::move(host));
}
Task<Result<resolver::IPs>> Resolvers::LookupIPv4(task::Context ctx, std::string host) {
  co_return co_await Main->LookupIPv4(ctx, std::move(host));
}
Task<Result<resolver::IPs>> Resolvers::LookupIPv6(task::Context ctx, std::string host) {
  co_return co_await Main->LookupIPv6(ctx, std::move(host));
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(task::Context ctx, std::string host) {
  co_return co_await Main->ResolveECH(ctx, std::move(host));
}

std::shared_ptr<Resolvers> NewResolver(const Config& cfg) {
  auto ipv6_timeout = std::chrono::milliseconds(cfg.IPv6Timeout);

  Resolver::Options boot;
  boot.ipv6Timeout = ipv6_timeout;
  // The null resolver ends the chain: the other clients are built with bootstrap, while the
  // bootstrap clients have no resolver behind them.
  boot.main = transform(cfg.DefaultNameserver, nullptr);
  boot.cache = newCache(cfg);
  auto bootstrap = std::make_shared<Resolver>(std::move(boot));

  // Equal entries share one client across every list of this configuration
  // (the bootstrap list keeps its own).
  std::vector<std::pair<NameServer, ClientPtr>> shared;
  auto build = [&](const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    out.reserve(servers.size());
    for (const auto& s : servers) {
      ClientPtr c;
      for (const auto& [ns, client] : shared) {
        if (ns.Equal(s)) {
          c = client;
          break;
        }
      }
      if (!c) {
        c = transform({s}, bootstrap).front();
        shared.emplace_back(s, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  };

  auto set = std::make_shared<Resolvers>();

  Resolver::Options main;
  main.ipv6Timeout = ipv6_timeout;
  main.main = build(cfg.MainNameServer);
  main.cache = newCache(cfg);
  main.policy = NewPolicies(cfg.NameServerPolicy, build);
  main.defaultResolver = bootstrap;
  auto main_policy = main.policy;

  if (!cfg.ProxyServerNameserver.empty()) {
    Resolver::Options proxy;
    proxy.ipv6Timeout = ipv6_timeout;
    proxy.main = build(cfg.ProxyServerNameserver);
    proxy.cache = newCache(cfg);
    proxy.policy = NewPolicies(cfg.ProxyServerPolicy, build);
    set->ProxyResolver = std::make_shared<Resolver>(std::move(proxy));
  }
  if (!cfg.DirectNameServer.empty()) {
    Resolver::Options direct;
    direct.ipv6Timeout = ipv6_timeout;
    direct.main = build(cfg.DirectNameServer);
    direct.cache = newCache(cfg);
    // These are the policy objects of the main resolver, clients included, but the answers go to
    // the cache of the direct one.
    if (cfg.DirectFollowPolicy) direct.policy = main_policy;
    set->DirectResolver = std::make_shared<Resolver>(std::move(direct));
  }
  if (!cfg.FallbackNameServer.empty()) {
    main.fallback = build(cfg.FallbackNameServer);
    main.fallbackIPFilters = cfg.FallbackIPFilter;
    main.fallbackDomainFilters = cfg.FallbackDomainFilter;
  }
  // This has to come last, because it moves main away: the fallback settings above must be in
  // place by then.
  set->Main = std::make_shared<Resolver>(std::move(main));
  return set;
}

}  // namespace nimbra::dns
