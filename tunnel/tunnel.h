// The tunnel: the single place where every connection of the core is routed.
//
// Inbounds hand streams to HandleTCPConn and datagrams to HandleUDPPacket;
// the DNS clients reach the same routing through the DNS dialer. The tables
// (proxies, proxy providers, rules, sub-rules, rule providers, sniffer) are
// one immutable snapshot that updates replace whole; a match reads one
// snapshot for its whole rule loop, so matching takes no lock, may suspend
// for lazy lookups, and may run nested matches (a rule's lookup dialled
// through the rules) while an update is being installed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/task/sync.h"
#include "common/utils/callback.h"
#include "component/process/process.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "rules/decide/decide.h"
#include "constant/sniffer/sniffer.h"
#include "constant/tunnel.h"
#include "tunnel/mode.h"
#include "tunnel/services.h"

namespace nimbra::statistic {
class Manager;
}

namespace nimbra::tunnel {

using ProxyMap = proxydialer::ProxyTable;
using ProxyMapPtr = proxydialer::ProxyTablePtr;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList, std::less<>>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

inline const ErrorKind ErrUDPAddrInvalid{"udp addr invalid"};

// The routing tables as one value; never changed once published.
struct Tables {
  std::shared_ptr<const RuleList> rules = std::make_shared<RuleList>();
  std::shared_ptr<const SubRuleMap> sub_rules = std::make_shared<SubRuleMap>();
  // The lists made ready for decisions; built with them.
  std::shared_ptr<const rules::decide::Decider> decider = rules::decide::Decider::Build(rules, sub_rules);
  std::shared_ptr<const RuleProviderMap> rule_providers = std::make_shared<RuleProviderMap>();
  ProxyMapPtr proxies = std::make_shared<ProxyMap>();
  std::shared_ptr<const ProviderMap> providers = std::make_shared<ProviderMap>();
  constant::sniffer::SnifferDispatcherPtr sniffer;
  bool sniffing = false;
};
using TablesPtr = std::shared_ptr<const Tables>;

// The outbound chosen for a connection, and the rule that chose it (null when
// the mode or a special proxy decided).
struct Route {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};

// A proxydialer::Tunnel, so "dialer-proxy" names are looked up in its table.
class Tunnel final : public proxydialer::Tunnel,
                     public constant::provider::Tunnel,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  struct Options {
    statistic::Manager* manager = nullptr;  // null: the process-wide manager
    std::shared_ptr<constant::NatTable> nat;  // null: a fresh table
    bool default_services = true;             // false: every service slot empty
    size_t udp_workers = 0;                   // 0: max(4, processors)
  };
  static std::shared_ptr<Tunnel> New(Options options);
  static std::shared_ptr<Tunnel> New() { return New(Options{}); }
  ~Tunnel() override;

  // --- inbound entry ---------------------------------------------------------
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override;
  constant::NatTable& NatTable() override { return *nat_; }

  // --- provider view ---------------------------------------------------------
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { return rule_update_; }

  // --- readers (one snapshot each, no lock) ----------------------------------
  ProxyMapPtr Proxies() const override { return Snapshot()->proxies; }
  std::shared_ptr<const RuleList> Rules() const { return Snapshot()->rules; }
  bool IsSniffing() const { return Snapshot()->sniffing; }
  TablesPtr Snapshot() const { return tables_.load(std::memory_order_acquire); }
  TunnelMode Mode() const { return mode_.load(std::memory_order_relaxed); }
  TunnelStatus Status() const { return status_.load(std::memory_order_relaxed); }
  process::FindProcessMode GetFindProcessMode() const {
    return process::FindProcessMode(find_process_.load(std::memory_order_relaxed));
  }

  // --- updates (each replaces whole tables) ----------------------------------
  // SUB-RULE rules refer to their table weakly: the snapshot keeps this very
  // table alive for as long as it holds the rules.
  void UpdateRules(RuleList rules, std::shared_ptr<const SubRuleMap> sub_rules, RuleProviderMap rule_providers);
  void UpdateProxies(ProxyMap proxies, ProviderMap providers);
  void UpdateSniffer(constant::sniffer::SnifferDispatcherPtr dispatcher);
  void SetSniffing(bool on);
  void SetMode(TunnelMode m) { mode_.store(m, std::memory_order_relaxed); }
  void SetFindProcessMode(process::FindProcessMode m) { find_process_.store(m.Value(), std::memory_order_relaxed); }
  // The whole tables of a profile, built as the update methods build them.
  static TablesPtr BuildTables(ProxyMap proxies, ProviderMap providers, RuleList rules,
                               std::shared_ptr<const SubRuleMap> sub_rules, RuleProviderMap rule_providers,
                               constant::sniffer::SnifferDispatcherPtr sniffer);
  // A profile being prepared: its tables route the engine's own requests
  // (EngineRequests) until they are installed or another profile is staged,
  // while every other connection and datagram is still routed by the
  // running tables.
  void Stage(TablesPtr t) { staged_.store(std::move(t), std::memory_order_release); }
  // Makes `t` the running tables in one store, and ends its staging.
  void Install(TablesPtr t);
  // The entry of the engine's own requests (the shared HTTP function's
  // dialer). While a profile is prepared they are routed by its staged
  // tables, so a provider's download takes the proxies and rules of the
  // profile it belongs to, and pass the gate, so the first profile's
  // downloads run before it does; otherwise like any connection.
  constant::Tunnel* EngineRequests() { return &engine_requests_; }

