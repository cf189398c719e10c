/*
 * Exercises the fake-IP pool and the skipper through their public interface, with literal
 * addresses that pin the allocation order. In the ranges used here the first name gets the address
 * four above the network address and later names count up from there, which is how the expected
 * values follow. The persistent tests either reopen one cache file, as a restart would, or let two
 * pools share it, as a reload would. The skipper tests use small hand-written rules and matchers,
 * so that only the choice of mode and rule order decides the result.
 */
#include "component/fakeip/pool.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace nimbra::fakeip {
namespace {

net::IP IP(std::string_view s) { return net::ParseIP(s).value(); }
Prefix P(std::string_view addr, int bits) { return Prefix{IP(addr), bits}; }

TEST(FakeIPPool, RangeBounds) {
  auto p = New(P("198.18.0.1", 16), 1000, false).value();
  EXPECT_EQ(p->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), IP("198.18.255.255"));
  EXPECT_EQ(p->IPNet().addr, IP("198.18.0.1"));  // kept as configured
  EXPECT_EQ(p->Lookup("a.test"), IP("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b.test"), IP("198.18.0.5"));
  EXPECT_EQ(p->Lookup("A.TEST"), IP("198.18.0.4"));

  // A range has to reach past offset 3 and still keep its last address back: a /29 covers offsets
  // 0 to 7 and leaves 4, 5 and 6, while a /30 ends at 3. The IPv6 pair draws the same line at 125
  // and 126 bits, and /33 shows that an impossible length gives the same error.
  for (auto [addr, bits, ok] : {std::tuple{"10.0.0.0", 29, true}, {"10.0.0.0", 30, false}, {"10.0.0.0", 32, false},
                                {"10.0.0.0", 33, false}, {"fc00::", 125, true}, {"fc00::", 126, false}}) {
    auto r = New(P(addr, bits), 10, false);
    EXPECT_EQ(r.has_value(), ok) << addr << "/" << bits;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrNoValidIP));
    }
  }
  auto v6 = New(P("fc00::", 64), 10, false).value();
  EXPECT_EQ(v6->Lookup("x.test"), IP("fc00::4"));
  EXPECT_EQ(v6->Broadcast(), IP("fc00::ffff:ffff:ffff:ffff"));
}

TEST(FakeIPPool, WrapAroundOnA29) {
  auto p = New(P("10.0.0.0", 29), 1000, false).value();
  EXPECT_EQ(p->Lookup("n1"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("n2"), IP("10.0.0.5"));
  EXPECT_EQ(p->Lookup("n3"), IP("10.0.0.6"));
  EXPECT_FALSE(p->Cycled());
  EXPECT_EQ(p->Lookup("n4"), IP("10.0.0.4"));  // taken from n1; .7 is never handed out
  EXPECT_TRUE(p->Cycled());
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")), "n4");
  // The position stands at .4 after n4. n1 lost its mapping together with its address, so it
  // counts as a new name and takes .5 from n2, which then takes .6 from n3.
  EXPECT_EQ(p->Lookup("n1"), IP("10.0.0.5"));  // n1 gets a new address, n2 loses its one
  EXPECT_FALSE(p->LookBack(IP("10.0.0.7")).has_value());
  EXPECT_EQ(p->Lookup("n2"), IP("10.0.0.6"));

  // Cycled and Exist are what show the flush here: the position stood at .6, so the next address
  // would be .4 with or without a reset.
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_FALSE(p->Cycled());
  EXPECT_FALSE(p->Exist(IP("10.0.0.4")));
  EXPECT_EQ(p->Lookup("z"), IP("10.0.0.4"));
}

TEST(FakeIPPool, CloneFromCarriesMemoryMappings) {
  auto old_pool = New(P("10.0.0.0", 24), 100, false).value();
  const auto a = old_pool->Lookup("keep.test");
  auto fresh = New(P("10.0.0.0", 24), 100, false).value();
  // The new pool has allocated nothing itself, so both answers below can come only from the copied
  // mappings.
  fresh->CloneFrom(*old_pool);
  EXPECT_EQ(fresh->LookBack(a), "keep.test");
  EXPECT_EQ(fresh->Lookup("keep.test"), a);
}

// Gives each test a directory of its own, so no cache file carries over from one test to another.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakeip_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A null cf is opened and handed back to the caller; a set one is reused, which puts several
  // pools on the same open cache file. The address family of the prefix picks the bucket.
  PoolPtr Open(std::shared_ptr<cachefile::CacheFile>& cf, Prefix prefix) {
    if (!cf) cf = cachefile::CacheFile::Open(dir_ + "/cache.db");
    return NewWithStore(prefix, NewCacheFileStore(cf, !prefix.addr.is_v4())).value();
  }
  std::string dir_;
};

