/*
 * Exercises rule-provider loading from raw content up to rule matching. Content tests send text,
 * YAML or MRS bytes through ParseContent into a fresh strategy or a recording stub, then compare
 * counts, matches, warnings and parser work with fixed values or with a reference reading.
 * Provider tests build providers from YAML mappings inside a temporary home directory and drive
 * their coroutines to completion with the synchronous runners. The RULE-SET test looks providers
 * up by name through the process-wide tunnel, so the fixture has to clear that tunnel and restore
 * the home directory after each test.
 */
#include "rules/provider/provider.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/task/spawn.h"
#include "common/utils/callback.h"
#include "common/yaml/yaml.h"
#include "component/trie/domain_trie.h"
#include "constant/path.h"
#include "log/log.h"
#include "rules/common/basic.h"
#include "rules/common/rule_set.h"
#include "rules/parser.h"
#include "rules/provider/mrs.h"
#include "rules/provider/rule_set.h"

namespace nimbra::rules::provider {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using constant::RuleMatchHelper;

// Dereferences the parse result unchecked, so callers must pass a valid address literal.
net::IP Ip(std::string_view s) { return *net::ParseIP(s); }

// Warnings logged while the object lives.
struct LogCapture {
  // Subscribing happens at construction, so the capture has to exist before the load whose
  // warnings are wanted.
  log::SubscriptionPtr sub = log::Subscribe();
  ~LogCapture() { log::UnSubscribe(sub); }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    // Takes events off the subscription as it reads, so a second call reports just what was logged
    // since the first.
    while (auto e = sub->TryReceive()) {
      if (e->LogLevel == log::LogLevel::WARNING) out.push_back(e->Payload);
    }
    return out;
  }
};

// Stands in for the running tunnel. Tests fill the rule_providers table directly and register
// listeners on the callback member, which provider updates are announced through.
struct FakeTunnel final : cp::Tunnel {
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override {
    // The table is copied out under the lock, so a caller keeps a stable snapshot. The mutex is
    // mutable because this accessor is const.
    std::lock_guard lock(mu);
    return rule_providers;
  }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback; }
  mutable std::mutex mu;
  std::map<std::string, cp::RuleProviderPtr> rule_providers;
  utils::Callback<cp::RuleProviderPtr> callback;
};

struct TempDir {
  // The process id keeps parallel test runs apart, since an unseeded rand() gives the same
  // sequence in each process. The random part separates directories within one run.
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("nimbra-rprov-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { std::filesystem::create_directories(p); }
  ~TempDir() { std::filesystem::remove_all(p); }
  std::string File(const std::string& name) const { return (p / name).string(); }
};
// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file is truncated in place and keeps its
// path.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

Metadata Host(std::string host) {
  Metadata m;
  m.Host = std::move(host);
  return m;
}
// Leaves Host empty, so a match can come from the address alone.
Metadata Dst(std::string_view ip) {
  Metadata m;
  m.DstIP = Ip(ip);
  return m;
}

// Fills a fresh strategy, so entries from one load cannot leak into the next. A ParseContent error
// is returned in place of the strategy, while dropped entries leave the load successful with a
// lower count.
Result<StrategyPtr> Load(cp::RuleBehavior b, cp::RuleFormat f, std::string_view content) {
  auto s = NewStrategy(b, &rules::ParseRule);
  NIMBRA_TRY_VOID(ParseContent(*s, content, f));
  return s;
}

// Dereferences the parse result unchecked, so the literal has to be valid YAML.
yaml::Node Yaml(std::string_view text) { return *yaml::Parse(text); }

// ---------------------------------------------------------------------------
// Content

TEST(RuleContent, YamlHeadLineAndItems) {
  const auto D = cp::RuleBehavior::Domain;
  const auto Y = cp::RuleFormat::YamlRule;
  // The first case yields a.com, b.com and +.c.com, hence 3, although their indentation and
  // quoting differ. The headless cases differ in the final line feed alone: with it the file loads
  // as empty, without it the load fails.
  struct Case {
    const char* name;
    std::string content;
    int count;  // -1: fails with the payload-field error
  } cases[] = {
      {"keys and comments before the head",
       "# header\nname: x\nother:\n  - ignored.org\npayload:\n  - a.com\n  # skip\n    - 'b.com' # note\n\n  - \"+.c.com\"\n",
       3},
      {"rules as head", "rules:\n  - a.com\n  - b.com", 2},
      {"no head, ends with LF", "name: x\n- a.com\n", 0},
      {"no head, last line without LF", "name: x\n- a.com", -1},
      {"one line without LF", "payload: [a.com]", -1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    auto r = Load(D, Y, c.content);
    if (c.count < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "file must have a `payload` field") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)->Count(), c.count) << c.name;
  }
  // Reloads the first case to see which entries went in. x.c.com is covered by the wildcard
  // +.c.com, while ignored.org sits in a list above the head and must stay out.
  auto s = *Load(D, Y, cases[0].content);
  Metadata m = Host("x.c.com");
  EXPECT_TRUE(s->Match(m, {}));
  m = Host("b.com");
  EXPECT_TRUE(s->Match(m, {}));
  m = Host("ignored.org");
  EXPECT_FALSE(s->Match(m, {}));
}

