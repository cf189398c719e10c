/*
 * Drives the chunk framing across connected pairs: a writer seals on one end, and a reader or a
 * hand-written parser opens the bytes on the other. Writer and reader get equal keys and equal
 * starting nonces, then stay in step only because pieces are opened in the order they were sealed.
 * Each chunk takes two sealing steps, one for its length and one for its payload. The cases cover
 * chunk sizes, the zero chunk, damage, truncation, nonce layouts and a masked, padded length.
 */
#include "common/aead/chunk.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::aead {
namespace {

using net::testing::TcpPair;

std::vector<std::byte> Key(size_t n, uint8_t v = 3) { return std::vector<std::byte>(n, std::byte{v}); }

// Each call builds a new Sealer at its first nonce under the same key, so two results can serve as
// the two ends of one stream.
Sealer Gcm() { return Sealer(*NewAESGCM(Key(16))); }

// The i / 251 term shifts the sequence so that it does not simply repeat every 256 bytes: byte 0
// is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. A chunk that is lost or swapped
// therefore shows up in the comparison.
std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7 + i / 251);
  return v;
}

// Waits for exactly n bytes. A short read is only an EXPECT, so the vector still comes back with
// its full size and the caller goes on.
Task<std::vector<std::byte>> ReadAll(net::Conn& c, size_t n) {
  std::vector<std::byte> v(n);
  auto r = co_await net::ReadFull(c, v);
  EXPECT_TRUE(r);
  co_return v;
}

TEST(ChunkStream, ShadowsocksChunkSizesAndReadsOfAnySize) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    ChunkWriter w;
    w.Keys(Gcm(), std::make_unique<SealedLength>());
    w.Prefix(net::AsBytes("SALT"));
    auto data = Pattern(40000);
    auto n = co_await w.Write(*a, data);
    EXPECT_EQ(*n, 40000u);

    // An independent reader of the wire: salt, then three chunks of 16,383,
    // 16,383 and 7,234 payload bytes, each 2 + 16 + n + 16 on the wire.
    auto raw = co_await ReadAll(*b, 4 + 3 * 34 + 40000);
    EXPECT_EQ(net::AsText(Bytes(raw).first(4)), "SALT");
    // This Sealer belongs to neither a ChunkWriter nor a ChunkReader, so the wire format is
    // checked without relying on the reader under test.
    Sealer open = Gcm();
    size_t off = 4;
    std::vector<size_t> sizes;
    while (off < raw.size()) {
      std::byte len[2];
      NIMBRA_CO_ASSERT(open.OpenNext(Bytes(raw).subspan(off, 18), len));
      // The length is big-endian: bytes 0x3F and 0xFF make 16,383.
      size_t m = size_t(len[0]) << 8 | size_t(len[1]);
      sizes.push_back(m);
      // The offset moves past the whole chunk first, so the payload is then addressed backwards
      // from it. For the first chunk it goes from 4 to 16,421, and 16,421 - 16,383 - 16 = 22 is
      // where the payload starts.
      off += 18 + m + 16;
      // The plaintext is not compared here, but the payload still has to be opened: that moves the
      // nonce on to the one the next length was sealed with.
      open.OpenNext(Bytes(raw).subspan(off - m - 16, m + 16), raw.data() + off - m - 16).value();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16383, 16383, 7234}));

    // The same stream read back in pieces of 1,000 bytes and in one big read.
    for (size_t piece : {size_t{1000}, size_t{65536}}) {
      // Both ends are keyed anew for each piece size, since the nonces start over with each
      // writer. No prefix is set, so the stream begins directly with a length.
      ChunkWriter w2;
      w2.Keys(Gcm(), std::make_unique<SealedLength>());
      ChunkReader r;
      r.Keys(Gcm(), std::make_unique<SealedLength>());
      (void)co_await w2.Write(*a, data);
      std::vector<std::byte> got, buf(piece);
      while (got.size() < data.size()) {
        auto k = co_await r.Read(*b, buf);
        NIMBRA_CO_ASSERT(k.has_value());
        // A read may deliver less than the buffer holds, so only the first *k bytes count. With
        // 1,000-byte reads the rest of an opened chunk has to wait inside the reader.
        got.insert(got.end(), buf.begin(), buf.begin() + *k);
      }
      EXPECT_EQ(got, data);
      EXPECT_FALSE(r.Holding());  // nothing held once delivered
    }
  });
}

