/*
 * Routes each inbound TCP connection to an outbound and relays it. Rules, proxies, providers and
 * the sniffer sit in one table that is replaced whole, so a connection that took a snapshot keeps
 * a consistent view while it is routed. A connection waits for the tunnel to run, has its record
 * repaired and perhaps sniffed, gets a route by special proxy, mode or rules, is dialled with
 * retries, and is relayed through a tracker that counts it. Rules don't block: they note the
 * lookups they want, and the match loop performs them and carries on.
 */
#include "tunnel/tunnel.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/relay.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/nat/nat.h"
#include "context/conn.h"
#include "log/log.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/udp.h"

namespace nimbra::tunnel {

using constant::Metadata;
using constant::MetadataPtr;

namespace {

// Limits all tries for one connection together, since they share a single context; it is not a
// limit per try.
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kDNSTimeout = std::chrono::seconds(5);
// How long a connection that arrives before the first profile runs waits for
// it: an apply waits at most 5 s for each of its two kinds of providers.
constexpr auto kApplyHold = std::chrono::seconds(15);
constexpr auto kPeekWait = std::chrono::milliseconds(200);

// Closes a connection on every way out of a scope.
struct CloseOnExit {
  // Not owned: whoever holds the connection must outlive the guard. Setting it to null disarms the
  // guard, which is how a connection is passed on still open.
  net::Conn* c = nullptr;
  ~CloseOnExit() {
    if (c) (void)c->Close();
  }
};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string NetworkText(const Metadata& m) { return Upper(constant::ToString(m.NetWork)); }

std::string IPText(const net::IP& ip) { return constant::IPString(constant::OptIP(ip)); }

// True when p, or a member it leads to through its groups, has the type.
bool LeadsTo(constant::ProxyPtr p, const Metadata& m, constant::AdapterType type) {
  // The walk starts with p itself and ends at the first null member, so a null p gives false and a
  // ring of groups would not end.
  for (; p; p = p->Unwrap(m, false))
    if (p->Type() == type) return true;
  return false;
}

Result<constant::ProxyPtr> FindProxy(const ProxyMap& proxies, std::string_view name) {
  auto it = proxies.find(name);
  if (it == proxies.end()) return Failf("proxy {} not found", name);
  return it->second;
}

}  // namespace

// Picks one address evenly at random: with three addresses the index is 0, 1 or 2. The check for
// an empty list must come first, as size() - 1 would wrap round to a huge bound. The generator
// belongs to the thread, so no lock is needed.
Result<net::IP> RandIP(const HostValue& v) {
  if (v.IsDomain || v.IPs.empty()) return Failf("value type is error");
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, v.IPs.size() - 1);
  return v.IPs[pick(gen)];
}

// --- construction and tables -------------------------------------------------

Tunnel::Tunnel(Options o)
    : manager_(o.manager ? o.manager : &statistic::DefaultManager()),
      nat_(o.nat ? std::move(o.nat) : nat::New()),
      udp_worker_count_(o.udp_workers) {
  // Both pointers are filled before anyone can call the tunnel, so readers and the copying updates
  // can dereference them without a null check.
  tables_.store(std::make_shared<const Tables>());
  services_.store(std::make_shared<const Services>(o.default_services ? DefaultServices() : Services{}));
}

std::shared_ptr<Tunnel> Tunnel::New(Options options) {
  // The object has to be owned by a shared_ptr, because the TCP pipeline calls shared_from_this.
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(options)));
}

Tunnel::~Tunnel() = default;

// The release store makes the finished table visible along with the pointer. A table must not be
// changed after this, since connections read it without a lock.
void Tunnel::Publish(TablesPtr t) { tables_.store(std::move(t), std::memory_order_release); }

// Callers publish first and drop second, so a cache filled from the old table in between is thrown
// away too.
void Tunnel::DropProxyCache() {
  std::lock_guard cache(cache_mu_);
  all_proxies_.reset();
  provider_versions_.reset();
  cache_base_.reset();
}

