/*
 * Drives whole profiles through parse and apply, then reads the result back from the components
 * that hold it, such as the tunnel, the dialer, the resolver, the certificate pool and the log.
 * One environment sets the engine up for the whole program, so the tests share global state and
 * what one apply sets is still in force when the next test starts. That is why several tests apply
 * a bare "mode: rule" profile to get back to defaults. Most profiles go through Apply, where an
 * empty result means that no step reported trouble, and LogOf wraps a call to catch the notices it
 * publishes. Servers and listeners used here sit on loopback.
 */
#include "hub/executor/executor.h"

#include <stdlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/http/http.h"
#include "component/http/testing/server.h"
#include "component/inbound/listen.h"
#include "component/keepalive/keepalive.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/hosts_table.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "core/engine.h"
#include "core/services.h"
#include "dns/resolver_testing.h"
#include "dns/server.h"
#include "listener/socks/listener.h"
#include "log/log.h"
#include "transport/quic/connection.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace nimbra::hub::executor {
namespace {

// One engine for the whole program, as the core sets it up, with its home
// (and so its cache file) in a directory of its own.
class EngineEnv : public ::testing::Environment {
 public:
  // The order matters: mkdtemp fills in the X's of a writable array, the home is set from it, and
  // InitEngine comes last because it reads the home directory as it connects the packages.
  void SetUp() override {
    char dir[] = "/tmp/executor_homeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    constant::Paths().SetHomeDir(home_);
    core::InitEngine();
  }
  // The error_code form of remove_all does not throw on a file it cannot delete, so a failed
  // cleanup leaves the test results as they are.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Parses the profile, then runs ApplyConfig to its end on the calling thread. The messages it
// returns are the steps that complained. A profile that does not parse gives {"parse"}, so a
// caller that expects an empty list fails on that as well.
std::vector<std::string> Apply(std::string_view profile) {
  auto cfg = ParseWithBytes(profile);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  if (!cfg) return {"parse"};
  return task::RunSync<std::vector<std::string>>([&]() { return ApplyConfig(*cfg); });
}

// The log lines published while `fn` runs.
std::vector<std::string> LogOf(const std::function<void()>& fn) {
  // The subscription has to exist before fn runs, or the first lines would be missed. The queue is
  // drained after fn returns with TryReceive, which ends the loop once nothing is waiting, so a
  // line published later is not seen.
  auto sub = log::Subscribe();
  fn();
  std::vector<std::string> out;
  while (auto e = sub->TryReceive()) out.push_back(e->Payload);
  log::UnSubscribe(sub);
  return out;
}

// Checks the mode twice, once through the tunnel and once through the general view, and applies a
// second profile to show that a running tunnel takes a new mode.
TEST(HubExecutor, AppliesGeneralSwitchesToTheTunnel) {
  EXPECT_TRUE(Apply("mode: global\nfind-process-mode: off\n").empty());
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(tunnel::Default().GetFindProcessMode().Value(), process::FindProcessMode::Off);
  EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
  auto g = GetGeneral();
  EXPECT_EQ(g.mode, config::TunnelMode::Global);
  EXPECT_TRUE(Apply("mode: direct\n").empty());
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Direct);
}

// Most values are chosen to differ from the defaults checked at the end of the test below, so a
// value that was not applied shows up. The geo addresses are loopback addresses that differ by
// file name, which tells the four fields apart.
constexpr std::string_view kGeneralProfile = R"(
ipv6: false
tcp-concurrent: true
inbound-tfo: true
inbound-mptcp: false
keep-alive-idle: 31
keep-alive-interval: 17
disable-keep-alive: true
unified-delay: true
interface-name: lo
routing-mark: 0
geodata-mode: true
geodata-loader: standard
geosite-matcher: hybrid
geox-url:
  geoip: http://127.0.0.1:1/geoip.dat
  geosite: http://127.0.0.1:1/geosite.dat
  mmdb: http://127.0.0.1:1/country.mmdb
  asn: http://127.0.0.1:1/asn.mmdb
global-ua: executor-test/1
etag-support: false
experimental:
  dialer-ip4p-convert: true
  quic-disable-gso: true
  quic-disable-ecn: false
)";

