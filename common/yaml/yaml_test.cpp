#include "common/yaml/yaml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/yaml/scalar.h"

namespace nimbra::yaml {
namespace {

Node MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Node();
}

TEST(YamlParse, EmptyDocumentIsNull) {
  EXPECT_TRUE(MustParse("").IsNull());
  EXPECT_TRUE(MustParse("# only a comment\n").IsNull());
}

TEST(YamlParse, PlainScalarsResolveByCoreSchema) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"a: 443", Kind::Int},     {"a: 0x1bb", Kind::Int},   {"a: 0o17", Kind::Int},    {"a: 1_000", Kind::Int},
      {"a: -12", Kind::Int},     {"a: 18446744073709551615", Kind::Uint},              {"a: 1.5", Kind::Float},
      {"a: 1e3", Kind::Float},   {"a: .inf", Kind::Float},  {"a: true", Kind::Bool},   {"a: FALSE", Kind::Bool},
      {"a: yes", Kind::String},  {"a: ~", Kind::Null},      {"a:", Kind::Null},        {"a: \"443\"", Kind::String},
      {"a: '1.5'", Kind::String}, {"a: !!str 12", Kind::String}, {"a: !!int '12'", Kind::Int},
      {"a: 1.2.3.4", Kind::String}, {"a: 08", Kind::Float},
  };
  for (const auto& c : cases) {
    Node n = MustParse(c.text);
    ASSERT_TRUE(n.IsMapping()) << c.text;
    EXPECT_EQ(n.Get("a")->kind(), c.kind) << c.text;
  }
  Node n = MustParse("a: 0x1bb\nb: \"x\"\nc: |\n  lit\n");
  EXPECT_EQ(n.Get("a")->AsInt(), 443);
  EXPECT_EQ(n.Get("a")->Text(), "0x1bb");
  EXPECT_FALSE(n.Get("a")->Quoted());
  EXPECT_TRUE(n.Get("b")->Quoted());
  EXPECT_EQ(n.Get("c")->AsString(), "lit\n");
  EXPECT_EQ(n.Get("a")->Line(), 1);
  EXPECT_EQ(n.Get("b")->Line(), 2);
}

TEST(YamlParse, MappingKeepsDocumentOrder) {
  Node n = MustParse("z: 1\na: 2\nm: 3\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.AsMapping()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(YamlParse, AnchorsAliasesAndMergeKeys) {
  Node n = MustParse(R"(
base: &base
  type: ss
  port: 1
  udp: true
other: &other
  port: 2
  cipher: aes
p1:
  <<: *base
  port: 9
p2:
  name: two
  <<: [*other, *base]
list: &l [1, 2]
copy: *l
)");
  const Node& p1 = *n.Get("p1");
  EXPECT_EQ(p1.Get("port")->AsInt(), 9);  // own key wins wherever it stands
  EXPECT_EQ(p1.Get("type")->AsString(), "ss");
  EXPECT_EQ(p1.Get("<<"), nullptr);
  const Node& p2 = *n.Get("p2");
  EXPECT_EQ(p2.Get("port")->AsInt(), 2);  // the earlier merged mapping wins
  EXPECT_EQ(p2.Get("cipher")->AsString(), "aes");
  EXPECT_TRUE(p2.Get("udp")->AsBool());
  std::vector<std::string> keys;
  for (const auto& [k, v] : p2.AsMapping()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "port", "cipher", "type", "udp"}));
  EXPECT_EQ(n.Get("copy")->AsSequence().size(), 2u);
}

TEST(YamlParse, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"a: *nothing\n", "yaml: line 1: unknown anchor 'nothing' referenced"},
      {"a: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"a:\n  <<: 3\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto r = Parse("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("yaml: line ")) << r.error().Message();
}

// A quoted scalar left open across lines of hundreds of blanks once crashed
// the library's report of it; each shape reads as an ordinary syntax error
// with the line where the scalar starts.
TEST(YamlParse, UnclosedQuotedScalarOverWideBlanksIsAnError) {
  auto open_scalar = [](size_t n, char quote, bool bom) {
    std::string pad(n, ' ');
    return std::string(bom ? "\xef\xbb\xbf" : "") + "a:\n" + pad + quote + pad + "fo\n" + pad + "fo\n";
  };
  struct Case {
    std::string text;
    const char* want;
  };
  std::vector<Case> cases;
  for (size_t n : {1, 450, 500, 1000, 4000, 30000}) {
    for (bool bom : {false, true}) {
      cases.push_back({open_scalar(n, '"', bom), "yaml: line 2: double-quoted scalar without closing quote"});
      cases.push_back({open_scalar(n, '\'', bom), "yaml: line 2: single-quoted scalar without closing quote"});
    }
  }
  // Unclosed flow collections over the same blanks, and a warning (an
  // unknown directive) before the error: the error is what is told.
  std::string pad(2000, ' ');
  cases.push_back({"a: [" + pad + "1,\n" + pad + "2\n", "yaml: line 3: flow sequence without a closing bracket"});
  cases.push_back({"a: {" + pad + "b: 1,\n" + pad + "c\n", "yaml: line 3: missing comma in flow mapping"});
  cases.push_back({"%FOO " + pad + "bar\n---\na: \"" + pad + "x\n", "yaml: line 3: double-quoted scalar without closing quote"});
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.size();
    EXPECT_EQ(r.error().Message(), c.want) << c.text.size();
  }
}