// Copies the current table, replaces the rule parts and publishes the copy. The lock covers the
// whole sequence: without it, a rule update and a proxy update could both copy the same old table,
// and the later publish would undo the earlier one.
void Tunnel::UpdateRules(RuleList rules, std::shared_ptr<const SubRuleMap> sub_rules, RuleProviderMap rule_providers) {
  std::lock_guard lock(update_mu_);
  auto t = std::make_shared<Tables>(*Snapshot());
  t->rules = std::make_shared<const RuleList>(std::move(rules));
  // A null map becomes an empty one, so the decider and later readers get a real map.
  t->sub_rules = sub_rules ? std::move(sub_rules) : std::make_shared<const SubRuleMap>();
  // Built from the very lists stored beside it, and so rebuilt whenever either of them changes.
  t->decider = rules::decide::Decider::Build(t->rules, t->sub_rules);
  t->rule_providers = std::make_shared<const RuleProviderMap>(std::move(rule_providers));
  Publish(std::move(t));
}

// Rules and the decider can stay, because a match names its adapter by text and Match looks that
// name up in the proxies of the same table.
void Tunnel::UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  std::lock_guard lock(update_mu_);
  auto t = std::make_shared<Tables>(*Snapshot());
  t->proxies = std::make_shared<const ProxyMap>(std::move(proxies));
  t->providers = std::make_shared<const ProviderMap>(std::move(providers));
  Publish(std::move(t));
  DropProxyCache();
}

// Builds a complete table without a lock and without publishing it, so nothing of the running
// table carries over. Install makes it current.
TablesPtr Tunnel::BuildTables(ProxyMap proxies, ProviderMap providers, RuleList rules,
                              std::shared_ptr<const SubRuleMap> sub_rules, RuleProviderMap rule_providers,
                              constant::sniffer::SnifferDispatcherPtr sniffer) {
  auto t = std::make_shared<Tables>();
  t->rules = std::make_shared<const RuleList>(std::move(rules));
  t->sub_rules = sub_rules ? std::move(sub_rules) : std::make_shared<const SubRuleMap>();
  t->decider = rules::decide::Decider::Build(t->rules, t->sub_rules);
  t->rule_providers = std::make_shared<const RuleProviderMap>(std::move(rule_providers));
  t->proxies = std::make_shared<const ProxyMap>(std::move(proxies));
  t->providers = std::make_shared<const ProviderMap>(std::move(providers));
  // Must be worked out before the next line moves the pointer away.
  t->sniffing = sniffer && sniffer->Enable();
  t->sniffer = std::move(sniffer);
  return t;
}

void Tunnel::Unstage(const TablesPtr& t) {
  // The exchange needs a local copy, since it overwrites `expected` when it fails. If another
  // table has been staged meanwhile, the values differ and that one stays.
  TablesPtr expected = t;
  staged_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void Tunnel::Install(TablesPtr t) {
  std::lock_guard lock(update_mu_);
  // Has to come before the publish, which moves `t` away and would leave nothing to compare with.
  Unstage(t);
  Publish(std::move(t));
  DropProxyCache();
}

void Tunnel::UpdateSniffer(constant::sniffer::SnifferDispatcherPtr dispatcher) {
  std::lock_guard lock(update_mu_);
  auto t = std::make_shared<Tables>(*Snapshot());
  t->sniffing = dispatcher && dispatcher->Enable();
  t->sniffer = std::move(dispatcher);
  Publish(std::move(t));
}

void Tunnel::SetSniffing(bool on) {
  std::lock_guard lock(update_mu_);
  auto cur = Snapshot();
  // Without an enabled sniffer the call changes nothing, so `sniffing` can't be switched on with
  // nothing behind it.
  if (!cur->sniffer || !cur->sniffer->Enable()) return;
  auto t = std::make_shared<Tables>(*cur);
  t->sniffing = on;
  Publish(std::move(t));
}

void Tunnel::SetServices(Services s) {
  // The set is replaced as a whole; a lookup already under way holds its own pointer and finishes
  // with the services it started with.
  services_.store(std::make_shared<const Services>(std::move(s)), std::memory_order_release);
}

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  auto t = Snapshot();
  return {t->providers->begin(), t->providers->end()};
}

std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  auto t = Snapshot();
  return {t->rule_providers->begin(), t->rule_providers->end()};
}

