// The Shadowsocks readers: the AEAD chunk reader (shared with VMess and
// Snell) and the 2022 request header reader. The input is turned into a
// stream that authenticates as far as the fuzzer chooses: the bytes are
// sealed piece by piece with a fixed key (so lengths, zero chunks, top bits
// and header fields reach the parsers), then a byte may be damaged.
#include <string>

#include "common/aead/chunk.h"
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace nimbra::fuzz {
namespace {

std::vector<std::byte> Key(size_t n) { return std::vector<std::byte>(n, std::byte{0x42}); }

// Seals `plain` with the next nonce and appends it.
void SealOnto(std::string& wire, aead::Sealer& s, std::string_view plain) {
  std::string out(plain.size() + s.Overhead(), '\0');
  (void)s.SealNext(net::AsBytes(plain), reinterpret_cast<std::byte*>(out.data()));
  wire += out;
}

// Turns the rest of the input into sealed chunks: each piece is a 2-byte
// length as the fuzzer wrote it (top bits, zero and lies included) and up
// to 300 payload bytes.
std::string SealedChunks(std::string_view in, aead::Sealer& s) {
  std::string wire;
  while (in.size() >= 3) {
    size_t n = std::min<size_t>(uint8_t(in[2]), in.size() - 3);
    SealOnto(wire, s, in.substr(0, 2));
    SealOnto(wire, s, in.substr(3, n));
    in.remove_prefix(3 + n);
  }
  return wire;
}

void Damage(std::string& wire, uint8_t flags) {
  if (!wire.empty() && (flags & 0x80)) wire[(flags * 37u) % wire.size()] ^= 0x5A;
}

}  // namespace

int AeadChunkReader(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  aead::Sealer seal(*aead::NewAESGCM(Key(16)));
  std::string wire = in.Flag(3) ? std::string(in.rest) : SealedChunks(in.rest, seal);
  Damage(wire, in.flags);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, wire, in.Chunk());
    aead::ChunkReader r;
    r.Keys(aead::Sealer(*aead::NewAESGCM(Key(16))), std::make_unique<aead::SealedLength>());
    std::vector<std::byte> small(in.Flag(4) ? 100 : 20000);
    for (int i = 0; i < 4096; ++i) {
      auto n = co_await r.Read(*conn, small);
      if (!n) {
        if (n.error().Is(aead::ErrZeroChunk)) continue;  // the stream goes on after a zero chunk
        break;
      }
      Check(*n > 0 && *n <= small.size(), "chunk: read outside the caller's buffer");
    }
    Check(conn->Consumed() <= wire.size(), "chunk: consumed past the input");
  });
  return 0;
}

int Ss2022Header(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  constexpr int64_t kNow = 1700000000;
  const auto* m = ss2022::FindMethod("2022-blake3-aes-128-gcm");
  auto key = std::make_shared<ss2022::Key>();
  key->method = m;
  key->psk = Key(16);
  key->now = [] { return kNow; };
  std::string wire;
  if (in.Flag(3)) {
    wire = std::string(in.rest);
  } else {
    // Salt, then the fixed header (type, time stamp near now, the input's
    // length) and the input's variable header, both sealed.
    std::string salt(16, 's');
    wire = salt;
    auto a = ss2022::SessionAead(*key, net::AsBytes(salt));
    aead::Sealer s(std::move(*a));
    std::string rest(in.rest);
    std::string fixed(11, '\0');
    fixed[0] = in.Flag(4) ? '\x01' : '\x00';
    uint64_t ts = uint64_t(kNow + (in.Flag(5) ? 31 : 0));
    for (int i = 0; i < 8; ++i) fixed[1 + i] = char(ts >> (56 - 8 * i));
    size_t var = in.Flag(6) && rest.size() >= 2 ? (uint8_t(rest[0]) << 8 | uint8_t(rest[1])) : rest.size();
    fixed[9] = char(var >> 8);
    fixed[10] = char(var);
    SealOnto(wire, s, fixed);
    SealOnto(wire, s, rest);
    wire += SealedChunks(rest, s);
  }
  Damage(wire, in.flags);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, wire, in.Chunk());
    auto sc = std::make_shared<ss2022::ServerConn>(conn, key);
    std::function<bool(aead::Bytes)> fresh = [](aead::Bytes) { return true; };
    auto target = co_await sc->ReadRequest(fresh);
    if (!target) co_return;
    Check(!target->Empty(), "ss2022: accepted a request without a target");
    std::vector<std::byte> buf(512);
    for (int i = 0; i < 256; ++i) {
      auto n = co_await sc->Read(buf);
      if (!n) break;
      Check(*n > 0 && *n <= buf.size(), "ss2022: read outside the caller's buffer");
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz
