// What the DNS client benchmarks share: one client asking one query after
// another over its kept connection, counted when answered with 10.1.2.3.
#pragma once

#include <benchmark/benchmark.h>

#include "common/task/spawn.h"
#include "dns/client.h"
#include "dns/tls_upstream_testing.h"

namespace nimbra::bench {

inline void AskRepeatedly(benchmark::State& state, dns::ClientPtr c) {
  int64_t ok = 0;
  auto q = dns::testing::Query("bench.example.test.", 7);
  task::RunSyncVoid([&]() -> Task<void> {
    for (auto _ : state) {
      auto r = co_await c->ExchangeContext(task::Context::Background(), q);
      if (r && dns::testing::FirstA(*r) == "10.1.2.3") ++ok;
    }
    c->ResetConnection();
  });
  state.SetItemsProcessed(ok);
  if (ok != state.iterations()) state.SkipWithError("some queries were not answered");
}

}  // namespace nimbra::bench
