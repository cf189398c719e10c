// The buffer pool's Get/Put pair, the cost every packet and frame pays.
#include <benchmark/benchmark.h>

#include "common/pool/pool.h"

namespace {

using namespace nimbra;

void BM_GetPut(benchmark::State& state) {
  const auto size = state.range(0);
  for (auto _ : state) {
    auto b = pool::Get(size);
    benchmark::DoNotOptimize(b.data);
    (void)pool::Put(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPut)->Arg(64)->Arg(2048)->Arg(32 * 1024)->Threads(1)->Threads(8)->UseRealTime();

// Several buffers out at once (a relay direction's read and a packet in
// flight), so the per-thread cache is not just one slot.
void BM_GetPutBurst(benchmark::State& state) {
  constexpr int kOut = 16;
  pool::Bytes held[kOut];
  for (auto _ : state) {
    for (auto& h : held) h = pool::Get(16384);
    benchmark::DoNotOptimize(held[0].data);
    for (auto& h : held) (void)pool::Put(h);
  }
  state.SetItemsProcessed(state.iterations() * kOut);
}
BENCHMARK(BM_GetPutBurst)->Threads(1)->Threads(8)->UseRealTime();

// The owning wrapper the engine code uses.
void BM_Buffer(benchmark::State& state) {
  for (auto _ : state) {
    pool::Buffer b(pool::kRelayBufferSize);
    benchmark::DoNotOptimize(b.Data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Buffer)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
