/*
 * Checks which rules PlannedRules derives from user and port options, without needing a real
 * device. Plan turns the IPv4 rules into short texts. Each case changes a copy of the same base
 * options and compares the whole list, so a wrong order fails as well as a wrong rule.
 */
#include "component/tun/device.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace nimbra::tun {
namespace {

// The rules one family gets, as "priority table selector" texts.
std::vector<std::string> Plan(const Options& o) {
  std::vector<std::string> out;
  for (const auto& r : PlannedRules(o)) {
    if (r.family != AF_INET) continue;
    std::string s = std::to_string(r.priority) + " " + std::to_string(r.table);
    if (r.uid) s += " uid " + std::to_string(r.uid->first) + "-" + std::to_string(r.uid->second);
    if (r.sport) s += " sport " + std::to_string(r.sport->first) + "-" + std::to_string(r.sport->second);
    if (r.dport) s += " dport " + std::to_string(r.dport->first) + "-" + std::to_string(r.dport->second);
    // 0 is a real setting here, so only a negative value counts as unset.
    if (r.suppress_prefixlen >= 0) s += " suppress";
    out.push_back(s);
  }
  return out;
}

TEST(PlannedRules, UsersAndPortsChooseTheTable) {
  // The expected numbers follow from the defaults: rule_index 9000 gives 9001 to 9003, and
  // table_index is 2022. No 9000 line appears because output_mark stays 0.
  Options base;
  base.inet4_address.push_back(*cidr::ParsePrefix("198.18.0.1/30"));
  base.auto_route = true;
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"everyone", [](Options&) {}, {"9002 254 suppress", "9003 2022"}},
      {"excluded users and ports take main first",
       [](Options& o) {
         o.exclude_uid = {{1000, 1000}, {2000, 2999}};
         o.exclude_src_port = {{22, 22}};
         o.exclude_dst_port = {{8000, 8099}};
       },
       {"9001 254 uid 1000-1000", "9001 254 uid 2000-2999", "9001 254 sport 22-22", "9001 254 dport 8000-8099",
        "9002 254 suppress", "9003 2022"}},
      {"only included users reach the device",
       [](Options& o) { o.include_uid = {{0, 0}, {1000, 1999}}; },
       {"9002 254 suppress", "9003 2022 uid 0-0", "9003 2022 uid 1000-1999"}},
  };
  for (const auto& c : cases) {
    Options o = base;
    c.set(o);
    EXPECT_EQ(Plan(o), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbra::tun