// --- shared steps ------------------------------------------------------------

bool Tunnel::IsHandle(constant::Type) const { return Status() == TunnelStatus::Running; }

// Returns true as soon as the tunnel runs, or false once 15 seconds have passed. The deadline is
// fixed before the loop, so being woken several times doesn't lengthen the wait.
Task<bool> Tunnel::AwaitHandle(constant::Type inbound) const {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + kApplyHold;
  while (!IsHandle(inbound)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // Loaded afresh on each turn in case the event was replaced since the last wake; the local
    // pointer keeps it alive during the wait.
    auto applied = applied_.load();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto expiry = timer.async_wait(use_nothrow);
    auto end = applied->Wait();
    // Whichever ends first cancels the other. The result isn't needed, because the loop tests the
    // status and the clock again.
    co_await (std::move(expiry) || std::move(end));
  }
  co_return true;
}

void Tunnel::FixMetadata(Metadata& m) {
  if (m.DstIP) m.DstIP = net::Unmap(*m.DstIP);
  if (m.Host.empty()) return;
  if (auto ip = net::ParseIP(m.Host)) {
    m.DstIP = net::Unmap(*ip);
    m.Host.clear();
  }
}

HostsAnswer Tunnel::SearchHosts(std::string_view host, bool domain_wanted) const {
  auto s = GetServices();
  if (host.empty() || !s->hosts_search) return {};
  return s->hosts_search(host, domain_wanted);
}

bool Tunnel::IsFakeIP(const net::IP& ip) const {
  auto s = GetServices();
  return s->is_fake_ip && s->is_fake_ip(ip);
}

Result<> Tunnel::PreHandleMetadata(Metadata& m) const {
  auto s = GetServices();
  // Only a record with an address and no name needs the reverse lookup, and only while mapping is
  // on. For others just a hosts entry that points to another domain is applied here; entries with
  // addresses are left to ResolveWith and HandleTCP.
  bool need_lookup = s->mapping_enabled && s->mapping_enabled() && m.Host.empty() && m.DstIP.has_value();
  if (!need_lookup) {
    auto a = SearchHosts(m.Host, true);
    if (a.found && a.entry && a.entry->IsDomain) m.Host = a.entry->Domain;
    return Ok();
  }
  std::optional<std::string> host;
  if (s->find_host_by_ip) host = s->find_host_by_ip(*m.DstIP);
  if (!host) {
    // A fake address means nothing outside this process, so without its name there is nothing to
    // dial. HandleTCP still lets the sniffer try to find the name before giving up.
    if (IsFakeIP(*m.DstIP)) return Failf("fake DNS record {} missing", IPText(*m.DstIP));
    return Ok();
  }
  m.Host = *host;
  m.DNSMode = constant::DNSMode::Mapping;
  if (IsFakeIP(*m.DstIP)) {
    // The fake address is dropped now that the name is known, so later steps resolve or dial by
    // name.
    m.DstIP.reset();
    m.DNSMode = constant::DNSMode::FakeIP;
    return Ok();
  }
  // The address was real, so a hosts entry for the recovered name may replace it, or replace the
  // name by another domain.
  auto a = SearchHosts(m.Host, false);
  if (a.found && a.entry && !a.entry->IPs.empty()) {
    if (auto ip = RandIP(*a.entry)) m.DstIP = *ip;
  } else if (a.entry && a.entry->IsDomain) {
    m.Host = a.entry->Domain;
  }
  return Ok();
}

// The facts a match asked for. Rules never wait: a callback notes the lookup,
// the loop performs it and evaluates the same rule again.
struct Tunnel::MatchState {
  // Means tried, not succeeded: it is set before the lookup runs, so a name that fails to resolve
  // isn't looked up again for each later rule.
  bool resolved = false;
  // False for INNER connections and after the first process lookup, which limits that lookup to
  // one per connection.
  bool process_wanted = true;
  bool need_resolve = false;
  bool need_process = false;
  constant::RuleMatchHelper helper;
  ProxyMapPtr proxies;
};

