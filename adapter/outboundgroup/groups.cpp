/*
 * Implements the four ways a proxy group picks a member: a manual choice, the first living member,
 * the fastest one, and load balancing. The factories build the shared base options, construct the
 * group and return it only once its filters compile. Dials and packet sockets ask the group's
 * choosing method for a member with touch set, while status queries ask with it unset; the chosen
 * proxy does the work and the group adds itself to the connection's chain. Choices are stored as
 * names and looked up in the current member list, so they survive a provider reload.
 */
#include "adapter/outboundgroup/groups.h"

#include <libpsl.h>

#include <cmath>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/utils/hash.h"

namespace nimbra::outboundgroup {

namespace {
// Blank text means no restriction and becomes "*", which is also what the JSON output then shows.
std::string TrimmedStatus(const std::string& s) {
  auto t = utils::detail::TrimSpace(s);
  return t.empty() ? "*" : std::string(t);
}

bool HasMember(const std::vector<constant::ProxyPtr>& members, const std::string& name) {
  for (const auto& px : members)
    if (px->Name() == name) return true;
  return false;
}

// Runs the part of construction that can fail, so a group with a bad pattern does not reach the
// caller.
template <class G>
Result<std::shared_ptr<G>> Build(std::shared_ptr<G> g, const GroupBaseOption& b) {
  NIMBRA_TRY_VOID(g->Init(b));
  return g;
}

// Passes a failure on without counting it towards a health check. The member is held by value so
// it outlives the suspension; the group is a reference and must be kept alive by the caller.
Task<Result<constant::PacketConnPtr>> ListenThrough(constant::ProxyPtr member, task::Context ctx,
                                                   const constant::Metadata& m, const constant::ProxyAdapter& group) {
  auto pc = co_await member->ListenPacketContext(ctx, m);
  if (!pc) co_return Fail(pc.error());
  (*pc)->AppendToChains(group);
  co_return *pc;
}
}  // namespace

// ---------------------------------------------------------------------------
// Select

Selector::Selector(const GroupCommonOption& o, const GroupBaseOption& b)
    : GroupBase(b), disable_udp_(o.DisableUDP), test_url_(o.URL) {
  // Starts on the stand-by proxy's name. As long as no member carries it, SelectedProxy falls back
  // to the first member.
  selected_.Set(b.EmptyFallback ? b.EmptyFallback->Name() : std::string());
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                              std::vector<constant::provider::ProxyProviderPtr> providers) {
  auto b = BaseOptionFrom(o, constant::AdapterType::Selector, std::move(fallback), std::move(providers));
  return Build(std::make_shared<Selector>(o, b), b);
}

// A selected name that is missing is not cleared, so the selection takes effect again when a
// provider brings that member back.
constant::ProxyPtr Selector::SelectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto sel = selected_.Get();
  for (const auto& px : members)
    if (px->Name() == sel) return px;
  return members.empty() ? nullptr : members.front();
}

Result<> Selector::Set(const std::string& name) {
  // An unknown name leaves the earlier selection in place.
  if (!HasMember(GetProxies(false), name)) return Fail(ErrProxyNotExist);
  selected_.Set(name);
  return Ok();
}

std::string Selector::Now() const {
  auto px = SelectedProxy(false);
  return px ? px->Name() : std::string();
}