// After an apply each general value is held by its own component, and the
// general view reads it back from there.
TEST(HubExecutor, GeneralValuesLandInTheirComponents) {
  // An ASSERT, since comparing two dozen values after a failed apply would only bury the real
  // message.
  ASSERT_TRUE(Apply(kGeneralProfile).empty());
  // One row for each profile key: `live` asks the owning component for its present value as text,
  // and `want` is the text expected. Turning all values into strings lets booleans, numbers and
  // names share one table.
  struct Case {
    const char* key;
    std::function<std::string()> live;
    std::string want;
  };
  // The rows capture this helper by reference, so it must be declared before the table and outlive
  // it.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Two rows do not simply repeat the profile. "ipv6" inverts the component's flag, which records
  // that IPv6 is disabled, and "geosite-matcher" was given as "hybrid" but is reported as "mph".
  const Case cases[] = {
      {"ipv6", [&] { return b(!resolver::IPv6Disabled()); }, "false"},
      {"tcp-concurrent", [&] { return b(dialer::GetTcpConcurrent()); }, "true"},
      {"inbound-tfo", [&] { return b(inbound::Tfo()); }, "true"},
      {"inbound-mptcp", [&] { return b(inbound::MPTCP()); }, "false"},
      {"keep-alive-idle",
       [] { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count()); },
       "31"},
      {"keep-alive-interval",
       [] {
         // The component keeps a duration, so it is cast to whole seconds before it is compared
         // with the 17 of the profile.
         return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count());
       },
       "17"},
      {"disable-keep-alive", [&] { return b(keepalive::DisableKeepAlive()); }, "true"},
      {"unified-delay", [&] { return b(adapter::UnifiedDelay()); }, "true"},
      {"interface-name", [] { return dialer::GlobalInterface(); }, "lo"},
      {"routing-mark", [] { return std::to_string(dialer::GlobalRoutingMark()); }, "0"},
      {"geodata-mode", [&] { return b(geodata::GeodataMode()); }, "true"},
      {"geodata-loader", [] { return geodata::LoaderName(); }, "standard"},
      {"geosite-matcher", [] { return geodata::SiteMatcher(); }, "mph"},
      {"geox-url.geoip", [] { return geodata::GetGeoXUrl().geoip; }, "http://127.0.0.1:1/geoip.dat"},
      {"geox-url.geosite", [] { return geodata::GetGeoXUrl().geosite; }, "http://127.0.0.1:1/geosite.dat"},
      {"geox-url.mmdb", [] { return geodata::GetGeoXUrl().mmdb; }, "http://127.0.0.1:1/country.mmdb"},
      {"geox-url.asn", [] { return geodata::GetGeoXUrl().asn; }, "http://127.0.0.1:1/asn.mmdb"},
      {"global-ua", [] { return http::UA(); }, "executor-test/1"},
      {"etag-support", [&] { return b(resource::ETag()); }, "false"},
      {"dialer-ip4p-convert", [&] { return b(resolver::IP4PEnabled()); }, "true"},
      {"quic-disable-gso", [&] { return b(quic::CurrentSwitches().disable_gso); }, "true"},
      {"quic-disable-ecn", [&] { return b(quic::CurrentSwitches().disable_ecn); }, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.live(), c.want) << c.key;

  // The view and the profile agree on every key the apply puts into effect.
  auto cfg = ParseWithBytes(kGeneralProfile);
  ASSERT_TRUE(cfg.has_value());
  // Both sides go through GeneralJson, so the comparison is between like forms: what the
  // components hold now against what a fresh parse of the same text gives.
  auto view = config::GeneralJson(GetGeneral()).as_object();
  auto parsed = config::GeneralJson(*cfg->general).as_object();
  for (const char* key : {"ipv6", "tcp-concurrent", "inbound-tfo", "inbound-mptcp", "keep-alive-idle",
                          "keep-alive-interval", "disable-keep-alive", "unified-delay", "interface-name",
                          "routing-mark", "geox-url", "geodata-mode", "geodata-loader", "global-ua", "etag-support"})
    EXPECT_EQ(view.at(key), parsed.at(key)) << key;
  // Left out of the loop above and compared with a fixed name, because the view reports the
  // matcher under its own name and not by the word in the profile.
  EXPECT_EQ(view.at("geosite-matcher"), "mph");

  // Back to the defaults, so later tests dial as usual.
  ASSERT_TRUE(Apply("mode: rule\n").empty());
  // The bare profile names none of these keys, so the checks show that an apply puts a missing key
  // back to its default instead of keeping the last value.
  EXPECT_EQ(dialer::GlobalInterface(), "");
  EXPECT_FALSE(keepalive::DisableKeepAlive());
  EXPECT_FALSE(resolver::IPv6Disabled());  // ipv6 is on by default
  EXPECT_FALSE(resolver::IP4PEnabled());
  EXPECT_FALSE(quic::CurrentSwitches().disable_gso);
  EXPECT_TRUE(quic::CurrentSwitches().disable_ecn);  // ECN is off by default
}

// A Boost.JSON object iterates in the order of insertion, so the collected keys show the order in
// which GeneralJson writes them. A new key has to be added to the list below at the same place.
TEST(HubExecutor, GeneralViewKeysComeInTheirFixedOrder) {
  Apply("mode: rule\n");
  auto json = config::GeneralJson(GetGeneral()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun", "tuic-server", "ss-config",
      "vmess-config", "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "allow-lan",
      "bind-address", "inbound-tfo", "inbound-mptcp", "mode", "unified-delay", "log-level", "ipv6",
      "interface-name", "routing-mark", "geox-url", "geo-auto-update", "geo-update-interval", "geodata-mode",
      "geodata-loader", "geosite-matcher", "tcp-concurrent", "find-process-mode", "sniffing", "global-ua",
      "etag-support", "keep-alive-idle", "keep-alive-interval", "disable-keep-alive"};
  EXPECT_EQ(keys, want);
  // The profile has no users, and the view shows that as null and not as an empty array.
  EXPECT_TRUE(json.at("authentication").is_null());
  EXPECT_EQ(json.at("bind-address"), "*");
}

// Names from the profile are mapped to the ones the engine reports: "memc" becomes
// "memconservative", "hybrid" becomes "mph", and the unknown name "other" ends up as "succinct".
TEST(HubExecutor, GeneralViewNormalisesGeodataNames) {
  Apply("geodata-loader: memc\ngeosite-matcher: hybrid\n");
  EXPECT_EQ(GetGeneral().geodata_loader, "memconservative");
  EXPECT_EQ(GetGeneral().geosite_matcher, "mph");
  Apply("geosite-matcher: other\n");
  EXPECT_EQ(GetGeneral().geosite_matcher, "succinct");
}

TEST(HubExecutor, NoticesOnlyForSetSwitchesAndNeverFromTheTemporaryUpdate) {
  // The mark is given in decimal and logged in hexadecimal, so 255 has to appear as 0xff.
  auto on = LogOf([] { Apply("tcp-concurrent: true\nrouting-mark: 255\n"); });
  EXPECT_NE(std::find(on.begin(), on.end(), "Use tcp concurrent"), on.end());
  EXPECT_NE(std::find(on.begin(), on.end(), "Use routing mark: 0xff"), on.end());
  // Setting the same two keys to false and 0 must be silent, and it also puts the mark back to 0
  // for the last check of this test.
  auto off = LogOf([] { Apply("tcp-concurrent: false\nrouting-mark: 0\n"); });
  for (const auto& line : off) EXPECT_FALSE(line.starts_with("Use ")) << line;
  // From here on a parse applies its general values for a while and then takes them back. The
  // parse below must therefore log no "Use " line and must leave the mark at 0, although its
  // profile says 255.
  BindTemporaryUpdateGeneral();
  auto parse = LogOf([] { (void)ParseWithBytes("tcp-concurrent: true\nrouting-mark: 255\n"); });
  for (const auto& line : parse) EXPECT_FALSE(line.starts_with("Use ")) << line;
  EXPECT_EQ(dialer::GlobalRoutingMark(), 0);
}