TEST(RuleContent, TextAndEmptyContent) {
  auto s = Load(cp::RuleBehavior::IPCIDR, cp::RuleFormat::TextRule,
                "  # comment\n// other comment\n\n  10.0.0.0/8  \n192.168.1.0/24");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Count(), 2);
  Metadata m = Dst("192.168.1.7");
  EXPECT_TRUE((*s)->Match(m, {}));
  // Empty content is a valid empty list for the two line-based formats under the three behaviours.
  for (auto b : {cp::RuleBehavior::Domain, cp::RuleBehavior::IPCIDR, cp::RuleBehavior::Classical}) {
    for (auto f : {cp::RuleFormat::YamlRule, cp::RuleFormat::TextRule}) {
      auto r = Load(b, f, "");
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->Count(), 0);
    }
  }
  // The prebuilt format is the exception: zero bytes are an error, not an empty set.
  EXPECT_FALSE(Load(cp::RuleBehavior::Domain, cp::RuleFormat::MrsRule, ""));
}

TEST(RuleContent, BadEntriesAreDroppedWithWarnings) {
  // Must come before the loads, because the warnings checked below are raised while they run.
  LogCapture logs;
  auto d = *Load(cp::RuleBehavior::Domain, cp::RuleFormat::TextRule, "a.com\nb.com/x\nbad..name\n");
  EXPECT_EQ(d->Count(), 1);
  auto ip = *Load(cp::RuleBehavior::IPCIDR, cp::RuleFormat::TextRule, "10.0.0.0/8\n10.1.0.0/16\n1.2.3.4\n");
  EXPECT_EQ(ip->Count(), 2);  // prefixes inserted, not merged ranges
  EXPECT_EQ(dynamic_cast<IPCidrStrategy&>(*ip).ToIpCidr()->Size(), 1u);
  // MATCH and RULE-SET are refused inside a classical set and NOPE is no known rule type, so of
  // the four lines just the DOMAIN one remains.
  auto cl = *Load(cp::RuleBehavior::Classical, cp::RuleFormat::TextRule,
                  "MATCH\nDOMAIN,a.com,no-resolve\nRULE-SET,x\nNOPE,1\n");
  EXPECT_EQ(cl->Count(), 1);
  auto w = logs.Warnings();
  // Compares whole messages, so a change in the warning wording fails the test.
  auto has = [&](const std::string& text) { return std::find(w.begin(), w.end(), text) != w.end(); };
  EXPECT_TRUE(has("invalid domain:[b.com/x]"));
  EXPECT_TRUE(has("invalid domain:[bad..name]"));
  EXPECT_TRUE(has("invalid Ipcidr:[1.2.3.4]"));
  EXPECT_TRUE(has("parse classical rule [MATCH] error: unsupported rule type on classical rule-set: MATCH"));
  EXPECT_TRUE(has("parse classical rule [RULE-SET,x] error: unsupported rule type on classical rule-set: RULE-SET"));
  // The third item is a parameter, not a target.
  Metadata m = Host("a.com");
  EXPECT_TRUE(cl->Match(m, {}));
}

TEST(RuleContent, DomainMatchesSniffedHostFirst) {
  auto s = *Load(cp::RuleBehavior::Domain, cp::RuleFormat::TextRule, "sniffed.com\n");
  // The two halves swap the names: the sniffed host decides when it is set, and a listed Host
  // behind an unlisted SniffHost is no match.
  Metadata m = Host("other.com");
  m.SniffHost = "sniffed.com";
  EXPECT_TRUE(s->Match(m, {}));
  m = Host("sniffed.com");
  m.SniffHost = "other.com";
  EXPECT_FALSE(s->Match(m, {}));
}