namespace {

// A failure is only logged: DstIP stays empty and matching goes on, so rules that need an address
// simply don't match.
Task<void> Resolve(std::shared_ptr<const Services> s, MetadataPtr m) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kDNSTimeout);
  Result<net::IP> r = Fail(Error(ErrServiceMissing).Wrap("resolver"));
  if (s->resolve_ip) r = co_await s->resolve_ip(ctx, m->Host, nullptr);
  cancel();
  if (!r) {
    log::Debugln("[DNS] resolve %s error: %s", m->Host, r.error().Message());
    co_return;
  }
  log::Debugln("[DNS] %s --> %s", m->Host, IPText(*r));
  m->DstIP = *r;
}

Task<void> LookupProcess(std::shared_ptr<const Services> s, MetadataPtr m) {
  Result<ProcessInfo> r = Fail(Error(ErrServiceMissing).Wrap("process lookup"));
  if (s->find_process && m->SrcIP) {
    r = co_await s->find_process(std::string(constant::ToString(m->NetWork)), *m->SrcIP, m->SrcPort);
  } else if (s->find_process) {
    r = Fail(Error::New("source address is not valid"));
  }
  if (!r) {
    log::Debugln("[Process] find process error for %s: %v", m->String(), r.error().Message());
    co_return;
  }
  // Both separators are accepted, so "/usr/bin/curl" gives "curl"; a path without one is used
  // whole. After a failed lookup the process fields keep their old values.
  auto slash = r->path.find_last_of("/\\");
  m->Process = slash == std::string::npos ? r->path : r->path.substr(slash + 1);
  m->ProcessPath = r->path;
  m->Uid = r->uid;
}

}  // namespace

Task<void> Tunnel::RunLookups(MetadataPtr m, std::shared_ptr<MatchState> st) {
  auto s = GetServices();
  if (st->need_resolve) {
    // The request is cleared before the wait. If it stayed set, LookupPending would keep reporting
    // work and the match loop could not move past this rule.
    st->need_resolve = false;
    st->resolved = true;
    co_await Resolve(s, m);
  }
  if (st->need_process) {
    st->need_process = false;
    st->process_wanted = false;
    co_await LookupProcess(s, m);
  }
}

Task<Result<Route>> Tunnel::ResolveMetadata(MetadataPtr m) { return ResolveWith(std::move(m), Snapshot()); }

Task<Result<Route>> Tunnel::ResolveWith(MetadataPtr m, TablesPtr t) {
  // A named proxy comes before everything else: hosts, process lookup, mode and rules are all
  // skipped, and an unknown name is an error rather than a fallback.
  if (!m->SpecialProxy.empty()) {
    auto p = FindProxy(*t->proxies, m->SpecialProxy);
    if (!p) co_return Fail(p.error());
    co_return Route{*p, nullptr};
  }
  auto st = std::make_shared<MatchState>();
  st->process_wanted = m->Type != constant::Type::INNER;
  st->proxies = t->proxies;
  auto a = SearchHosts(m->Host, false);
  if (a.found && a.entry && !a.entry->IPs.empty()) {
    if (auto ip = RandIP(*a.entry)) {
      m->DstIP = *ip;
      // The hosts address stands in for DNS, so ResolveIP will ask for nothing.
      st->resolved = true;
    }
  }
  // The callbacks live in st, which outlives every Match call of this connection.
  MatchState* raw = st.get();
  // The callbacks hold raw pointers because capturing `st` would make it own itself and never be
  // freed. The record stays alive through `m` in this coroutine.
  Metadata* md = m.get();
  st->helper.ResolveIP = [raw, md] {
    // No lookup is noted when one was already made, when there is no name, or when the address is
    // known.
    if (raw->resolved || md->Host.empty() || md->DstIP) return;
    raw->need_resolve = true;
  };
  auto lazy_process = [raw] {
    if (raw->process_wanted) raw->need_process = true;
  };
  st->helper.LookupPending = [raw] { return raw->need_resolve || raw->need_process; };
  st->helper.CheckPassRule = [raw, md](std::string_view name) {
    auto it = raw->proxies->find(name);
    return it != raw->proxies->end() && LeadsTo(it->second, *md, constant::AdapterType::PassRule);
  };
  switch (GetFindProcessMode().Value()) {
    case process::FindProcessMode::Always:
      // In this mode the lookup runs before the tunnel mode is considered, so Global and Direct
      // connections get their process fields too. In the default case it runs only if a rule asks.
      if (st->process_wanted) {
        st->need_process = true;
        co_await RunLookups(m, st);
      }
      break;
    case process::FindProcessMode::Off:
      break;
    default:
      st->helper.FindProcess = lazy_process;
      break;
  }
  switch (Mode()) {
    case TunnelMode::Global: {
      auto p = FindProxy(*t->proxies, "GLOBAL");
      if (!p) co_return Fail(p.error());
      co_return Route{*p, nullptr};
    }
    case TunnelMode::Direct: {
      auto p = FindProxy(*t->proxies, "DIRECT");
      if (!p) co_return Fail(p.error());
      co_return Route{*p, nullptr};
    }
    default: {
      auto r = co_await Match(m, st, t);
      co_return r;
    }
  }
}