// Unlike the other groups, a failed dial here is not reported, so it starts no health check and
// the selection does not move.
Task<Result<constant::ConnPtr>> Selector::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto px = SelectedProxy(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  auto c = co_await px->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  (*c)->AppendToChains(*this);
  co_return *c;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(task::Context ctx, const constant::Metadata& m) {
  auto px = SelectedProxy(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  co_return co_await ListenThrough(px, ctx, m, *this);
}

bool Selector::SupportUDP() const {
  if (disable_udp_) return false;
  auto px = SelectedProxy(false);
  return px && px->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& m) const {
  auto px = SelectedProxy(false);
  return px && px->IsL3Protocol(m);
}

Result<std::string> Selector::MarshalJSON() const {
  // The test URL is shown as empty when it equals the current default, which is read anew on each
  // call.
  return GroupJSON({{"type", "Selector"}, {"now", Now()}, {"testUrl", test_url_ == DefaultTestURL() ? "" : test_url_}},
                   GetProxies(false));
}

// ---------------------------------------------------------------------------
// Fallback

Fallback::Fallback(const GroupCommonOption& o, const GroupBaseOption& b)
    : GroupBase(b), disable_udp_(o.DisableUDP), test_url_(o.URL), expected_status_(TrimmedStatus(o.ExpectedStatus)) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                              std::vector<constant::provider::ProxyProviderPtr> providers) {
  auto b = BaseOptionFrom(o, constant::AdapterType::Fallback, std::move(fallback), std::move(providers));
  return Build(std::make_shared<Fallback>(o, b), b);
}

// A fixed member wins while it is alive. Once found dead it is unfixed, even when the caller is a
// mere status query such as Now. If the name is absent from the list, the fix is kept. With no
// living member, the first one is returned so that a dial is still attempted.
constant::ProxyPtr Fallback::FindAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto sel = selected_.Get();
  if (!sel.empty()) {
    for (const auto& px : members) {
      if (px->Name() != sel) continue;
      if (px->AliveForTestUrl(test_url_)) return px;
      selected_.Set("");
      break;
    }
  }
  for (const auto& px : members)
    if (px->AliveForTestUrl(test_url_)) return px;
  return members.empty() ? nullptr : members.front();
}

namespace {
// Takes its strings by value because Set runs it in the background after its own arguments may be
// gone. A status text that does not parse falls back to default ranges instead of failing.
Task<void> Retest(constant::ProxyPtr px, std::string url, std::string status) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(status == "*" ? "" : status);
  // Based on the background context, so the test does not end with the request that asked for it;
  // five seconds is its own limit.
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
  utils::IntRanges<uint16_t> expected = ranges ? *ranges : utils::IntRanges<uint16_t>{};
  (void)co_await px->URLTest(ctx, url, expected);
  cancel();
}
}  // namespace

// Does the same as Set but returns only after the re-test has finished.
Task<Result<>> Fallback::SetAndTest(std::string name) {
  constant::ProxyPtr member;
  for (const auto& px : GetProxies(false))
    if (px->Name() == name) member = px;
  if (!member) co_return Fail(ErrProxyNotExist);
  selected_.Set(name);
  if (!member->AliveForTestUrl(test_url_)) co_await Retest(member, test_url_, expected_status_);
  co_return Ok();
}

Result<> Fallback::Set(const std::string& name) {
  constant::ProxyPtr member;
  for (const auto& px : GetProxies(false))
    if (px->Name() == name) member = px;
  if (!member) return Fail(ErrProxyNotExist);
  selected_.Set(name);
  // A caller that cannot wait gets the re-test in the background.
  if (!member->AliveForTestUrl(test_url_))
    task::Spawn(task::Workers().Next(), Retest(member, test_url_, expected_status_), "fallback retest");
  return Ok();
}

