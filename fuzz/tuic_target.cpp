// TUIC: the command readers of both versions (a whole command, and Connect
// read from a stream in chunks), each packet that parses written again and
// read back the same; with flag 3 the bytes are length-prefixed Packets fed
// to one version-5 reassembler, which must stay within its bounds.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/tuic/types/protocol.h"
#include "transport/tuic/v5/frag.h"

namespace nimbra::fuzz {

int TuicReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  auto bytes = std::span(reinterpret_cast<const std::byte*>(in.rest.data()), in.rest.size());
  if (in.Flag(3)) {
    const tuic::v5::Defragger::Limits limits{.max_sets = 4, .max_bytes = 8192};
    tuic::v5::Defragger d(limits);
    auto now = tuic::v5::Defragger::Clock::time_point{} + std::chrono::hours(1);
    size_t off = 0;
    while (off + 2 <= bytes.size()) {
      const size_t n = size_t(uint8_t(bytes[off])) << 8 | size_t(uint8_t(bytes[off + 1]));
      off += 2;
      if (off + n > bytes.size()) break;
      auto p = tuic::ParsePacket(bytes.subspan(off, n));
      off += n;
      now += std::chrono::seconds(n % 4);  // some sets age out
      if (!p) continue;
      auto whole = d.Feed(std::move(*p), now);
      Check(d.OpenSets() <= limits.max_sets, "tuic: too many open sets");
      Check(d.BufferedBytes() <= limits.max_bytes, "tuic: reassembler over its byte bound");
      if (whole) Check(whole->data.size() <= tuic::kMaxUdpPayload, "tuic: reassembled past a UDP payload");
    }
    return 0;
  }
  if (auto p = tuic::ParsePacket(bytes)) {
    std::vector<std::byte> again;
    tuic::AppendPacket(again, *p);
    auto back = tuic::ParsePacket(again);
    Check(back && back->data == p->data && back->assoc_id == p->assoc_id, "tuic: packet does not round-trip");
    auto pieces = tuic::v5::Fragment(*p, 1 + int64_t(in.flags >> 4));
    if (pieces) Check(!pieces->empty() && pieces->size() <= 255, "tuic: fragment count out of range");
  }
  (void)tuic::ParseAuthenticate(bytes);
  (void)tuic::ParseDissociate(bytes);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (uint8_t v : {tuic::kVersion4, tuic::kVersion5}) {
      auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
      auto a = co_await tuic::ReadConnect(*conn, v);
      if (a) Check(a->Size() <= 1 + 1 + 255 + 2, "tuic: address longer than its form");
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz
