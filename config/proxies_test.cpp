/*
 * Feeds small YAML profiles through UnmarshalRawConfig and BuildProxiesSection and checks the
 * tables, member orders and error texts that result. Build does both steps with default options;
 * Members and GroupNames turn the outcome into plain name lists for comparing. The proxy-name list
 * is process-wide state that a successful Build replaces, so a test reads it after its own Build
 * and before the next one. The last test also dials through a real tinyproxy to show that a
 * selection steers the traffic.
 */
#include "config/proxies.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/groups.h"
#include "common/net/test_util.h"
#include "common/peers/peers.h"
#include "common/task/sync.h"

namespace nimbra::config {
namespace {

using outboundgroup::Selector;

// raw_out is written only when the section builds, and then holds the groups in their new order.
// On failure it keeps what it had.
Result<Config> Build(std::string_view profile, RawConfig* raw_out = nullptr) {
  auto raw = UnmarshalRawConfig(profile);
  if (!raw) return Fail(raw.error());
  Config cfg;
  NIMBRA_TRY_VOID(BuildProxiesSection(*raw, cfg));
  if (raw_out) *raw_out = std::move(*raw);
  return cfg;
}

// Uses EXPECT because a gtest ASSERT returns without a value and cannot sit in a function with a
// result; a group that is no Selector therefore gives a failure and an empty list. A name absent
// from the table throws from at().
std::vector<std::string> Members(const Config& cfg, const std::string& group) {
  auto g = std::dynamic_pointer_cast<Selector>(cfg.proxies.at(group)->Adapter());
  EXPECT_NE(g, nullptr) << group;
  std::vector<std::string> out;
  if (g)
    for (const auto& p : g->Proxies()) out.push_back(p->Name());
  return out;
}

std::vector<std::string> GroupNames(const RawConfig& raw) {
  std::vector<std::string> out;
  for (const auto& g : raw.proxy_groups) out.push_back(g.node.Get("name")->AsString());
  return out;
}

using Names = std::vector<std::string>;

TEST(ProxiesSection, EmptyProfile) {
  auto cfg = Build("{}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  Names keys;
  for (const auto& [k, _] : cfg->proxies) keys.push_back(k);
  // std::map hands its keys over in sorted order, hence COMPATIBLE first and PASS before
  // PASS-RULE. Six are the built-ins; GLOBAL is added by the build.
  EXPECT_EQ(keys, (Names{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(cfg->proxies.at("PASS-RULE")->Type(), constant::AdapterType::PassRule);
  ASSERT_EQ(cfg->providers.size(), 1u);
  EXPECT_EQ(cfg->providers.at("default")->VehicleType(), constant::provider::VehicleType::Compatible);
  // GLOBAL offers the listed names alone: REJECT-DROP, PASS and the others are in the table but
  // not among its members.
  EXPECT_EQ(Members(*cfg, "GLOBAL"), (Names{"DIRECT", "REJECT"}));
  EXPECT_EQ(*GetProxyNameList(), (Names{"DIRECT", "REJECT"}));
}

TEST(ProxiesSection, ErrorTexts) {
  struct Case {
    const char* profile;
    const char* want;
  };
  // Messages are compared whole, so index, prefix and punctuation count. In the two-proxy dialer
  // loop, a is blamed because the check starts its chains in name order. The group p passes the
  // sort, which looks for duplicates among groups only, and fails later against the proxy table.
  const Case cases[] = {
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: a, type: direct}, {name: COMPATIBLE, type: direct}]", "proxy COMPATIBLE is the duplicate name"},
      {"proxies: [{name: a, type: direct}, {name: b, type: nope}]", "proxy 1: unsupport proxy type: nope"},
      {"proxy-groups: [{name: A, type: select, proxies: [DIRECT]}, {type: select}]", "proxy group 1: missing name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      // C points into the loop and D hangs off it: only the groups on the loop are named.
      {"proxy-groups: [{name: C, type: select, proxies: [A]}, {name: A, type: select, proxies: [B]},"
       " {name: B, type: select, proxies: [A, D]}, {name: D, type: select, proxies: [DIRECT]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: A, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"proxy-groups: [{name: A, type: select, proxies: [DIRECT]}, {name: A, type: select, proxies: [REJECT]}]",
       "ProxyGroup A: duplicate group name"},
      {"proxies: [{name: p, type: direct}]\nproxy-groups: [{name: p, type: select, proxies: [DIRECT]}]",
       "proxy group p: the duplicate name"},
      {"proxy-groups: [{name: A, type: select, proxies: [X]}]", "proxy group[0]: A: 'X' not found"},
      // The index counts in dependency order: B is built after A.
      {"proxy-groups: [{name: B, type: select, proxies: [A], use: [A]}, {name: A, type: select, proxies: [DIRECT]}]",
       "proxy group[1]: B: proxy group A can't contains in `use`"},
      {"proxy-providers: {default: {type: inline, payload: []}}", "can not defined a provider called `default`"},
      {"proxies: [{name: a, type: http, server: 127.0.0.1, port: 9, dialer-proxy: a}]", "proxy [a] has circular dialer-proxy dependency"},
      {"proxies: [{name: a, type: http, server: 127.0.0.1, port: 9, dialer-proxy: b},"
       " {name: b, type: http, server: 127.0.0.1, port: 9, dialer-proxy: a}]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"proxies: [{name: a, type: http, server: 127.0.0.1, port: 9, dialer-proxy: zz}]", "proxy [a] dialer-proxy [zz] not found"},
  };
  for (const auto& c : cases) {
    auto cfg = Build(c.profile);
    // Ends the test at the first profile that builds, since there would be no error to read below.
    ASSERT_FALSE(cfg.has_value()) << c.profile;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.profile;
  }
  // A dialer-proxy chain without a loop is fine, and groups may be dialer proxies.
  auto ok = Build(
      "proxies: [{name: a, type: http, server: 127.0.0.1, port: 9, dialer-proxy: b},"
      " {name: b, type: http, server: 127.0.0.1, port: 9, dialer-proxy: G},"
      " {name: c, type: http, server: 127.0.0.1, port: 9, dialer-proxy: b}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [DIRECT]}]");
  // c joins the chain at b, which the walk from a has already visited, so its walk stops there
  // instead of being taken for a loop. G is found because the check runs once groups are in the
  // table.
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

// A kind the dispatcher knows but this build lacks costs that proxy only; an
// alias shared by two groups loses the member in both.
TEST(ProxiesSection, UnbuiltKindIsSkipped) {
  // Unlike the unknown type nope above, tailscale gives ErrProxyTypeNotBuilt, so the build goes
  // on; if t stayed in the member lists, G would then fail on a name that is not in the table.
  auto cfg = Build(
      "proxies: [{name: t, type: tailscale}, {name: p, type: direct}]\n"
      "x-members: &m [t, p]\n"
      "proxy-groups: [{name: G, type: select, proxies: *m}, {name: H, type: select, proxies: *m}]");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_FALSE(cfg->proxies.contains("t"));
  EXPECT_EQ(Members(*cfg, "G"), (Names{"p"}));
  EXPECT_EQ(Members(*cfg, "H"), (Names{"p"}));
  EXPECT_EQ(*GetProxyNameList(), (Names{"DIRECT", "REJECT", "p", "G", "H"}));
}

TEST(ProxiesSection, GroupsInDependencyOrder) {
  RawConfig raw;
  // The walk starts at A and goes down through B to C before it places a group, giving C, B, A; X
  // follows, B and C are already placed, and Y ends the list.
  auto cfg = Build(
      "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: X, type: select, proxies: [DIRECT]},"
      " {name: B, type: select, proxies: [C, DIRECT]}, {name: C, type: select, proxies: [REJECT]},"
      " {name: Y, type: select, proxies: [DIRECT]}]",
      &raw);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Every group after the groups it names; independent ones in profile order.
  EXPECT_EQ(GroupNames(raw), (Names{"C", "B", "A", "X", "Y"}));
  EXPECT_EQ(Members(*cfg, "A"), (Names{"B"}));
  // The name list keeps profile order.
  EXPECT_EQ(*GetProxyNameList(), (Names{"DIRECT", "REJECT", "A", "X", "B", "C", "Y"}));
}

TEST(ProxiesSection, GlobalAndDefaultProvider) {
  // p2 stands before p1, and G before the H it needs, so neither sorting by name nor dependency
  // order could yield the expected list.
  auto cfg = Build(
      "proxies: [{name: p2, type: direct}, {name: p1, type: reject}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [p1, H]}, {name: H, type: select, proxies: [p2]}]");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Everything listed, in name-list order (profile order, groups last).
  const Names listed{"DIRECT", "REJECT", "p2", "p1", "G", "H"};
  EXPECT_EQ(Members(*cfg, "GLOBAL"), listed);
  EXPECT_EQ(*GetProxyNameList(), listed);
  // Two built-ins, two proxies and two groups; GLOBAL is built from this provider and so is not in
  // it.
  EXPECT_EQ(cfg->providers.at("default")->Count(), 6);
  // Groups' own providers sit in the table beside "default".
  EXPECT_TRUE(cfg->providers.contains("G"));
  EXPECT_TRUE(cfg->providers.contains("H"));
  auto j = cfg->proxies.at("GLOBAL")->MarshalJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_NE(j->find("\"now\":\"DIRECT\""), std::string::npos) << *j;

  // A profile group called GLOBAL takes the built-in's place and is listed.
  auto own = Build("proxy-groups: [{name: GLOBAL, type: select, proxies: [REJECT]}]");
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(Members(*own, "GLOBAL"), (Names{"REJECT"}));
  EXPECT_EQ(*GetProxyNameList(), (Names{"DIRECT", "REJECT", "GLOBAL"}));
}

TEST(ProxiesSection, NameListSurvivesAFailedParse) {
  ASSERT_TRUE(Build("proxies: [{name: kept, type: direct}]").has_value());
  auto before = GetProxyNameList();
  // This profile fails on its duplicate after kept was accepted once, so a list published too
  // early would show below.
  ASSERT_FALSE(Build("proxies: [{name: kept, type: direct}, {name: kept, type: direct}]").has_value());
  // Compares the two shared pointers, so it must be the same list object, not merely an equal one.
  EXPECT_EQ(GetProxyNameList(), before);
  EXPECT_EQ(*before, (Names{"DIRECT", "REJECT", "kept"}));
}

// A select group over DIRECT and a real HTTP proxy: the chosen member carries
// the traffic.
TEST(ProxiesSection, SelectGroupRoutesThroughTheChosenMember) {
  namespace tp = peers;
  if (!tp::Exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  tp::Peer tinyproxy;
  const auto port = tp::FreePort();
  ASSERT_TRUE(tp::StartTinyproxy(tinyproxy, port, false));
  auto cfg = Build(fmt::format(
      "proxies: [{{name: up, type: http, server: 127.0.0.1, port: {}}}]\n"
      "proxy-groups: [{{name: sel, type: select, proxies: [DIRECT, up]}}]",
      port));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto group = cfg->proxies.at("sel");
  auto sel = std::dynamic_pointer_cast<Selector>(group->Adapter());
  ASSERT_NE(sel, nullptr);

  // The coroutine borrows locals by reference, so RunSyncVoid has to finish it before the test
  // body ends.
  task::RunSyncVoid([&]() -> Task<void> {
    tp::EchoServer echo(co_await asio::this_coro::executor);
    constant::Metadata m;
    EXPECT_TRUE(m.SetRemoteAddress(echo.Addr()));
    // Going back to DIRECT shows that a later Set overrides an earlier one for new dials on the
    // same group object.
    for (const char* member : {"DIRECT", "up", "DIRECT"}) {
      // A plain ASSERT expands to a return statement, which a coroutine may not use, hence the
      // coroutine variant.
      NIMBRA_CO_ASSERT(sel->Set(member).has_value());
      auto c = co_await group->DialContext(task::Context::Background(), m);
      NIMBRA_CO_ASSERT(c.has_value());
      // The chain lists the member that dialled first and the group that picked it second.
      EXPECT_EQ((*c)->Chains(), (constant::Chain{member, "sel"})) << member;
      std::string text = std::string("via ") + member;
      NIMBRA_CO_ASSERT((co_await (*c)->Write(net::AsBytes(text))).has_value());
      EXPECT_EQ(co_await net::testing::ReadText(**c, text.size()), text);
      (void)(*c)->Close();
    }
    (void)echo.acc.close();
  });
}

}  // namespace
}  // namespace nimbra::config
