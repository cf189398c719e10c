// The Sudoku hint coding alone, in memory (no system calls, no record
// layer): encoding what a relay hands over (32 KiB at a time) with the
// default padding and without, and decoding that wire through the
// connection's reader into 32 KiB buffers. MB/s of payload per case, for the
// entropy and the ASCII layout.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "transport/sudoku/obfs/conn.h"

namespace {

using namespace nimbra;
using namespace nimbra::sudoku;

constexpr size_t kPiece = 32 * 1024;  // what the relay reads and writes
constexpr size_t kStream = 8u << 20;

const obfs::Table& TableOf(const std::string& type) {
  static std::map<std::string, obfs::TablePtr> tables;
  auto& t = tables[type];
  if (!t) t = *obfs::NewTableWithCustom("bench", type, "");
  return *t;
}

std::vector<std::byte> Payload() {
  std::vector<std::byte> p(kPiece);
  uint64_t x = 0x1234567;
  for (auto& b : p) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = std::byte(x >> 56);
  }
  return p;
}

// Padding as the defaults give it (10 to 30 %), or none.
uint64_t Threshold(obfs::Rand& rng, bool padded) { return padded ? obfs::PickPaddingThreshold(rng, 10, 30) : 0; }

void BM_Encode(benchmark::State& state, std::string type, bool padded) {
  const auto& t = TableOf(type);
  const auto piece = Payload();
  obfs::Rand rng(7);
  const uint64_t threshold = Threshold(rng, padded);
  std::vector<uint8_t> out;
  out.reserve(10 * kPiece);
  for (auto _ : state) {
    for (size_t done = 0; done < kStream; done += kPiece) {
      out.clear();
      obfs::EncodeSudokuPayload(out, t, rng, threshold, piece);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

const std::string& Wire(const std::string& type, bool padded) {
  static std::map<std::pair<std::string, bool>, std::string> wires;
  auto& w = wires[{type, padded}];
  if (w.empty()) {
    const auto piece = Payload();
    obfs::Rand rng(7);
    const uint64_t threshold = Threshold(rng, padded);
    std::vector<uint8_t> out;
    for (size_t done = 0; done < kStream; done += kPiece) {
      out.clear();
      obfs::EncodeSudokuPayload(out, TableOf(type), rng, threshold, piece);
      w.append(reinterpret_cast<const char*>(out.data()), out.size());
    }
  }
  return w;
}

void BM_Decode(benchmark::State& state, std::string type, bool padded) {
  const auto& t = TableOf(type);
  const auto& wire = Wire(type, padded);
  std::vector<std::byte> buf(kPiece);
  for (auto _ : state) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // A socket hands out what its buffer holds.
      auto mem = std::make_shared<fuzz::MemConn>(ex, wire, 256 * 1024);
      obfs::Conn conn(mem, t, 0, 0, false);
      size_t got = 0;
      for (;;) {
        auto n = co_await conn.Read(buf);
        if (!n) break;
        got += *n;
      }
      if (got != kStream) Fatal("sudoku bench: short stream");
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

int Register() {
  for (const std::string type : {"prefer_entropy", "prefer_ascii"}) {
    for (bool padded : {true, false}) {
      const std::string n = type.substr(7) + (padded ? "/padded" : "/bare");
      benchmark::RegisterBenchmark(("encode/" + n).c_str(), BM_Encode, type, padded);
      benchmark::RegisterBenchmark(("decode/" + n).c_str(), BM_Decode, type, padded);
    }
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
