// The tunnel against plain sockets on loopback: connections per second
// through HandleTCPConn to a direct outbound versus connect/accept, relay
// throughput versus a plain copy loop, UDP datagrams per second through the
// pipeline, and the memory an idle tracked connection holds. Figures only.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testing.h"
#include "tunnel/tunnel.h"

namespace {

using namespace nimbra;
using namespace std::chrono_literals;
using tunnel::testing::MatchAll;
using tunnel::testing::TestProxy;
using Acceptor = asio::ip::tcp::acceptor;

net::IP Loopback() { return asio::ip::make_address("127.0.0.1"); }

// One tunnel with a single catch-all rule that sends all traffic to DIRECT; GLOBAL names the same
// proxy object. The manager is declared before `t` because the tunnel is given its address and
// members are destroyed in reverse order.
struct Bench {
  statistic::Manager manager;
  std::shared_ptr<tunnel::Tunnel> t;
  Bench() {
    // Keeps log output for each connection out of the timings.
    log::SetLevel(log::LogLevel::SILENT);
    t = tunnel::Tunnel::New(tunnel::Tunnel::Options{&manager, nullptr, 0});
    auto direct = std::make_shared<TestProxy>("DIRECT", constant::AdapterType::Direct);
    t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    t->UpdateRules({MatchAll("DIRECT")}, {}, {});
    t->OnRunning();
  }
};
// Built at the first call and then shared by every benchmark here. The benchmarks call it once
// ahead of their timing loops so that the setup is not measured.
Bench& B() {
  static Bench b;
  return b;
}

// Describes a flow as a SOCKS5 inbound would. The source port is a fixed 40000, whatever port the
// real client socket has, and the destination is given as an address, so there is no name to look
// up.
constant::MetadataPtr Meta(uint16_t port, constant::NetWork nw = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = nw;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = Loopback();
  m->SrcPort = 40000;
  m->DstIP = Loopback();
  m->DstPort = port;
  return m;
}

// Takes both arguments by value, so the coroutine frame owns them after the caller that spawned it
// has moved on.
Task<void> Handle(net::ConnPtr c, constant::MetadataPtr m) { co_await B().t->HandleTCPConn(std::move(c), std::move(m)); }

// Errors come back as a value, and a failed accept gives a null pointer.
Task<net::ConnPtr> Accept(Acceptor& acc) {
  auto [ec, s] = co_await acc.async_accept(use_nothrow);
  co_return ec ? nullptr : net::NewTcpConn(std::move(s));
}

// A client connection and the server's end of it, directly or through the
// tunnel (whose pipeline then runs on the caller's executor).
Task<std::pair<net::ConnPtr, net::ConnPtr>> Open(Acceptor& inbound, Acceptor& server, bool through_tunnel) {
  auto ex = co_await asio::this_coro::executor;
  auto port = (through_tunnel ? inbound : server).local_endpoint().port();
  // The kernel completes the connection from the listen backlog, so the dial can finish before
  // anyone accepts. That lets one coroutine dial first and accept afterwards.
  auto c = co_await net::DialTcp(net::AddrPort(Loopback(), port));
  if (!c) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
  if (through_tunnel) {
    auto accepted = co_await Accept(inbound);
    // Spawned, not awaited: the handler stays with the connection for its whole life, while the
    // accept below is what takes the pipeline's outbound dial. Meta names the server's port as the
    // destination, so that dial arrives at `server`.
    task::Spawn(ex, Handle(accepted, Meta(server.local_endpoint().port())), "bench handle");
  }
  auto s = co_await Accept(server);
  co_return std::pair{*c, s};
}

// One connection carrying one byte.
Task<void> OneConnection(Acceptor& inbound, Acceptor& server, bool through_tunnel) {
  auto [c, s] = co_await Open(inbound, server, through_tunnel);
  if (!c || !s) co_return;
  std::byte one{1};
  auto w = co_await c->Write(net::ConstBytes(&one, 1));
  // The read ends only when the byte has come through, so in the tunnel case the time covers the
  // rule decision, the outbound dial and the first relayed data. The write is complete by then, so
  // sharing `one` is fine.
  auto r = co_await s->Read(net::MutableBytes(&one, 1));
  benchmark::DoNotOptimize(w);
  benchmark::DoNotOptimize(r);
  (void)c->Close();
  (void)s->Close();
}

// One iteration is 50 connections, one after the other, plus opening both acceptors. The plain
// case opens the unused inbound too, so both cases pay the same setup.
void Connections(benchmark::State& state, bool through_tunnel) {
  constexpr int kPerRound = 50;
  (void)B();
  for (auto _ : state) {
    task::RunSyncVoid([through_tunnel]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Acceptor inbound(ex, {Loopback(), 0});
      Acceptor server(ex, {Loopback(), 0});
      for (int i = 0; i < kPerRound; i++) co_await OneConnection(inbound, server, through_tunnel);
    });
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
}
void BM_ConnectAcceptPlain(benchmark::State& s) { Connections(s, false); }
void BM_ConnectThroughTunnel(benchmark::State& s) { Connections(s, true); }
BENCHMARK(BM_ConnectAcceptPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- throughput --------------------------------------------------------------------

constexpr size_t kTransfer = 64 << 20;

// Sets `done` on a failed read as well as after the full count, so the sender waiting on it is
// released either way.
Task<void> Sink(net::ConnPtr c, task::Event done) {
  std::vector<std::byte> buf(64 << 10);
  size_t total = 0;
  while (total < kTransfer) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    total += *r;
  }
  (void)c->Close();
  done.Set();
}

// Copies one direction only, until a read or write fails; the end of the stream counts as a failed
// read.
Task<void> PlainCopy(net::ConnPtr from, net::ConnPtr to) {
  std::vector<std::byte> buf(32 << 10);
  for (;;) {
    auto r = co_await from->Read(buf);
    if (!r) break;
    auto w = co_await to->Write(net::ConstBytes(buf.data(), *r));
    if (!w) break;
  }
  (void)to->Close();
  (void)from->Close();
}

void Throughput(benchmark::State& state, bool through_tunnel) {
  (void)B();
  for (auto _ : state) {
    task::RunSyncVoid([through_tunnel]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Acceptor inbound(ex, {Loopback(), 0});
      Acceptor server(ex, {Loopback(), 0});
      // The client dials `inbound` in both cases, so each has two TCP hops, client to middle and
      // middle to server; only what joins them differs.
      auto c = co_await net::DialTcp(net::AddrPort(Loopback(), inbound.local_endpoint().port()));
      if (!c) co_return;
      auto accepted = co_await Accept(inbound);
      if (through_tunnel) {
        task::Spawn(ex, Handle(accepted, Meta(server.local_endpoint().port())), "bench handle");
      } else {
        auto out = co_await net::DialTcp(net::AddrPort(Loopback(), server.local_endpoint().port()));
        if (!out) co_return;
        task::Spawn(ex, PlainCopy(accepted, *out), "copy");
      }
      auto s = co_await Accept(server);
      task::Event done;
      task::Spawn(ex, Sink(s, done), "sink");
      std::vector<std::byte> chunk(64 << 10, std::byte{7});
      // 64 MiB in 64 KiB chunks makes 1,024 writes.
      for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
        auto w = co_await (*c)->Write(chunk);
        if (!w) break;
      }
      // A finished write may only have reached a socket buffer. Waiting for the sink puts the
      // bytes still under way into the measured time and keeps the client open until they arrive.
      co_await done.Wait();
      (void)(*c)->Close();
    });
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
void BM_RelayPlainCopyLoop(benchmark::State& s) { Throughput(s, false); }
void BM_RelayThroughTunnel(benchmark::State& s) { Throughput(s, true); }
BENCHMARK(BM_RelayPlainCopyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- UDP ---------------------------------------------------------------------------

std::atomic<int64_t> g_answers{0};

// A datagram with a fixed 64-byte payload whose answer is counted, not sent. The payload is
// static, so Drop has nothing to release.
class BenchPacket final : public constant::UDPPacket {
 public:
  explicit BenchPacket(net::AddrPort client) : client_(std::move(client)) {}
  net::ConstBytes Data() const override { return net::AsBytes(std::string_view(kPayload, sizeof(kPayload) - 1)); }
  void Drop() override {}
  net::Addr LocalAddr() const override { return net::Addr::Udp(client_); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort) override {
    // Relaxed order is enough, since the counter publishes no other data between the threads.
    g_answers.fetch_add(1, std::memory_order_relaxed);
    co_return b.size();
  }

 private:
  static constexpr char kPayload[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  net::AddrPort client_;
};

// Runs until a read fails, which closing the socket at the end of the benchmark brings about. A
// failed write is ignored, so one lost answer does not end the echo.
Task<void> UdpEcho(net::PacketConnPtr pc) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) co_return;
    auto w = co_await pc->WriteTo(r->buffer.Content(), r->from);
    (void)w;
  }
}

