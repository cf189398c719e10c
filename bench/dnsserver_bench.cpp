// Queries per second that the DNS server path answers in process: a packed
// query is unpacked, run through the handler chain and packed again. The
// resolver answers from its cache (warmed once against a local dnsmasq);
// the fake-IP figure needs no upstream at all.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "common/task/spawn.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/resolver_testing.h"

namespace {

using namespace nimbra;
namespace msg = dns::msg;

msg::Bytes PackedQuery(const std::string& name, uint16_t type) {
  msg::Msg q;
  q.SetQuestion(name, type);
  return q.Pack().value();
}

// Runs the serving loop inside one coroutine so that no per-query event loop
// is created.
void ServeLoop(benchmark::State& state, std::shared_ptr<resolver::Service> svc, const msg::Bytes& query) {
  size_t answered = 0;
  task::RunSyncVoid([&]() -> Task<void> {
    for (auto _ : state) {
      auto req = msg::Msg::Unpack(query);
      if (!req) co_return;
      auto out = co_await dns::ServeDNS(svc, *req);
      if (out.size() > msg::kHeaderSize) ++answered;
      benchmark::DoNotOptimize(out.data());
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(answered));
  if (static_cast<int64_t>(answered) != state.iterations()) state.SkipWithError("some queries were not answered");
}

void BM_CachedAnswer(benchmark::State& state) {
  if (!dns::testing::Dnsmasq::Available()) {
    state.SkipWithError("dnsmasq not installed");
    return;
  }
  dns::testing::Dnsmasq dm;
  if (!dm.Start({"--address=/bench.test/10.3.3.3"}, "bench.test")) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  dns::Resolver::Options o;
  o.main = {dns::NewPlainClient(dm.Address(), "udp")};
  o.cache = dns::newCache(dns::Config{});
  auto r = std::make_shared<dns::Resolver>(std::move(o));
  auto e = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto svc = dns::NewService(r, e);
  const auto query = PackedQuery("www.bench.test.", msg::TypeA);
  // One query through the upstream fills the cache.
  auto req = msg::Msg::Unpack(query).value();
  auto first = task::RunSync<msg::Bytes>([&]() { return dns::ServeDNS(svc, req); });
  auto warm = msg::Msg::Unpack(first);
  if (!warm || warm->Answer.empty()) {
    state.SkipWithError("dnsmasq did not answer");
    return;
  }
  ServeLoop(state, svc, query);
}
BENCHMARK(BM_CachedAnswer)->UseRealTime();

void BM_FakeIPAnswer(benchmark::State& state) {
  auto pool = fakeip::New({net::ParseIP("198.18.0.1").value(), 16}, 1000, false).value();
  auto e = dns::NewEnhancer(false, constant::DNSMode::FakeIP, pool, nullptr, nullptr, 1, true);
  auto svc = dns::NewService(nullptr, e);
  ServeLoop(state, svc, PackedQuery("www.fake.test.", msg::TypeA));
}
BENCHMARK(BM_FakeIPAnswer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
