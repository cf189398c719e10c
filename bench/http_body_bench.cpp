// Downloads through the core's HTTP client (what providers, rule sets and
// data files use) of bodies of 1 to 16 MiB from a loopback server, one
// after another: each body grows through buffers of a megabyte and more,
// so the figure moves with what the allocator does with them (run it with
// GLIBC_TUNABLES to compare threshold settings in one binary).
#include <benchmark/benchmark.h>

#include <string>

#include "common/task/spawn.h"
#include "component/http/http.h"
#include "component/http/testing/server.h"

namespace {

using namespace nimbra;

void BM_HttpBody(benchmark::State& state) {
  const size_t size = size_t(state.range(0)) << 20;
  const std::string reply = http::testing::Reply(200, "OK", std::string(size, 'x'));
  http::testing::Server srv([&](const http::testing::Request&) { return reply; });
  const std::string url = srv.Url("/body");
  for (auto _ : state) {
    auto got = task::RunSync<Result<http::Response>>([&]() -> Task<Result<http::Response>> {
      co_return co_await http::HttpRequest(task::Context::Background(), url, "GET");
    });
    if (!got || got->body.size() != size) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_HttpBody)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
