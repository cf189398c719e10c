/*
 * Pins the exact bytes produced by quoting, number and time formatting, Writer and Encode, and the
 * limits that Parse puts on input. Most tests compare a table of inputs with literal output,
 * because readers depend on the text itself and not just its meaning. The time test changes the
 * process-wide TZ variable, so it must not run beside other threads that use local time.
 */
#include "common/json/json.h"

#include "common/json/parse.h"

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace nimbra::json {
namespace {

TEST(JsonQuote, EscapesLikeTheProduct) {
  // The control-byte input passes its length, since its NUL would otherwise end the text. In the
  // last case F4 is refused for exceeding U+10FFFF, and the three bytes after it are then lone
  // continuations, giving four replacements.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Invalid UTF-8: a lone continuation, a cut sequence, an overlong form
      // and an encoded surrogate each become one replacement per bad byte.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(JsonNumber, FloatsInShortestForm) {
  // 1e-6 and 1e21 sit on the switch points: the first is still fixed notation, the second already
  // uses an exponent. Negative zero keeps its sign.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},         {-0.0, "-0"},          {1, "1"},           {1.5, "1.5"},
      {1500, "1500"},   {0.1, "0.1"},          {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1.5e-7, "1.5e-7"},    {1e-6, "0.000001"}, {123456789.125, "123456789.125"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.out) << c.in;
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, PlacesSeparators) {
  Writer w;
  std::vector<std::string> names{"a", "b"};
  // The list holds 1, {} and [] to show that closing an inner container returns to the outer one's
  // comma state.
  w.BeginObject()
      .Key("n").Int(-3)
      .Key("list").BeginArray().Uint(1).BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("names").Strings(&names)
      .Key("none").Strings(nullptr)
      .Key("raw").Raw(R"({"x":1})")
      .Key("ok").Bool(true)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"n":-3,"list":[1,{},[]],"names":["a","b"],"none":null,"raw":{"x":1},"ok":true})");
}

TEST(JsonEncode, BoostValues) {
  auto v = boost::json::parse(R"({"z":1,"a":[1.5,"<",null,true],"m":{}})");
  EXPECT_EQ(Encode(v), R"({"z":1,"a":[1.5,"\u003c",null,true],"m":{}})");
  // Sorting moves object members only; the array keeps its order.
  EXPECT_EQ(Encode(v, {.sort_keys = true, .indent = ""}), R"({"a":[1.5,"\u003c",null,true],"m":{},"z":1})");
  EXPECT_EQ(Encode(boost::json::parse(R"({"a":[1],"b":[]})"), {.sort_keys = false, .indent = "  "}),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

TEST(JsonTime, Rfc3339InLocalTime) {
  using namespace std::chrono;
  setenv("TZ", "UTC", 1);
  // localtime_r need not re-read TZ by itself, so each change is followed by tzset.
  tzset();
  auto t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{120};
  EXPECT_EQ(FormatTime(t), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(FormatTime(t, false), "2024-03-05T07:08:09.120000000Z");
  EXPECT_EQ(FormatTime(sys_days{year{2024} / 3 / 5}), "2024-03-05T00:00:00Z");
  // POSIX zone strings count hours west of UTC, so -05:30 means east: 07:08:09 becomes
  // 12:38:09+05:30.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2024-03-05T12:38:09.12+05:30");
  setenv("TZ", "XST+03", 1);
  tzset();
  EXPECT_EQ(FormatTime(t, false), "2024-03-05T04:08:09.120000000-03:00");
  unsetenv("TZ");
  tzset();
}

// The bound sits where no real document reaches and far below what the
// recursive readers' stacks take; Boost's default of 32 refused real ones.
TEST(JsonParse, NestingIsBoundedAtOneThousand) {
  // Wraps inner in n containers: n = 2 with braces and "1" gives {"k":{"k":1}}.
  auto nested = [](size_t n, char open, char close, std::string_view inner) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += open;
      if (open == '{') out += "\"k\":";
    }
    out += inner;
    out += std::string(n, close);
    return out;
  };
  // 1000 and 1001 pin both sides of the bound. The unclosed input must fail for its depth, before
  // the parser can notice that its end is missing.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"33 arrays", nested(33, '[', ']', "1"), true},
      {"1000 arrays", nested(1000, '[', ']', "1"), true},
      {"1001 arrays", nested(1001, '[', ']', "1"), false},
      {"1001 objects", nested(1001, '{', '}', "1"), false},
      {"200000 arrays", nested(200000, '[', ']', "1"), false},
      {"200000 open arrays, never closed", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().Is(ErrNestingTooDeep)) << c.name << ": " << r.error().Message();
    }
    // The error-code overload must agree with the Result one on the same texts, including no depth
    // error on success.
    boost::system::error_code ec;
    (void)Parse(c.text, ec);
    EXPECT_EQ(TooDeep(ec), !c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(Message(ec), "json: nesting too deep");
    }
  }
  // A text that merely stops early is an ordinary parse error and still carries the json: prefix.
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("json: ")) << bad.error().Message();
  // The byte FF never occurs in valid UTF-8, so it is refused unless the option allows it.
  EXPECT_FALSE(Parse("\"\xff\"").has_value());
  EXPECT_TRUE(Parse("\"\xff\"", ReadOptions{.allow_invalid_utf8 = true}).has_value());
}

}  // namespace
}  // namespace nimbra::json