// An unknown sub-rule name falls back to the main rules. The returned plan lives inside the table,
// so the caller must hold that table while using it.
const rules::decide::Plan& Tunnel::GetRules(const Tables& t, const Metadata& m) const {
  if (!m.SpecialRules.empty()) {
    if (const auto* plan = t.decider->Sub(m.SpecialRules)) {
      log::Debugln("[Rule] use %s rules", m.SpecialRules);
      return *plan;
    }
  }
  log::Debugln("[Rule] use default rules");
  return t.decider->Main();
}

Task<Result<Route>> Tunnel::Match(MetadataPtr m, std::shared_ptr<MatchState> st, TablesPtr t) {
  // One snapshot for the whole loop: the rule texts that answers view, and
  // the proxies they name, stay alive while the loop waits for lookups.
  const rules::decide::Plan& plan = GetRules(*t, *m);
  // The first rule that matches, as a walk down the list finds it; lookups
  // a rule asks for are made where that walk would have made them.
  rules::decide::Pass pass(plan, *m);
  for (;;) {
    auto step = pass.Next(st->helper);
    // After the lookup the pass is asked again with the same state, so it goes on from the rule
    // that was waiting.
    if (step == rules::decide::Pass::Step::kPending) {
      co_await RunLookups(m, st);
      continue;
    }
    if (step == rules::decide::Pass::Step::kEnd) break;
    const constant::MatchResult& res = pass.Result();
    auto it = t->proxies->find(res.adapter);
    // Each `continue` from here on drops this match and lets the walk go on down the list. For
    // example, if rule 2 names an outbound without UDP and the record is UDP, rule 3 gets its
    // turn.
    if (it == t->proxies->end()) continue;
    const auto& proxy = it->second;
    // Follows groups, so a group whose current member is a Pass outbound is skipped just like Pass
    // itself.
    if (LeadsTo(proxy, *m, constant::AdapterType::Pass)) {
      log::Debugln("%s match Pass rule", proxy->Name());
      continue;
    }
    if (m->NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("%s UDP is not supported", proxy->Name());
      continue;
    }
    co_return Route{proxy, plan.Rules()[pass.Index()]};
  }
  // The end of the list means DIRECT with a null rule, which the log reports as matching no rule.
  // A table without DIRECT makes the route fail.
  auto p = FindProxy(*t->proxies, "DIRECT");
  if (!p) co_return Fail(p.error());
  co_return Route{*p, nullptr};
}

void Tunnel::LogMetadata(const Metadata& m, const constant::Rule* rule, const constant::Connection& c) const {
  // The line's parts (addresses, the chain) cost more than its check.
  if (!log::Enabled(log::LogLevel::INFO)) return;
  auto network = NetworkText(m);
  auto source = m.SourceDetail();
  auto remote = m.RemoteAddress();
  auto chain = c.Chains().String();
  // Tested first because ResolveWith also puts the special proxy ahead of mode and rules, and
  // leaves the rule null.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", network, source, remote, chain);
  } else if (rule) {
    std::string text(constant::ToString(rule->RuleType()));
    if (!rule->Payload().empty()) text = fmt::format("{}({})", text, rule->Payload());
    log::Infoln("[%s] %s --> %s match %s using %s", network, source, remote, text, chain);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", network, source, remote);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", network, source, remote);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", network, source, remote, chain);
  }
}