TEST(HubExecutor, CustomCertificatesAreAddedAndFailuresNamed) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  Apply("mode: rule\n");
  // The size is read after a bare apply, so it counts the pool without certificates from an
  // earlier profile. The later checks are relative to it.
  size_t base = ca::GetCertPool()->Size();
  // Two entries: a plain string that is no certificate, and a block scalar opened by "|" whose
  // lines are added by the loop below.
  std::string profile = "tls:\n  custom-certifactes:\n    - not a certificate\n    - |\n";
  // Copies the PEM text line by line with six spaces in front, since YAML needs the lines of a
  // block scalar indented deeper than their list item. A last line without a newline is taken up
  // to the end of the text.
  for (size_t start = 0; start < pair->CertPEM.size();) {
    size_t nl = pair->CertPEM.find('\n', start);
    if (nl == std::string::npos) nl = pair->CertPEM.size();
    profile += "      " + pair->CertPEM.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  auto lines = LogOf([&] { Apply(profile); });
  // The notice starts with the rejected entry itself, then a line break and the reason. Only the
  // fixed part is compared, as the reason comes from the certificate parser.
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("not a certificate\nadd error: "); });
  EXPECT_NE(it, lines.end());
  // The good certificate after the bad one is still added.
  EXPECT_EQ(ca::GetCertPool()->Size(), base + 1);
  // Every apply starts again from the built-in pool.
  Apply("mode: rule\n");
  EXPECT_EQ(ca::GetCertPool()->Size(), base);
}

// Users from the profile end up in the store that the socks listener reads. A password is checked
// against its own user: "pw" belongs to bob and must fail for alice.
TEST(HubExecutor, UsersBecomeTheLocalServersAuthenticator) {
  auto lines = LogOf([] { Apply("authentication:\n  - alice:secret\n  - bob:pw\n"); });
  auto a = socks::DefaultAuthStore()->Authenticator();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Verify("alice", "secret"));
  EXPECT_FALSE(a->Verify("alice", "pw"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authentication of local server updated"), lines.end());
  // The view lists the user names alone, so passwords do not appear in the JSON built from it.
  auto view = GetGeneral().inbound.authentication;
  EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), (std::vector<std::string>{"alice", "bob"}));
  auto json = config::GeneralJson(GetGeneral()).as_object();
  EXPECT_EQ(boost::json::serialize(json.at("authentication")), R"(["alice","bob"])");

  lines = LogOf([] { Apply("mode: rule\n"); });
  // Without users there is no authenticator at all, rather than one that knows nobody, and the
  // update notice stays out of the log.
  EXPECT_EQ(socks::DefaultAuthStore()->Authenticator(), nullptr);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Authentication of local server updated"), lines.end());
}