// The domain strategy builds its set from the entries directly; its answers
// must be those of the set a domain trie of the same entries yields, in text
// and in every YAML item form (read directly or through the parser).
TEST(RuleContent, DomainSetAnswersAsTheTrieBuiltOne) {
  // Mixes wildcard forms, upper case, duplicates, a trailing dot, a bare plus, an address and
  // malformed names, so that accepting, folding and rejecting are all compared with the trie.
  const std::vector<std::string> entries = {"a.com", "+.b.com", ".c.com", "*.d.com", "E.Com", "x.*.f.com",
                                            "dup.com", "dup.com", "+.dup.com", "bad..x", "g.com/x", "h.com.",
                                            "+", "1.2.3.4", "last-entry.org"};
  const std::vector<std::string> probes = {"a.com",   "x.a.com", "b.com",     "y.b.com",  "c.com",   "z.c.com",
                                           "q.d.com", "d.com",   "p.q.d.com", "e.com",    "E.COM",   "x.y.f.com",
                                           "x.f.com", "dup.com", "s.dup.com", "g.com",    "h.com",   "1.2.3.4",
                                           "com",     "other",   "last-entry.org", "w.last-entry.org"};
  trie::DomainTrie<trie::Empty> reference;
  int accepted = 0;
  for (const auto& e : entries) {
    // Names with a slash are kept from the reference because the domain strategy drops them. The
    // tally counts successful inserts, not distinct names, and the strategies' Count has to equal
    // it.
    if (e.find('/') == std::string::npos && reference.Insert(e, trie::Empty{})) ++accepted;
  }
  auto want = reference.NewDomainSet();
  ASSERT_TRUE(want);

  // The parameter is ignored; it is there so that both builders are called with the case's form.
  auto text = [&](const char*) {
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
  };
  auto yaml = [&](const char* form) {
    std::string out = "payload:\n";
    // The format string comes from the case table, so fmt::runtime is needed to bypass the
    // compile-time format check.
    for (const auto& e : entries) out += fmt::format(fmt::runtime(form), e);
    return out;
  };
  struct Case {
    const char* name;
    cp::RuleFormat format;
    const char* form;
  } cases[] = {
      {"text", cp::RuleFormat::TextRule, ""},
      {"yaml single-quoted", cp::RuleFormat::YamlRule, "  - '{}'\n"},
      {"yaml double-quoted, CRLF", cp::RuleFormat::YamlRule, "- \"{}\"\r\n"},
      {"yaml quoted with a comment (parser)", cp::RuleFormat::YamlRule, "    - '{}' # note\n"},
      {"yaml flow item (parser)", cp::RuleFormat::YamlRule, "  - ['{}']\n"},
  };
  for (const auto& c : cases) {
    auto content = c.format == cp::RuleFormat::TextRule ? text(c.form) : yaml(c.form);
    auto got = Load(cp::RuleBehavior::Domain, c.format, content);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // The flow case is recognised by the word in its name, so renaming it would send it into the
    // equality checks below, where it fails.
    if (std::string_view(c.name).find("flow") != std::string_view::npos) {
      // A list where a string belongs fails the document: every line dropped.
      EXPECT_EQ((*got)->Count(), 0) << c.name;
      continue;
    }
    EXPECT_EQ((*got)->Count(), accepted) << c.name;
    for (const auto& p : probes) {
      Metadata m = Host(p);
      // The expectation is whatever the reference set answers, so a probe may rightly be a miss.
      EXPECT_EQ((*got)->Match(m, {}), want->Has(p)) << c.name << ": " << p;
    }
  }

  // The prebuilt form of the reference set answers alike.
  std::string body;
  want->WriteBin(body);
  // The count goes into the file beside the body, and the loaded strategy reports that stored
  // number.
  auto mrs = Load(cp::RuleBehavior::Domain, cp::RuleFormat::MrsRule, *WriteMrs(cp::RuleBehavior::Domain, accepted, "", body));
  ASSERT_TRUE(mrs) << mrs.error().Message();
  EXPECT_EQ((*mrs)->Count(), accepted);
  for (const auto& p : probes) {
    Metadata m = Host(p);
    EXPECT_EQ((*mrs)->Match(m, {}), want->Has(p)) << "mrs: " << p;
  }

  // Plain items: the direct reading and the parser agree, including the
  // forms the direct reading leaves to the parser.
  struct Plain {
    // The line forms the entire list behind a bare head, so an item that is dropped shows as a
    // count of 0.
    const char* line;
    const char* host;  // a name the item covers; null: nothing inserted
  } plain[] = {
      {"  - a.com\n", "a.com"},          {"- +.b.com\n", "+.b.com"},   {"  - .c.com  \n", "z.c.com"},
      {"  - 123.com\n", "123.com"},      {"  - null\n", nullptr},      {"  - ~\n", nullptr},
      {"  - *.d.com\n", nullptr},        {"\t- a.com\n", nullptr},    {"  - a.com # c\n", "a.com"},
      {"  -   spaced.com\n", "spaced.com"}, {"  - 'it''s.com'\n", "it's.com"}, {"  - \"e\\x2ecom\"\n", "e.com"},
      {"  - true\n", "true"},
  };
  for (const auto& c : plain) {
    auto got = Load(cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule, std::string("payload:\n") + c.line);
    ASSERT_TRUE(got) << c.line;
    // An unquoted *.d.com starts with the YAML alias sign and so yields no entry, while the
    // doubled quote in it''s.com and the escape \x2e decode to it's.com and e.com.
    EXPECT_EQ((*got)->Count(), c.host ? 1 : 0) << c.line;
    if (c.host) {
      // The host is probed literally. Even "+.b.com" works as a host, because its first label
      // makes it a name below b.com.
      Metadata m = Host(c.host);
      EXPECT_TRUE((*got)->Match(m, {})) << c.line;
    }
  }
}

// A domain set folds a name as the host rules do, and a text list's lines
// lose Unicode white space (a no-break space, an ideographic space) at
// their ends: the set matches where DOMAIN-SUFFIX of the same name does.
TEST(RuleContent, DomainSetFoldsAndTrimsAsTheHostRules) {
  // The no-break space, the ideographic space and the CR are trimmed from the first two lines, and
  // the third line is white space throughout, so 2 entries remain.
  auto set = Load(cp::RuleBehavior::Domain, cp::RuleFormat::TextRule,
                  "+.bücher.test\u00a0\n\u3000+.\u212Aelvin.test\r\n\u2003\u00a0\n");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ((*set)->Count(), 2);
  auto suffix = common::NewDomainSuffix("bücher.test", "DIRECT");
  // U+212A is the Kelvin sign, which folds to a plain k, so this rule covers kelvin.test.
  auto kelvin = common::NewDomainSuffix("\u212Aelvin.test", "DIRECT");
  for (const char* host : {"BÜCHER.TEST", "www.Bücher.test", "bücher.test", "BUCHER.TEST", "KELVIN.test",
                           "a.kelvin.TEST", "elvin.test"}) {
    Metadata m = Host(host);
    // The two suffix rules supply the expected answer. BUCHER.TEST lacks the umlaut and elvin.test
    // lacks the first letter, so they serve as misses.
    bool want = suffix->Match(m, {}).matched || kelvin->Match(m, {}).matched;
    EXPECT_EQ((*set)->Match(m, {}), want) << host;
  }
  // The loop compares two answers and would also pass if both sides missed, so one match is
  // asserted outright.
  Metadata m = Host("BÜCHER.TEST");
  EXPECT_TRUE((*set)->Match(m, {}));
}