TEST(YamlParse, DuplicateKeysInLargeMappings) {
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += fmt::format("k{}: {}\n", i, i);
  EXPECT_TRUE(Parse(doc).has_value());
  doc += "k7: again\n";
  auto r = Parse(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: line 41: mapping key \"k7\" already defined at line 8");
}

TEST(YamlParse, ExcessiveAliasingIsRefused) {
  // Each level multiplies by nine: 9^10 nodes once expanded.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    char p = static_cast<char>(c - 1);
    doc += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, p);
  }
  auto r = Parse(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: document contains excessive aliasing");
}

// A mapping of 100 keys, 100 aliases of it, and `maps` mappings that each
// merge all hundred: 10,000 keys copied per mapping once expanded.
std::string MergeFanOut(int maps, std::string_view prefix = "") {
  std::string doc = std::string(prefix) + "{m: &m {";
  for (int i = 0; i < 100; ++i) doc += fmt::format("{}k{}: 0", i ? ", " : "", i);
  doc += "}, s: &s [*m";
  for (int i = 1; i < 100; ++i) doc += ", *m";
  doc += "], f: [";
  for (int i = 0; i < maps; ++i) doc += i ? ", {<<: *s}" : "{<<: *s}";
  return doc + "]}\n";
}

// Documents read as one file share the fixed part of the alias allowance:
// once one document has taken it, the others get their own share (20 nodes
// per event) and no more, so many documents that fan out cost work in
// proportion to their length, and plain ones read as ever.
TEST(YamlParse, AliasBudgetIsOneForManyDocuments) {
  const std::string fan = MergeFanOut(400);
  // Alone, the document fans out within the fixed part as it always did.
  ASSERT_TRUE(Parse(MergeFanOut(150)));
  auto alone = Parse(fan);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "yaml: document contains excessive aliasing");

  AliasBudget budget;
  uint64_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = Parse(fan, &budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "yaml: document contains excessive aliasing");
    bytes += fan.size();
  }
  EXPECT_EQ(budget.Remaining(), 0u);
  // Without the shared fixed part each of them copied millions of keys.
  EXPECT_LE(budget.Work(), 4'000'000 + 30 * bytes);

  // Plain documents, and aliases within a document's own share, still read.
  const char* fine[] = {
      "payload:\n- a.example\n",
      "a: &a {x: 1, y: 2}\nb: {<<: *a, z: 3}\n",
      "a: &a [x, y]\nb: [*a, *a, *a]\n",
  };
  for (const char* doc : fine) {
    auto r = Parse(doc, &budget);
    ASSERT_TRUE(r) << doc << ": " << r.error().Message();
  }
  EXPECT_EQ(MustParse("a: &a {x: 1, y: 2}\nb: {<<: *a, z: 3}\n").Get("b")->AsMapping().size(), 3u);
}

// Mappings merged at many levels of nesting are charged against the one
// document's allowance, not each against its own level's size check.
TEST(YamlParse, MergesNestedDeepAreChargedToTheDocument) {
  // Each level holds merges close to the whole allowance, then opens the next.
  std::string doc = "{m: &m {";
  for (int i = 0; i < 100; ++i) doc += fmt::format("{}k{}: 0", i ? ", " : "", i);
  doc += "}, s: &s [*m";
  for (int i = 1; i < 100; ++i) doc += ", *m";
  doc += "], n: ";
  const int levels = 40;
  for (int l = 0; l < levels; ++l) {
    doc += "[";
    for (int i = 0; i < 190; ++i) doc += "{<<: *s}, ";
  }
  doc += "x" + std::string(levels, ']') + "}\n";
  AliasBudget budget;
  auto r = Parse(doc, &budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: document contains excessive aliasing");
  EXPECT_LE(budget.Work(), 4'000'000 + 30 * doc.size());
}

std::string Nested(size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Nesting past 1,000 containers is refused wherever it comes from: flow or
// block style, or an alias that carries its anchor's depth deeper. The
// documents of 200,000 levels crashed the reader when the tree was freed.
TEST(YamlParse, NestingDepthIsBounded) {
  std::string block;
  for (int i = 0; i < 1001; ++i) block += std::string(size_t(i) * 2, ' ') + "k:\n";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"1000 flow sequences", Nested(1000), true},
      {"1001 flow sequences", Nested(1001), false},
      {"1000 under a key", "a: " + Nested(999), true},
      {"1001 under a key", "a: " + Nested(1000), false},
      {"1001 block mappings", block, false},
      {"200000 flow sequences", "a: " + Nested(200000), false},
      {"200000 flow mappings", "a: " + std::string(200000, '{') + std::string(200000, '}'), false},
      {"alias of the deepest anchor beside it", "a: &a " + Nested(999) + "\nb: *a\n", true},
      {"alias one level deeper than its anchor", "a: &a " + Nested(999) + "\nb: [*a]\n", false},
      {"alias in a merge", "a: &a {k: " + Nested(998) + "}\nb: [{<<: *a}]\n", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Message(), "yaml: nesting too deep") << c.name;
    }
  }
}

