// AES-GCM-SIV (RFC 8452), ours: OpenSSL 3.0 has no GCM-SIV. AES itself is
// OpenSSL's (ECB blocks for the key derivation and the counter mode);
// POLYVAL is computed through the GHASH relation of the RFC's appendix A,
// bit by bit: a rare method, kept small rather than fast.
#include <array>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/aead/aead.h"

namespace nimbra::aead {
namespace gcmsiv {
namespace {

// The top bit of hi is the coefficient of x^0 and the low bit of lo that of x^127, so multiplying
// by x is a shift to the right.
struct Block {
  uint64_t hi = 0, lo = 0;  // big-endian halves in GHASH bit order
};

// Byte 15 lands in the top of hi and byte 0 in the bottom of lo; StoreReversed undoes exactly
// this.
Block LoadReversed(const std::byte* p) {  // ByteReverse, then as GHASH bits
  Block b;
  for (int i = 0; i < 8; ++i) b.hi = b.hi << 8 | uint64_t(p[15 - i]);
  for (int i = 8; i < 16; ++i) b.lo = b.lo << 8 | uint64_t(p[15 - i]);
  return b;
}
void StoreReversed(const Block& b, std::byte* p) {
  for (int i = 0; i < 8; ++i) p[15 - i] = std::byte(b.hi >> (56 - 8 * i));
  for (int i = 8; i < 16; ++i) p[15 - i] = std::byte(b.lo >> (56 - 8 * (i - 8)));
}
// Multiplies by x. The bit that falls off the end stands for x^128 and folds back as 1 + x + x^2 +
// x^7, the 0xE1 at the top: {0, 1} becomes {0xE100000000000000, 0}. It must be read before lo is
// shifted, and lo must take the low bit of hi before hi moves.
void ShiftRightReduce(Block& v) {
  bool lsb = v.lo & 1;
  v.lo = v.lo >> 1 | v.hi << 63;
  v.hi >>= 1;
  if (lsb) v.hi ^= 0xE100000000000000ull;
}
// Walks x from the x^0 coefficient upwards while v holds the other factor times x^i, adding v
// wherever the bit is set. An x with only the top bit of hi set is the polynomial 1 and returns v.
Block Mul(const Block& x, Block v) {
  Block z;
  for (int i = 0; i < 128; ++i) {
    uint64_t bit = i < 64 ? x.hi >> (63 - i) & 1 : x.lo >> (127 - i) & 1;
    if (bit) {
      z.hi ^= v.hi;
      z.lo ^= v.lo;
    }
    ShiftRightReduce(v);
  }
  return z;
}

class Polyval {
 public:
  // The extra multiplication of the key by x is what turns the GHASH product into POLYVAL,
  // together with the reversed loads and stores.
  explicit Polyval(const std::byte h[16]) : h_(LoadReversed(h)) { ShiftRightReduce(h_); }  // mulX_GHASH
  // Each call fills its own last block with zeros, so 20 bytes count as two blocks and the next
  // call starts on a new one. One field may therefore be split over several calls only at
  // multiples of 16.
  void Update(Bytes data) {
    for (size_t off = 0; off < data.size(); off += 16) {
      std::byte blk[16] = {};
      std::memcpy(blk, data.data() + off, std::min<size_t>(16, data.size() - off));
      Block x = LoadReversed(blk);
      y_.hi ^= x.hi;
      y_.lo ^= x.lo;
      y_ = Mul(y_, h_);
    }
  }
  void Final(std::byte out[16]) const { StoreReversed(y_, out); }

 private:
  Block h_;
  Block y_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ecb = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns null when OpenSSL fails. The key must have 16 or 32 bytes; the length alone picks the
// cipher.
Ecb NewEcb(const std::byte* key, size_t n) {
  Ecb c(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* ci = n == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  if (!c || EVP_EncryptInit_ex(c.get(), ci, nullptr, reinterpret_cast<const unsigned char*>(key), nullptr) != 1)
    return nullptr;
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}
// n must be a multiple of 16. ECB carries nothing from one block to the next, so one context can
// serve the tag and the counter blocks in turn.
bool Encrypt(EVP_CIPHER_CTX* c, const std::byte* in, std::byte* out, size_t n) {
  int l = 0;
  return EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out), &l, reinterpret_cast<const unsigned char*>(in),
                           int(n)) == 1;
}

class GcmSiv final : public Aead {
 public:
  GcmSiv(Bytes key) : key_(key.begin(), key.end()), kgk_(NewEcb(key.data(), key.size())) {}
  ~GcmSiv() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t KeySize() const override { return key_.size(); }
  size_t NonceSize() const override { return 12; }

  // Order matters: the per-nonce keys, then the tag over the plaintext, then encryption with that
  // tag as the starting counter. As the tag is done before out is written, the data may be sealed
  // in place.
  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    std::byte auth[16], enc[32];
    NIMBRA_TRY(auto ecb, Derive(nonce, auth, enc));
    std::byte tag[16];
    NIMBRA_TRY_VOID(Tag(ecb.get(), auth, nonce, ad, in, tag));
    NIMBRA_TRY_VOID(Ctr(ecb.get(), tag, in, out));
    std::memcpy(out + in.size(), tag, 16);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    std::byte got[16];
    std::memcpy(got, in.data() + n, 16);
    std::byte auth[16], enc[32];
    NIMBRA_TRY(auto ecb, Derive(nonce, auth, enc));
    // Decryption must run before the check because the tag is computed over the plaintext. The
    // received tag was copied out first and gives the counter.
    NIMBRA_TRY_VOID(Ctr(ecb.get(), got, in.first(n), out));
    std::byte want[16];
    NIMBRA_TRY_VOID(Tag(ecb.get(), auth, nonce, ad, Bytes(out, n), want));
    if (CRYPTO_memcmp(got, want, 16) != 0) {
      OPENSSL_cleanse(out, n);  // no unauthenticated plaintext is left behind
      return Fail(ErrOpen);
    }
    return Ok();
  }

