// Our QUIC transport on loopback, client and server each on an io_context
// thread of their own: one stream's throughput (bytes/s, CPU seconds per
// GiB of each side) and handshakes per second. Beside it, when the quic-go
// peer of the interop tests is built (QUIC_GO_PEER=<path>, e.g.
// <build>/transport/quic/quicgo/quicpeer), the same two figures of a quic-go
// client and server pair.
#include <benchmark/benchmark.h>

#include <time.h>

#include <future>

#include "bench/loop.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/quic/testing_peer.h"
#include "transport/tuic/common/congestion.h"

namespace {

using namespace nimbra;
using namespace nimbra::quic;

constexpr size_t kChunk = 64 * 1024;

Task<net::PacketConnPtr> Udp() {
  auto r = co_await net::ListenUdp(net::AddrPort(asio::ip::make_address("127.0.0.1"), 0));
  co_return r ? *r : nullptr;
}

double ThreadCpu(std::thread::native_handle_type t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Server {
  bench::Loop loop;
  ListenerPtr listener;
  net::AddrPort addr;
};

Task<void> Drain(StreamPtr s) {
  std::vector<std::byte> buf(kChunk);
  while (co_await s->Read(buf)) {
  }
  (void)s->CloseWrite();
}

Task<void> Serve(ConnectionPtr c) {
  while (true) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    task::Spawn(co_await asio::this_coro::executor, Drain(*s), "drain");
  }
}

Task<void> AcceptAll(ListenerPtr l) {
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    task::Spawn(co_await asio::this_coro::executor, Serve(*c), "serve");
  }
}

Task<net::AddrPort> StartServer(Server* s) {
  auto pc = co_await Udp();
  ServerConfig sc;
  sc.tls = testing::ServerTls({"bench"});
  auto l = Listen(pc, sc);
  s->listener = *l;
  task::Spawn(co_await asio::this_coro::executor, AcceptAll(s->listener), "accept");
  co_return pc->LocalAddr().ip;
}

Task<Result<ConnectionPtr>> DialOnce(net::AddrPort to, std::string alpn = "bench", bool any_cert = false) {
  auto pc = co_await Udp();
  ClientConfig cc;
  auto tls = testing::ClientTls({alpn});
  // A peer elsewhere has its own certificate: only the sender is measured.
  tls->InsecureSkipVerify = any_cert;
  cc.tls = tls;
  co_return co_await Dial(task::Context::Background(), pc, to, cc);
}

Task<bool> SendStream(ConnectionPtr c, size_t total) {
  auto s = co_await c->OpenStream();
  if (!s) co_return false;
  std::vector<std::byte> chunk(kChunk);
  for (size_t sent = 0; sent < total; sent += kChunk)
    if (!co_await (*s)->Write(chunk)) co_return false;
  (void)(*s)->CloseWrite();
  std::byte b[1];
  while (co_await (*s)->Read(b)) {
  }
  co_return true;
}

template <typename T>
T On(bench::Loop& l, Task<T> t) {
  return asio::co_spawn(l.Ex(), std::move(t), asio::use_future).get();
}

