/*
 * Checks the atomic wrappers: loads, stores and swaps, conversion to and from JSON and YAML, and a
 * typed holder shared between threads. One rule runs through the decoding tests: a failed decode
 * leaves the stored value as it was, so they put in a known value, feed bad text and load again.
 * Custom codecs are passed in as callables that fill a reference and return a Result. The last
 * test sets writers against readers and looks for values mixed from two writes.
 */
#include "common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nimbra::atomic {
namespace {

TEST(Atomic, BoolJson) {
  Bool b = NewBool(true);
  EXPECT_EQ(b.MarshalJSON(), "true");
  EXPECT_EQ(b.String(), "true");
  ASSERT_TRUE(b.UnmarshalJSON(" false ").has_value());
  EXPECT_FALSE(b.Load());
  b.Store(true);
  // A number is a type mismatch, not a truth value. The stored true must survive the failure,
  // which is why it was set just before.
  auto r = b.UnmarshalJSON("1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number into value of type bool");
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("tru").has_value());
  EXPECT_FALSE(b.UnmarshalJSON("true x").has_value());
  EXPECT_TRUE(b.Load());
  ASSERT_TRUE(b.UnmarshalJSON("null").has_value());  // a fresh false is stored
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
}

TEST(Atomic, BoolYaml) {
  Bool b;
  ASSERT_TRUE(b.UnmarshalYAML([](bool& v) -> Result<> {
                 v = true;
                 return Ok();
               }).has_value());
  EXPECT_TRUE(b.MarshalYAML());
  // The callback writes false and then fails. That true is still loaded afterwards shows the
  // callback works on a value apart from the stored one.
  auto r = b.UnmarshalYAML([](bool& v) -> Result<> {
    v = false;
    return Failf("yaml: bad node");
  });
  EXPECT_EQ(r.error().Message(), "yaml: bad node");
  EXPECT_TRUE(b.Load());
}

TEST(Atomic, Int64) {
  Int64 i = NewInt64(-5);
  EXPECT_EQ(i.MarshalJSON(), "-5");
  EXPECT_EQ(i.String(), "-5");
  i.Store(7);
  EXPECT_EQ(i.Add(3), 10);
  EXPECT_EQ(i.Swap(1), 10);
  struct Case {
    const char* text;
    bool ok;
    // Expected value after the attempt. The loop stores 1 first, so rejected rows expect 1, while
    // null counts as success and leaves 0.
    int64_t after;
  } cases[] = {{"12", true, 12},     {"-9223372036854775808", true, INT64_MIN},
               {"1.5", false, 1},    {"1e2", false, 1},
               {"\"5\"", false, 1},  {"9223372036854775808", false, 1},
               {"", false, 1},       {"null", true, 0}};
  for (auto c : cases) {
    i.Store(1);
    EXPECT_EQ(i.UnmarshalJSON(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(i.Load(), c.after) << c.text;
  }
  i.Store(1);
  EXPECT_EQ(i.UnmarshalJSON("\"5\"").error().Message(), "json: cannot unmarshal string into value of type int64");
  // 2147483648 is one past the largest int32, so it must be refused rather than wrapped to a
  // negative number.
  Int32 small = NewInt32(3);
  EXPECT_FALSE(small.UnmarshalJSON("2147483648").has_value());
  EXPECT_EQ(small.Load(), 3);
}

enum class Mode : int32_t { kGlobal, kRule, kDirect };

TEST(Atomic, Int32Enum) {
  auto m = NewInt32Enum(Mode::kRule);
  EXPECT_EQ(m.Load(), Mode::kRule);
  m.Store(Mode::kDirect);
  EXPECT_EQ(m.Load(), Mode::kDirect);
}

TEST(Atomic, TypedValueEmptyAndSwap) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  // The flag tells a holder that was never filled from one that holds an empty string; Load alone
  // gives "" for both.
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), false));
  EXPECT_EQ(v.Swap("t"), "");
  EXPECT_EQ(v.Load(), "t");
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string("t"), true));

  TypedValue<std::string> never;
  // A holder without a value compares equal to the empty string, so this swap succeeds although
  // nothing was stored before.
  EXPECT_TRUE(never.CompareAndSwap("", "f"));
  EXPECT_EQ(never.Load(), "f");
  auto c = NewTypedValue(std::string("c"));
  EXPECT_FALSE(c.CompareAndSwap("a", "b"));
  EXPECT_EQ(c.Load(), "c");
  EXPECT_TRUE(c.CompareAndSwap("c", "d"));
  EXPECT_EQ(c.Load(), "d");
}

TEST(Atomic, TypedValueCodecs) {
  TypedValue<std::string> v(std::string("x"));
  auto enc = [](const std::string& s) { return "\"" + s + "\""; };
  EXPECT_EQ(v.MarshalJSON(enc), "\"x\"");
  auto dec = [](std::string_view text, std::string& out) -> Result<> {
    if (text.size() < 2 || text.front() != '"') return Failf("not a string");
    out = std::string(text.substr(1, text.size() - 2));
    return Ok();
  };
  ASSERT_TRUE(v.UnmarshalJSON("\"y\"", dec).has_value());
  EXPECT_EQ(v.Load(), "y");
  EXPECT_FALSE(v.UnmarshalJSON("5", dec).has_value());
  EXPECT_EQ(v.Load(), "y");
  EXPECT_EQ(v.MarshalYAML(), "y");
}

// Readers copy whole values while writers replace them.
TEST(Atomic, TypedValueConcurrentReadersSeeWholeValues) {
  // Each value is one letter repeated 40 times, so a mix of two writes shows up as a wrong length
  // or a second letter.
  auto make = [](int i) { return std::string(40, static_cast<char>('a' + i % 26)); };
  TypedValue<std::string> v(make(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 3; r++) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        std::string s = v.Load();
        if (s.size() != 40 || s.find_first_not_of(s[0]) != std::string::npos) torn++;
      }
    });
  }
  std::vector<std::thread> ws;
  for (int w = 0; w < 3; w++) {
    // The writer number is captured by value because the loop changes w while earlier threads
    // already run.
    ws.emplace_back([&, w] {
      for (int i = 0; i < 5000; i++) {
        if (i % 3 == 0) {
          // Another writer may get in between the load and the swap, so a failed swap is normal
          // here and its result is ignored.
          v.CompareAndSwap(v.Load(), make(i + w));
        } else if (i % 3 == 1) {
          (void)v.Swap(make(i));
        } else {
          v.Store(make(i));
        }
      }
    });
  }
  // Writers are joined before the stop flag is set, so the readers keep checking until the last
  // write is done.
  for (auto& w : ws) w.join();
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nimbra::atomic