 private:
  // The per-nonce keys: halves of AES_K(LE32(i) || nonce).
  Result<Ecb> Derive(Bytes nonce, std::byte auth[16], std::byte enc[32]) {
    // Each block yields eight key bytes. Two blocks make the 16-byte authentication key, and the
    // other two or four make an encryption key of 16 or 32 bytes, the size of the main key.
    const int blocks = key_.size() == 16 ? 4 : 6;
    std::byte in[6 * 16] = {}, out[6 * 16];
    for (int i = 0; i < blocks; ++i) {
      // The block index is below 6, so it fits in the lowest byte of the little-endian word, and
      // the other three bytes stay zero.
      in[16 * i] = std::byte(i);
      std::memcpy(in + 16 * i + 4, nonce.data(), 12);
    }
    if (!Encrypt(kgk_.get(), in, out, 16 * size_t(blocks))) return Fail(ErrCrypto);
    for (int i = 0; i < 2; ++i) std::memcpy(auth + 8 * i, out + 16 * i, 8);
    for (int i = 2; i < blocks; ++i) std::memcpy(enc + 8 * (i - 2), out + 16 * i, 8);
    auto ecb = NewEcb(enc, key_.size());
    OPENSSL_cleanse(out, sizeof out);
    if (!ecb) return Fail(ErrCrypto);
    return ecb;
  }

  static Result<> Tag(EVP_CIPHER_CTX* ecb, const std::byte auth[16], Bytes nonce, Bytes ad, Bytes plain,
                      std::byte tag[16]) {
    Polyval p(auth);
    p.Update(ad);
    p.Update(plain);
    std::byte lens[16];
    // Lengths are counted in bits and stored little-endian, data first: 20 bytes of data give 160,
    // so lens[0] is 0xA0.
    uint64_t a = uint64_t(ad.size()) * 8, m = uint64_t(plain.size()) * 8;
    for (int i = 0; i < 8; ++i) {
      lens[i] = std::byte(a >> (8 * i));
      lens[8 + i] = std::byte(m >> (8 * i));
    }
    p.Update(Bytes(lens, 16));
    std::byte s[16];
    p.Final(s);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    // Clearing this bit keeps the block encrypted into the tag distinct from the counter blocks,
    // which Ctr gives a set top bit under the same key.
    s[15] &= std::byte{0x7F};
    if (!Encrypt(ecb, s, tag, 16)) return Fail(ErrCrypto);
    return Ok();
  }

  // Counter mode from the tag with its top bit set; the first 32 bits are a
  // little-endian counter that wraps.
  static Result<> Ctr(EVP_CIPHER_CTX* ecb, const std::byte tag[16], Bytes in, std::byte* out) {
    std::byte ctr[16];
    std::memcpy(ctr, tag, 16);
    ctr[15] |= std::byte{0x80};
    uint32_t c = uint32_t(ctr[0]) | uint32_t(ctr[1]) << 8 | uint32_t(ctr[2]) << 16 | uint32_t(ctr[3]) << 24;
    // Up to 64 counter blocks go to OpenSSL in one call, so a long input costs one call per 1,024
    // bytes.
    std::array<std::byte, 64 * 16> blocks, ks;
    for (size_t off = 0; off < in.size(); off += blocks.size()) {
      size_t n = std::min(blocks.size(), in.size() - off);
      // Rounds up to whole blocks: 20 bytes need two, and the XOR below uses only the first 20
      // key-stream bytes.
      size_t nb = (n + 15) / 16;
      // c runs on across batches, and after 0xFFFFFFFF it returns to 0 without a carry into byte
      // 4, as the unsigned type does by itself.
      for (size_t b = 0; b < nb; ++b, ++c) {
        std::memcpy(&blocks[16 * b], ctr, 16);
        for (int k = 0; k < 4; ++k) blocks[16 * b + k] = std::byte(c >> (8 * k));
      }
      if (!Encrypt(ecb, blocks.data(), ks.data(), nb * 16)) return Fail(ErrCrypto);
      for (size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ ks[i];
    }
    return Ok();
  }

  std::vector<std::byte> key_;
  // Holds the schedule of the main key and is used only to derive keys; message blocks go through
  // the context that Derive returns.
  Ecb kgk_;
};

}  // namespace
}  // namespace gcmsiv

Result<AeadPtr> NewAESGCMSIV(Bytes key) {
  // 24-byte keys are refused, since GCM-SIV is defined for AES-128 and AES-256 only.
  if (key.size() != 16 && key.size() != 32)
    return Fail(Error(ErrKeySize, fmt::format("crypto/aes: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<gcmsiv::GcmSiv>(key));
}

}  // namespace nimbra::aead
