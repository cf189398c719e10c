// Relay throughput between two loopback TCP pairs: the relay with splice,
// the relay with its pooled-buffer copy, and a plain read/write loop over the
// same connections, in one run. The relay, the sender and the receiver each
// run on an io_context thread of their own.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "bench/loop.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace {

using namespace nimbra;
using namespace nimbra::net;

constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 64 * 1024;

using bench::Loop;

// A connected pair: `near` on a, `far` on b (set up with blocking calls
// before either loop touches them).
std::pair<ConnPtr, ConnPtr> MakePair(const Executor& a, const Executor& b) {
  asio::ip::tcp::acceptor acc(a, {asio::ip::make_address("127.0.0.1"), 0});
  TcpSocket far(b);
  far.connect(acc.local_endpoint());
  TcpSocket near(a);
  acc.accept(near);
  return {NewTcpConn(std::move(near)), NewTcpConn(std::move(far))};
}

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> buf(kChunk, std::byte{'x'});
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    auto w = co_await c->Write(buf);
    if (!w) break;
  }
  (void)c->CloseWrite();
}

Task<void> Receive(ConnPtr c, std::promise<size_t>* done) {
  std::vector<std::byte> buf(kChunk);
  size_t got = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    got += *r;
  }
  (void)c->CloseWrite();  // ends the other direction too
  done->set_value(got);
}

Task<void> RunRelay(ConnPtr l, ConnPtr r, CopyOptions o, std::promise<void>* done) {
  co_await Relay(std::move(l), std::move(r), o);
  done->set_value();
}

// The baseline: one read, one write, a buffer of its own, no layers.
Task<void> PlainCopy(ConnPtr src, ConnPtr dst, task::Event done) {
  std::vector<std::byte> buf(pool::kRelayBufferSize);
  for (;;) {
    auto r = co_await src->Read(buf);
    if (!r) break;
    auto w = co_await dst->Write(std::span(buf).first(*r));
    if (!w) break;
  }
  (void)dst->CloseWrite();
  done.Set();
}

Task<void> RunPlain(ConnPtr l, ConnPtr r, std::promise<void>* done) {
  auto ex = co_await asio::this_coro::executor;
  task::Event back;
  task::Spawn(ex, PlainCopy(r, l, back));
  task::Event fwd;
  co_await PlainCopy(l, r, fwd);
  co_await back.Wait();
  (void)l->Close();
  (void)r->Close();
  done->set_value();
}

enum Mode { kSplice, kBuffered, kPlain };

void BM_Relay(benchmark::State& state) {
  Loop relay_loop, send_loop, recv_loop;
  auto mode = static_cast<Mode>(state.range(0));
  for (auto _ : state) {
    auto [l, lp] = MakePair(relay_loop.Ex(), send_loop.Ex());
    auto [r, rp] = MakePair(relay_loop.Ex(), recv_loop.Ex());
    std::promise<void> relayed;
    std::promise<size_t> received;
    if (mode == kPlain)
      asio::co_spawn(relay_loop.ctx, RunPlain(l, r, &relayed), asio::detached);
    else
      asio::co_spawn(relay_loop.ctx, RunRelay(l, r, CopyOptions{mode == kSplice}, &relayed), asio::detached);
    asio::co_spawn(recv_loop.ctx, Receive(rp, &received), asio::detached);
    asio::co_spawn(send_loop.ctx, Send(lp), asio::detached);
    size_t got = received.get_future().get();
    relayed.get_future().wait();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Relay)->ArgName("splice0_buffered1_plain2")->Arg(kSplice)->Arg(kBuffered)->Arg(kPlain)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
