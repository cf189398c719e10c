// Upload throughput on loopback through the outbound adapters: DIRECT
// against the HTTP adapter (tinyproxy, plain and behind stunnel) and the
// SOCKS5 adapter (microsocks). One iteration dials, sends 16 MiB, half-closes
// and waits until the destination has read everything and closed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "common/net/relay.h"
#include "common/peers/peers.h"

namespace {

using namespace nimbra;
namespace tp = peers;

// 16,777,216 bytes, sent as 256 chunks of 65,536. Keep it a multiple of kChunk: the send loop
// writes whole chunks, while the throughput is computed from this number.
constexpr size_t kTransfer = 16 << 20;
constexpr size_t kChunk = 64 << 10;

// Reads every accepted stream to its end, then closes it; on a thread of its own.
class Sink {
 public:
  // Port 0 lets the system choose a free port, which Addr reads back from the acceptor.
  Sink() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acc_.listen(1024);
    // Queued before the thread starts, since run() would return at once with no work.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    io_.stop();
    // The thread uses io_, so it has to finish before the members are destroyed.
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, Drain(std::move(s)), asio::detached);
    }
  }
  static Task<void> Drain(asio::ip::tcp::socket s) {
    std::vector<char> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
      // The sender's half-close arrives here as an error code too (end of file), so one check
      // covers both endings. The close that follows is what Transfer waits for.
      if (ec) break;
    }
    boost::system::error_code ec;
    s.close(ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
};

// Built on first use and shared by all benchmarks, so they upload to the same destination.
Sink& TheSink() {
  static Sink s;
  return s;
}

// The upstream servers, started once for the whole run.
struct Upstreams {
  tp::Peer tinyproxy, microsocks, stunnel;
  // A port of 0 means that server is not available, and its benchmark is skipped.
  uint16_t http = 0, socks = 0, https = 0;
  tp::SelfSigned cert;
  Upstreams() {
    if (tp::Exists("/usr/bin/tinyproxy")) {
      http = tp::FreePort();
      if (!tp::StartTinyproxy(tinyproxy, http, false)) http = 0;
    }
    if (tp::Exists("/usr/bin/microsocks")) {
      socks = tp::FreePort();
      if (!microsocks.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)}, socks)) socks = 0;
    }
    // stunnel forwards to tinyproxy's port, so it is started only when tinyproxy is running.
    if (http && tp::Exists("/usr/bin/stunnel4") && tp::MakeSelfSigned("bench", &cert)) {
      https = tp::FreePort();
      if (!tp::StartStunnel(stunnel, https, http, cert)) https = 0;
    }
  }
};

Upstreams& TheUpstreams() {
  static Upstreams u;
  return u;
}

// Sets *ok only after the last step, so an early return counts as a failure. ok must outlive the
// task; Run ensures this by running io until the task is done.
Task<void> Transfer(constant::ProxyAdapterPtr a, std::string dst, bool* ok) {
  constant::Metadata m;
  if (!m.SetRemoteAddress(dst)) co_return;
  auto c = co_await a->DialContext(task::Context::Background(), m);
  if (!c) {
    fmt::print(stderr, "dial: {}\n", c.error().Message());
    co_return;
  }
  // Static, so the buffer is filled once and not in every timed iteration.
  static const std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
    auto w = co_await (*c)->Write(chunk);
    if (!w) co_return;
  }
  net::CloseWrite(**c);
  std::array<std::byte, 512> b;
  // Waiting for the sink's close makes the time include delivery, not just handing the data to
  // local socket buffers.
  for (;;) {
    auto r = co_await (*c)->Read(b);
    if (!r) break;
  }
  (void)(*c)->Close();
  *ok = true;
}

void Run(benchmark::State& state, constant::ProxyAdapterPtr a) {
  asio::io_context io;
  // Starts the sink before the timed loop.
  auto dst = TheSink().Addr();
  for (auto _ : state) {
    bool ok = false;
    // run() leaves the context stopped once it is out of work; without the restart the next
    // iteration's run() would return immediately and ok would stay false.
    io.restart();
    asio::co_spawn(io, Transfer(a, dst, &ok), asio::detached);
    io.run();
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // Three iterations, for example, count as 50,331,648 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}

void BM_Direct(benchmark::State& state) { Run(state, outbound::NewDirect()); }
// Wall-clock time, because much of the work happens on the sink's thread and, in the later
// benchmarks, in the proxy processes.
BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Http(benchmark::State& state) {
  // The first call starts the servers, outside the timed loop.
  if (!TheUpstreams().http) return state.SkipWithError("tinyproxy is not installed");
  outbound::HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = TheUpstreams().http;
  Run(state, *outbound::NewHttp(o));
}
BENCHMARK(BM_Http)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HttpOverTls(benchmark::State& state) {
  if (!TheUpstreams().https) return state.SkipWithError("stunnel4 or tinyproxy is not installed");
  outbound::HttpOption o;
  o.Name = "https";
  o.Server = "127.0.0.1";
  o.Port = TheUpstreams().https;
  o.TLS = true;
  // The certificate is self-signed for this run, so normal verification would reject it.
  o.SkipCertVerify = true;
  Run(state, *outbound::NewHttp(o));
}
BENCHMARK(BM_HttpOverTls)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Socks5(benchmark::State& state) {
  if (!TheUpstreams().socks) return state.SkipWithError("microsocks is not installed");
  outbound::Socks5Option o;
  o.Name = "socks5";
  o.Server = "127.0.0.1";
  o.Port = TheUpstreams().socks;
  Run(state, *outbound::NewSocks5(o));
}
BENCHMARK(BM_Socks5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
