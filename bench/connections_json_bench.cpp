// The connection listing's serialisation alone: 10,000 published records of
// the shape a SOCKS5 connection through a group has, encoded as the
// controller's GET /connections and its WebSocket stream send them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/utils/uuid.h"
#include "tunnel/statistic/manager.h"

namespace {

using namespace nimbra;

// Builds a fixed set of connection records and times turning a snapshot of them into JSON. The
// records are made once, before the timed loop, so generating identifiers and metadata stays out
// of the figure. Each pass encodes the same snapshot into a new string, whose length feeds both
// the size counter and the throughput.
std::vector<statistic::TrackerInfoPtr> Records(size_t n) {
  std::vector<statistic::TrackerInfoPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto t = std::make_shared<statistic::TrackerInfo>();
    t->UUID = utils::NewConnectionUUID();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = net::IP(boost::asio::ip::make_address_v4(static_cast<uint32_t>(0x7f000001)));
    // The modulus keeps ports between 30000 and 59999, within 16 bits, for any record count.
    m->SrcPort = static_cast<uint16_t>(30000 + i % 30000);
    m->DstIP = net::IP(boost::asio::ip::make_address_v4(static_cast<uint32_t>(0x5db8d822 + i)));
    m->DstPort = 443;
    m->InIP = m->SrcIP;
    m->InPort = 7890;
    m->Host = "www.example" + std::to_string(i % 97) + ".com";
    m->RemoteDst = "93.184.216.34";
    t->Metadata = std::move(m);
    t->UploadTotal = static_cast<int64_t>(i * 131);
    t->DownloadTotal = static_cast<int64_t>(i * 7919);
    t->Start = std::chrono::system_clock::now();
    t->Chain.push_back("DIRECT");
    t->Chain.push_back("Proxy");
    t->Rule = "DomainSuffix";
    t->RulePayload = "example.com";
    out.push_back(std::move(t));
  }
  return out;
}

void BM_ConnectionsJSON(benchmark::State& state) {
  statistic::Snapshot s;
  s.Connections = Records(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = s.MarshalJSON();
    // Keeps the size of the last body only; the throughput multiplies it by the number of
    // iterations.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ConnectionsJSON)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