std::string Fallback::Now() const {
  auto px = FindAliveProxy(false);
  return px ? px->Name() : std::string();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto px = FindAliveProxy(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  // A failure counts towards a check of the providers; packet sockets below go through
  // ListenThrough and are not counted.
  co_return co_await DialReported(ctx, px, m, BaseHealthCheck());
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(task::Context ctx, const constant::Metadata& m) {
  auto px = FindAliveProxy(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  co_return co_await ListenThrough(px, ctx, m, *this);
}

bool Fallback::SupportUDP() const {
  if (disable_udp_) return false;
  auto px = FindAliveProxy(false);
  return px && px->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& m) const {
  auto px = FindAliveProxy(false);
  return px && px->IsL3Protocol(m);
}

Result<std::string> Fallback::MarshalJSON() const {
  auto now = Now();  // may clear a dead fixed member first
  return GroupJSON({{"type", "Fallback"},
                    {"now", now},
                    {"testUrl", test_url_},
                    {"expectedStatus", expected_status_},
                    {"fixed", selected_.Get()}},
                   GetProxies(false));
}

// ---------------------------------------------------------------------------
// URL test

URLTestOption URLTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTest& g) { g.SetTolerance(tolerance); };
}

Result<uint16_t> ParseTolerance(int64_t ms) {
  // Accepts 0 and 65535 and refuses -1 and 65536, so the cast below cannot lose bits.
  if (ms < 0 || ms > 65535) return Failf("tolerance {} out of range 0-65535", ms);
  return static_cast<uint16_t>(ms);
}

URLTest::URLTest(const GroupCommonOption& o, const GroupBaseOption& b)
    : GroupBase(b), test_url_(o.URL), expected_status_(TrimmedStatus(o.ExpectedStatus)), disable_udp_(o.DisableUDP) {}

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                            std::vector<constant::provider::ProxyProviderPtr> providers,
                                            const std::vector<URLTestOption>& options) {
  auto b = BaseOptionFrom(o, constant::AdapterType::URLTest, std::move(fallback), std::move(providers));
  auto g = std::make_shared<URLTest>(o, b);
  // Options are applied before the group is handed out, so nothing else can be using it yet.
  for (const auto& opt : options) opt(*g);
  return Build(std::move(g), b);
}

// Forgets the remembered choice but not fast_node_, so the next choice still favours the node used
// so far.
void URLTest::ResetFast() const {
  std::lock_guard lk(fast_single_.mu);
  fast_single_.result.reset();
}

Result<> URLTest::Set(const std::string& name) {
  if (!HasMember(GetProxies(false), name)) return Fail(ErrProxyNotExist);
  selected_.Set(name);
  // Must follow the change of selected_. A choice already in progress holds the same lock, so the
  // reset waits for it and then discards it; the other way round, the old choice could be
  // remembered for another 10 seconds.
  ResetFast();
  return Ok();
}

// Skips the membership check, so a name can be set before its provider has loaded. Choose ignores
// it until a living member has that name.
void URLTest::ForceSet(const std::string& name) {
  selected_.Set(name);
  ResetFast();
}

// Picks in this order: the fixed member if alive, then the node kept from the last choice if it is
// still fast enough, then the member with the lowest delay. A dead fixed member is passed over but
// stays fixed, unlike in Fallback.
constant::ProxyPtr URLTest::Choose(bool touch) const {
  auto members = GetProxies(touch);
  if (members.empty()) return nullptr;
  auto sel = selected_.Get();
  if (!sel.empty()) {
    for (const auto& px : members) {
      if (px->Name() == sel && px->AliveForTestUrl(test_url_)) {
        // Remembered as the kept node too, so releasing the fix does not by itself make the group
        // jump elsewhere.
        fast_node_.store(px);
        return px;
      }
    }
  }
  // The first member is the starting candidate even if dead, which guarantees a result. Later
  // members must be alive and strictly faster, so a tie goes to the earlier one.
  auto candidate = members.front();
  uint16_t best = candidate->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members.size(); ++i) {
    const auto& px = members[i];
    if (!px->AliveForTestUrl(test_url_)) continue;
    auto d = px->LastDelayForTestUrl(test_url_);
    if (d < best) {
      candidate = px;
      best = d;
    }
  }
  // The kept node is looked up among the current members by name: a provider
  // that reloads hands out new objects, and the old one may dial an old server.
  auto kept = fast_node_.load();
  constant::ProxyPtr node;
  if (kept)
    for (const auto& px : members)
      if (px->Name() == kept->Name()) node = px;
  // A kept node that left the list or died is replaced at once, whatever the tolerance.
  if (!node || !node->AliveForTestUrl(test_url_)) {
    fast_node_.store(candidate);
    return candidate;
  }
  // Widened: an unknown delay (65,535) plus a tolerance must not wrap into a
  // small number that makes the group leave a member for no reason.
  uint32_t limit = uint32_t(best) + uint32_t(tolerance_);
  // With a best delay of 100 and a tolerance of 50, a kept node at 140 stays and one at 160 is
  // replaced. This keeps the group from switching on small differences.
  if (uint32_t(node->LastDelayForTestUrl(test_url_)) > limit) {
    fast_node_.store(candidate);
    return candidate;
  }
  return node;
}