// The entries handed to a strategy, in order.
struct Recorder final : RuleStrategy {
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Domain; }
  int Count() const override { return int(entries.size()); }
  void FinishInsert() override {}
  // Makes an owned copy, so the recorded entry does not depend on the lifetime of the buffer
  // behind the view.
  void Insert(std::string_view e) override { entries.emplace_back(e); }
  bool Match(Metadata&, const RuleMatchHelper&) const override { return false; }
  void Reset() override { entries.clear(); }
  std::vector<std::string> entries;
};

// The reading a YAML rule file had when every item line went to the parser
// behind the head line as written.
std::vector<std::string> WholeHeadReading(std::string_view content) {
  // The two lists outlive a single decode. With the head "payload:", the line "rules: [r.com]"
  // fills rules_list, and the later line "~" empties just payload, so r.com is emitted a second
  // time.
  std::vector<std::string> payload, rules_list, out;
  // Decodes one small document into the two lists. A false result means the document was refused
  // and the lists are as they were before.
  auto decode = [&](const std::string& doc) {
    auto node = yaml::Parse(doc);
    if (!node) return false;
    // A null document succeeds without touching the lists, so they keep the values of the previous
    // line.
    if (node->IsNull()) return true;
    if (!node->IsMapping()) return false;
    // Works on copies that are moved back at the end, so a document that fails halfway leaves no
    // partial change.
    std::vector<std::string> p = payload, r = rules_list;
    for (auto [key, dst] : {std::pair{"payload", &p}, std::pair{"rules", &r}}) {
      const yaml::Node* n = node->Get(key);
      if (n == nullptr) continue;
      // A key that is present replaces the earlier list, even when its value is null; an absent
      // key keeps it.
      dst->clear();
      if (n->IsNull()) continue;
      if (!n->IsSequence()) return false;
      for (const auto& item : n->AsSequence()) {
        if (!item.IsNull() && !item.IsScalar()) return false;
        // A null item takes its place as an empty string, so the list is not empty but its front
        // is, and nothing is emitted for that line.
        dst->push_back(item.IsNull() ? std::string() : item.Text());
      }
    }
    payload = std::move(p);
    rules_list = std::move(r);
    return true;
  };
  std::string head;
  for (size_t pos = 0; pos < content.size();) {
    size_t lf = content.find('\n', pos);
    // The line keeps its line feed, which lets the head and an item be joined by plain
    // concatenation. Without a further line feed the length is npos and the rest of the content is
    // taken.
    std::string_view line = content.substr(pos, lf == std::string_view::npos ? lf : lf + 1 - pos);
    pos = lf == std::string_view::npos ? content.size() : lf + 1;
    // The trimmed view just decides whether to skip a blank or comment line. The parser gets the
    // untrimmed line, because indentation matters to it.
    std::string_view t = line;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    if (t.empty() || t.front() == '#') continue;
    if (head.empty()) {
      // A line is the head if it parses with an empty item placed below it and one of the lists
      // becomes non-empty. "payload:" passes, since its list is then one empty string; "payload:
      // [f.com]" fails, because a block item cannot follow a flow list.
      if (decode(std::string(line) + "  - ''") && (!payload.empty() || !rules_list.empty())) head = line;
      continue;
    }
    // A line that does not decode behind the head is dropped, and reading goes on with the next
    // one.
    if (!decode(head + std::string(line))) continue;
    // Payload wins over rules whenever it has an item, even an empty one. Just the first item is
    // emitted, as a line is expected to carry one.
    const auto& from = !payload.empty() ? payload : rules_list;
    if (!from.empty() && !from.front().empty()) out.push_back(from.front());
  }
  return out;
}