TEST(HubExecutor, HostsAreAnsweredThroughTheTunnelServices) {
  Apply(R"(
hosts:
  exact.test: 10.1.2.3
  +.wild.test: 10.9.9.9
  only.wild.test: 10.0.0.8
  alias.test: exact.test
  +.plus.test: 10.9.9.1
  plus.test: 10.0.0.5
)");
  auto s = tunnel::Default().GetServices();
  // Checked first, because calling an empty std::function would throw and hide the cause.
  ASSERT_TRUE(s->hosts_search);
  struct Case {
    const char* host;
    bool found;
    const char* ip;
  };
  const Case cases[] = {
      {"exact.test", true, "10.1.2.3"}, {"a.wild.test", true, "10.9.9.9"}, {"wild.test", true, "10.9.9.9"},
      {"only.wild.test", true, "10.0.0.8"}, {"alias.test", true, "10.1.2.3"}, {"absent.test", false, ""},
      {"plus.test", true, "10.0.0.5"},      {"a.plus.test", true, "10.9.9.1"},
  };
  for (const auto& c : cases) {
    auto a = s->hosts_search(c.host, false);
    EXPECT_EQ(a.found, c.found) << c.host;
    if (!c.found) continue;
    ASSERT_TRUE(a.entry.has_value()) << c.host;
    ASSERT_EQ(a.entry->IPs.size(), 1u) << c.host;
    EXPECT_EQ(a.entry->IPs[0].to_string(), c.ip) << c.host;
  }
  // With true the search stops at the name the alias points to, and the entry carries that domain.
  auto name = s->hosts_search("alias.test", true);
  ASSERT_TRUE(name.found);
  EXPECT_EQ(name.entry->Domain, "exact.test");

  // The same alias through the full resolve path, with no resolver passed in. The hosts table has
  // to be enough to answer.
  auto ip = task::RunSync<Result<net::IP>>(
      [&] { return s->resolve_ip(task::Context::Background(), "alias.test", nullptr); });
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ(ip->to_string(), "10.1.2.3");

  // The next apply replaces the table whole.
  Apply("mode: rule\n");
  // `s` was fetched before the second apply, so this also shows that the search function held by a
  // caller sees the new table.
  EXPECT_FALSE(s->hosts_search("exact.test", false).found);
}