TEST_F(PersistTest, PositionAndMappingsSurviveRestart) {
  {
    std::shared_ptr<cachefile::CacheFile> cf;
    auto p = Open(cf, P("198.18.0.1", 16));
    EXPECT_EQ(p->Lookup("a.test"), IP("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.test"), IP("198.18.0.5"));
    // A query for the state key's name is an ordinary name.
    EXPECT_EQ(p->Lookup("key-offset-fake-ip"), IP("198.18.0.6"));
    // Without this call the next open would drop the mappings, as
    // RangeChangeOrUnsavedPositionFlushes shows. The scope then ends the pool before the cache
    // file handle, since p is declared after cf.
    p->StoreState();
  }
  std::shared_ptr<cachefile::CacheFile> cf;
  auto p = Open(cf, P("198.18.0.1", 16));
  EXPECT_EQ(p->Offset(), IP("198.18.0.6"));
  EXPECT_EQ(p->LookBack(IP("198.18.0.4")), "a.test");
  EXPECT_EQ(p->Lookup("b.test"), IP("198.18.0.5"));
  // The saved position is .6, so a new name continues at .7, while b.test above kept its .5
  // without moving the position.
  EXPECT_EQ(p->Lookup("c.test"), IP("198.18.0.7"));
}

TEST_F(PersistTest, RangeChangeOrUnsavedPositionFlushes) {
  {
    std::shared_ptr<cachefile::CacheFile> cf;
    auto p = Open(cf, P("198.18.0.1", 16));
    p->Lookup("a.test");
    p->StoreState();
  }
  {
    std::shared_ptr<cachefile::CacheFile> cf;
    auto p = Open(cf, P("10.10.0.0", 16));  // saved position outside the range
    EXPECT_FALSE(p->LookBack(IP("198.18.0.4")).has_value());
    EXPECT_EQ(p->Lookup("b.test"), IP("10.10.0.4"));
    // Ends without StoreState.
  }
  std::shared_ptr<cachefile::CacheFile> cf;
  auto p = Open(cf, P("10.10.0.0", 16));
  EXPECT_FALSE(p->LookBack(IP("10.10.0.4")).has_value());
  EXPECT_EQ(p->Offset(), IP("10.10.0.3"));
}

// A profile reload makes a new pool while the old one still answers, then
// hands the old one's state over; no name may get an address of another.
TEST_F(PersistTest, ReloadKeepsEveryAddressItsName) {
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "cache file" : "memory");
    std::shared_ptr<cachefile::CacheFile> cf;
    // With the cache file all pools share one store through cf; in memory each pool starts with an
    // empty store, so there CloneFrom has to carry the mappings as well as the position.
    auto make = [&] {
      return persist ? Open(cf, P("198.18.0.1", 16)) : New(P("198.18.0.1", 16), 100, false).value();
    };
    auto old_pool = make();
    if (persist) {
      ASSERT_TRUE(old_pool->FlushFakeIP().has_value());
    }
    const auto foo = old_pool->Lookup("foo.test");
    const auto bar = old_pool->Lookup("bar.test");
    auto fresh = make();
    // foo and bar hold .4 and .5, and late gets .6 after fresh was built, so fresh can learn of it
    // only through CloneFrom. With the position taken over, baz gets .7.
    const auto late = old_pool->Lookup("late.test");  // asked while the reload runs
    fresh->CloneFrom(*old_pool);
    // From here on the new pool has to answer without the old one.
    old_pool.reset();
    const auto baz = fresh->Lookup("baz.test");
    for (const auto& taken : {foo, bar, late}) EXPECT_NE(baz, taken);
    EXPECT_EQ(fresh->Lookup("foo.test"), foo);
    EXPECT_EQ(fresh->LookBack(bar), "bar.test");
    EXPECT_EQ(fresh->LookBack(late), "late.test");
    // A second reload goes on from there as well.
    auto third = make();
    third->CloneFrom(*fresh);
    const auto qux = third->Lookup("qux.test");
    for (const auto& taken : {foo, bar, late, baz}) EXPECT_NE(qux, taken);
    EXPECT_EQ(third->LookBack(baz), "baz.test");
  }
}

