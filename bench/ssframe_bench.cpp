// The Shadowsocks chunk stream beside the bare cipher, in one run: sealing
// what a relay hands over (32 KiB at a time) with ChunkWriter against sealing
// the same chunks (2-byte length, then payload) with the AEAD alone (and
// the payloads alone: what the lengths cost), and
// opening that stream with ChunkReader into 32 KiB buffers against opening
// each chunk alone. The stream is in memory (no system calls), so the gap
// between the pairs is the framing's own cost. MB/s of payload per case.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/aead/chunk.h"
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"

namespace {

using namespace nimbra;

constexpr size_t kPiece = 32 * 1024;  // what the relay reads and writes
constexpr size_t kStream = 16u << 20;

struct Method {
  const char* name;
  Result<aead::AeadPtr> (*make)(aead::Bytes);
  size_t key;
};
const Method kMethods[] = {{"aes-128-gcm", aead::NewAESGCM, 16},
                           {"chacha20-ietf-poly1305", aead::NewChaCha20Poly1305, 32}};

aead::Sealer MakeSealer(const Method& m) {
  std::vector<std::byte> key(m.key, std::byte{7});
  return aead::Sealer(*m.make(key));
}

// Seals a stream of kStream payload bytes as the writer cuts it (each piece
// into chunks of at most 0x3FFF), into out when it is given; without
// `lengths` the 2-byte length blocks are left out (their share of the cost).
void SealChunks(aead::Sealer& s, std::vector<std::byte>& scratch, std::string* out, bool lengths = true) {
  const std::vector<std::byte> piece(kPiece, std::byte{0x5a});
  for (size_t done = 0; done < kStream; done += kPiece) {
    for (size_t off = 0; off < kPiece; off += 0x3FFF) {
      const size_t n = std::min<size_t>(0x3FFF, kPiece - off);
      std::byte* p = scratch.data();
      p[0] = std::byte(n >> 8);
      p[1] = std::byte(n);
      if (lengths) (void)s.SealNext(aead::Bytes(p, 2), p);
      (void)s.SealNext(aead::Bytes(piece.data() + off, n), p + 18);
      if (out) out->append(reinterpret_cast<const char*>(p), 18 + n + 16);
    }
  }
}

void BM_SealCipher(benchmark::State& state, const Method& m, bool lengths) {
  std::vector<std::byte> scratch(0x3FFF + 64);
  for (auto _ : state) {
    auto s = MakeSealer(m);
    SealChunks(s, scratch, nullptr, lengths);
    benchmark::DoNotOptimize(scratch.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

void BM_SealWriter(benchmark::State& state, const Method& m) {
  const std::vector<std::byte> piece(kPiece, std::byte{0x5a});
  for (auto _ : state) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      fuzz::MemConn conn(ex, {}, 0);
      aead::ChunkWriter w;
      w.Keys(MakeSealer(m), std::make_unique<aead::SealedLength>());
      for (size_t done = 0; done < kStream; done += kPiece) (void)co_await w.Write(conn, piece);
      benchmark::DoNotOptimize(conn.Written());
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

const std::string& Wire(const Method& m) {
  static std::map<std::string, std::string> wires;  // the benchmark holds a copy of m
  auto& w = wires[m.name];
  if (w.empty()) {
    std::vector<std::byte> scratch(0x3FFF + 64);
    auto s = MakeSealer(m);
    SealChunks(s, scratch, &w);
  }
  return w;
}

void BM_OpenCipher(benchmark::State& state, const Method& m) {
  const auto& wire = Wire(m);
  std::vector<std::byte> in(0x3FFF + 64), out(kPiece);
  for (auto _ : state) {
    auto s = MakeSealer(m);
    for (size_t off = 0; off < wire.size();) {
      std::memcpy(in.data(), wire.data() + off, 18);  // a read's copy, as the reader's buffer gets
      std::byte len[2];
      (void)s.OpenNext(aead::Bytes(in.data(), 18), len);
      const size_t n = size_t(len[0]) << 8 | size_t(len[1]);
      std::memcpy(in.data(), wire.data() + off + 18, n + 16);
      (void)s.OpenNext(aead::Bytes(in.data(), n + 16), out.data());
      off += 18 + n + 16;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

void BM_OpenReader(benchmark::State& state, const Method& m) {
  const auto& wire = Wire(m);
  std::vector<std::byte> buf(kPiece);
  for (auto _ : state) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      fuzz::MemConn conn(ex, wire, 64 * 1024);  // a socket hands out what its buffer holds
      aead::ChunkReader r;
      r.Keys(MakeSealer(m), std::make_unique<aead::SealedLength>());
      size_t got = 0;
      for (;;) {
        auto n = co_await r.Read(conn, buf);
        if (!n) break;
        got += *n;
      }
      if (got != kStream) Fatal("ssframe: short stream");
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

int Register() {
  for (const auto& m : kMethods) {
    const std::string n = m.name;
    benchmark::RegisterBenchmark(("seal/" + n + "/payloads").c_str(), BM_SealCipher, m, false);
    benchmark::RegisterBenchmark(("seal/" + n + "/cipher").c_str(), BM_SealCipher, m, true);
    benchmark::RegisterBenchmark(("seal/" + n + "/writer").c_str(), BM_SealWriter, m);
    benchmark::RegisterBenchmark(("open/" + n + "/cipher").c_str(), BM_OpenCipher, m);
    benchmark::RegisterBenchmark(("open/" + n + "/reader").c_str(), BM_OpenReader, m);
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
