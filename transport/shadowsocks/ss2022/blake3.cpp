/*
 * Computes BLAKE3 in plain, keyed and key-derivation mode, which differ only in their starting key
 * words and flags. Update gathers 64-byte blocks and folds them into the open chunk; the value of
 * a finished 1024-byte chunk goes to PushChunk, which joins equal-sized subtrees on a stack.
 * Finalize joins the open chunk with what the stack holds and squeezes the root to the wanted
 * length, leaving the hasher unchanged so that more input may follow.
 */
#include "transport/shadowsocks/ss2022/blake3.h"

#include <cstring>

namespace nimbra::blake3 {
namespace {

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16, kDeriveContext = 32,
                   kDeriveMaterial = 64;
constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message is word kPerm[i] of this one, so the second round starts with
// words 2 and 6.
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline uint32_t Load32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const std::byte block[64], uint64_t counter,
                                  uint32_t len, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], kIV[0], kIV[1], kIV[2], kIV[3],
                    uint32_t(counter), uint32_t(counter >> 32), len, flags};
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
    std::memcpy(m, p, sizeof m);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> r;
  std::memcpy(r.data(), w.data(), 32);
  return r;
}

// What the last compression of a node takes, kept so the root can be
// squeezed to any length.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<std::byte, 64> block;
  uint64_t counter;
  uint32_t len;
  uint32_t flags;
  // Compresses without kRoot, so it is right only for a node that has a parent.
  std::array<uint32_t, 8> ChainingValue() const { return First8(Compress(cv, block.data(), counter, len, flags)); }
};

Output ParentOutput(const std::array<uint32_t, 8>& l, const std::array<uint32_t, 8>& r,
                    const std::array<uint32_t, 8>& key, uint32_t flags) {
  // The mode's key stands where a chunk has its running value, and the counter is 0. The left
  // child fills bytes 0 to 31, the right child 32 to 63.
  Output o{key, {}, 0, 64, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) {
      o.block[4 * i + k] = std::byte(l[i] >> (8 * k));
      o.block[32 + 4 * i + k] = std::byte(r[i] >> (8 * k));
    }
  }
  return o;
}

std::array<uint32_t, 8> KeyWords(std::span<const std::byte, 32> key) {
  std::array<uint32_t, 8> k;
  for (int i = 0; i < 8; ++i) k[i] = Load32(key.data() + 4 * i);
  return k;
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}
Hasher::Hasher(std::span<const std::byte, 32> key) : Hasher(KeyWords(key), kKeyedHash) {}
Hasher::Hasher(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) { chunk_.cv = key; }

Hasher Hasher::ForDeriveKey(std::string_view context) {
  Hasher h(kIV, kDeriveContext);
  h.Update({reinterpret_cast<const std::byte*>(context.data()), context.size()});
  std::array<std::byte, 32> ck;
  h.Finalize(ck);
  return Hasher(KeyWords(ck), kDeriveMaterial);
}

// total_chunks includes the chunk being pushed and must not be 0, or the loop would find no set
// bit to stop at. With 4 (binary 100) the fourth chunk joins the third, and the result joins the
// subtree of the first two, leaving one entry; with 3 nothing joins.
void Hasher::PushChunk(const std::array<uint32_t, 8>& cv0, uint64_t total_chunks) {
  auto cv = cv0;
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_[--stack_len_], cv, key_, flags_).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::Update(std::span<const std::byte> in) {
  while (!in.empty()) {
    // A full chunk is only closed once more input arrives, since the last
    // chunk may be the root.
    if (chunk_.blocks_done * 64 + chunk_.block_len == 1024) {
      // Reached with 15 blocks folded in and a full sixteenth still held: 15 * 64 + 64 = 1024.
      uint32_t f = flags_ | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      auto cv = First8(Compress(chunk_.cv, chunk_.block.data(), chunk_.counter, 64, f));
      uint64_t next = chunk_.counter + 1;
      PushChunk(cv, next);
      chunk_ = Chunk{key_, next};
    }
    // A full block waits as well: if the input ends here, it is the chunk's last block and must
    // carry kChunkEnd.
    if (chunk_.block_len == 64) {
      uint32_t f = flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      chunk_.cv = First8(Compress(chunk_.cv, chunk_.block.data(), chunk_.counter, 64, f));
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
      // A short final block is hashed with zeros behind its data, so no old bytes may stay.
      chunk_.block.fill(std::byte{0});
    }
    size_t take = std::min<size_t>(64 - chunk_.block_len, in.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, in.data(), take);
    chunk_.block_len = uint8_t(chunk_.block_len + take);
    in = in.subspan(take);
  }
}

void Hasher::Finalize(std::span<std::byte> out) const {
  // With no input this is one zero block of length 0 that carries both the start and the end flag.
  Output o{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
           flags_ | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
  // Goes from the newest, smallest subtree to the oldest. The last node stays uncompressed, since
  // the root must be compressed with kRoot.
  for (int i = stack_len_ - 1; i >= 0; --i) o = ParentOutput(stack_[i], o.ChainingValue(), key_, flags_);
  uint64_t counter = 0;
  size_t off = 0;
  while (off < out.size()) {
    // Here the counter numbers the 64-byte output blocks: 100 bytes take blocks 0 and 1, and a
    // shorter output is a prefix of a longer one.
    auto w = Compress(o.cv, o.block.data(), counter++, o.len, o.flags | kRoot);
    for (int i = 0; i < 16 && off < out.size(); ++i)
      for (int k = 0; k < 4 && off < out.size(); ++k) out[off++] = std::byte(w[i] >> (8 * k));
  }
}

void DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out) {
  auto h = Hasher::ForDeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace nimbra::blake3