// The head line goes in front of every item line; its comment, blanks,
// unnamed anchors and long tags are left out of that, and the items read
// exactly as they did with the whole head, in every head form.
TEST(RuleContent, HeadFormsReadAsTheWholeHead) {
  // These two tags make the head long enough to see whether leaving a tag out changes how the
  // items below it read.
  const std::string long_tag = "!<tag:example.org," + std::string(300, 'x') + ">";
  const std::string long_core_tag = "!!" + std::string(300, 'y');
  const char* heads[] = {
      "payload:",
      "payload: # a comment",
      "payload:   ",
      "payload:\t# tab, then a comment",
      "payload:  \r",
      "\xEF\xBB\xBFpayload:",
      "rules:   # the other key",
      "  payload:",
      "payload   :",
      "'payload':  # quoted key",
      "\"pay\\x6coad\": # escaped key",
      "payload: &whole",
      "&key payload:",
      "&key   payload:   &whole   # both",
      "payload: !!seq",
      "payload: !!str",
      "payload: !app   # an application tag",
      "payload: !!null",
      "payload: !<tag:example.org,2002:[verbatim]>",
      "payload:\r# after a lone CR",
      "payload: # the next is a line to the parser\r  - inline.com",
  };
  std::vector<std::string> head_list(std::begin(heads), std::end(heads));
  head_list.push_back("payload: " + long_tag + " # long application tag");
  head_list.push_back("payload: " + long_core_tag);
  // The body mixes ordinary items with lines whose result depends on the head. The aliases *key
  // and *whole resolve just under heads that define those anchors, so dropping a named anchor
  // would change the entries. The last line has no line feed.
  const std::string body =
      "  - a.com\n"
      "- 'b.com'\n"
      "    - c.com # note\n"
      "  - d.com\r\n"
      "  - *key\n"
      "  - &x e.com\n"
      "  - *whole\n"
      "rules: [r.com]\n"
      "  ~\n"
      "  abc\n"
      "rules: *key\n"
      "  - [flow.com]\n"
      "\n"
      "# comment\n"
      "payload: [f.com]\n"
      "  - \"g\\x2ecom\"\n"
      "  - null\n"
      "  - last.com";
  for (const auto& h : head_list) {
    // The head is placed below a comment and an unrelated key, so it has to be found and is not
    // simply the first line.
    std::string content = "# head below\nname: x\n" + h + "\n" + body;
    Recorder got;
    ASSERT_TRUE(ParseContent(got, content, cp::RuleFormat::YamlRule)) << h;
    // Expected entries come from the reference reading, so order and repeats must agree as well as
    // the names.
    EXPECT_EQ(got.entries, WholeHeadReading(content)) << h;
  }
  // The flow form is no head: nothing follows it.
  Recorder flow;
  ASSERT_TRUE(ParseContent(flow, "payload: [a.com, b.com]\n  - c.com\n", cp::RuleFormat::YamlRule));
  EXPECT_TRUE(flow.entries.empty());
}

// Whatever the head line carries, the parser is handed each line once with
// a head of bounded size: a fixed multiple of the file, not lines × head.
TEST(RuleContent, LongHeadLineCostsItsLengthOnce) {
  // 256 << 10 is 262144 characters, far longer than the item lines below.
  const std::string big(256 << 10, 'c');
  const std::string heads[] = {
      "payload: #" + big,
      "payload:" + std::string(256 << 10, ' ') + "# blanks",
      "payload: &" + big,
      "&" + big + " payload:",
      "payload: !<tag:example.org," + big + ">",
      "payload: !!" + big,
      "rules: #" + big,
      "payload:\r#" + big,
      "payload: !<tag:example.org,[" + big + "]>",
  };
  std::string items;
  // Each round adds one usable name and one alias to an undefined anchor. The alias lines are
  // dropped, so 3000 entries come out of 6000 lines.
  for (int i = 0; i < 3000; ++i) items += fmt::format("  - '{}.host.example.com'\n  - *n{}\n", i, i);
  for (const auto& h : heads) {
    std::string content = h + "\n" + items;
    Recorder got;
    ParseStats stats;
    ASSERT_TRUE(ParseContent(got, content, cp::RuleFormat::YamlRule, &stats)) << h.substr(0, 20);
    EXPECT_EQ(got.entries.size(), 3000u) << h.substr(0, 20);
    // The content is below 400 KB here, so the limit is little more than 1 MB. Repeating a
    // 262144-byte head for the 3000 alias lines alone would hand the parser about 786 MB.
    EXPECT_LE(stats.document_bytes, 3 * content.size()) << h.substr(0, 20);
  }
  // A head that cannot be shortened (an item after a lone CR) is refused
  // once it is long, not read again for every line.
  Recorder refused;
  auto r = ParseContent(refused, "payload: #" + big + "\r  - a.com\n" + items, cp::RuleFormat::YamlRule);
  ASSERT_FALSE(r);
  // The refusal has to name the head line as its cause, so that an unrelated failure does not
  // pass.
  EXPECT_NE(r.error().Message().find("`payload` line is"), std::string::npos) << r.error().Message();
}

// A line of a 100-key mapping, 100 aliases of it and 400 mappings that
// merge them all: as a document of its own it may copy millions of keys.
std::string FanOutLine() {
  std::string line = "  - {m: &m {";
  // The separator is left out before the first key; k0 to k99 give the 100 keys.
  for (int i = 0; i < 100; ++i) line += fmt::format("{}k{}: 0", i ? ", " : "", i);
  line += "}, s: &s [*m";
  // Starts at 1 because the text above already holds the first alias, giving 100 in total.
  for (int i = 1; i < 100; ++i) line += ", *m";
  line += "], f: [";
  // Each of the 400 mappings merges the 100 aliases of 100 keys, so a full expansion copies 400 ×
  // 100 × 100 = 4,000,000 keys.
  for (int i = 0; i < 400; ++i) line += i ? ", {<<: *s}" : "{<<: *s}";
  return line + "]}\n";
}

