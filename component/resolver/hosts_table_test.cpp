/*
 * Checks how host entries are built, how a search follows them and when the system hosts file
 * steps in. Most tables come from short literal lists that pass through NewHostValue, so the
 * searches exercise entry parsing too. The wanted switch, the hosts path and the table are
 * process-wide, so tests that change them set them back or clear them, and the environment switch,
 * read once, is tried in a process of its own.
 */
#include "component/resolver/hosts_table.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "component/resolver/hosts/hosts.h"

namespace nimbra::resolver {
namespace {

// Dereferences without a check, so s must be a valid address text.
net::IP IP(const char* s) { return *net::ParseIP(s); }

// The trie is filled first and then handed over; Hosts holds it as const, so its entries can no
// longer be changed through the result.
Hosts Table(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  auto t = std::make_shared<trie::DomainTrie<HostValue>>();
  for (const auto& [k, v] : entries) {
    auto hv = NewHostValue(v);
    EXPECT_TRUE(hv) << k;
    EXPECT_TRUE(t->Insert(k, *hv)) << k;
  }
  return Hosts(t);
}

TEST(HostValue, Construction) {
  auto mapped = NewHostValue({"::ffff:10.0.0.1"});
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->IsDomain);
  EXPECT_EQ(mapped->IPs, std::vector<net::IP>{IP("10.0.0.1")});

  auto name = NewHostValue({".example.test."});
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->IsDomain);
  EXPECT_EQ(name->Domain, "example.test");
  EXPECT_TRUE(name->RandIP().error().Is(ErrHostValueType));

  EXPECT_TRUE(NewHostValue({"localhost"}).error().Is(trie::ErrInvalidDomain));
  EXPECT_EQ(NewHostValue({}).error().Message(), "value is empty");
  // In a list of two each value must be an address, so "b.test" fails it although it would do
  // alone.
  EXPECT_FALSE(NewHostValue({"10.0.0.1", "b.test"}));

  auto many = NewHostValue({"10.0.0.1", "10.0.0.2"});
  ASSERT_TRUE(many);
  // Twenty draws do not prove that both addresses come up; they check that a draw stays within the
  // list.
  for (int i = 0; i < 20; ++i) {
    auto ip = many->RandIP();
    ASSERT_TRUE(ip);
    EXPECT_TRUE(*ip == IP("10.0.0.1") || *ip == IP("10.0.0.2"));
  }
}

TEST(Hosts, SearchFollowsAliasesByRequestKind) {
  struct Case {
    const char* domain;
    bool is_domain;
    bool found;
    std::string want;  // the entry's name, or its first address
  };
  Hosts h = Table({{"a.test", {"b.test"}},
                   {"b.test", {"10.0.0.1"}},
                   {"dangling.test", {"nowhere.test"}},
                   {"addr.test", {"10.0.0.2"}},
                   {"+.wild.test", {"10.0.0.3"}},
                   {"*.star.test", {"a.test"}}});
  const Case cases[] = {
      {"a.test", false, true, "10.0.0.1"},        // name → name → address
      {"a.test", true, true, "b.test"},           // a name request stops at the first name
      {"dangling.test", false, false, "nowhere.test"},
      {"addr.test", true, false, "10.0.0.2"},     // an address entry for a name request
      {"wild.test", false, true, "10.0.0.3"},
      {"deep.down.wild.test", false, true, "10.0.0.3"},
      {"x.star.test", false, true, "10.0.0.1"},   // a wildcard alias into the chain
  };
  // The longest way is x.star.test: the wildcard gives a.test, that gives b.test, and that gives
  // 10.0.0.1. Where found is false, the entry at which the search stopped still comes back, hence
  // the ASSERT_TRUE on v.
  for (const auto& c : cases) {
    auto [v, found] = h.Search(c.domain, c.is_domain);
    ASSERT_TRUE(v) << c.domain;
    EXPECT_EQ(found, c.found) << c.domain;
    EXPECT_EQ(v->IsDomain ? v->Domain : v->IPs.at(0).to_string(), c.want) << c.domain;
  }
  // With no entry in the table, the result also depends on the system file being left out, as it
  // is while the wanted switch is off.
  EXPECT_FALSE(h.Search("other.test", false).first);
}

TEST(Hosts, AliasCyclesEndAsNotFound) {
  // A self loop, a two-name loop and a wildcard matching its own target.
  Hosts h = Table({{"self.test", {"self.test"}},
                   {"ping.test", {"pong.test"}},
                   {"pong.test", {"ping.test"}},
                   {"+.loop.test", {"x.loop.test"}}});
  // For loop.test the entry names x.loop.test, which matches the same wildcard and leads to
  // x.loop.test again; that repeat ends the search.
  for (const char* d : {"self.test", "ping.test", "pong.test", "loop.test", "y.loop.test"}) {
    auto [v, found] = h.Search(d, false);
    ASSERT_TRUE(v) << d;
    EXPECT_FALSE(found) << d;
    EXPECT_TRUE(v->IsDomain) << d;
  }
}

class HostsWithSystemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("nimbra-table-hosts-" + std::to_string(::getpid()));
    std::ofstream(path_) << "10.0.0.5 Printer.Local printer # office\n";
    saved_ = hosts::Path();
    hosts::SetPath(path_.string());
    hosts::ExpireCache();
  }
  void TearDown() override {
    // Left on, the switch would let later tests read the machine's own hosts file once the path is
    // restored.
    SetSystemHostsWanted(false);
    hosts::SetPath(saved_);
    hosts::ExpireCache();
    std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  std::string saved_;
};

TEST_F(HostsWithSystemFile, AddressLookupsFallBackToTheFileWhenWanted) {
  Hosts h = Table({{"a.test", {"10.0.0.1"}}});
  ASSERT_FALSE(SystemHostsDisabled()) << "run without DISABLE_SYSTEM_HOSTS";
  EXPECT_FALSE(h.Search("printer", false).second);  // not wanted yet
  SetSystemHostsWanted(true);
  for (const char* d : {"PRINTER.local", "printer"}) {
    auto [v, found] = h.Search(d, false);
    ASSERT_TRUE(found) << d;
    EXPECT_EQ(v->IPs, std::vector<net::IP>{IP("10.0.0.5")});
  }
  EXPECT_FALSE(h.Search("printer", true).second);  // name requests never use the file
  EXPECT_FALSE(h.Search("absent.local", false).second);
}

TEST_F(HostsWithSystemFile, DisableSystemHostsSwitchesTheFileOff) {
  // The threadsafe style runs the test binary anew for the child, so the switch is not yet read
  // there, even if an earlier test has already fixed its value in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The switch is read once per process: check it in a fresh one.
  EXPECT_EXIT(
      {
        ::setenv("DISABLE_SYSTEM_HOSTS", "true", 1);
        SetSystemHostsWanted(true);
        Hosts h;
        std::_Exit(SystemHostsDisabled() && !h.Search("printer", false).second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Hosts, ProcessWideTableIsReplacedWhole) {
  auto before = HostsTable();
  ASSERT_TRUE(before);
  auto next = std::make_shared<const Hosts>(Table({{"a.test", {"10.0.0.1"}}}));
  SetHostsTable(next);
  EXPECT_TRUE(before->Search("a.test", false).first == std::nullopt);  // the old one is untouched
  EXPECT_TRUE(HostsTable()->Search("a.test", false).second);
  // Null installs an empty table, which also removes a.test for the tests that follow.
  SetHostsTable(nullptr);
  EXPECT_FALSE(HostsTable()->Search("a.test", false).second);
}

}  // namespace
}  // namespace nimbra::resolver