void Tunnel::LogMetadataErr(const Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                            const Error& err) const {
  auto network = NetworkText(m);
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", network, proxy.Name(),
                constant::ToString(rule->RuleType()), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", network, proxy.Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  }
}

// Spells out the record for the warning about invalid metadata. Doubled braces in the format stand
// for single ones.
std::string GoString(const Metadata& m) {
  return fmt::format(
      "&constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, "
      "InName:\"{}\", InUser:\"{}\", Host:\"{}\", DNSMode:{}, Uid:{}, Process:\"{}\", ProcessPath:\"{}\", "
      "SpecialProxy:\"{}\", SpecialRules:\"{}\", RemoteDst:\"{}\", DSCP:{}, SniffHost:\"{}\"}}",
      constant::ToString(m.NetWork), constant::ToString(m.Type), constant::IPString(m.SrcIP),
      constant::IPString(m.DstIP), m.SrcPort, m.DstPort, constant::IPString(m.InIP), m.InPort, m.InName, m.InUser,
      m.Host, constant::ToString(m.DNSMode), m.Uid, m.Process, m.ProcessPath, m.SpecialProxy, m.SpecialRules,
      m.RemoteDst, m.DSCP, m.SniffHost);
}

// --- TCP pipeline --------------------------------------------------------------

namespace {

// The record the pipeline runs on. The pipeline leaves the tracked outbound
// here rather than relaying inside its own frame, which holds every routing
// and dialling local: an idle relayed connection then keeps only the small
// frame of HandleTCPConn.
class HandOff final : public constant::ConnContext {
 public:
  explicit HandOff(std::shared_ptr<context::ConnContext> cc) : cc_(std::move(cc)) {}
  const std::shared_ptr<net::BufferedConn>& Conn() const override { return cc_->Conn(); }
  const utils::UUID& ID() const override { return cc_->ID(); }
  const MetadataPtr& Metadata() const override { return cc_->Metadata(); }

  // If this is still null after HandleTCP, the pipeline ended early and has already closed the
  // client's side.
  net::ConnPtr remote;  // set when the pipeline reached the relay

 private:
  std::shared_ptr<context::ConnContext> cc_;
};

}  // namespace

Task<void> Tunnel::HandleTCPConn(net::ConnPtr conn, MetadataPtr m) {
  return HandleTCPWith(std::move(conn), std::move(m), nullptr);
}

Task<void> Tunnel::EngineEntry::HandleTCPConn(net::ConnPtr conn, MetadataPtr m) {
  // A staged table is pinned for the whole connection and skips the wait for a running tunnel, so
  // requests made through this entry can work during an apply. With nothing staged the pointer is
  // null and the ordinary path is taken.
  return t_.HandleTCPWith(std::move(conn), std::move(m), t_.staged_.load(std::memory_order_acquire));
}

Task<void> Tunnel::HandleTCPWith(net::ConnPtr conn, MetadataPtr m, TablesPtr pinned) {
  auto self = shared_from_this();
  auto hand_off = std::make_shared<HandOff>(context::NewConnContext(std::move(conn), std::move(m)));
  co_await HandleTCP(hand_off, std::move(pinned));
  if (!hand_off->remote) co_return;
  net::ConnPtr local = hand_off->Conn();
  net::ConnPtr remote = std::move(hand_off->remote);
  // Both connections are held locally by now, so the wrapper and its context can be released
  // before a relay that may last for hours.
  hand_off.reset();
  // Relay closes both ends however it ends.
  co_await net::Relay(std::move(local), std::move(remote));
}