// A YAML rule file pays one alias allowance, not one a line: lines that fan
// out cost the parser work in proportion to their length, a small multiple
// of what plain lines of the same size cost, and the plain lines among them
// load as ever.
TEST(RuleContent, MergeFanOutLinesCostTheirLength) {
  const std::string fan = FanOutLine();
  std::string fanned = "payload:\n";
  std::string plain = "payload:\n";
  std::vector<std::string> want;
  // Runs until the text reaches 1 MiB. A fan-out line is about 5 KB, so there are some 200 of
  // them, with one plain entry after the first and after each further fifty.
  for (int i = 0; fanned.size() < (1 << 20); ++i) {
    fanned += fan;
    if (i % 50 == 0) {
      want.push_back(fmt::format("+.listed{}.test", i));
      fanned += fmt::format("  - {}\n", want.back());
    }
  }
  // Plain lines that still go through the parser: a comment after the item.
  for (int i = 0; plain.size() < fanned.size(); ++i) plain += fmt::format("  - 'site{}.test'  # entry {}\n", i, i);

  Recorder got;
  ParseStats fan_stats;
  ASSERT_TRUE(ParseContent(got, fanned, cp::RuleFormat::YamlRule, &fan_stats));
  // The fan-out items are mappings and yield no entry, so exactly the plain lines survive, in
  // order.
  EXPECT_EQ(got.entries, want);
  Recorder plain_got;
  ParseStats plain_stats;
  ASSERT_TRUE(ParseContent(plain_got, plain, cp::RuleFormat::YamlRule, &plain_stats));
  ASSERT_GT(plain_got.entries.size(), 10000u);
  // The one fixed allowance, then at most a share a line in proportion to
  // its events: some hundred fan-out lines once cost 4 million copies each.
  EXPECT_LE(fan_stats.yaml_work, 4'000'000 + 30 * fanned.size());
  EXPECT_LE(fan_stats.yaml_work, 4'000'000 + 20 * plain_stats.yaml_work);
}

TEST(RuleContent, MrsForEachBehaviour) {
  // One entry is built into the set but 5 is written as the count below, which shows that Count
  // reports the stored number and not the size of the set.
  auto dset = trie::DomainSet::Build({"+.example.com"});
  std::string dbody;
  dset->WriteBin(dbody);
  cidr::IpCidrSet ipset;
  ASSERT_TRUE(ipset.AddIpCidrForString("10.0.0.0/8"));
  // The prefixes are merged before the set is written out.
  ASSERT_TRUE(ipset.Merge());
  std::string ibody;
  ipset.WriteBin(ibody);
  auto dfile = *WriteMrs(cp::RuleBehavior::Domain, 5, "", dbody);
  auto ifile = *WriteMrs(cp::RuleBehavior::IPCIDR, 3, "", ibody);

  auto d = Load(cp::RuleBehavior::Domain, cp::RuleFormat::MrsRule, dfile);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->Count(), 5);
  Metadata m = Host("www.example.com");
  EXPECT_TRUE((*d)->Match(m, {}));

  auto i = Load(cp::RuleBehavior::IPCIDR, cp::RuleFormat::MrsRule, ifile);
  ASSERT_TRUE(i) << i.error().Message();
  EXPECT_EQ((*i)->Count(), 3);
  m = Dst("10.9.8.7");
  EXPECT_TRUE((*i)->Match(m, {}));

  // A file of the other behaviour, and classical content, fail.
  EXPECT_FALSE(Load(cp::RuleBehavior::IPCIDR, cp::RuleFormat::MrsRule, dfile));
  // The behaviour is checked on load, so the body of one kind is not read as the other.
  EXPECT_FALSE(Load(cp::RuleBehavior::Domain, cp::RuleFormat::MrsRule, ifile));
  auto c = Load(cp::RuleBehavior::Classical, cp::RuleFormat::MrsRule, dfile);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "invalid format");
}

// ---------------------------------------------------------------------------
// Construction

class ProviderTest : public ::testing::Test {
 protected:
  // Relative provider paths resolve under the home directory, so it is pointed at the temporary
  // directory first. Init then makes the RULE-SET kind known to the rule-line parser, which the
  // last test relies on.
  void SetUp() override {
    old_home_ = constant::Paths().HomeDir();
    constant::Paths().SetHomeDir(dir_.p.string());
    Init();
  }
  // Undoes the process-wide settings while the temporary directory still exists; the fixture's
  // members are destroyed after this.
  void TearDown() override {
    SetTunnel(nullptr);
    constant::Paths().SetHomeDir(old_home_);
  }
  Result<cp::RuleProviderPtr> Parse(std::string_view yaml_text) {
    // Providers are named "p" here, which the callback filter and the JSON records below rely on.
    // The null maker means there is no bundle to fall back on.
    return ParseRuleProvider("p", Yaml(yaml_text), &rules::ParseRule, nullptr);
  }
  TempDir dir_;
  std::string old_home_;
};

TEST_F(ProviderTest, ConstructionErrors) {
  // Missing fields are reported together, with behavior before type. An empty behavior counts as
  // present and fails as an unsupported value, and the names are compared with their case, so
  // Domain, YAML and File are refused.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"behavior: domain", "'' has unset fields: type"},
      {"type: file", "'' has unset fields: behavior"},
      {"{}", "'' has unset fields: behavior, type"},
      {"{type: file, behavior: ''}", "unsupported behavior type: "},
      {"{type: file, behavior: Domain}", "unsupported behavior type: Domain"},
      {"{type: inline, behavior: domain, format: YAML}", "unsupported format type: YAML"},
      {"{type: File, behavior: domain}", "unsupported vehicle type: File"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.error) << c.yaml;
  }
  // The path check depends on a setting of the process, so these refusals are expected just where
  // it is off. The path of an http provider is held to the same rule as that of a file provider.
  if (!constant::Paths().AllowUnsafePath()) {
    auto r = Parse("{type: file, behavior: domain, path: /etc/passwd}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(constant::ErrNotSafePath)) << r.error().Message();
    auto h = Parse("{type: http, behavior: domain, url: 'http://127.0.0.1:1/x', path: ../outside.yaml}");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(constant::ErrNotSafePath));
  }
}

