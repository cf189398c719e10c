// kcptun's readers on hostile input: datagrams (length-prefixed in the
// input) through the cipher header, error correction and KCP, and the
// Snappy framing over an in-memory stream.
#include <cstring>

#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/crypt.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"

namespace nimbra::fuzz {

// Flags: the low three bits the read size (Snappy), bit 3 the Snappy reader
// (else the datagram path), bit 4 "none" with its header (else "null").
int KcptunReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  if (in.Flag(3)) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
      kcptun::CompStream c(mem);
      std::vector<std::byte> buf(4096);
      for (int i = 0; i < 256; ++i) {
        auto r = co_await c.Read(buf);
        if (!r) break;
        Check(*r > 0 && *r <= buf.size(), "read size");
      }
    });
    return 0;
  }
  std::string crypt = in.Flag(4) ? "none" : "null";
  auto block = kcptun::MakeBlock(crypt, "fuzz");
  if (!block) return 0;
  kcptun::PacketCipher cipher(*block);
  kcptun::FecDecoder fec(10, 3);
  size_t emitted = 0;
  kcptun::Kcp kcp(0x01020304, 0, [&](std::span<std::byte> d) {
    Check(d.size() <= 1400, "datagram size");
    ++emitted;
  });
  kcp.WndSize(32, 32);
  std::vector<std::byte> buf(70000);
  uint32_t now = 0;
  auto rest = in.rest;
  while (rest.size() >= 2) {
    size_t n = (uint8_t(rest[0]) | size_t(uint8_t(rest[1])) << 8) % 1600;
    rest.remove_prefix(2);
    n = std::min(n, rest.size());
    std::vector<std::byte> pkt(n);
    if (n) std::memcpy(pkt.data(), rest.data(), n);
    rest.remove_prefix(n);
    auto plain = cipher.Open(pkt);
    if (plain.size() >= kcptun::kFecHeaderSizePlus2) {
      for (auto r : fec.Decode(plain, now)) Check(r.size() <= kcptun::kMtuLimit, "recovered size");
      (void)kcp.Input(plain.subspan(kcptun::kFecHeaderSizePlus2), true, false);
    }
    (void)kcp.Input(plain, true, true);
    size_t got = kcp.Recv(buf);
    Check(got <= buf.size(), "recv size");
    now += 37;
    (void)kcp.Flush(now);
  }
  return 0;
}

}  // namespace nimbra::fuzz