void BM_OurStream(benchmark::State& state) {
  if (!tls::testing::TestPki().ok) return state.SkipWithError("no test PKI");
  Server server;
  server.addr = On(server.loop, StartServer(&server));
  bench::Loop client;
  auto c = On(client, DialOnce(server.addr));
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  size_t total = static_cast<size_t>(state.range(0)) << 20;
  double cpu_c0 = ThreadCpu(client.thread.native_handle()), cpu_s0 = ThreadCpu(server.loop.thread.native_handle());
  for (auto _ : state) {
    if (!On(client, SendStream(*c, total))) return state.SkipWithError("stream failed");
  }
  double gib = static_cast<double>(total) * static_cast<double>(state.iterations()) / (1u << 30);
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
  state.counters["client_cpu_s_per_GiB"] = (ThreadCpu(client.thread.native_handle()) - cpu_c0) / gib;
  state.counters["server_cpu_s_per_GiB"] = (ThreadCpu(server.loop.thread.native_handle()) - cpu_s0) / gib;
  (void)(*c)->CloseWithError(0, "");
  asio::post(server.loop.Ex(), [l = server.listener] { (void)l->Close(); });
}
BENCHMARK(BM_OurStream)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_OurHandshakes(benchmark::State& state) {
  if (!tls::testing::TestPki().ok) return state.SkipWithError("no test PKI");
  Server server;
  server.addr = On(server.loop, StartServer(&server));
  bench::Loop client;
  for (auto _ : state) {
    auto c = On(client, DialOnce(server.addr));
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    (void)(*c)->CloseWithError(0, "");
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  asio::post(server.loop.Ex(), [l = server.listener] { (void)l->Close(); });
}
BENCHMARK(BM_OurHandshakes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Our client sending one stream to a server elsewhere (QUIC_BENCH_DIAL,
// host:port), e.g. the quic-go peer's sink behind an impairing relay: the
// receiver is then the same program for both senders. QUIC_BENCH_MIB sets
// the size (10 MiB by default); QUIC_BENCH_BRUTAL=<bytes/s> sends with
// Hysteria's fixed-rate sender at that rate instead of the default one, and
// QUIC_BENCH_CC=<name> with the controller a TUIC or Hysteria 2 profile
// names (cubic, new_reno, bbr).
void BM_OurStreamTo(benchmark::State& state) {
  const char* to = getenv("QUIC_BENCH_DIAL");
  if (!to) return state.SkipWithError("QUIC_BENCH_DIAL not set");
  std::string_view addr(to);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return state.SkipWithError("QUIC_BENCH_DIAL: host:port");
  net::AddrPort peer(asio::ip::make_address(std::string(addr.substr(0, colon))),
                     static_cast<uint16_t>(std::stoi(std::string(addr.substr(colon + 1)))));
  const char* mib = getenv("QUIC_BENCH_MIB");
  size_t total = static_cast<size_t>(mib ? std::stoul(mib) : 10) << 20;
  bench::Loop client;
  double seconds = 0;
  for (auto _ : state) {
    auto c = On(client, DialOnce(peer, "nimbra-test", true));
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    if (const char* brutal = getenv("QUIC_BENCH_BRUTAL")) {
      auto b = hysteria::NewBrutalSender(std::stoll(brutal));
      if (!b) return state.SkipWithError(b.error().Message().c_str());
      (*c)->SetCongestionController(std::move(*b));
    } else if (const char* cc = getenv("QUIC_BENCH_CC")) {
      tuic::SetCongestionController(**c, cc, 0, "");
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!On(client, SendStream(*c, total))) return state.SkipWithError("stream failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)(*c)->CloseWithError(0, "");
  }
  state.counters["bytes_per_s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_OurStreamTo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The quic-go pair: both sides are processes of the peer program; their
// own figures are read from the client's output.
void QuicGo(benchmark::State& state, std::vector<std::string> client_args, const char* figure) {
  const char* peer = getenv("QUIC_GO_PEER");
  if (!peer) return state.SkipWithError("QUIC_GO_PEER not set");
  uint16_t port = nimbra::peers::FreePort();
  testing::Process server;
  using tls::testing::TestPki;
  if (!server.Start({peer, "-mode", "server", "-sink", "-addr", "127.0.0.1:" + std::to_string(port), "-cert",
                     TestPki().Crt("ec"), "-key", TestPki().Key("ec")},
                    "/dev/null") ||
      !server.WaitUdp(port))
    return state.SkipWithError("quic-go server did not start");
  std::string cmd = std::string(peer) + " -mode client -addr 127.0.0.1:" + std::to_string(port) + " -ca " +
                    TestPki().root_crt;
  for (auto& a : client_args) cmd += " " + a;
  double value = 0;
  for (auto _ : state) {
    std::string out = nimbra::peers::Output(cmd);
    auto at = out.find(figure);
    if (at == std::string::npos) return state.SkipWithError(("quic-go client: " + out).c_str());
    value = std::stod(out.substr(at + strlen(figure)));
  }
  state.counters[figure] = value;
}

void BM_QuicGoStream(benchmark::State& state) {
  QuicGo(state, {"-sink", "-size", std::to_string(state.range(0) << 20)}, "bytes_per_s");
}
BENCHMARK(BM_QuicGoStream)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_QuicGoHandshakes(benchmark::State& state) { QuicGo(state, {"-dials", "200"}, "handshakes_per_s"); }
BENCHMARK(BM_QuicGoHandshakes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