TEST_F(ProviderTest, HttpDefaultPathAndPayloadUntilFirstLoad) {
  // Nothing is expected to listen on this loopback port, so the download fails without leaving the
  // machine.
  const std::string url = "http://127.0.0.1:1/rules.txt";
  auto r = Parse("{type: http, behavior: domain, format: text, url: '" + url +
                 "', interval: '600', payload: [a.com, b.com]}");
  ASSERT_TRUE(r) << r.error().Message();
  auto* p = dynamic_cast<RuleSetProvider*>(r->get());
  ASSERT_NE(p, nullptr);
  // With no path given, the file is placed under "rules" with a name derived from the URL.
  EXPECT_EQ(p->Fetcher().Vehicle()->Path(), constant::Paths().GetPathByHash("rules", url));
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(p->Fetcher().Vehicle()->Path().rfind(dir_.File("rules/"), 0), 0u);
  EXPECT_EQ(p->VehicleType(), cp::VehicleType::HTTP);
  EXPECT_EQ((*r)->Count(), 2);
  // The source is unreachable: the payload entries stay in force.
  task::RunSyncVoid([&]() -> Task<void> {
    auto init = co_await (*r)->Initial();
    EXPECT_FALSE(init);
    p->Fetcher().Close();  // ends the refresh task started on this executor
  });
  // The failed load must leave the strategy built from the payload in place, for matching as well
  // as for the count.
  Metadata m = Host("b.com");
  EXPECT_TRUE((*r)->Match(m, {}));
  EXPECT_EQ((*r)->Count(), 2);
}

TEST_F(ProviderTest, FileProviderFollowsEdits) {
  auto tunnel = std::make_shared<FakeTunnel>();
  SetTunnel(tunnel);
  // Atomic because the callback may run on another thread than the test body, which polls it
  // further down.
  std::atomic<int> announced{0};
  // Registered before the provider exists, so the announcement of the first load is not missed.
  auto closer = tunnel->callback.Register([&](const cp::RuleProviderPtr& p) {
    if (p && p->Name() == "p") ++announced;
  });
  WriteText(dir_.File("set.yaml"), "payload:\n  - one.com\n");
  auto r = Parse("{type: file, behavior: domain, path: set.yaml}");
  ASSERT_TRUE(r) << r.error().Message();
  auto p = *r;
  task::RunSyncVoid([&]() -> Task<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init) << init.error().Message();
    EXPECT_EQ(p->Count(), 1);
    WriteText(dir_.File("set.yaml"), "payload:\n  - one.com\n  - two.com\n");
    // Waits up to 250 × 20 ms = 5 s for the edit to be picked up. The timer is awaited rather than
    // slept on, because blocking here would hold up the executor that the coroutine shares.
    for (int i = 0; i < 250 && p->Count() != 2; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(use_nothrow);
    }
    // Stops the refresh task and the file watch before the coroutine ends, as in the http test.
    dynamic_cast<RuleSetProvider&>(*p).Fetcher().Close();
  });
  EXPECT_EQ(p->Count(), 2);
  Metadata m = Host("two.com");
  EXPECT_TRUE(p->Match(m, {}));
  // Announcements may trail the new content, so this allows a further 250 × 10 ms = 2.5 s.
  for (int i = 0; i < 250 && announced.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  // One announcement belongs to the first load and one to the edit. The test asks for at least
  // two, because truncating and writing may be noticed as separate changes.
  EXPECT_GE(announced.load(), 2);
  // The callback holds a reference to the local counter, and the tunnel stays installed until
  // TearDown, so the registration has to end here.
  closer->Close();
}

TEST_F(ProviderTest, InlineProviderAndJsonRecords) {
  auto r = Parse("{type: inline, behavior: classical, path: ignored, payload: ['DST-PORT,443', '', 'DOMAIN,a.com']}");
  ASSERT_TRUE(r) << r.error().Message();
  auto* in = dynamic_cast<InlineProvider*>(r->get());
  ASSERT_NE(in, nullptr);
  // The empty string in the payload is no rule, so 2 of the 3 entries count, while the JSON record
  // below still lists the payload as given. The path key has no effect on an inline provider.
  EXPECT_EQ((*r)->Count(), 2);
  EXPECT_EQ((*r)->VehicleType(), cp::VehicleType::Inline);
  Metadata m = Host("x.org");
  m.DstPort = 443;
  EXPECT_TRUE((*r)->Match(m, {}));

  auto before = in->UpdatedAt();
  std::string json = MarshalProviderJSON(**r);
  // The record is compared as text, so the order of the keys is part of the expectation.
  EXPECT_EQ(json, "{\"behavior\":\"Classical\",\"format\":\"\",\"name\":\"p\",\"ruleCount\":2,\"type\":\"Rule\","
                  "\"vehicleType\":\"Inline\",\"updatedAt\":\"" +
                      json::FormatTime(before) + "\",\"payload\":[\"DST-PORT,443\",\"\",\"DOMAIN,a.com\"]}");
  // Lets the clock move on, so that the strict comparison of update times below can hold.
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(task::RunSync<Result<>>([&]() -> Task<Result<>> { co_return co_await (*r)->Update(); }));
  EXPECT_GT(in->UpdatedAt(), before);
  EXPECT_EQ((*r)->Count(), 2);

  auto empty = *Parse("{type: inline, behavior: domain}");
  // An empty payload leaves the key out of the record instead of writing an empty list.
  EXPECT_EQ(MarshalProviderJSON(*empty).find("payload"), std::string::npos);

  // Construction does not need the file to exist. Before a load the record shows zero rules and
  // the zero time, and a file provider's record has no payload key.
  auto f = *Parse("{type: file, behavior: ipcidr, format: mrs, path: none.mrs}");
  EXPECT_EQ(MarshalProviderJSON(*f),
            "{\"behavior\":\"IPCIDR\",\"format\":\"MrsRule\",\"name\":\"p\",\"ruleCount\":0,\"type\":\"Rule\","
            "\"vehicleType\":\"File\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}");
}

