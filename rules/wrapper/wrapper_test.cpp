/*
 * Checks the wrapper of a domain rule through matching and switching off, and the text form of
 * AtomicTime through parsing, zone conversion and refusal. No clock is installed, so hit and miss
 * moments are compared with the epoch or with each other, not with fixed values.
 */
#include "rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include "rules/common/basic.h"

namespace nimbra::rules::wrapper {
namespace {

TEST(RuleWrapperTest, CountsAndSwitch) {
  auto w = NewRuleWrapper(common::NewDomain("a.com", "PROXY"));
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->HitAt(), std::chrono::system_clock::time_point{});  // the Unix epoch
  EXPECT_EQ(w->RuleType(), constant::RuleType::Domain);
  EXPECT_EQ(w->Payload(), "a.com");
  EXPECT_EQ(w->Adapter(), "PROXY");
  EXPECT_TRUE(w->Unwrap());

  constant::Metadata hit, miss;
  hit.Host = "a.com";
  miss.Host = "b.com";
  auto r = w->Match(hit, {});
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "PROXY");
  EXPECT_FALSE(w->Match(miss, {}).matched);
  // A second miss makes the two counts differ, so mixing them up would show.
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GT(w->HitAt(), std::chrono::system_clock::time_point{});
  auto miss_at = w->MissAt();

  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  // The host would match if the rule were enabled; the unchanged figures below show that a
  // disabled rule records neither result.
  EXPECT_FALSE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_EQ(w->MissAt(), miss_at);
  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 2u);
}

TEST(RuleWrapperTest, AtomicTimeText) {
  AtomicTime t;
  EXPECT_EQ(*t.MarshalText(), "1970-01-01T00:00:00Z");
  ASSERT_TRUE(t.UnmarshalText("2024-02-29T12:34:56.123456789+02:00").has_value());
  EXPECT_EQ(*t.MarshalText(), "2024-02-29T10:34:56.123456789Z");
  // A space in place of T, and below it a missing zone, must both be refused.
  EXPECT_FALSE(t.UnmarshalText("2024-02-29 12:34:56Z").has_value());
  EXPECT_FALSE(t.UnmarshalText("2024-02-29T12:34:56").has_value());
  // Relies on the two refused texts not having reset the moment to the epoch.
  auto prev = t.Swap(std::chrono::system_clock::time_point{});
  EXPECT_GT(prev, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace nimbra::rules::wrapper
