// Cost of the cache-file writes on the paths that make them: a fake-IP
// allocation on the DNS path (mappings and position in the cache file) and
// a selection change (a write the caller waits for). The file lives in the
// home-directory file system (/work here), not in a RAM disk, so syncing
// costs what it costs for users.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "component/fakeip/pool.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"

namespace {

using namespace nimbra;

std::string TempDir() {
  auto base = std::filesystem::exists("/work") ? std::string("/work") : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/.cachefile_bench_XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// One new name per iteration (two or three writes each), then everything
// written is made durable, as at shutdown.
void BM_FakeIPAllocate(benchmark::State& state) {
  const auto dir = TempDir();
  {
    auto cf = cachefile::CacheFile::Open(dir + "/cache.db");
    auto pool = fakeip::NewWithStore(fakeip::Prefix{net::ParseIP("198.18.0.1").value(), 16},
                                     fakeip::NewCacheFileStore(cf, false))
                    .value();
    int64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("name" + std::to_string(n++) + ".test"));
    pool->StoreState();
    state.SetItemsProcessed(n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FakeIPAllocate)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetSelected(benchmark::State& state) {
  const auto dir = TempDir();
  {
    auto cf = cachefile::CacheFile::Open(dir + "/cache.db");
    int64_t n = 0;
    for (auto _ : state) cf->SetSelected("group", "proxy" + std::to_string(n++));
    state.SetItemsProcessed(n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SetSelected)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
