/*
 * Checks the table-driven walk against a plain one on random profiles and connections. Each
 * profile is parsed twice, because the statistics live in the wrapped rules and the two walks must
 * not share them. Scan asks one list rule by rule, Indexed drives a Pass over the plan of the
 * other, and Facts makes the lookups that either of them notes. Both return a Decision to compare,
 * and once a seed's connections are done the hit and miss counters of the two main lists must
 * agree as well.
 */
#include "rules/decide/decide.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "common/utils/callback.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"

namespace nimbra::rules::decide {
namespace {

using constant::Metadata;
using constant::RulePtr;
namespace cp = constant::provider;

// The statistics clock of the test: moves only when the test moves it, so
// two walks over the same connections record the same moments.
std::atomic<int64_t> g_now{1'000'000'000};
// Counts g_now in nanoseconds, so the test's steps are 1000 ns between connections and 7 ns for a
// round of lookups.
std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(g_now.load()));
}
struct FakeClock {
  FakeClock() { wrapper::SetClock(&FakeNow); }
  ~FakeClock() { wrapper::SetClock(nullptr); }
};

struct FakeTunnel final : cp::Tunnel {
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override { return rule_providers; }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback; }
  std::map<std::string, cp::RuleProviderPtr> rule_providers;
  utils::Callback<cp::RuleProviderPtr> callback;
};

// Names and addresses the profiles and the connections draw from, so that
// rules and connections meet often.
const char* kLabels[] = {"a", "b", "mail", "cdn", "x-y", "ads", "img", "www", "api", "q"};
const char* kTlds[] = {"com", "net", "org", "cn", "io"};
const char* kNets[] = {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/32", "192.168.0.0/16",
                       "0.0.0.0/0",  "172.16.0.0/12", "10.200.0.0/15", "::/0", "2001:db8::/32", "2001:db8:1::/48",
                       "::ffff:10.0.0.0/104"};
const char* kAddresses[] = {"10.1.2.3", "10.1.9.9", "10.2.0.1", "192.168.7.7", "172.20.0.1",
                            "8.8.8.8",  "10.201.3.4", "2001:db8:1::5", "2001:db8:9::1", "::ffff:10.1.2.3"};

struct Profile {
  std::vector<std::string> rules;
  std::map<std::string, std::vector<std::string>> sub_rules;
};

// What a flavour of profile holds: kinds weighted by how often they appear.
struct Flavour {
  const char* name;
  std::vector<std::pair<const char*, int>> kinds;
  bool disable;  // rules are switched off now and then between connections
};

