/*
 * Runs a background loop that measures the clock offset once per period, publishes it through the
 * ownership calls of the clock module and can write the server's time to the system clock.
 * ReCreateNTPService builds the options and starts a service; its Loop calls Update, which calls
 * Attempt up to three times, and each attempt dials, queries and closes. Start has to claim the
 * offset before the loop runs, because each store presents that owner number. Stopping only
 * cancels the context, so an old loop may still be winding down while its successor is already
 * measuring.
 */
#include "ntp/ntp/service.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/net/addr.h"
#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "ntp/clock.h"
#include "ntp/ntp/systime.h"

namespace nimbra::ntp {

namespace {

std::mutex g_hook_mu;
LogHook g_log;
ProxyDialerFactory g_proxy_dialer;

void Log(LogLevel level, std::string_view text) {
  LogHook hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook that itself
    // calls SetLogHook does not deadlock.
    std::lock_guard lock(g_hook_mu);
    hook = g_log;
  }
  if (hook) {
    hook(level, text);
  } else if (level >= LogLevel::kWarning) {
    // A string_view need not end in a zero byte, so the length is passed as the precision.
    std::fprintf(stderr, "ntp: %.*s\n", static_cast<int>(text.size()), text.data());
  }
}

// "2026-03-01 14:05:09 +0800" in the local time zone.
std::string LocalText(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

// Digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string Fixed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return s;
  // Padding to prec digits keeps the fraction's leading zeros: Fixed(2050, 3) splits into 2 and
  // 50, pads to "050", trims to "05" and gives "2.05".
  std::string f = fmt::format("{:0{}}", frac, prec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

}  // namespace

void SetLogHook(LogHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_log = std::move(hook);
}

void SetProxyDialerFactory(ProxyDialerFactory factory) {
  std::lock_guard lock(g_hook_mu);
  g_proxy_dialer = std::move(factory);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating after the cast to unsigned also works for the lowest int64_t value, whose magnitude
  // has no signed counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    // For 3723 s, h is 1, m is 62 % 60 = 2 and the remainder within the minute is 3 s, giving
    // "1h2m3s". Minutes are printed whenever there are hours, so one hour reads "1h0m0s".
    uint64_t h = secs / 3600, m = secs / 60 % 60;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += Fixed(u % 60000000000ULL, 9) + "s";
  }
  return neg ? "-" + out : out;
}

namespace {

Task<Result<UdpAssociation>> DialDirect(task::Context ctx, std::string host, uint16_t port) {
  net::AddrPort peer;
  if (auto ip = net::ParseIP(host)) {
    peer = net::AddrPort(*ip, port);
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    auto reg = ctx.AfterFunc([&resolver, ex] { asio::post(ex, [&resolver] { resolver.cancel(); }); });
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
    reg.Stop();
    if (ec) co_return Fail(Error::FromCode(ec, "resolve " + host));
    if (results.empty()) co_return Failf("resolve {}: no address", host);
    peer = net::AddrPort::From(results.begin()->endpoint()).Unmapped();
  }
  auto any = peer.addr.is_v4() ? net::IP(asio::ip::address_v4::any()) : net::IP(asio::ip::address_v6::any());
  auto conn = co_await net::ListenUdp(net::AddrPort(any, 0));
  if (!conn) co_return Fail(conn.error());
  co_return UdpAssociation{*conn, peer};
}

// The failure comes from the dial, not from building the dialer, so the service still starts and
// reports the missing proxy through its usual update warning.
PacketDialer MissingProxy(std::string name) {
  return [name](task::Context, std::string, uint16_t) -> Task<Result<UdpAssociation>> {
    co_return Failf("proxyName[{}] not found", name);
  };
}

}  // namespace

PacketDialer DirectDialer() { return DialDirect; }

std::shared_ptr<Service> Service::New(ServiceOptions opts) {
  return std::shared_ptr<Service>(new Service(std::move(opts)));
}

// sync_ reads opts_ after the move into it, which relies on opts_ being declared before sync_ in
// the class.
Service::Service(ServiceOptions opts) : opts_(std::move(opts)), sync_(opts_.sync_system_time) {
  if (!opts_.dialer) opts_.dialer = DirectDialer();
  if (!opts_.write_clock) opts_.write_clock = SetSystemTime;
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

void Service::Start(const Executor& ex) {
  // The flag is set once and never cleared, so a second Start does nothing, and neither does a
  // Start after Stop.
  if (started_.exchange(true)) return;
  Log(LogLevel::kInfo, fmt::format("NTP service start, sync system time is {}", sync_.load()));
  owner_ = detail::ClaimOffset();
  task::Spawn(ex, Loop(shared_from_this()), "ntp");
}

void Service::Stop() {
  Log(LogLevel::kInfo, "NTP service stop");
  cancel_();
  // If Start never ran, no loop exists to set the event, so Stop sets it here; taking the flag
  // also keeps a later Start from launching one.
  if (!started_.exchange(true)) finished_.Set();
}

Task<void> Service::Wait() const { return finished_.Wait(); }

// The shared pointer parameter keeps the service alive for as long as the loop runs, even after
// ReCreateNTPService has dropped its own reference.
Task<void> Service::Loop(std::shared_ptr<Service> self) {
  struct Exit {
    Service& s;
    // Runs on every way out of the loop. The offset is released before the event is set, so
    // whoever waited for the end no longer finds this service's offset in place.
    ~Exit() {
      detail::ReleaseOffset(s.owner_);
      s.finished_.Set();
    }
  } exit{*self};
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The callback shares ownership of the timer, so a cancel still queued when the loop ends
  // touches a live object.
  auto reg = self->ctx_.AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  const auto period = std::chrono::duration_cast<task::Clock::duration>(self->opts_.period);
  auto next = task::Clock::now() + period;
  while (!self->ctx_.IsDone()) {
    auto r = co_await self->Update();
    if (!r) Log(LogLevel::kWarning, fmt::format("Sync time failed: {}", r.error().Message()));
    if (self->ctx_.IsDone()) break;
    auto now = task::Clock::now();
    // Deadlines stay on a fixed grid. With a period of 30 and an update that lasts from 0 to 70,
    // next moves 30, 60, 90 and the following update starts at once. The period must be above 0,
    // or the inner loop would not end.
    if (next <= now) {
      // Ticks that fell due during the update collapse into one, right away.
      while (next <= now) next += period;
      continue;
    }
    timer->expires_at(next);
    co_await timer->async_wait(use_nothrow);
    next += period;
  }
  timer->cancel();
}

Task<Result<QueryResult>> Service::Attempt() {
  auto assoc = co_await opts_.dialer(ctx_, opts_.host, opts_.port);
  if (!assoc) co_return Fail(assoc.error());
  auto q = co_await Query(ctx_, *assoc, opts_.exchange_timeout);
  (void)assoc->conn->Close();
  co_return q;
}

Task<Result<>> Service::Update() {
  std::optional<QueryResult> got;
  Error last;
  // Retries follow each other without a pause, each with a fresh dial. Only the last error is
  // returned, so a failed update yields one warning, not three.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = co_await Attempt();
    if (r) {
      got = *r;
      break;
    }
    // Once the context is done, the error is most likely just the effect of the stop, so it is not
    // reported as a failed sync.
    if (ctx_.IsDone()) co_return Ok();
    last = r.error();
  }
  if (!got) co_return Fail(last);
  if (ctx_.IsDone()) co_return Ok();

  auto d = got->offset;
  if (d > std::chrono::nanoseconds::zero()) {
    Log(LogLevel::kInfo, "System clock is behind NTP time by " + FormatDuration(d));
  } else if (d < std::chrono::nanoseconds::zero()) {
    Log(LogLevel::kInfo, "System clock is ahead of NTP time by " + FormatDuration(-d));
  }
  // A superseded service keeps its hands off its successor's offset.
  if (!detail::StoreOffsetAs(owner_, d)) co_return Ok();

  if (sync_.load()) {
    auto w = opts_.write_clock(got->time);
    if (!w) {
      Log(LogLevel::kError, "Write time to system: " + w.error().Message());
      // Writing stays off for the rest of this service's life, while later updates go on
      // measuring. The offset stored above remains in force.
      sync_.store(false);
    } else {
      // The clock now carries the correction itself; keeping the offset
      // would apply it twice until the next update. Cleared before the
      // success is logged, so whoever reads the log sees the clock as it is.
      detail::StoreOffsetAs(owner_, std::chrono::nanoseconds::zero());
      Log(LogLevel::kInfo, "Sync system time success: " + LocalText(got->time));
    }
  }
  co_return Ok();
}

void ReCreateNTPService(std::string_view server, int64_t interval_minutes, std::string_view dialer_proxy,
                        bool write_to_system) {
  // Held for the whole replacement, so concurrent calls take turns and each stops the service that
  // the previous one installed.
  std::lock_guard lock(g_service_mu);
  if (g_service) {
    g_service->Stop();
    g_service.reset();
  }
  if (server.empty() || interval_minutes <= 0) return;

  auto hp = net::SplitHostPort(server);
  uint16_t port = 0;
  bool port_ok = false;
  if (hp) {
    auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    // The whole text must be consumed: "123x" stops early and "70000" overflows uint16_t, and both
    // are refused. The old service has been stopped by then, so a bad address leaves none running.
    port_ok = ec == std::errc() && p == hp->second.data() + hp->second.size();
  }
  if (!hp || !port_ok) {
    Log(LogLevel::kError, fmt::format("NTP server address {}: invalid host:port", server));
    return;
  }

  ServiceOptions opts;
  opts.host = hp->first;
  opts.port = port;
  opts.period = std::chrono::minutes(interval_minutes);
  opts.sync_system_time = write_to_system;
  if (!dialer_proxy.empty()) {
    ProxyDialerFactory factory;
    {
      std::lock_guard hook_lock(g_hook_mu);
      factory = g_proxy_dialer;
    }
    opts.dialer = factory ? factory(std::string(dialer_proxy)) : MissingProxy(std::string(dialer_proxy));
  }
  g_service = Service::New(std::move(opts));
  g_service->Start(task::Workers().Next());
}

}  // namespace nimbra::ntp