// Answers from a choice remembered for up to 10 seconds, as long as no provider has changed. The
// lock is held during a new choice, so callers arriving together wait and share one result.
constant::ProxyPtr URLTest::Fast(bool touch) const {
  // Read before choosing: a reload during the choice leaves the older number stored, and the next
  // call chooses again.
  uint64_t generation = MembersGeneration();
  std::lock_guard lk(fast_single_.mu);
  if (fast_single_.result && fast_single_.generation == generation &&
      std::chrono::steady_clock::now() - fast_single_.time < std::chrono::seconds(10)) {
    auto r = fast_single_.result;
    // GetProxies is skipped on this path, so the providers must be marked as used here.
    if (touch) Touch();
    return r;
  }
  auto r = Choose(touch);
  // Only a choice among real members is kept: the stand-by proxy stands for
  // "nothing loaded yet", and keeping it would send the traffic of the next
  // 10 seconds past the members a provider is about to load.
  if (r && r != EmptyFallback()) {
    fast_single_.result = r;
    fast_single_.generation = generation;
    fast_single_.time = std::chrono::steady_clock::now();
  } else {
    fast_single_.result.reset();
  }
  return r;
}

std::string URLTest::Now() const {
  auto px = Fast(false);
  return px ? px->Name() : std::string();
}

constant::ProxyPtr URLTest::Unwrap(const constant::Metadata&, bool touch) { return Fast(touch); }

// The first reset stops calls during the check from relying on the old choice; the second drops
// what was chosen meanwhile, so the new delays count immediately.
Task<void> URLTest::GroupHealthCheck() {
  ResetFast();
  co_await HealthCheck();
  ResetFast();
}

// Used in place of BaseHealthCheck so that a check started by failures also resets the remembered
// choice.
HealthCheckFn URLTest::CheckFn() {
  auto self = std::static_pointer_cast<URLTest>(shared_from_this());
  return [self]() -> Task<void> { return self->GroupHealthCheck(); };
}

Task<Result<std::map<std::string, uint16_t>>> URLTest::URLTestAll(task::Context ctx,
                                                                  utils::IntRanges<uint16_t> expected) {
  // The qualification is required: inside this class the plain name URLTest means the class itself
  // and hides the base method.
  co_return co_await GroupBase::URLTest(ctx, test_url_, expected);
}

