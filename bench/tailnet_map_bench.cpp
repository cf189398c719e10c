// The tailnet node's map path as the poll runs it: full maps of --peers
// peers, framed and cut into reads that end inside frames, split by the frame
// reader, decoded and applied. Each map is a megabyte or more, so the figure
// moves with what the allocator does with buffers of that size (run it with
// GLIBC_TUNABLES to compare threshold settings in one binary).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "transport/tailscale/control.h"

namespace {

using namespace nimbra;
using namespace nimbra::tailscale;

std::string Peer(int id) {
  return fmt::format(
      R"({{"ID":{0},"Name":"peer{0}.tail.test.","Key":"nodekey:{1:064x}","DiscoKey":"discokey:{2:064x}",)"
      R"("Addresses":["100.{3}.{4}.{5}/32"],"AllowedIPs":["100.{3}.{4}.{5}/32"],)"
      R"("Endpoints":["192.0.2.{5}:{6}","198.51.100.{5}:41641"],"DERP":"127.3.3.40:900"}})",
      id, id + 1, id + 7, 64 + id / 62500, (id / 250) % 250, 1 + id % 250, 1000 + id % 60000);
}

std::string Frame(const std::string& json) {
  uint32_t n = uint32_t(json.size());
  std::string out{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
  return out + json;
}

// One self node, then the peers; the server sends the whole list at every
// change.
std::string FullMap(int peers) {
  std::string json = R"({"Node":)" + Peer(1) + R"(,"Peers":[)";
  for (int i = 2; i < peers + 2; ++i) json += (i > 2 ? "," : "") + Peer(i);
  return json + "]}";
}

void BM_MapStream(benchmark::State& state) {
  const int peers = int(state.range(0));
  const size_t piece = size_t(state.range(1));
  const std::string frame = Frame(FullMap(peers));
  // Four maps a round, so the reads fall at other offsets in each.
  std::string stream;
  for (int i = 0; i < 4; ++i) stream += frame;
  NetMap map;
  size_t maps = 0;
  for (auto _ : state) {
    MapFrameReader reader;
    for (size_t off = 0; off < stream.size(); off += piece) {
      size_t n = std::min(piece, stream.size() - off);
      if (!reader.Feed({reinterpret_cast<const uint8_t*>(stream.data() + off), n})) {
        state.SkipWithError("frame refused");
        return;
      }
      while (auto f = reader.Next()) {
        auto msg = DecodeMapMessage(*f, false);
        if (!msg || !ApplyMapResponse(map, *msg)) {
          state.SkipWithError("map refused");
          return;
        }
        ++maps;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
  state.counters["map_bytes"] = double(frame.size());
  state.counters["maps_per_s"] = benchmark::Counter(double(maps), benchmark::Counter::kIsRate);
}
// 4,000 and 12,000 peers (about 1.1 and 3.4 MB a map), in reads of 1,000
// bytes and of 16 KiB.
BENCHMARK(BM_MapStream)->Args({4000, 1000})->Args({4000, 16384})->Args({12000, 16384})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
