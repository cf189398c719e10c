// Multiplexed sessions against a plain connection per stream, in one run:
// streams opened per second (open, 8 bytes each way, close) and throughput
// of 1 and 64 concurrent streams over one smux, yamux or h2mux session, beside
// the same work over one loopback TCP connection per stream. The client and
// the server side each run on an io_context thread of their own.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "bench/loop.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "transport/mux/client.h"

namespace {

using namespace nimbra;
using namespace nimbra::net;

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kTotal = 128u << 20;  // per throughput iteration, over all streams

using bench::Loop;

// What a stream asks for: kEcho answers 8 bytes after reading 8; kSink reads
// to the end and answers the count.
constexpr std::byte kEcho{1}, kSink{2};

Task<void> ServeStream(ConnPtr c) {
  std::byte kind;
  auto r = co_await ReadFull(*c, MutableBytes(&kind, 1));
  if (!r) co_return;
  if (kind == kEcho) {
    std::byte b[8];
    if (co_await ReadFull(*c, b)) (void)co_await c->Write(b);
    (void)c->Close();
    co_return;
  }
  std::vector<std::byte> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  (void)co_await c->Write(std::span(reinterpret_cast<const std::byte*>(&got), 8));
  (void)c->Close();
}

// The server of one mode: a session on each accepted connection (or the
// connection itself as the stream).
Task<void> Accept(asio::ip::tcp::acceptor* acc, int protocol) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(use_nothrow);
    if (ec) co_return;
    auto c = NewTcpConn(std::move(s));
    auto ex = co_await asio::this_coro::executor;
    if (protocol < 0) {
      task::Spawn(ex, ServeStream(c));
      continue;
    }
    auto sess = mux::NewMuxSession(c, uint8_t(protocol), false);
    if (!sess) continue;
    task::Spawn(ex, [](mux::MuxSessionPtr s) -> Task<void> {
      for (;;) {
        auto st = co_await s->Accept();
        if (!st) co_return;
        task::Spawn(co_await asio::this_coro::executor, ServeStream(*st));
      }
    }(*sess));
  }
}

struct Fixture {
  Loop client, server;
  asio::ip::tcp::acceptor acc{server.Ex(), {asio::ip::make_address("127.0.0.1"), 0}};
  int protocol;
  mux::MuxSessionPtr session;  // on the client loop

  explicit Fixture(int p) : protocol(p) {
    task::Spawn(server.Ex(), Accept(&acc, protocol));
    if (protocol >= 0) {
      std::promise<void> ready;
      task::Spawn(client.Ex(), [](Fixture* f, std::promise<void>* ready) -> Task<void> {
        auto c = co_await DialTcp(AddrPort(asio::ip::make_address("127.0.0.1"), f->acc.local_endpoint().port()));
        if (c) {
          auto s = mux::NewMuxSession(*c, uint8_t(f->protocol), true);
          if (s) f->session = *s;
        }
        ready->set_value();
      }(this, &ready));
      ready.get_future().wait();
    }
  }
  ~Fixture() {
    if (session) session->Close();
    std::promise<void> closed;
    asio::post(server.Ex(), [this, &closed] {
      boost::system::error_code ec;
      acc.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }

  Task<Result<ConnPtr>> Open() {
    if (session) co_return session->Open();
    co_return co_await DialTcp(AddrPort(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()));
  }
};

const char* Name(int protocol) {
  switch (protocol) {
    case mux::kProtocolSmux: return "smux";
    case mux::kProtocolYamux: return "yamux";
    case mux::kProtocolH2Mux: return "h2mux";
    default: return "plain";
  }
}

// Streams opened per second: 64 at a time, each a round trip of 8 bytes.
void BM_Open(benchmark::State& state) {
  const int protocol = int(state.range(0));
  Fixture f(protocol);
  constexpr int kPerIteration = 512;
  for (auto _ : state) {
    std::promise<int> done;
    task::Spawn(f.client.Ex(), [](Fixture* f, std::promise<int>* done) -> Task<void> {
      int ok = 0;
      task::WaitGroup wg;
      auto ex = co_await asio::this_coro::executor;
      for (int w = 0; w < 64; ++w) {
        wg.Add();
        task::Spawn(ex, [](Fixture* f, int* ok, task::WaitGroup* wg) -> Task<void> {
          for (int i = 0; i < kPerIteration / 64; ++i) {
            auto c = co_await f->Open();
            if (!c) break;
            std::byte msg[9] = {kEcho};
            if (!co_await (*c)->Write(msg)) break;
            std::byte back[8];
            if (co_await ReadFull(**c, back)) ++*ok;
            (void)(*c)->Close();
          }
          wg->Done();
        }(f, &ok, &wg));
      }
      co_await wg.Wait();
      done->set_value(ok);
    }(&f, &done));
    if (done.get_future().get() != kPerIteration) state.SkipWithError("a stream failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPerIteration);
  state.SetLabel(Name(protocol));
}

// Throughput of `streams` concurrent streams sending kTotal between them.
void BM_Throughput(benchmark::State& state) {
  const int protocol = int(state.range(0));
  const int streams = int(state.range(1));
  Fixture f(protocol);
  for (auto _ : state) {
    std::promise<uint64_t> done;
    task::Spawn(f.client.Ex(), [](Fixture* f, int streams, std::promise<uint64_t>* done) -> Task<void> {
      uint64_t total = 0;
      task::WaitGroup wg;
      auto ex = co_await asio::this_coro::executor;
      for (int s = 0; s < streams; ++s) {
        wg.Add();
        task::Spawn(ex, [](Fixture* f, size_t each, uint64_t* total, task::WaitGroup* wg) -> Task<void> {
          auto c = co_await f->Open();
          if (c) {
            std::vector<std::byte> buf(kChunk, std::byte{'x'});
            buf[0] = kSink;
            for (size_t sent = 0; sent < each; sent += kChunk)
              if (!co_await (*c)->Write(buf)) break;
            (void)(*c)->CloseWrite();
            uint64_t got = 0;
            if (co_await ReadFull(**c, MutableBytes(reinterpret_cast<std::byte*>(&got), 8))) *total += got + 1;
            (void)(*c)->Close();
          }
          wg->Done();
        }(f, kTotal / streams, &total, &wg));
      }
      co_await wg.Wait();
      done->set_value(total);
    }(&f, streams, &done));
    if (done.get_future().get() < kTotal) state.SkipWithError("a stream fell short");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.SetLabel(Name(protocol));
}

void Modes(benchmark::internal::Benchmark* b) {
  for (int p : {-1, int(mux::kProtocolSmux), int(mux::kProtocolYamux), int(mux::kProtocolH2Mux)}) b->Arg(p);
}
void ThroughputModes(benchmark::internal::Benchmark* b) {
  for (int streams : {1, 64})
    for (int p : {-1, int(mux::kProtocolSmux), int(mux::kProtocolYamux), int(mux::kProtocolH2Mux)})
      b->Args({p, streams});
}

BENCHMARK(BM_Open)->Apply(Modes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput)->Apply(ThroughputModes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
