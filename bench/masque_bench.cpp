// TCP through the masque adapter on loopback: one connection opened in the
// adapter's user-space stack, carried by a CONNECT-IP tunnel over HTTP/3
// (datagrams) to the test server of transport/masque,
// whose own stack echoes it. Bytes per second counts both directions.
// Client and server share the process (and the machine's cores). Figures
// only.
#include <benchmark/benchmark.h>

#include <future>

#include "adapter/outbound/masque.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/masque/testing_server.h"

namespace {

using namespace nimbra;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 4 << 20;

Task<Result<constant::ConnPtr>> Open(std::shared_ptr<outbound::Masque> a) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.DstIP = asio::ip::make_address("192.0.2.1");
  m.DstPort = 80;
  auto ctx = task::Context::Background();
  co_return co_await a->DialContext(ctx, m);
}

// Writes kPerIteration bytes while reading the echo back.
Task<bool> Pump(constant::ConnPtr c) {
  static const std::vector<std::byte> data(kChunk, std::byte{'m'});
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex,
              [](constant::ConnPtr c) -> Task<void> {
                for (size_t n = 0; n < kPerIteration; n += kChunk) {
                  auto w = co_await c->Write(data);
                  if (!w) break;  // the reader sees the broken echo
                }
              }(c),
              "bench writer");
  std::vector<std::byte> buf(kChunk);
  size_t got = 0;
  while (got < kPerIteration) {
    auto n = co_await c->Read(buf);
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

template <typename T>
T OnWorker(std::function<Task<T>()> make) {
  std::promise<T> p;
  auto f = p.get_future();
  task::Spawn(task::Workers().Next(),
              [](std::function<Task<T>()> make, std::promise<T> p) -> Task<void> {
                auto t = make();
                p.set_value(co_await std::move(t));
              }(std::move(make), std::move(p)),
              "bench");
  return f.get();
}

void Echo(benchmark::State& state) {
  log::SetLevel(getenv("MASQUE_BENCH_LOG") ? log::LogLevel::DEBUG : log::LogLevel::SILENT);
  bool h2 = state.range(0) != 0;
  if (!quic::testing::TestPki().ok) {
    state.SkipWithError("no test PKI");
    return;
  }
  auto srv = masque::testing::Server::Start();
  outbound::MasqueOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = h2 ? srv->tcp_port : srv->udp_port;
  o.PrivateKey = masque::testing::NewClientKey();
  o.PublicKey = masque::testing::CertKey(quic::testing::TestPki().Crt("ec"));
  o.SNI = "example.test";
  o.URI = "https://masque.test/";
  o.Ip = "192.0.2.2";
  if (h2) o.Network = "h2";
  auto a = outbound::NewMasque(o);
  if (!a) {
    state.SkipWithError(a.error().Message().c_str());
    return;
  }
  auto adapter = *a;
  auto c = OnWorker<Result<constant::ConnPtr>>([adapter] { return Open(adapter); });
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  auto conn = *c;
  for (auto _ : state) {
    if (!OnWorker<bool>([conn] { return Pump(conn); })) {
      state.SkipWithError("the echo broke");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kPerIteration));
  (void)conn->Close();
  (void)adapter->Close();
  srv->Stop();
}
// HTTP/3 only: over HTTP/2 the test server's in-process path stalls and has
// crashed under this load (its stack's retransmissions into the packet
// queue); bench/masque/run.py measures HTTP/2 against the quic-go server.
BENCHMARK(Echo)->ArgName("h2")->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