Task<Result<constant::ConnPtr>> URLTest::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto px = Fast(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  co_return co_await DialReported(ctx, px, m, CheckFn());
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(task::Context ctx, const constant::Metadata& m) {
  auto px = Fast(true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  // Fetched up front because the failure report needs an executor to run its counting on. Here a
  // failed packet socket counts like a failed dial, unlike in the other groups.
  auto ex = co_await asio::this_coro::executor;
  auto pc = co_await px->ListenPacketContext(ctx, m);
  if (!pc) {
    OnDialFailed(ex, px->Type(), pc.error(), CheckFn());
    co_return Fail(pc.error());
  }
  (*pc)->AppendToChains(*this);
  co_return *pc;
}

bool URLTest::SupportUDP() const {
  if (disable_udp_) return false;
  auto px = Fast(false);
  return px && px->SupportUDP();
}

bool URLTest::IsL3Protocol(const constant::Metadata& m) const {
  auto px = Fast(false);
  return px && px->IsL3Protocol(m);
}

Result<std::string> URLTest::MarshalJSON() const {
  return GroupJSON({{"type", "URLTest"},
                    {"now", Now()},
                    {"testUrl", test_url_},
                    {"expectedStatus", expected_status_},
                    {"fixed", selected_.Get()}},
                   GetProxies(false));
}

// ---------------------------------------------------------------------------
// Load balance

int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The jump can exceed 32 bits, hence the int64_t. Key 0 with 10 buckets: the key becomes 1,
    // its top bits are 0, j becomes 2147483648, the loop ends and the result is 0. The + 1 in the
    // divisor prevents division by zero.
    j = int64_t(double(b + 1) * (double(int64_t(1) << 31) / double((key >> 33) + 1)));
  }
  return b < 0 ? 0 : int32_t(b);
}

namespace {
const psl_ctx_t* Psl() {
  // Loaded once, on first use, and kept for the life of the process; initialisation of a local
  // static is thread-safe. The built-in list is used if no newer one can be loaded.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

std::optional<std::string> RegistrableDomain(const std::string& host) {
  const psl_ctx_t* ctx = Psl();
  if (!ctx) return std::nullopt;
  const char* d = psl_registrable_domain(ctx, host.c_str());
  // A null result covers names with nothing registrable, such as a bare public suffix.
  if (!d) return std::nullopt;
  // Copied because libpsl returns a pointer into the host string it was given.
  return std::string(d);
}
}  // namespace

std::string GetKey(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (net::ParseIP(m.Host)) return m.Host;
    if (auto d = RegistrableDomain(m.Host)) return *d;
  }
  if (m.DstIP) return constant::IPString(m.DstIP);
  return "";
}

std::string GetKeyWithSrcAndDst(const constant::Metadata& m) { return constant::IPString(m.SrcIP) + GetKey(m); }

namespace {
constexpr int kMaxRetry = 5;

// The list must not be empty, since JumpHash then gives index 0; Unwrap and IsL3Protocol return
// earlier in that case. This strategy keeps no state and so has no reset function.
Strategy ConsistentHashing(std::string url) {
  return {[url](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata& m, bool) -> constant::ProxyPtr {
    uint64_t key = utils::MapHash(GetKey(m));
    int32_t n = int32_t(ps.size());
    for (int i = 0; i < kMaxRetry; ++i) {
      // Each retry hashes the next key, so a dead member's traffic spreads over others in a
      // repeatable way. After five misses the first living member is taken, and with none alive
      // the first in the list.
      auto& px = ps[JumpHash(key + uint64_t(i), n)];
      if (px->AliveForTestUrl(url)) return px;
    }
    for (const auto& px : ps)
      if (px->AliveForTestUrl(url)) return px;
    return ps.front();
  }, nullptr};
}

Strategy RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t pos = 0;
  };
  // Shared, because copies of the returned function must all advance the same position.
  auto st = std::make_shared<State>();
  return {[url, st](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata&, bool touch) {
    std::lock_guard lk(st->mu);
    size_t n = ps.size(), i = 0;
    constant::ProxyPtr chosen;
    while (i < n) {
      auto& px = ps[(st->pos + i) % n];
      ++i;
      if (px->AliveForTestUrl(url)) {
        chosen = px;
        break;
      }
    }
    if (!chosen) chosen = ps.front();
    // Only real traffic moves the position. With three members, position 0 and the first one dead,
    // the second is chosen with i = 2, so the next call starts at the third. When none is alive, i
    // is 3 and the position stays where it was.
    if (touch) st->pos = (st->pos + i) % n;
    return chosen;
  }, nullptr};
}