namespace {

// Waits for the client's first byte until `until` (the pipeline's start
// plus kPeekWait), for an outbound that sends its handshake with the first
// write. Bytes that came during the dial wait in the socket, so the wait
// ends when it did while it ran beside the dial; outbounds without a
// handshake spend nothing on it.
Task<void> PeekFirstByte(net::BufferedConn& c, net::TimePoint until) {
  // Nothing to wait for if a peek was already made or bytes are held.
  if (c.Peeked() || c.Buffered() > 0) co_return;
  (void)c.SetReadDeadline(until);
  // A timeout is normal here, as in protocols where the server speaks first, so the result is
  // ignored. The deadline is then lifted, or it would cut off the relay's reads.
  auto r = co_await c.Peek(1);
  (void)r;
  (void)c.SetReadDeadline(net::kNoDeadline);
}

bool ChainHasReject(const constant::Connection& c) {
  const auto& chain = c.Chains();
  return std::find(chain.begin(), chain.end(), "REJECT") != chain.end();
}

// One dial try. An outbound that sends its handshake with the first write
// gets the client's bytes held so far (possibly none) as that write.
Task<Result<constant::ConnPtr>> DialOnce(task::Context ctx, constant::ProxyPtr proxy, MetadataPtr md,
                                         std::shared_ptr<net::BufferedConn> local, net::TimePoint peek_until,
                                         int64_t* early) {
  auto r = co_await proxy->DialContext(ctx, *md);
  if (!r) co_return r;
  constant::ConnPtr remote = *r;
  // The client's bytes stay in the buffer for the relay to send, and `early` stays 0.
  if (!net::NeedHandshake(*remote)) co_return remote;
  co_await PeekFirstByte(*local, peek_until);
  size_t n = local->Buffered();
  auto peeked = co_await local->Peek(n);
  // With n at 0 this is an empty write, which still sets off the handshake. The bound keeps the
  // slice within what Peek really returned.
  auto w = co_await remote->Write(peeked.bytes.first(std::min(n, peeked.bytes.size())));
  if (w) {
    *early = static_cast<int64_t>(n);
    // Bytes are discarded only after the write succeeded. If 517 bytes are held and the first try
    // fails, they are still buffered and the next try sends the same 517.
    if (n > 0) {
      auto d = co_await local->Discard(n);
      (void)d;
    }
    co_return remote;
  }
  (void)remote->Close();
  // A rejecting outbound is returned as a success although it is closed, so the dial isn't tried
  // again for a refusal that was intended.
  if (ChainHasReject(*remote)) co_return remote;
  co_return Fail(w.error());
}

}  // namespace