void BM_UDPDatagramsThroughPipeline(benchmark::State& state) {
  (void)B();
  auto ex = task::Workers().Next();
  // The socket is opened on a worker while this thread blocks on the future, so the handler's
  // reference to `ready` stays valid.
  std::promise<net::PacketConnPtr> ready;
  const net::AddrPort local(Loopback(), 0);
  asio::co_spawn(ex, net::ListenUdp(local),
                 [&ready](std::exception_ptr, Result<net::PacketConnPtr> r) { ready.set_value(r ? *r : nullptr); });
  auto echo = ready.get_future().get();
  task::Spawn(echo->GetExecutor(), UdpEcho(echo), "udp echo");
  const uint16_t port = echo->LocalAddr().ip.port;
  const net::AddrPort client(Loopback(), 6000);
  // Datagrams go out 32 at a time, and the next window waits for the answers to the last.
  constexpr int kWindow = 32;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; i++) B().t->HandleUDPPacket(std::make_shared<BenchPacket>(client), Meta(port, constant::NetWork::UDP));
    sent += kWindow;
    // Bounds the wait when answers go missing. If 30 of the first 32 have come when it runs out,
    // `sent` becomes 30 and the next window waits for 62.
    auto limit = std::chrono::steady_clock::now() + 1s;
    while (g_answers.load(std::memory_order_relaxed) < sent && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    sent = g_answers.load();  // a lost datagram does not stall the next window
  }
  state.SetItemsProcessed(g_answers.load());
  (void)echo->Close();
}
BENCHMARK(BM_UDPDatagramsThroughPipeline)->UseRealTime();

