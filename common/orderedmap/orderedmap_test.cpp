/*
 * Tests the ordered map's insertion order, copies and moves, and its JSON and YAML hooks. The JSON
 * hooks pass values through as raw text and the YAML ones use a small fake node, so the results
 * depend on the map and its tokenizer rather than on a value codec. Failure cases also check which
 * pairs remain afterwards.
 */
#include "common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

namespace nimbra::orderedmap {
namespace {

using Map = OrderedMap<std::string, std::string>;

// Values kept as their raw JSON text: the simplest codec pair.
Result<std::string> EncodeRaw(const std::string& v) { return v; }
Result<> DecodeRaw(std::string_view raw, std::string& v) {
  // raw is a view into the text being decoded, so the value needs its own copy.
  v = std::string(raw);
  return Ok();
}

// Follows the links from the oldest pair, so it shows insertion order and not the order of the
// hash index.
std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto* p = m.Oldest(); p != nullptr; p = p->Next()) out.push_back(p->Key);
  return out;
}

TEST(OrderedMap, InsertionOrderAndSet) {
  Map m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Set("b", "1"), std::make_pair(std::string(), false));
  m.Set("a", "2");
  m.Set("c", "3");
  EXPECT_EQ(m.Set("b", "4"), std::make_pair(std::string("1"), true));  // keeps its place
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.Get("b"), std::make_pair(std::string("4"), true));
  EXPECT_FALSE(m.Get("z").second);

  // Copying sets every pair anew in order, so the copy has its own nodes and links and does not
  // see the later d.
  Map copy = m;
  m.Set("d", "5");
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"b", "a", "c"}));
  Map moved = std::move(m);
  EXPECT_EQ(Keys(moved), (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST(OrderedMap, JsonKeepsOrderWithStreamLineFeeds) {
  Map m;
  // A map that was never set writes null, while New marks it initialised and so gives an empty
  // object.
  EXPECT_EQ(*m.MarshalJSON(EncodeRaw), "null");
  EXPECT_EQ(*Map::New().MarshalJSON(EncodeRaw), "{}");
  m.Set("b", "1");
  // The key is escaped by the map, but the value is already JSON text and goes out unchanged.
  m.Set("a<&>", "\"x\"");
  EXPECT_EQ(*m.MarshalJSON(EncodeRaw), "{\"b\"\n:1\n,\"a\\u003c\\u0026\\u003e\"\n:\"x\"\n}");
  auto failing = [](const std::string&) -> Result<std::string> { return Failf("cannot encode"); };
  EXPECT_EQ(m.MarshalJSON(failing).error().Message(), "cannot encode");
}

TEST(OrderedMap, JsonDecoding) {
  Map m;
  ASSERT_TRUE(m.UnmarshalJSON(R"( {"b": 1, "a": {"x": [1, 2]}, "b": "two"} )", DecodeRaw).has_value());
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.Get("b").first, "\"two\"");  // first place, last value
  EXPECT_EQ(m.Get("a").first, R"({"x": [1, 2]})");

  struct Case {
    const char* in;
    const char* error;  // nullptr: succeeds
    // Pairs set before an error stay, so a failing case can still leave one.
    size_t len_after;
  } cases[] = {
      {"[1]", "expect JSON object open with '{'", 0},
      {R"({"a":1)", "EOF", 1},
      {R"({"a":1} and more)", nullptr, 1},
      {R"({1:2})", "key must be a string, got float64\n", 0},
      {R"({"a":1,"b":)", "unexpected EOF", 1},
      {"", "EOF", 0},
      {R"({"a":1])", "expect JSON object close with '}'", 1},
  };
  // Input that stops where a key or closing brace could come fails in Next with EOF; stopping
  // after a colon fails in Value with unexpected EOF. A ] ends the pair loop too, and is then
  // refused as the closing delimiter.
  for (const auto& c : cases) {
    Map d;
    auto r = d.UnmarshalJSON(c.in, DecodeRaw);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
    }
    EXPECT_EQ(d.Len(), c.len_after) << c.in;
  }

  Map e;
  // The raw string hands the escapes to the parser undecoded. The surrogate pair must join into
  // one four-byte character, U+1F600.
  ASSERT_TRUE(e.UnmarshalJSON(R"({"\u00e9\ud83d\ude00\n": true})", DecodeRaw).has_value());
  EXPECT_EQ(e.Oldest()->Key, "\xc3\xa9\xf0\x9f\x98\x80\n");
}

// A stand-in for the YAML layer's node: a mapping of text to text or a sequence.
struct FakeNode {
  bool mapping = true;
  std::vector<std::pair<std::string, std::string>> entries;
  bool IsMapping() const { return mapping; }
  bool IsSequence() const { return !mapping; }
  const auto& AsMapping() const { return entries; }
};

TEST(OrderedMap, Yaml) {
  Map m;
  auto decode = [](const std::pair<std::string, std::string>& e) -> Result<std::pair<std::string, std::string>> {
    if (e.second == "bad") return Failf("yaml: cannot decode");
    return e;
  };
  ASSERT_TRUE(m.UnmarshalYAML(FakeNode{true, {{"z", "1"}, {"a", "2"}, {"m", "3"}}}, decode).has_value());
  std::vector<std::string> emitted;
  ASSERT_TRUE(m.MarshalYAML([&](const std::string& k, const std::string&) -> Result<> {
                 emitted.push_back(k);
                 return Ok();
               }).has_value());
  EXPECT_EQ(emitted, (std::vector<std::string>{"z", "a", "m"}));

  Map seq;
  // 2 is the number the map reports for a sequence node.
  EXPECT_EQ(seq.UnmarshalYAML(FakeNode{false, {}}, decode).error().Message(), "pipeline must contain YAML mapping, has 2");
  Map partial;
  auto r = partial.UnmarshalYAML(FakeNode{true, {{"a", "1"}, {"b", "bad"}, {"c", "3"}}}, decode);
  EXPECT_EQ(r.error().Message(), "yaml: cannot decode");
  // Decoding stops at the bad entry, so a stays and c is never reached.
  EXPECT_EQ(Keys(partial), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace nimbra::orderedmap