Task<void> Tunnel::HandleTCP(std::shared_ptr<constant::ConnContext> cc, TablesPtr pinned) {
  auto self = shared_from_this();
  MetadataPtr m = cc->Metadata();
  // A pinned table needs no running tunnel, so it goes straight on.
  std::shared_ptr<net::BufferedConn> local = cc->Conn();
  // The running engine passes without entering the waiting coroutine.
  if (!pinned && !IsHandle(m->Type) && !co_await AwaitHandle(m->Type)) {
    log::Debugln("[TCP] %s --> %s closed: the configuration being applied did not finish in time",
                 m->SourceDetail(), m->RemoteAddress());
    (void)local->Close();
    co_return;
  }
  // From here each return closes the client's side, until the hand-off at the end disarms the
  // guard. The wait above closes by hand because it comes earlier.
  CloseOnExit close_local{local.get()};
  if (!m->Valid()) {
    log::Print(log::LogLevel::WARNING, "[Metadata] not valid: " + GoString(*m));
    co_return;
  }
  // Must precede the pre-handling, so that a literal address in Host is treated as an address with
  // no name.
  FixMetadata(*m);
  bool pre_failed = false;
  if (auto r = PreHandleMetadata(*m); !r) {
    log::Debugln("[Metadata PreHandle] error: %s", r.error().Message());
    // Not final yet: a sniffer that finds the domain clears the flag, and only then can a fake
    // address without a record go on.
    pre_failed = true;
  }
  local->ResetPeeked();
  // Taken after the wait, so a held connection sees the table that was applied meanwhile. Sniffing
  // and routing use this same table.
  TablesPtr t = pinned ? std::move(pinned) : Snapshot();
  if (t->sniffing && t->sniffer && t->sniffer->Enable()) {
    bool sniffed = co_await t->sniffer->TCPSniff(*local, *m);
    if (sniffed) pre_failed = false;
  }
  if (pre_failed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return;
  }

  // Fixed before routing and dialling, so their time counts against the 200 ms: a dial that is
  // ready after 150 ms leaves 50 ms to wait for the client, one after 300 ms leaves none.
  const auto peek_until = net::Clock::now() + kPeekWait;

  auto routed = co_await ResolveWith(m, t);
  if (!routed) {
    log::Warnln("[Metadata] parse failed: %s", routed.error().Message());
    co_return;
  }
  Route route = *routed;

  MetadataPtr dial_md = m;
  if (!m->Host.empty()) {
    auto a = SearchHosts(m->Host, false);
    if (a.found && a.entry && !a.entry->IPs.empty()) {
      auto ip = RandIP(*a.entry);
      // A fake address can't be dialled, so such an entry leaves the record as it was.
      if (ip && !IsFakeIP(*ip)) {
        m->DstIP = *ip;
        m->DNSMode = constant::DNSMode::Hosts;
        // The outbound gets a copy without the name, so it dials the hosts address, while `m`
        // keeps the name for the log and the tracker.
        dial_md = m->Clone();
        dial_md->Host.clear();
      }
    }
  }

  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kDialTimeout);
  int64_t early = 0;
  // Points into this coroutine's frame, which stays alive because Retry is awaited here.
  int64_t* early_ptr = &early;
  auto proxy = route.proxy;
  DialStep<constant::ConnPtr> dial = [proxy, dial_md, local, peek_until, early_ptr](task::Context c) {
    return DialOnce(std::move(c), proxy, dial_md, local, peek_until, early_ptr);
  };
  const constant::Rule* rule = route.rule.get();
  OnDialError on_error = [this, m, rule, proxy](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); };
  auto dialed = co_await Retry(ctx, std::move(dial), std::move(on_error));
  cancel();
  if (!dialed) {
    // A layer that can tell its client why (the engine's own requests
    // through an in-memory pipe) gets the dial's error.
    if (auto* hook = net::FindHandshakeHook(local.get())) {
      // Awaited before the guard closes the client's side, so the reason can still be delivered.
      auto why = dialed.error();
      co_await hook->HandshakeFailed(why);
    }
    co_return;
  }
  constant::ConnPtr remote = *dialed;
  LogMetadata(*m, rule, *remote);

  // The bytes sent with the handshake were removed from the buffer and won't pass through the
  // relay, so their number goes to the tracker here.
  auto tracker = statistic::NewTCPTracker(remote, *manager_, m, rule, early, 0, true);
  CloseOnExit close_tracker{tracker.get()};

  // Both guards must be disarmed, or returning would close the two connections that HandleTCPWith
  // is about to relay. Any other kind of context is relayed inside this frame.
  if (auto* h = dynamic_cast<HandOff*>(cc.get())) {
    h->remote = tracker;
    close_local.c = nullptr;
    close_tracker.c = nullptr;
    co_return;
  }
  co_await net::Relay(local, tracker);
}

// --- process-wide value --------------------------------------------------------

std::shared_ptr<Tunnel> DefaultPtr() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; the trackers are therefore installed once as well.
  static std::shared_ptr<Tunnel> t = [] {
    auto made = Tunnel::New();
    // Hops of "dialer-proxy" are listed and counted like any connection.
    auto* m = &made->Manager();
    proxydialer::SetTrackers(
        [m](constant::ConnPtr c, const constant::Metadata& md) -> constant::ConnPtr {
          // The record is copied because `md` is only a reference lent for the call, while the
          // tracker needs one it can share. No rule led to this hop, so the rule is null.
          return statistic::NewTCPTracker(std::move(c), *m, std::make_shared<constant::Metadata>(md), nullptr, 0, 0,
                                          true);
        },
        [m](constant::PacketConnPtr c, const constant::Metadata& md) -> constant::PacketConnPtr {
          return statistic::NewUDPTracker(std::move(c), *m, std::make_shared<constant::Metadata>(md), nullptr, 0, 0,
                                          true);
        });
    return made;
  }();
  return t;
}

Tunnel& Default() { return *DefaultPtr(); }

}  // namespace nimbra::tunnel
