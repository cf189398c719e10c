// Host and address matching against 100,000 entries: the domain trie, the
// succinct domain set, the perfect-hash site group and the IP range set,
// with a naive linear scan over 1,000 entries as the baseline.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "component/cidr/ipcidr_set.h"
#include "component/geodata/strmatcher/strmatcher.h"
#include "component/trie/domain_trie.h"

namespace {

using namespace nimbra;

constexpr size_t kEntries = 100'000;
constexpr size_t kHosts = 1'000'000;
constexpr size_t kNaive = 1'000;

// Draws a length in min_len..max_len inclusive, so max_len must not be below min_len. The first
// and last characters come from the first 36 of kChars only, which keeps the hyphen at index 36
// inside the label.
std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  int n = min_len + int(rng() % unsigned(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % (i == 0 || i == n - 1 ? 36 : 37)]);
  return s;
}

// Filled once by the constructor and then shared by the domain benchmarks. The hosts are views
// into arena, so arena must not change once they exist, and a copy of the object would still point
// into the original.
struct DomainData {
  std::vector<std::string> suffixes;  // DOMAIN-SUFFIX entries
  // About half below an entry; kept in one arena, as a connection's host
  // would be at hand, so that the figures measure the matcher, not the
  // scattered allocations of a million strings.
  std::string arena;
  std::vector<std::string_view> hosts;
  trie::DomainTrie<trie::Empty> trie;
  std::shared_ptr<trie::DomainSet> set;
  geodata::strmatcher::MphMatcherGroup mph;

  DomainData() {
    // A fixed seed repeats the same entries and hosts from run to run, which keeps figures
    // comparable.
    std::mt19937 rng(42);
    const char* tlds[] = {"com", "net", "org", "cn", "io", "de", "jp", "co.uk"};
    for (size_t i = 0; i < kEntries; ++i) {
      std::string d = Label(rng, 4, 14) + "." + tlds[rng() % 8];
      suffixes.push_back(d);
      (void)trie.Insert("+." + d, {});
      (void)mph.AddPattern(d, geodata::strmatcher::Type::kDomain);
    }
    trie.Optimize();
    // The set is derived from the trie, so every insert has to come first.
    set = trie.NewDomainSet();
    mph.Build();
    std::vector<size_t> ends;
    for (size_t i = 0; i < kHosts; ++i) {
      if (rng() % 2) {
        arena += (rng() % 2 ? "www." : Label(rng, 2, 8) + ".") + suffixes[rng() % kEntries];
      } else {
        arena += Label(rng, 2, 8) + "." + Label(rng, 4, 14) + "." + tlds[rng() % 8];
      }
      // Only end offsets are kept while arena grows, because an append may reallocate it and leave
      // earlier views dangling.
      ends.push_back(arena.size());
    }
    // The increment copies the current end into start before advancing i. With ends of 10 and 25,
    // the views are offset 0 length 10, then offset 10 length 15.
    for (size_t i = 0, start = 0; i < kHosts; start = ends[i++]) hosts.emplace_back(arena.data() + start, ends[i] - start);
  }
};

DomainData& Domains() {
  // Built on the first call, which each benchmark makes before its timed loop, so setup stays out
  // of the figures.
  static DomainData d;
  return d;
}

void BM_DomainTrieSearch(benchmark::State& state) {
  auto& d = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.trie.Search(d.hosts[i]) != nullptr;
    if (++i == kHosts) i = 0;
  }
  // Using the hit count keeps the compiler from dropping the lookups as dead code.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainTrieSearch);

void BM_DomainSetHas(benchmark::State& state) {
  auto& d = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.set->Has(d.hosts[i]);
    if (++i == kHosts) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_domain"] = double(d.set->MemoryBytes()) / double(kEntries);
  state.counters["set_bytes"] = double(d.set->MemoryBytes());
}
BENCHMARK(BM_DomainSetHas);

void BM_MphGroupMatch(benchmark::State& state) {
  auto& d = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.mph.MatchAny(d.hosts[i]);
    if (++i == kHosts) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MphGroupMatch);

// Baseline: a suffix check against each of 1,000 entries in turn.
void BM_NaiveSuffixScan1000(benchmark::State& state) {
  auto& d = Domains();
  std::vector<std::string> entries(d.suffixes.begin(), d.suffixes.begin() + kNaive);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    std::string_view h = d.hosts[i];
    for (const auto& e : entries) {
      if (h.ends_with(e) && (h.size() == e.size() || h[h.size() - e.size() - 1] == '.')) {
        ++hits;
        break;
      }
    }
    if (++i == kHosts) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NaiveSuffixScan1000);

struct IpData {
  cidr::IpCidrSet set;
  std::vector<std::pair<uint32_t, uint32_t>> naive;
  std::vector<net::IP> ips;

  IpData() {
    std::mt19937 rng(7);
    for (size_t i = 0; i < kEntries; ++i) {
      // Prefix lengths run from 16 to 24.
      int bits = 16 + int(rng() % 9);
      uint32_t a = uint32_t(rng());
      (void)set.AddIpCidr(cidr::Prefix{boost::asio::ip::address_v4(a), bits});
      if (naive.size() < kNaive) {
        uint32_t host = bits == 32 ? 0 : (~uint32_t{0} >> bits);
        naive.emplace_back(a & ~host, a | host);
      }
    }
    (void)set.Merge();
    // Drawn from the whole IPv4 space, with no bias towards the entries, unlike the hosts above.
    for (size_t i = 0; i < kHosts; ++i) ips.emplace_back(boost::asio::ip::address_v4(uint32_t(rng())));
  }
};

IpData& Ips() {
  static IpData d;
  return d;
}

void BM_IpCidrSetContains(benchmark::State& state) {
  auto& d = Ips();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.set.IsContain(d.ips[i]);
    if (++i == kHosts) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["merged_ranges"] = double(d.set.Size());
}
BENCHMARK(BM_IpCidrSetContains);

void BM_NaiveCidrScan1000(benchmark::State& state) {
  auto& d = Ips();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Converted once per lookup, outside the scan; to_v4 is valid because IpData generates IPv4
    // addresses only.
    uint32_t v = d.ips[i].to_v4().to_uint();
    for (auto [lo, hi] : d.naive) {
      if (v >= lo && v <= hi) {
        ++hits;
        break;
      }
    }
    if (++i == kHosts) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NaiveCidrScan1000);

}  // namespace

BENCHMARK_MAIN();
