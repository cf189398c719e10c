// One rule decision at 10, 10,000 and 200,000 rules: through the plan's
// tables (the tunnel's way) and, as the baseline, asking every rule in turn
// through its wrapper; and the time to make a list ready. The profile mixes
// DOMAIN-SUFFIX 40 %, DOMAIN-KEYWORD 25 %, DOMAIN 15 %, IP-CIDR 20 % (half
// no-resolve), none matching the probes, then MATCH. The end-to-end cost
// through the mixed port, beside v2ray, is bench/rules_compare.py.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "rules/common/base.h"
#include "rules/decide/decide.h"
#include "rules/parser.h"

namespace {

using namespace nimbra;

// Adds rng() % (hi - lo + 1) to lo, so both ends are possible: Label(rng, 4, 12) is 4 plus 0 to 8.
// Each call advances the shared generator, so an added or moved call changes every rule drawn
// after it.
std::string Label(std::mt19937& rng, int lo, int hi) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = lo + int(rng() % unsigned(hi - lo + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

// Holds n drawn rules plus a closing MATCH. The seed is fixed and the list is kept per n, so the
// benchmarks of one size work on the same list and generate it once.
std::shared_ptr<const rules::decide::RuleList> Profile(size_t n) {
  static std::map<size_t, std::shared_ptr<const rules::decide::RuleList>> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  std::mt19937 rng(57);
  // The probe's host ends in .example, which is none of these, so the DOMAIN and DOMAIN-SUFFIX
  // payloads cannot match it.
  const char* tlds[] = {"com", "net", "org", "io", "cn"};
  auto list = std::make_shared<rules::decide::RuleList>();
  for (size_t i = 0; i < n; ++i) {
    // The bounds below are cumulative: 0-39, 40-64, 65-79 and 80-99 give the shares 40, 25, 15 and
    // 20.
    unsigned x = rng() % 100;
    std::string type, payload;
    std::vector<std::string> params;
    if (x < 40) {
      type = "DOMAIN-SUFFIX", payload = Label(rng, 4, 12) + "." + tlds[rng() % 5];
    } else if (x < 65) {
      type = "DOMAIN-KEYWORD", payload = Label(rng, 6, 10);
    } else if (x < 80) {
      type = "DOMAIN", payload = Label(rng, 2, 6) + "." + Label(rng, 4, 12) + "." + tlds[rng() % 5];
    } else {
      // Prefixes run from 8 to 32 bits and the first octet from 1 to 120. Even a /8 fixes the
      // first octet, so no range here covers 127.0.0.1.
      int bits = 8 + int(rng() % 25);
      type = "IP-CIDR", payload = fmt::format("{}.{}.{}.0/{}", 1 + rng() % 120, rng() % 256, rng() % 256, bits);
      if (rng() % 2) params.push_back("no-resolve");
    }
    auto r = rules::ParseRule(type, payload, "REJECT", params, nullptr);
    list->push_back(rules::wrapper::NewRuleWrapper(*r));
  }
  list->push_back(rules::wrapper::NewRuleWrapper(rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr).value()));
  return cache[n] = list;
}

// Both kinds carry the same address, so the host case differs from the IP case by the name alone.
constant::Metadata Probe(bool by_name) {
  constant::Metadata m;
  if (by_name) {
    m.Host = "www.probe-host.example";
    m.DstIP = *net::ParseIP("127.0.0.1");  // as the hosts table gives it
  } else {
    m.DstIP = *net::ParseIP("127.0.0.1");
  }
  return m;
}

void BM_Indexed(benchmark::State& state) {
  auto list = Profile(size_t(state.range(0)));
  auto decider = rules::decide::Decider::Build(list, nullptr);
  constant::Metadata m = Probe(state.range(1) != 0);
  constant::RuleMatchHelper h;
  for (auto _ : state) {
    // The decider is built before the loop; the timed part is making a Pass and taking its first
    // step.
    rules::decide::Pass pass(decider->Main(), m);
    auto step = pass.Next(h);
    benchmark::DoNotOptimize(step);
  }
  state.SetLabel(state.range(1) ? "host" : "IP");
}
BENCHMARK(BM_Indexed)->ArgsProduct({{10, 10000, 200000}, {1, 0}})->Unit(benchmark::kMicrosecond);

void BM_Scan(benchmark::State& state) {
  auto list = Profile(size_t(state.range(0)));
  constant::Metadata m = Probe(state.range(1) != 0);
  constant::RuleMatchHelper h;
  for (auto _ : state) {
    // MATCH stands last, so with no earlier hit the scan makes n + 1 calls, 200,001 for the
    // largest list.
    for (const auto& r : *list)
      if (r->Match(m, h).matched) break;
  }
  state.SetLabel(state.range(1) ? "host" : "IP");
}
BENCHMARK(BM_Scan)->ArgsProduct({{10, 10000, 200000}, {1, 0}})->Unit(benchmark::kMicrosecond);

void BM_Build(benchmark::State& state) {
  auto list = Profile(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rules::decide::Decider::Build(list, nullptr));
}
BENCHMARK(BM_Build)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