// A tree built by code is nested as deep as its maker likes; freeing it, or
// overwriting it, must not recurse once per level.
TEST(YamlNode, DeepTreesFreeWithoutRecursion) {
  constexpr int kLevels = 200000;
  auto build = [] {
    Node n = Node::Int(1);
    for (int i = 0; i < kLevels; ++i) {
      if (i % 2 == 0) {
        n = Node::NewSequence({std::move(n)});
      } else {
        Mapping m;
        m.Append("k", std::move(n));
        n = Node::NewMapping(std::move(m));
      }
    }
    return n;
  };
  {
    Node deep = build();
    Node shared = deep.AsMapping()[0].second;  // a subtree outliving its parent
    deep = Node::Int(2);
    EXPECT_EQ(deep.AsInt(), 2);
    ASSERT_TRUE(shared.IsSequence());
    const Node* inner = &shared;
    for (int i = 0; i < 3; ++i) inner = inner->IsSequence() ? &inner->AsSequence()[0] : &inner->AsMapping()[0].second;
    EXPECT_FALSE(inner->IsScalar());
  }
  Node again = build();
  (void)again;
}

TEST(YamlJson, RoundTripKeepsOrderAndKinds) {
  auto r = ParseJson(R"({"z": 1, "a": [true, null, 1.5, "s"], "u": 18446744073709551615})");
  ASSERT_TRUE(r.has_value());
  const Node& n = *r;
  EXPECT_EQ(n.AsMapping()[0].first, "z");
  EXPECT_EQ(n.Get("z")->kind(), Kind::Int);
  EXPECT_EQ(n.Get("u")->kind(), Kind::Uint);
  EXPECT_EQ(n.Get("a")->AsSequence()[2].kind(), Kind::Float);
  EXPECT_EQ(boost::json::serialize(ToJson(n)), R"({"z":1,"a":[true,null,1.5E0,"s"],"u":18446744073709551615})");
  EXPECT_EQ(n.Clone(), n);
}

TEST(YamlScalar, NumberTexts) {
  EXPECT_EQ(*ParseInt("0x1bb", 16), 443);
  EXPECT_EQ(*ParseInt("-0b101"), -5);
  EXPECT_EQ(*ParseInt("0_7"), 7);
  EXPECT_EQ(*ParseInt("017"), 15);
  EXPECT_EQ(*ParseInt("0x_ff"), 255);
  EXPECT_FALSE(ParseInt("1_000").has_value());
  EXPECT_FALSE(ParseInt("0x").has_value());
  EXPECT_FALSE(ParseInt("0xff_").has_value());
  EXPECT_EQ(ParseUint("70000", 16).error().Message(), "parsing \"70000\": value out of range");
  EXPECT_EQ(*ParseInt("-128", 8), -128);
  EXPECT_FALSE(ParseInt("128", 8).has_value());
  EXPECT_FALSE(ParseUint("-1").has_value());
  EXPECT_EQ(FormatFloatE(1.5), "1.5E+00");
  EXPECT_EQ(FormatFloatE(100.0), "1E+02");
  EXPECT_EQ(FormatFloatE(0.1f, true), "1E-01");
  EXPECT_EQ(*DecodeBase64("AQID"), std::string("\x01\x02\x03"));
  EXPECT_FALSE(DecodeBase64("A").has_value());
  EXPECT_EQ(*DecodeBase64("AQ=="), std::string("\x01"));
}

// Ill-formed UTF-8 is refused before the parser library sees it (one such
// directive line made it loop forever); well-formed text of every length passes.
TEST(YamlParse, OnlyWellFormedUtf8IsParsed) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"%\xff", false},
      {"a: \xc3", false},               // cut short
      {"a: \xc0\xaf", false},          // overlong
      {"a: \xed\xa0\x80", false},      // surrogate
      {"a: \xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a: \xc3\xa9t\xc3\xa9", true},
      {"\xef\xbb\xbf" "a: \xf0\x9f\x98\x80", true},  // byte-order mark, 4-byte form
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_NE(r.error().Message().find("invalid UTF-8"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nimbra::yaml