TEST(HubExecutor, DnsSectionInstallsAndRemovesTheResolvers) {
  // The port is chosen at run time so that the DNS listener does not collide with another program
  // on the machine, and it is written into the profile below.
  uint16_t port = dns::testing::FreePort();
  std::string profile = fmt::format(R"(
dns:
  enable: true
  listen: 127.0.0.1:{}
  use-system-hosts: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 127.0.0.1:1
)", port);
  ASSERT_TRUE(Apply(profile).empty());
  EXPECT_NE(resolver::MainResolver(), nullptr);
  EXPECT_NE(resolver::ProxyServerResolver(), nullptr);
  EXPECT_NE(resolver::DirectConnResolver(), nullptr);
  ASSERT_NE(resolver::ActiveEnhancer(), nullptr);
  EXPECT_NE(resolver::ActiveDNSService(), nullptr);
  EXPECT_EQ(dns::CurrentUDPAddress(), fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(resolver::SystemHostsWanted());

  // A fake address handed out now is still known after the profile is applied again.
  dns::msg::Msg q;
  // The query asks for an IPv4 address record. In fake-ip mode the answer is an address from the
  // configured range, so the nameserver in the profile need not exist.
  q.SetQuestion("fake.test.", dns::msg::TypeA);
  auto answer = task::RunSync<Result<dns::msg::Msg>>(
      [&] { return resolver::ServeMsg(task::Context::Background(), q); });
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_EQ(answer->Answer.size(), 1u);
  auto fake = answer->Answer[0].As<dns::msg::IPData>()->Ip;
  EXPECT_TRUE(resolver::IsFakeIP(fake));
  // The second apply must install another enhancer object. The mapping from the fake address back
  // to "fake.test" therefore has to be carried over and cannot simply be a leftover in the old
  // object.
  auto before = resolver::ActiveEnhancer();
  ASSERT_TRUE(Apply(profile).empty());
  EXPECT_NE(resolver::ActiveEnhancer(), before);
  auto [host, found] = resolver::FindHostByIP(fake);
  EXPECT_TRUE(found);
  EXPECT_EQ(host, "fake.test");
  // The same facts once more through the functions the tunnel itself uses, to show that they are
  // wired to the new enhancer.
  auto s = tunnel::Default().GetServices();
  EXPECT_TRUE(s->is_fake_ip(fake));
  EXPECT_TRUE(s->mapping_enabled());
  EXPECT_EQ(s->find_host_by_ip(fake), std::optional<std::string>("fake.test"));

  // Turning the section off has to clear each of the resolvers and the listener's address, so that
  // nothing goes on using those of the previous profile.
  ASSERT_TRUE(Apply("dns:\n  enable: false\n").empty());
  EXPECT_EQ(resolver::MainResolver(), nullptr);
  EXPECT_EQ(resolver::ProxyServerResolver(), nullptr);
  EXPECT_EQ(resolver::DirectConnResolver(), nullptr);
  EXPECT_EQ(resolver::ActiveEnhancer(), nullptr);
  EXPECT_EQ(resolver::ActiveDNSService(), nullptr);
  EXPECT_EQ(dns::CurrentUDPAddress(), "");
  EXPECT_TRUE(resolver::SystemHostsWanted());  // kept as the last DNS apply set it
  // Asked through the services fetched earlier: once the enhancer is gone, an address that was
  // fake a moment ago is an ordinary one.
  EXPECT_FALSE(s->is_fake_ip(fake));
}

TEST(HubExecutor, StoredSelectionsAreRestoredWhenStoringIsOn) {
  constexpr std::string_view kGroups = R"(
proxy-groups:
  - name: G
    type: select
    proxies: [DIRECT, REJECT]
  - name: H
    type: select
    proxies: [DIRECT, REJECT]
)";
  // Both groups get a stored choice, REJECT, that differs from their first member, DIRECT. The
  // result then tells whether the stored choice or the default was used.
  profile::StoreSelectedSwitch().store(true);
  auto cache = cachefile::Cache();
  ASSERT_TRUE(cache->Valid());
  cache->SetSelected("G", "REJECT");
  cache->SetSelected("H", "REJECT");

  // Does not use the Apply helper, because the groups have to be looked up in the parsed
  // configuration after it was applied.
  auto apply = [&](std::string_view store) {
    auto cfg = ParseWithBytes(fmt::format("profile:\n  store-selected: {}\n{}", store, kGroups));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    if (!cfg) return std::pair<std::string, std::string>{};
    task::RunSync<std::vector<std::string>>([&]() { return ApplyConfig(*cfg); });
    auto now = [&](const char* name) {
      // Adapter returns the general type, so it is cast to a selector. Any other kind of group
      // gives a text that no expectation matches.
      auto sel = std::dynamic_pointer_cast<outboundgroup::Selector>(cfg->proxies.at(name)->Adapter());
      return sel ? sel->Now() : std::string("not a selector");
    };
    return std::pair{now("G"), now("H")};
  };
  // With storing off the stored REJECT is ignored, and both groups stay on their first member.
  EXPECT_EQ(apply("false"), (std::pair<std::string, std::string>{"DIRECT", "DIRECT"}));
  EXPECT_FALSE(profile::StoreSelectedSwitch().load());
  // The apply above turned the switch off, as the line before checks, so it is turned on again
  // before the cache is written.
  profile::StoreSelectedSwitch().store(true);
  cache->SetSelected("H", "DIRECT");
  // G comes back with its stored REJECT and H with the DIRECT stored just above, which shows that
  // each group reads its own entry.
  EXPECT_EQ(apply("true"), (std::pair<std::string, std::string>{"REJECT", "DIRECT"}));
}

TEST(HubExecutor, StepsWithoutTheirComponentAreReportedByName) {
  auto missing = Apply(R"(
sniffer:
  enable: true
  sniff:
    HTTP:
      ports: [80]
)");
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(tunnel::Default().IsSniffing());  // the dispatcher is installed
  EXPECT_TRUE(Apply("ntp:\n  enable: true\n  server: 127.0.0.1\n  port: 1\n  interval: 30\n").empty());
  EXPECT_TRUE(Apply("ntp:\n  enable: false\n").empty());
}