// Remembers which member a source and destination pair was given and returns to it while it lives.
// The table holds up to 1000 pairs, and its entries also expire by age.
Strategy StickySessions(std::string url) {
  auto table = std::make_shared<lru::LruCache<uint64_t, int>>(lru::WithSize(1000), lru::WithAge(600));
  // The table holds positions in the member list: once the list changes they
  // point at other members, so every session chooses again.
  return {[url, table](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata& m, bool) {
    uint64_t key = utils::MapHash(GetKeyWithSrcAndDst(m));
    int32_t n = int32_t(ps.size());
    // Adding the clock to the key makes each pick differ, so a retry can land on another member.
    auto pick = [&] {
      auto now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
      return JumpHash(now + key, n);
    };
    auto [stored, found] = table->Get(key);
    // The bound check protects the index if the list has become shorter than when the position was
    // stored.
    int idx = found && stored < n ? stored : pick();
    for (int i = 0; i < 4; ++i) {
      if (ps[idx]->AliveForTestUrl(url)) {
        if (!found || stored != idx) table->Set(key, idx);
        return ps[idx];
      }
      idx = pick();
    }
    // After four dead picks the session is tied to the first member, which is where its next
    // lookup starts.
    table->Set(key, 0);
    return ps.front();
  }, [table] { table->Clear(); }};
}
}  // namespace

LoadBalance::LoadBalance(const GroupCommonOption& o, const GroupBaseOption& b, Strategy fn)
    : GroupBase(b),
      disable_udp_(o.DisableUDP),
      strategy_(std::move(fn.pick)),
      reset_(std::move(fn.reset)),
      test_url_(o.URL),
      expected_status_(TrimmedStatus(o.ExpectedStatus)) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                                    std::vector<constant::provider::ProxyProviderPtr> providers,
                                                    const std::string& strategy) {
  // The strategy is resolved first, so an unknown name, the empty one included, fails before a
  // group is built.
  Strategy fn;
  if (strategy == "consistent-hashing") fn = ConsistentHashing(o.URL);
  else if (strategy == "round-robin") fn = RoundRobin(o.URL);
  else if (strategy == "sticky-sessions") fn = StickySessions(o.URL);
  else return Fail(Error(ErrUnsupportedStrategy, "unsupported strategy: " + strategy));
  auto b = BaseOptionFrom(o, constant::AdapterType::LoadBalance, std::move(fallback), std::move(providers));
  return Build(std::make_shared<LoadBalance>(o, b, std::move(fn)), b);
}

constant::ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) {
  auto ps = GetProxies(touch);
  if (ps.empty()) return nullptr;
  // The stand-by proxy alone is no choice to remember.
  if (ps.size() == 1 && ps.front() == EmptyFallback()) return ps.front();
  if (reset_) {
    uint64_t g = MembersGeneration();
    uint64_t seen = generation_.load(std::memory_order_relaxed);
    // When several callers see a new generation together, the exchange succeeds for just one, so
    // the table is not cleared again after others have begun filling it.
    if (seen != g && generation_.compare_exchange_strong(seen, g)) reset_();
  }
  return strategy_(ps, m, touch);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto px = Unwrap(m, true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  co_return co_await DialReported(ctx, px, m, BaseHealthCheck());
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(task::Context ctx,
                                                                      const constant::Metadata& m) {
  auto px = Unwrap(m, true);
  if (!px) co_return Fail(outbound::ErrNoSupport);
  co_return co_await ListenThrough(px, ctx, m, *this);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  auto ps = GetProxies(false);
  if (ps.empty()) return false;
  // Calls the strategy directly because Unwrap is not const. With touch false, a round-robin
  // position does not move.
  auto px = strategy_(ps, m, false);
  return px && px->IsL3Protocol(m);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  return GroupJSON({{"type", "LoadBalance"}, {"testUrl", test_url_}, {"expectedStatus", expected_status_}},
                   GetProxies(false));
}

}  // namespace nimbra::outboundgroup