// Everything random comes from one engine with a given seed, so a failing seed replays the same
// profile and connections in the same build. Adding or moving a draw changes what follows it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return rng_() % n; }
  bool Coin(int percent) { return int(Pick(100)) < percent; }

  std::string Name(int max_labels = 3) {
    std::string s;
    int labels = 1 + int(Pick(size_t(max_labels)));
    for (int i = 0; i < labels; ++i) s += std::string(kLabels[Pick(std::size(kLabels))]) + ".";
    return s + kTlds[Pick(std::size(kTlds))];
  }
  // A random mix of upper and lower case.
  std::string Case(std::string s) {
    // Rules and hosts both pass through here, so upper case turns up on either side of a
    // comparison. Seven strings in ten stay as they are.
    if (Coin(30))
      for (auto& c : s)
        if (Coin(50)) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // PASS belongs to the main list, where Taken lets the walk go on past it. In a set, PASS-RULE
  // and PR (which CheckPassRule names as leading there) do not settle the answer.
  std::string Target(bool in_set) {
    static const char* top[] = {"A", "B", "PASS"};
    static const char* set[] = {"A", "B", "PASS-RULE", "PR"};
    return in_set ? set[Pick(4)] : top[Pick(3)];
  }
  std::string Wildcard() {
    std::string n = Name(2);
    // For mail.com the forms are *.mail.com, *.com, mail*, one character turned into ?, which may
    // be a dot, and the plain name without a wildcard.
    switch (Pick(5)) {
      case 0: return "*." + n;
      case 1: return "*" + n.substr(n.size() / 2);
      case 2: return n.substr(0, n.size() / 2) + "*";
      case 3: {
        std::string q = n;
        q[Pick(q.size())] = '?';
        return q;
      }
      default: return n;
    }
  }
  // One rule's text without its target.
  std::string Body(std::string_view kind) {
    if (kind == "DOMAIN") return "DOMAIN," + Case(Name());
    if (kind == "DOMAIN-SUFFIX") return "DOMAIN-SUFFIX," + Case(Coin(10) ? "." + Name(1) : Name(2));
    if (kind == "DOMAIN-KEYWORD") {
      std::string n = Name(2);
      // The keyword is never empty and stays inside the name: for a.b.com with at 5, two
      // characters are left, so it is o or om. It may span a dot.
      size_t at = Pick(n.size()), len = 1 + Pick(std::min<size_t>(6, n.size() - at));
      return "DOMAIN-KEYWORD," + Case(n.substr(at, len));
    }
    if (kind == "DOMAIN-WILDCARD") return "DOMAIN-WILDCARD," + Case(Wildcard());
    if (kind == "DOMAIN-REGEX") return std::string("DOMAIN-REGEX,^") + kLabels[Pick(std::size(kLabels))] + "\\.";
    if (kind == "IP-CIDR") return std::string("IP-CIDR,") + kNets[Pick(std::size(kNets))];
    if (kind == "IP-CIDR-NR") return std::string("IP-CIDR,") + kNets[Pick(std::size(kNets))] + ",no-resolve";
    if (kind == "SRC-IP-CIDR") return std::string("SRC-IP-CIDR,") + kNets[Pick(std::size(kNets))];
    if (kind == "IP-SUFFIX") return "IP-SUFFIX,0.0.2.3/16";
    if (kind == "DST-PORT") return Coin(50) ? "DST-PORT,443" : "DST-PORT,80-90";
    if (kind == "NETWORK") return Coin(50) ? "NETWORK,udp" : "NETWORK,tcp";
    if (kind == "PROCESS-NAME") return Coin(50) ? "PROCESS-NAME,curl" : "PROCESS-NAME,wget";
    if (kind == "AND") return "AND,((DOMAIN-KEYWORD," + Name(1).substr(0, 2) + "),(" + Body("IP-CIDR") + "))";
    if (kind == "OR") return "OR,((" + Body("DOMAIN-SUFFIX") + "),(" + Body("PROCESS-NAME") + "))";
    if (kind == "NOT") return "NOT,((" + Body("DOMAIN-SUFFIX") + "))";
    if (kind == "RULE-SET") {
      static const char* sets[] = {"names", "nets", "nets,no-resolve", "classic"};
      return std::string("RULE-SET,") + sets[Pick(4)];
    }
    if (kind == "MATCH") return "MATCH";
    ADD_FAILURE() << "unknown kind " << kind;
    return "";
  }
  std::string Line(const Flavour& f, bool in_set) {
    int total = 0;
    for (auto& [_, w] : f.kinds) total += w;
    // Weighted draw: with weights 3, 4, 3, 2 the total is 12, and x = 8 becomes 5, then 1, which
    // is below 3, so the third kind is taken.
    int x = int(Pick(size_t(total)));
    std::string_view kind;
    for (auto& [k, w] : f.kinds) {
      if (x < w) {
        kind = k;
        break;
      }
      x -= w;
    }
    std::string body = Body(kind);
    std::string target = Target(in_set);
    if (kind == "MATCH") return "MATCH," + target;
    // A parameter goes after the target.
    size_t nr = body.find(",no-resolve");
    if (nr != std::string::npos) return body.substr(0, nr) + "," + target + ",no-resolve";
    return body + "," + target;
  }

  Profile Make(const Flavour& f, size_t n, bool sub_rules) {
    Profile p;
    if (sub_rules) {
      for (const char* name : {"s1", "s2"}) {
        auto& set = p.sub_rules[name];
        for (size_t i = 0, k = 3 + Pick(20); i < k; ++i) {
          std::string line = Line(f, true);
          // Sets get no MATCH, so they may come out shorter than k and can end without an answer.
          if (line.rfind("MATCH", 0) == 0) continue;
          set.push_back(line);
        }
        // One set reaches into the other.
        if (std::string(name) == "s1" && Coin(60)) set.insert(set.begin() + long(Pick(set.size() + 1)),
                                                              "SUB-RULE,(" + Body("DOMAIN-SUFFIX") + "),s2");
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (sub_rules && Coin(4)) {
        static const char* gates[] = {"NETWORK,tcp", "DST-PORT,443", "DOMAIN-KEYWORD,a", "IP-CIDR,10.0.0.0/8"};
        p.rules.push_back(std::string("SUB-RULE,(") + gates[Pick(4)] + ")," + (Coin(50) ? "s1" : "s2"));
        continue;
      }
      std::string line = Line(f, false);
      // A MATCH before the last place would cut the list short, so it is mostly redrawn, and
      // dropped if it is still there. The list may therefore hold fewer than n rules.
      if (line.rfind("MATCH", 0) == 0 && i + 1 != n && Coin(90)) line = Line(f, false);
      if (line.rfind("MATCH", 0) == 0 && i + 1 != n) continue;
      p.rules.push_back(line);
    }
    if (Coin(50)) p.rules.push_back("MATCH,A");
    return p;
  }

  Metadata Connection() {
    Metadata m;
    m.NetWork = Coin(20) ? constant::NetWork::UDP : constant::NetWork::TCP;
    m.DstPort = Coin(50) ? 443 : uint16_t(80 + Pick(20));
    m.SrcIP = *net::ParseIP(kAddresses[Pick(std::size(kAddresses))]);
    // One in six has an address only, one in six a host and an address, which may stay
    // IPv4-mapped, one in six a host and a sniffed host, and half a host alone.
    switch (Pick(6)) {
      case 0: m.DstIP = net::Unmap(*net::ParseIP(kAddresses[Pick(std::size(kAddresses))])); break;
      case 1:
        m.Host = Case(Name());
        m.DstIP = *net::ParseIP(kAddresses[Pick(std::size(kAddresses))]);
        break;
      case 2:
        m.Host = Case(Name());
        m.SniffHost = Case(Name());
        break;
      default: m.Host = Case(Name()); break;
    }
    return m;
  }
  std::mt19937 rng_;
};

// The connection's facts as the tunnel keeps them: lookups are noted by
// the callbacks and made by the loop, at most once each.
struct Facts {
  bool resolved = false, process_wanted = true, need_resolve = false, need_process = false;
  std::vector<std::string> lookups;  // in order, with the moment they happened
  constant::RuleMatchHelper helper;

  // The callbacks keep this and a reference to m, so a Facts must not be copied or moved, and m
  // has to outlive it.
  explicit Facts(Metadata& m, bool lazy_process) {
    helper.ResolveIP = [this, &m] {
      // Once resolved is set no further resolution is noted, even if the name had no address;
      // otherwise a rule that keeps asking would keep the walk waiting forever.
      if (resolved || m.Host.empty() || m.DstIP) return;
      need_resolve = true;
    };
    if (lazy_process)
      helper.FindProcess = [this] {
        if (process_wanted) need_process = true;
      };
    helper.LookupPending = [this] { return need_resolve || need_process; };
    helper.CheckPassRule = [](std::string_view name) { return name == "PR"; };
  }
  void Run(Metadata& m) {
    g_now += 7;  // a lookup takes its time
    if (need_resolve) {
      need_resolve = false;
      resolved = true;
      // Names that start with "a." or "b." resolve; the others do not.
      std::string lower = common::ToLower(m.Host);
      if (lower.rfind("a.", 0) == 0) m.DstIP = *net::ParseIP("10.1.2.3");
      if (lower.rfind("b.", 0) == 0) m.DstIP = *net::ParseIP("2001:db8:1::5");
      lookups.push_back("resolve@" + std::to_string(g_now.load()));
    }
    if (need_process) {
      need_process = false;
      process_wanted = false;
      m.Process = m.DstPort % 2 ? "curl" : "wget";
      lookups.push_back("process@" + std::to_string(g_now.load()));
    }
  }
};

// What a walk did as seen from outside: the rule it took, -1 for none, the lookups with their
// moments, and the destination and process that the metadata held at the end.
struct Decision {
  long index = -1;
  std::string adapter;
  std::vector<std::string> lookups;
  std::string dst, process;
  bool operator==(const Decision&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show both decisions when
// ASSERT_EQ fails.
void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{rule " << d.index << " -> " << d.adapter << ", lookups";
  for (const auto& l : d.lookups) *os << " " << l;
  *os << ", dst " << d.dst << ", process " << d.process << "}";
}

// PASS stands for a target that leads to a PASS adapter: the walk goes on.
bool Taken(std::string_view adapter) { return adapter != "PASS"; }

// The walk the tunnel made before the index: every rule asked in turn.
Decision Scan(const std::vector<RulePtr>& rules, Metadata m, bool lazy_process) {
  // m is a copy, so an address or process found in this walk does not reach the other one.
  Facts f(m, lazy_process);
  Decision d;
  for (size_t i = 0; i < rules.size(); ++i) {
    constant::MatchResult r;
    for (;;) {
      // The answer given while a lookup is pending is thrown away, and the same rule is asked
      // again with the facts now known.
      r = rules[i]->Match(m, f.helper);
      if (!f.helper.LookupPending()) break;
      f.Run(m);
    }
    if (!r.matched || !Taken(r.adapter)) continue;
    d.index = long(i);
    d.adapter = std::string(r.adapter);
    break;
  }
  d.lookups = f.lookups;
  d.dst = m.DstIP ? m.DstIP->to_string() : "";
  d.process = m.Process;
  return d;
}

Decision Indexed(const Plan& plan, Metadata m, bool lazy_process) {
  Facts f(m, lazy_process);
  Decision d;
  // The pass refers to this m, so what Run stores is seen by the next call of Next. Its hosts are
  // folded here once, which holds because Run changes only the address and the process.
  Pass pass(plan, m);
  for (;;) {
    auto step = pass.Next(f.helper);
    if (step == Pass::Step::kPending) {
      f.Run(m);
      continue;
    }
    if (step == Pass::Step::kEnd) break;
    if (!Taken(pass.Result().adapter)) continue;
    d.index = long(pass.Index());
    d.adapter = std::string(pass.Result().adapter);
    break;
  }
  d.lookups = f.lookups;
  d.dst = m.DstIP ? m.DstIP->to_string() : "";
  d.process = m.Process;
  return d;
}

struct Built {
  std::shared_ptr<common::SubRuleTable> table = std::make_shared<common::SubRuleTable>();
  std::shared_ptr<std::vector<RulePtr>> rules = std::make_shared<std::vector<RulePtr>>();
};

Built Parse(const Profile& p) {
  Built b;
  // All set names exist before a line is parsed, because s1 may name s2, whose rules come later.
  for (const auto& [name, _] : p.sub_rules) (*b.table)[name] = {};
  auto parse = [&](const std::string& line) {
    auto rp = common::ParseRulePayload(line, true);
    auto r = rules::ParseRule(rp.type, rp.payload, rp.target, rp.params, b.table);
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  };
  for (const auto& [name, lines] : p.sub_rules)
    for (const auto& line : lines)
      if (auto r = parse(line)) (*b.table)[name].push_back(r);
  // Only main rules are wrapped, which is why statistics are compared for them alone and why the
  // test may cast them to RuleWrapper.
  for (const auto& line : p.rules)
    if (auto r = parse(line)) b.rules->push_back(wrapper::NewRuleWrapper(r));
  return b;
}

class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider::Init();
    tunnel_ = std::make_shared<FakeTunnel>();
    tunnel_->rule_providers["names"] =
        provider::InlineProvider::New("names", cp::RuleBehavior::Domain, {"+.mail.com", "api.io"}, nullptr);
    tunnel_->rule_providers["nets"] =
        provider::InlineProvider::New("nets", cp::RuleBehavior::IPCIDR, {"10.1.0.0/16"}, nullptr);
    tunnel_->rule_providers["classic"] = provider::InlineProvider::New(
        "classic", cp::RuleBehavior::Classical, {"PROCESS-NAME,curl", "DOMAIN-KEYWORD,cdn"}, &rules::ParseRule);
    provider::SetTunnel(tunnel_);
  }
  void TearDown() override { provider::SetTunnel(nullptr); }
  std::shared_ptr<FakeTunnel> tunnel_;
  FakeClock clock_;
};

// The weights add up to 48, and 37 of them belong to kinds that can go into tables, so rules asked
// in turn are scattered thinly among indexed ones.
const std::vector<std::pair<const char*, int>> kEveryKind = {
    {"DOMAIN", 8},      {"DOMAIN-SUFFIX", 10}, {"DOMAIN-KEYWORD", 6}, {"DOMAIN-WILDCARD", 5}, {"DOMAIN-REGEX", 1},
    {"IP-CIDR", 4},     {"IP-CIDR-NR", 4},     {"SRC-IP-CIDR", 1},    {"IP-SUFFIX", 1},       {"DST-PORT", 1},
    {"NETWORK", 1},     {"PROCESS-NAME", 1},   {"AND", 1},            {"OR", 1},              {"NOT", 1},
    {"RULE-SET", 1},    {"MATCH", 1}};

// The indexed walk decides as the plain walk does, makes the same lookups at
// the same moments and leaves every rule with the same statistics.
TEST_F(DecideTest, IndexedDecisionEqualsScan) {
  const Flavour flavours[] = {
      {"every kind", kEveryKind, false},
      {"every kind, rules switched off", kEveryKind, true},
      {"names only", {{"DOMAIN", 3}, {"DOMAIN-SUFFIX", 4}, {"DOMAIN-KEYWORD", 3}, {"DOMAIN-WILDCARD", 2}}, false},
      {"addresses that resolve, and not",
       {{"IP-CIDR", 5}, {"IP-CIDR-NR", 5}, {"DOMAIN-SUFFIX", 2}, {"PROCESS-NAME", 1}},
       false},
      {"lookups between indexed runs",
       {{"DOMAIN-SUFFIX", 6}, {"PROCESS-NAME", 1}, {"IP-CIDR", 1}, {"RULE-SET", 1}, {"DOMAIN-KEYWORD", 3}},
       true},
  };
  for (const auto& f : flavours) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message() << f.name << ", seed " << seed);
      Gen g(seed * 7919);
      // Seeds divisible by 3 have no sub-rules; those divisible by 4 draw 5 to 404 rules and the
      // rest 5 to 64; those divisible by 5 find no process.
      bool subs = seed % 3 != 0;
      Profile p = g.Make(f, 5 + g.Pick(seed % 4 == 0 ? 400 : 60), subs);
      Built scan = Parse(p), indexed = Parse(p);
      auto decider = Decider::Build(indexed.rules, indexed.table);
      bool lazy_process = seed % 5 != 0;
      for (int c = 0; c < 60; ++c) {
        g_now += 1000;
        if (f.disable && g.Coin(20)) {
          size_t at = g.Pick(scan.rules->size());
          bool off = g.Coin(60);
          // Both lists get the same switch. The plan is already built, so a disabled rule has to
          // be passed over during the walk itself.
          std::static_pointer_cast<wrapper::RuleWrapper>((*scan.rules)[at])->SetDisabled(off);
          std::static_pointer_cast<wrapper::RuleWrapper>((*indexed.rules)[at])->SetDisabled(off);
        }
        Metadata m = g.Connection();
        if (subs && g.Coin(15)) m.SpecialRules = g.Coin(50) ? "s1" : "s2";
        const auto& scan_list = m.SpecialRules.empty() ? *scan.rules : scan.table->at(m.SpecialRules);
        const Plan& plan = m.SpecialRules.empty() ? decider->Main() : *decider->Sub(m.SpecialRules);
        // Both walks start at the same moment.
        int64_t start = g_now;
        auto want = Scan(scan_list, m, lazy_process);
        // Scan moves the clock with its lookups, so it is set back before the second walk; the
        // moments are part of the comparison.
        g_now = start;
        auto got = Indexed(plan, m, lazy_process);
        ASSERT_EQ(got, want) << "connection " << c << " host " << m.Host << " sniffed " << m.SniffHost << " dst "
                             << (m.DstIP ? m.DstIP->to_string() : "-") << "\n  decided " << got.index << " want "
                             << want.index;
      }
      wrapper::MissReader reader;  // the whole list at once, as the controller reads it
      for (size_t i = 0; i < scan.rules->size(); ++i) {
        auto* a = static_cast<const wrapper::RuleWrapper*>((*scan.rules)[i].get());
        auto* b = static_cast<const wrapper::RuleWrapper*>((*indexed.rules)[i].get());
        SCOPED_TRACE(::testing::Message() << "rule " << i << " " << p.rules[i]);
        EXPECT_EQ(b->HitCount(), a->HitCount());
        EXPECT_EQ(b->MissCount(), a->MissCount());
        EXPECT_EQ(b->HitAt(), a->HitAt());
        EXPECT_EQ(b->MissAt(), a->MissAt());
        // Misses are read in two ways, from the rule itself and through the reader that goes over
        // the list; both must equal the plain walk's.
        auto whole = reader.Read(*b);
        EXPECT_EQ(whole.count, a->MissCount());
        EXPECT_EQ(whole.at, a->MissAt());
      }
    }
  }
}

}  // namespace
}  // namespace nimbra::rules::decide