TEST_F(PersistTest, CycleFlagIsRestored) {
  {
    std::shared_ptr<cachefile::CacheFile> cf;
    auto p = Open(cf, P("10.0.0.0", 29));
    // a, b and c take .4 to .6, then d wraps and takes .4 from a. The position saved is therefore
    // .4, with the flag set.
    for (auto n : {"a", "b", "c", "d"}) p->Lookup(n);
    p->StoreState();
  }
  std::shared_ptr<cachefile::CacheFile> cf;
  auto p = Open(cf, P("10.0.0.0", 29));
  EXPECT_TRUE(p->Cycled());
  EXPECT_EQ(p->Lookup("e"), IP("10.0.0.5"));
  EXPECT_EQ(p->LookBack(IP("10.0.0.5")), "e");
  // e took .5 from b, but c must still hold .6: restoring a wrapped pool keeps the mappings that
  // lie ahead of the position.
  EXPECT_FALSE(p->LookBack(IP("10.0.0.6")) == std::nullopt);
}

class FakeRule final : public constant::Rule {
 public:
  FakeRule(std::string host, std::string target) : host_(std::move(host)), target_(std::move(target)) {}
  const std::string& Adapter() const override { return target_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override {
    // The skipper must match on the name alone, so a helper that offers address resolution,
    // process lookup or the pass-rule check fails the test.
    EXPECT_FALSE(h.ResolveIP || h.FindProcess || h.CheckPassRule);
    if (m.Host != host_) return {};
    return {true, target_};
  }
  const std::string& Payload() const override { return host_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType{}; }

 private:
  std::string host_, target_;
};

class Exact final : public constant::DomainMatcher {
 public:
  explicit Exact(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view d) const override { return d == d_; }

 private:
  std::string d_;
};

TEST(FakeIPSkipper, Modes) {
  Skipper rules;
  rules.Mode = constant::FilterMode::FilterRule;
  // real.test is listed with both targets to show that the first matching rule decides. none.test
  // matches no rule and keeps its fake address.
  rules.Rules = {std::make_shared<FakeRule>("real.test", "real-ip"), std::make_shared<FakeRule>("real.test", "fake-ip"),
                 std::make_shared<FakeRule>("fake.test", "fake-ip")};
  EXPECT_TRUE(rules.ShouldSkipped("real.test"));
  EXPECT_FALSE(rules.ShouldSkipped("fake.test"));
  EXPECT_FALSE(rules.ShouldSkipped("none.test"));

  Skipper white;
  white.Mode = constant::FilterMode::FilterWhiteList;
  white.Host = {std::make_shared<Exact>("example.test")};
  EXPECT_FALSE(white.ShouldSkipped("example.test"));
  EXPECT_TRUE(white.ShouldSkipped("other.test"));

  Skipper black;
  // Uses the same matcher as the white list, so the opposite results come from the mode alone,
  // here the default one.
  black.Host = white.Host;
  EXPECT_TRUE(black.ShouldSkipped("example.test"));
  EXPECT_FALSE(black.ShouldSkipped("other.test"));
}

}  // namespace
}  // namespace nimbra::fakeip