// ---------------------------------------------------------------------------
// RULE-SET

TEST_F(ProviderTest, RuleSetMatchesThroughTheTunnelTable) {
  auto tunnel = std::make_shared<FakeTunnel>();
  SetTunnel(tunnel);
  // IP and domain entries are not rule lines, so no rule parser is passed; the classical provider
  // needs one.
  tunnel->rule_providers["ips"] = InlineProvider::New("ips", cp::RuleBehavior::IPCIDR, {"10.0.0.0/8"}, nullptr);
  tunnel->rule_providers["names"] = InlineProvider::New("names", cp::RuleBehavior::Domain, {"a.com"}, nullptr);
  tunnel->rule_providers["classic"] =
      InlineProvider::New("classic", cp::RuleBehavior::Classical, {"DST-PORT,8080", "DOMAIN,b.com"}, &rules::ParseRule);

  auto rule = [](std::string line) { return *rules::common::NewRuleSet(line, "PROXY", false, false); };
  // The third argument selects the source side.
  auto src_rule = [](std::string line) { return *rules::common::NewRuleSet(line, "PROXY", true, false); };
  int resolves = 0;
  RuleMatchHelper helper;
  // Counts the requests and supplies no address, so a rule that asks for one still ends as a miss.
  helper.ResolveIP = [&] { ++resolves; };

  // Through the rule-line parser: parameters become flags.
  auto parsed = rules::ParseRule("RULE-SET", "ips", "PROXY", {"no-resolve"}, nullptr);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->ProviderNames(), std::vector<std::string>{"ips"});
  EXPECT_EQ((*parsed)->RuleType(), constant::RuleType::RuleSet);
  Metadata m = Host("x.org");
  EXPECT_FALSE((*parsed)->Match(m, helper).matched);
  EXPECT_EQ(resolves, 0);  // no-resolve
  // The metadata has a host but no destination address, so without no-resolve the rule asks for
  // resolution once.
  EXPECT_FALSE(rule("ips")->Match(m, helper).matched);
  EXPECT_EQ(resolves, 1);

  m = Dst("10.1.1.1");
  auto ips = rule("ips");
  auto hit = ips->Match(m, helper);
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "PROXY");
  // A name that is not in the table is a plain miss, not an error.
  EXPECT_FALSE(rule("missing")->Match(m, helper).matched);

  // Source side: the source address is matched, and everything is put back.
  Metadata s;
  // Source and destination get different values, so a swap that is not undone shows up in the
  // checks after the match.
  s.SrcIP = Ip("10.2.2.2");
  s.DstIP = Ip("1.1.1.1");
  s.SrcPort = 8080;
  s.DstPort = 443;
  s.SrcIPASN = "src-asn";
  s.Host = "a.com";
  resolves = 0;
  EXPECT_TRUE(src_rule("ips")->Match(s, helper).matched);
  // The source address is already known, so no lookup is requested.
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(*s.SrcIP, Ip("10.2.2.2"));
  EXPECT_EQ(*s.DstIP, Ip("1.1.1.1"));
  EXPECT_EQ(s.SrcPort, 8080);
  EXPECT_EQ(s.DstPort, 443);
  EXPECT_EQ(s.SrcIPASN, "src-asn");
  // A domain set still goes by the host name on the source side.
  EXPECT_TRUE(src_rule("names")->Match(s, helper).matched);
  EXPECT_TRUE(src_rule("classic")->Match(s, helper).matched);  // DST-PORT sees the source port
  s.SrcPort = 9;
  // With source port 9 neither port is 8080 and the host is a.com, so neither classical entry
  // applies.
  EXPECT_FALSE(src_rule("classic")->Match(s, helper).matched);

  // The DNS matchers.
  auto ctor = NewRuleSet("classic", "", false, true);
  EXPECT_TRUE(ctor->MatchDomain("b.com"));
  EXPECT_FALSE(ctor->MatchDomain("c.com"));
  EXPECT_TRUE(NewRuleSet("ips", "", false, true)->MatchIp(Ip("10.3.3.3")));
  EXPECT_FALSE(NewRuleSet("ips", "", false, true)->MatchIp(Ip("11.3.3.3")));

  // With no tunnel installed the lookup finds no provider, and an address that matched before
  // becomes a miss.
  SetTunnel(nullptr);
  m = Dst("10.1.1.1");
  EXPECT_FALSE(rule("ips")->Match(m, helper).matched);
}

}  // namespace
}  // namespace nimbra::rules::provider
