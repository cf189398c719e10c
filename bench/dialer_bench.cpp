// Connect latency on loopback: the system dialer (resolution of a literal,
// strategy choice, socket preparation, keep-alive) against a bare Asio
// connect, in the same harness.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "common/net/tcp.h"
#include "component/dialer/dialer.h"

namespace {

using namespace nimbra;

// Accepts and drops connections on a thread of its own.
class Sink {
 public:
  // Port 0 lets the system pick a free port, which is read back below for the clients.
  Sink() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acc_.listen(4096);
    port_ = acc_.local_endpoint().port();
    // Started last, once the acceptor listens and port_ is set, because the loop uses the members
    // at once. Each accepted socket closes at the end of its pass.
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::system::error_code ec;
        auto s = acc_.accept(ec);
        if (ec) return;
      }
    });
  }
  ~Sink() {
    // Set before the wake-up connection, so that the loop ends instead of accepting again.
    stop_ = true;
    boost::system::error_code ec;
    acc_.close(ec);
    // Wake the blocking accept.
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    // The thread uses the acceptor and its context, so it must finish before those members are
    // destroyed.
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Sink& TheSink() {
  static Sink s;
  return s;
}

template <typename F>
void RunOnce(asio::io_context& io, F make) {
  // A context whose run has returned stays stopped until restarted; without this, every call after
  // the first would return without connecting. The callable lives in this frame until run returns,
  // so a coroutine made from a capturing lambda can still reach its captures.
  io.restart();
  asio::co_spawn(io, make(), asio::detached);
  io.run();
}

void BM_RawConnect(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), TheSink().port());
  for (auto _ : state) {
    RunOnce(io, [&]() -> Task<void> {
      asio::ip::tcp::socket s(io);
      // The error arrives as a value instead of an exception. The socket closes when the coroutine
      // ends, so closing is timed too.
      auto [ec] = co_await s.async_connect(ep, use_nothrow);
      benchmark::DoNotOptimize(ec);
    });
  }
}
BENCHMARK(BM_RawConnect)->UseRealTime();

void BM_DialerConnect(benchmark::State& state) {
  asio::io_context io;
  std::string addr = "127.0.0.1:" + std::to_string(TheSink().port());
  for (auto _ : state) {
    RunOnce(io, [&]() -> Task<void> {
      auto c = co_await dialer::DialContext(task::Context::Background(), "tcp", addr);
      // Stops the process on a failed dial, so that a quick failure is never counted as a fast
      // connection.
      if (!c) std::abort();
      benchmark::DoNotOptimize(c);
    });
  }
}
BENCHMARK(BM_DialerConnect)->UseRealTime();

void BM_DialerConnectWithDeadline(benchmark::State& state) {
  asio::io_context io;
  std::string addr = "127.0.0.1:" + std::to_string(TheSink().port());
  for (auto _ : state) {
    RunOnce(io, [&]() -> Task<void> {
      // A new five-second context is made for each connection, so its cost is what separates this
      // figure from BM_DialerConnect.
      auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
      auto c = co_await dialer::DialContext(ctx, "tcp", addr);
      if (!c) std::abort();
      benchmark::DoNotOptimize(c);
    });
  }
}
BENCHMARK(BM_DialerConnectWithDeadline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