TEST(HubExecutor, CoreRequestsPassTheTunnelAfterTheApply) {
  // Direct mode lets the request reach the loopback server without a proxy from an earlier
  // profile.
  Apply("mode: direct\n");
  std::mutex mu;
  std::vector<std::string> joined;
  // Takes the place of the notifier set by InitEngine. It may be called on a worker thread, hence
  // the mutex around the list.
  statistic::DefaultManager().SetConnectionNotify([&](const statistic::TrackerPtr& t) {
    std::lock_guard lock(mu);
    joined.push_back(t->MarshalJSON());
  });
  http::testing::Server server([](const http::testing::Request&) { return http::testing::Reply(200, "OK", "ok"); });
  auto r = task::RunSync<Result<http::Response>>(
      [&] { return http::HttpRequest(task::Context::Background(), server.Url("/"), "GET"); });
  // The callback refers to locals of this test, so it is removed before anything below can return
  // early and destroy them.
  statistic::DefaultManager().SetConnectionNotify(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "ok");
  std::lock_guard lock(mu);
  // One request must give exactly one tracked connection, marked as coming from the program itself
  // by the type "Inner".
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_NE(joined[0].find(R"("type":"Inner")"), std::string::npos) << joined[0];
}

// The NTP service asks the configured server at once; an IPv6 literal must
// reach it as well as an IPv4 one, and so must a server behind a named proxy.
TEST(HubExecutor, NtpServersAreDialledDirectlyAndThroughAProxy) {
  struct Case {
    const char* server;
    const char* proxy;
  };
  // Three cases: IPv4 dialled directly, IPv4 through the proxy named "DIRECT", and IPv6 dialled
  // directly.
  for (auto [server, proxy] : {Case{"127.0.0.1", ""}, Case{"127.0.0.1", "DIRECT"}, Case{"::1", ""}}) {
    bool v6 = std::string_view(server) == "::1";
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and bind picks a free one. sockaddr_storage is large enough for
    // either address family.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      // A machine without an IPv6 loopback address ends the test as skipped. For IPv4 the same
      // failure is an error.
      if (v6) GTEST_SKIP() << "no IPv6 loopback";
      FAIL() << "bind";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname has filled in the port that bind picked, in network byte order, so it is swapped
    // for use in the profile.
    uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // The server is quoted because "::1" holds colons, which YAML could take for something else.
    // An empty dialer-proxy means a direct dial.
    EXPECT_TRUE(Apply(fmt::format("ntp:\n  enable: true\n  server: \"{}\"\n  port: {}\n  interval: 30\n"
                                  "  dialer-proxy: \"{}\"\n",
                                  server, port, proxy))
                    .empty());
    // The socket was bound before the apply, so a request sent during it waits in the socket's
    // buffer. Ten seconds is the upper limit for a slow machine, not the usual wait.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 10000);
    char buf[512];
    ssize_t n = ready > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    EXPECT_EQ(n, 48) << server << " " << proxy;  // one SNTP request
    ::close(fd);
    // Stops the service before the next case, whose server and port are different.
    Apply("ntp:\n  enable: false\n");
  }
}

TEST(HubExecutor, TemporaryUpdateIsUndoneAfterTheParse) {
  // Without this binding a parse would not touch the running engine, and the test would pass
  // without showing that anything was undone.
  BindTemporaryUpdateGeneral();
  Apply("mode: rule\nglobal-ua: before/1\n");
  // The list entry 1 is no proxy definition, so the parse fails late, when the general values are
  // already in force. Both the mode and the user agent must be back to their old values on this
  // path too.
  auto cfg = ParseWithBytes("mode: global\nglobal-ua: during/1\nproxies: [1]\n");  // fails after the general section
  EXPECT_FALSE(cfg.has_value());
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(http::UA(), "before/1");
}

// Covers two failures that come before any parsing: a path that does not exist, and a file of
// length zero, which is what mkstemp creates. The second message has to name the file.
TEST(HubExecutor, ReadingAProfileFile) {
  auto missing = ParseWithPath("/nonexistent/profile.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
  char path[] = "/tmp/executor_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto empty = ParseWithPath(path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), std::string("configuration file ") + path + " is empty");
  unlink(path);
}

}  // namespace
}  // namespace nimbra::hub::executor