// --- memory per idle tracked connection --------------------------------------------

// Heap held by `n` idle connections, with (tunnel: client, inbound end,
// pipeline, tracker, outbound end, server) or without the tunnel (client and
// server ends only); the difference is what the tunnel adds per connection.
Task<size_t> IdleHeap(int n, bool through_tunnel) {
  auto ex = co_await asio::this_coro::executor;
  Acceptor inbound(ex, {Loopback(), 0});
  Acceptor server(ex, {Loopback(), 0});
  std::vector<net::ConnPtr> keep;
  // Reserved before the baseline is read, so the vector's own storage is not counted as connection
  // memory.
  keep.reserve(2 * n);
  malloc_trim(0);
  // uordblks is the bytes malloc has handed out and not got back; socket buffers in the kernel are
  // not part of it.
  auto heap0 = mallinfo2().uordblks;
  for (int i = 0; i < n; i++) {
    auto [c, s] = co_await Open(inbound, server, through_tunnel);
    if (!c || !s) break;
    keep.push_back(c);
    keep.push_back(s);
  }
  asio::steady_timer settle(ex, 300ms);  // every relay reaches its idle wait
  co_await settle.async_wait(use_nothrow);
  // Read while `keep` still holds both ends of every pair open.
  size_t delta = mallinfo2().uordblks - heap0;
  for (auto& c : keep) (void)c->Close();
  // Gives the pipelines time to end and free their memory. Frees that came after the next call's
  // baseline would make its figure too small.
  asio::steady_timer drain(ex, 300ms);
  co_await drain.async_wait(use_nothrow);
  co_return delta;
}

void BM_IdleTrackedConnectionMemory(benchmark::State& state) {
  constexpr int kConns = 2000;
  (void)B();
  for (auto _ : state) {
    size_t plain = 0, tunnelled = 0;
    task::RunSyncVoid([&]() -> Task<void> {
      (void)co_await IdleHeap(16, true);  // warm-up: pools and lazily built tables
      // The two runs follow each other on one executor with the same count, so their difference
      // per connection is the tunnel's share.
      plain = co_await IdleHeap(kConns, false);
      tunnelled = co_await IdleHeap(kConns, true);
    });
    state.counters["plain_pair_heap_B"] = static_cast<double>(plain) / kConns;
    state.counters["tunnel_heap_B"] = static_cast<double>(tunnelled) / kConns;
    // Converted to double before subtracting: as size_t, a tunnel figure below the plain one would
    // wrap to a huge number.
    state.counters["added_by_tunnel_B"] = (static_cast<double>(tunnelled) - static_cast<double>(plain)) / kConns;
  }
}
// The result is in the counters, not the time, and each round overwrites them, so one round is
// enough.
BENCHMARK(BM_IdleTrackedConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
