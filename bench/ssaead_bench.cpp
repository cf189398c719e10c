// Sealing and opening one full Shadowsocks chunk payload (16,383 bytes) in
// place with each rarer AEAD of ours, beside aes-128-gcm (OpenSSL) in the
// same run: MB/s per method.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/aead/aead.h"

namespace {

using namespace nimbra;

// `key` is the key length in bytes. The two LEA rows share one maker and differ only in that
// length.
struct Row {
  const char* name;
  Result<aead::AeadPtr> (*make)(aead::Bytes);
  size_t key;
};
const Row kRows[] = {
    {"aes-128-gcm", aead::NewAESGCM, 16},          {"aegis-128l", aead::NewAEGIS128L, 16},
    {"aegis-256", aead::NewAEGIS256, 32},           {"ascon128", aead::NewAscon128, 16},
    {"ascon128a", aead::NewAscon128a, 16},          {"lea-128-gcm", aead::NewLEAGCM, 16},
    {"lea-256-gcm", aead::NewLEAGCM, 32},           {"deoxys-ii-256-128", aead::NewDeoxysII256, 32},
    {"rabbit128-poly1305", aead::NewRabbit128Poly1305, 16}, {"aez-384", aead::NewAEZ384, 48},
};

// Seal writes over the payload and its tag fills the tail; Open then puts the payload back at the
// start, ready for the next iteration.
void BM_SealOpen(benchmark::State& state, const Row& row) {
  std::vector<std::byte> key(row.key, std::byte{7});
  auto a = row.make(key);
  if (!a) {
    state.SkipWithError("maker failed");
    return;
  }
  constexpr size_t kPayload = 16383;
  // The 16 extra bytes are room for the tag, 16,399 in all; a method with a longer tag would need
  // more.
  std::vector<std::byte> buf(kPayload + 16, std::byte{1}), nonce((*a)->NonceSize());
  for (auto _ : state) {
    (void)(*a)->Seal(nonce, aead::Bytes(buf.data(), kPayload), buf.data());
    (void)(*a)->Open(nonce, buf, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  // The payload counts once though it is both sealed and opened, so the figure is for the round
  // trip.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

int Register() {
  for (const auto& r : kRows) benchmark::RegisterBenchmark(r.name, BM_SealOpen, r);
  return 0;
}
// This initializer runs Register before main, and kRows is defined above it.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