TEST(ChunkStream, ZeroChunkTopBitsAndFailures) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    ChunkWriter w;
    w.Keys(Gcm(), std::make_unique<SealedLength>());
    ChunkReader r;
    r.Keys(Gcm(), std::make_unique<SealedLength>());
    std::vector<std::byte> buf(100);

    // An empty write of the peer: 2 + tag bytes, read as "zero chunk"; the
    // stream goes on.
    auto z = co_await w.WriteZero(*a, false);
    EXPECT_TRUE(z);
    (void)co_await w.Write(*a, net::AsBytes("abc"));
    auto e = co_await r.Read(*b, buf);
    // The zero chunk arrives as an error value, yet the reader stays usable: the next read returns
    // the chunk that follows.
    EXPECT_TRUE(!e && e.error().Is(ErrZeroChunk));
    auto k = co_await r.Read(*b, buf);
    EXPECT_EQ(net::AsText(Bytes(buf.data(), *k)), "abc");

    // The two top bits of a length are ignored: 0xC005 carries 5 bytes.
    Sealer& s = w.sealer();
    // The writer's own sealer is borrowed because r expects the next nonce of that sequence; a new
    // Sealer would start over and fail to open. The array holds the sealed length in bytes 0 to 17
    // and the sealed payload in bytes 18 to 38.
    std::byte chunk[2 + 16 + 5 + 16];
    chunk[0] = std::byte{0xC0};
    chunk[1] = std::byte{0x05};
    NIMBRA_CO_ASSERT(s.SealNext(Bytes(chunk, 2), chunk));
    NIMBRA_CO_ASSERT(s.SealNext(net::AsBytes("hello"), chunk + 18));
    (void)co_await a->Write(chunk);
    k = co_await r.Read(*b, buf);
    EXPECT_EQ(net::AsText(Bytes(buf.data(), *k)), "hello");

    // A damaged payload fails the stream for good.
    auto [c, d] = co_await TcpPair();
    ChunkWriter fresh;
    fresh.Keys(Gcm(), std::make_unique<SealedLength>());
    (void)co_await fresh.Write(*c, net::AsBytes("corrupt me"));
    auto wire = co_await ReadAll(*d, 2 + 16 + 10 + 16);
    // The payload starts at offset 18, so this flips a bit in its eighth byte. The length still
    // opens, and only the payload's authentication fails.
    wire[25] ^= std::byte{1};
    (void)co_await c->Write(wire);
    ChunkReader r2;
    r2.Keys(Gcm(), std::make_unique<SealedLength>());
    e = co_await r2.Read(*d, buf);
    EXPECT_TRUE(!e && e.error().Is(ErrOpen));
    // No more bytes were sent and the peer is still open, so this second error comes from the
    // failure the reader remembers.
    e = co_await r2.Read(*d, buf);
    EXPECT_TRUE(!e && e.error().Is(ErrOpen));
  });
}

TEST(ChunkStream, TruncatedChunkIsUnexpectedEnd) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto [c, d] = co_await TcpPair();
    ChunkWriter w;
    w.Keys(Gcm(), std::make_unique<SealedLength>());
    (void)co_await w.Write(*a, net::AsBytes("truncated"));
    // The complete chunk is 43 bytes. The 30 passed on hold the whole sealed length and 12 of the
    // 25 payload and tag bytes, so the stream ends inside a chunk whose size is already known.
    auto raw = co_await ReadAll(*b, 2 + 16 + 9 + 16);
    (void)co_await c->Write(Bytes(raw).first(30));
    (void)c->CloseWrite();
    ChunkReader r;
    r.Keys(Gcm(), std::make_unique<SealedLength>());
    std::vector<std::byte> buf(100);
    auto e = co_await r.Read(*d, buf);
    EXPECT_TRUE(!e && e.error().Is(ErrUnexpectedEOF));
  });
}

TEST(ChunkStream, NonceForms) {
  NonceSequence le(12);
  // 256 is the first count that carries out of byte 0, which shows the little-endian order.
  for (int i = 0; i < 256; ++i) le.Advance();
  std::vector<std::byte> want(12);
  want[1] = std::byte{1};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), le.Current().begin()));

  auto iv = Key(12, 0xAA);
  NonceSequence be(12, NonceSequence::Form::kBigEndian16, iv);
  // 258 is 0x0102, so the counter replaces the first two IV bytes with 1 and 2, and the bytes
  // after them stay 0xAA.
  for (int i = 0; i < 258; ++i) be.Advance();
  EXPECT_EQ(be.Current()[0], std::byte{1});
  EXPECT_EQ(be.Current()[1], std::byte{2});
  EXPECT_EQ(be.Current()[2], std::byte{0xAA});
}

// A masked, padded length form of the kind VMess uses, built on PlainLength.
class CountingMask final : public PlainLength {
 public:
  // The writer draws padding here and the reader in ReadPadding, each on its own instance. Both
  // step through 0, 1, 2, 3, 4, 0 and so on, and must draw equally often or the reader loses the
  // chunk boundaries.
  size_t NextPadding() override { return pad_++ % 5; }

 protected:
  uint16_t Mask() override { return uint16_t(0x5A5A + mask_++); }
  size_t ReadPadding() override { return pad_++ % 5; }

 private:
  uint16_t mask_ = 0;
  size_t pad_ = 0;
};

TEST(ChunkStream, PlainMaskedPaddedLengthAndEndChunk) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto iv = Key(12, 0x11);
    auto make = [&] {
      return Sealer(*NewChaCha20Poly1305(Key(32)), NonceSequence(12, NonceSequence::Form::kBigEndian16, iv));
    };
    ChunkWriter w;
    w.Keys(make(), std::make_unique<CountingMask>());
    ChunkReader r;
    r.Keys(make(), std::make_unique<CountingMask>());
    auto data = Pattern(50000);
    (void)co_await w.Write(*a, data);
    // With true the reader reports ErrEOF here, where the unmasked zero chunk above gave
    // ErrZeroChunk.
    auto z = co_await w.WriteZero(*a, true);  // payload 0: the end of the stream
    EXPECT_TRUE(z);
    std::vector<std::byte> got, buf(7000);
    // The loop has no length limit and ends on the first error, so the end chunk is what stops it.
    for (;;) {
      auto k = co_await r.Read(*b, buf);
      if (!k) {
        EXPECT_TRUE(k.error().Is(ErrEOF)) << k.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *k);
    }
    EXPECT_EQ(got, data);
  });
}

}  // namespace
}  // namespace nimbra::aead