  // The gate: a tunnel starts suspended, and connections wait until the
  // first profile runs. OnSuspend closes it again with a fresh "applied"
  // event made before the status changes, so whoever sees the status not
  // running waits on the event that OnRunning sets.
  void OnSuspend() {
    if (applied_.load()->IsSet()) applied_.store(std::make_shared<task::Event>());
    status_.store(TunnelStatus::Suspend);
  }
  void OnRunning() {
    status_.store(TunnelStatus::Running);
    applied_.load()->Set();
  }
  void SetServices(Services s);
  std::shared_ptr<const Services> GetServices() const { return services_.load(std::memory_order_acquire); }

  // --- the combined proxy table ----------------------------------------------
  // The configured proxies and every provider's proxies, rebuilt only when a
  // provider's version or the provider set changed. A provider proxy never
  // shadows a configured proxy or group of the same name (such a conflict is
  // logged as a warning and the configured one is kept).
  ProxyMapPtr AllProxies();
  ProxyMapPtr ProxiesWithProviders() { return AllProxies(); }

  // Ends the UDP workers (they hold the tunnel alive until then).
  void Shutdown();

  // --- pipeline steps shared by the TCP, UDP and DNS paths -------------------
  bool IsHandle(constant::Type inbound) const;
  // Whether a connection of this inbound may pass: one that arrives before
  // a profile runs waits for it (at most kApplyHold). Later applies never
  // close the gate: the running profile serves until the next is installed.
  Task<bool> AwaitHandle(constant::Type inbound) const;
  static void FixMetadata(constant::Metadata& m);
  Result<> PreHandleMetadata(constant::Metadata& m) const;
  Task<Result<Route>> ResolveMetadata(constant::MetadataPtr m);
  void LogMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& c) const;
  void LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                      const Error& err) const;
  statistic::Manager& Manager() const { return *manager_; }

 private:
  explicit Tunnel(Options options);
  struct MatchState;
  Task<Result<Route>> Match(constant::MetadataPtr m, std::shared_ptr<MatchState> st, TablesPtr t);
  Task<void> RunLookups(constant::MetadataPtr m, std::shared_ptr<MatchState> st);
  const rules::decide::Plan& GetRules(const Tables& t, const constant::Metadata& m) const;
  HostsAnswer SearchHosts(std::string_view host, bool domain_wanted) const;
  bool IsFakeIP(const net::IP& ip) const;
  void Publish(TablesPtr t);
  // Ends the staging of `t`; a later staging stays.
  void Unstage(const TablesPtr& t);
  void DropProxyCache();

  // TCP
  // `pinned`: the tables that route it, past the gate (null: the running
  // tables, behind the gate).
  Task<void> HandleTCP(std::shared_ptr<constant::ConnContext> cc, TablesPtr pinned);
  Task<void> HandleTCPWith(net::ConnPtr conn, constant::MetadataPtr m, TablesPtr pinned);
  Task<Result<Route>> ResolveWith(constant::MetadataPtr m, TablesPtr t);

  class EngineEntry final : public constant::Tunnel {
   public:
    explicit EngineEntry(tunnel::Tunnel& t) : t_(t) {}
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override;
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
      t_.HandleUDPPacket(std::move(packet), std::move(m));
    }
    constant::NatTable& NatTable() override { return t_.NatTable(); }

   private:
    tunnel::Tunnel& t_;
  };

  // UDP
  struct Udp;
  void InitUDP();
  // The UDP pipeline's tasks take the tunnel as their first argument: a
  // spawned task may start after its spawner let go of the tunnel.
  Task<void> ProcessUDP(std::shared_ptr<Tunnel> self, size_t index);
  void HandleUDPConn(const constant::PacketAdapterPtr& packet);
  Task<void> RunFlow(std::shared_ptr<Tunnel> self, constant::PacketAdapterPtr first,
                     constant::PacketSenderPtr sender);
  Task<void> HandleUDPToLocal(std::shared_ptr<Tunnel> self, constant::WriteBackProxyPtr wb, constant::PacketConnPtr pc,
                              constant::PacketSenderPtr sender, std::string key, net::AddrPort target);
  void CloseAllLocalConn(const std::string& key);

  statistic::Manager* manager_;
  std::shared_ptr<constant::NatTable> nat_;
  size_t udp_worker_count_;
  std::atomic<TablesPtr> tables_;
  std::atomic<TablesPtr> staged_;
  EngineEntry engine_requests_{*this};
  std::mutex update_mu_;  // serialises writers; never held across a suspension
  std::atomic<std::shared_ptr<const Services>> services_;
  std::atomic<TunnelStatus> status_{TunnelStatus::Suspend};
  std::atomic<std::shared_ptr<task::Event>> applied_{std::make_shared<task::Event>()};
  std::atomic<TunnelMode> mode_{TunnelMode::Rule};
  std::atomic<int32_t> find_process_{process::FindProcessMode::Strict};
  utils::Callback<constant::provider::RuleProviderPtr> rule_update_;

  // Combined proxy table cache.
  std::mutex cache_mu_;
  ProxyMapPtr all_proxies_;
  std::shared_ptr<const std::map<std::string, uint32_t>> provider_versions_;
  ProxyMapPtr cache_base_;  // the configured table the cache was built from

  std::once_flag udp_once_;
  std::shared_ptr<Udp> udp_;  // shared: the type is complete only in udp.cpp
};

// The process-wide tunnel that inbounds, the apply step and the controllers use.
Tunnel& Default();
std::shared_ptr<Tunnel> DefaultPtr();

// Go-style "%#v" text of a record (field names and values), for the
// "not valid" and "Destination ip not valid" warnings.
std::string GoString(const constant::Metadata& m);

}  // namespace nimbra::tunnel
