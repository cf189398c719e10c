/*
 * Performs ML-KEM-768 key generation, encapsulation and decapsulation on top of libcrypto's SHA-3
 * and random bytes. Seeds are hashed and expanded into polynomials, which are multiplied in the
 * NTT domain and packed into byte strings. Decapsulation recovers the message, encrypts it again
 * with the routine encapsulation uses, and compares the two ciphertexts. Both operands of a
 * product must already be in the NTT domain, while a ciphertext's noise and message terms are
 * added only after the inverse transform.
 */
#include "component/mlkem/mlkem768.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace nimbra::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkePublicBytes = kPolyBytes * kK;  // t-hat; rho follows
constexpr size_t kCtUBytes = 32 * kDu * kK;

using Poly = std::array<uint16_t, kN>;  // coefficients kept in [0, q)
using Vec = std::array<Poly, kK>;

// Arithmetic below never branches on or indexes by a coefficient: secrets
// flow through all of it.
constexpr uint16_t CondSubQ(uint32_t a) {  // a < 2q
  // Below q the subtraction goes negative, the sign shift makes an all-ones mask and q is added
  // back: 5 gives -3324 and then 5 again, while 3331 gives 2 directly.
  int32_t t = static_cast<int32_t>(a) - static_cast<int32_t>(kQ);
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(t);
}
constexpr uint16_t Reduce(uint32_t x) {  // Barrett: any 32-bit x
  // 1290167 is 2^32 / q rounded down, so the quotient is at most one too small and the remainder
  // stays below 2q, the range CondSubQ accepts.
  uint32_t quot = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);
  return CondSubQ(x - quot * kQ);
}
constexpr uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
constexpr uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
constexpr uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }
// floor(n / q), exact for n < 2^23, without a division instruction.
constexpr uint32_t DivQ(uint32_t n) {
  // 20642679 is 2^36 / q rounded up. The largest argument Compress passes, 3328 * 1024 + 1664 =
  // 3409536, is within the bound.
  return static_cast<uint32_t>((static_cast<uint64_t>(n) * 20642679u) >> 36);
}

constexpr uint16_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}
constexpr uint32_t BitRev7(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((v >> i) & 1u) << (6 - i);
  return r;
}
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = PowMod(17, BitRev7(i));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = PowMod(17, 2 * BitRev7(i) + 1);
  return g;
}();

// Seven layers run in place and stop at pairs, leaving 128 polynomials of degree one, so products
// have to go through MulAcc. The 127 blocks use kZetas[1] to kZetas[127] in order.
void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // 17^128 is -1 mod q, so the table read backwards gives negated inverses, and subtracting
        // the lower half from the upper cancels that sign. The first block gets 17^127 = -(17^-1),
        // undoing the 17 that Ntt used there.
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, so 2^7 is divided out: 128 * 3303 = 422784 = 127
  // * 3329 + 1.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += a * b in the NTT domain.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // Each pair is a0 + a1*X modulo X^2 - kGammas[i], so the a1*b1 term folds back into the
    // constant term.
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kGammas[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// Packs d-bit values little-endian, as ByteEncode_d.
void Encode(const Poly& f, int d, uint8_t* out) {
  // Values must already be below 2^d, or their high bits would spill into the neighbour. With d =
  // 4 the values 1 and 2 become the byte 0x21.
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void Decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[o++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12 of secret data: out-of-range values are reduced, not judged.
void DecodeSecret12(const uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& c : f) c = Reduce(c);
}

// ByteDecode_12 of a public key polynomial; false when a value is not below q.
bool DecodePublic12(const uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  uint16_t bad = 0;
  for (auto c : f) bad |= static_cast<uint16_t>(c >= kQ);
  return bad == 0;
}

void Compress(Poly& f, int d) {
  const uint32_t mask = (1u << d) - 1;
  // Rounds c * 2^d / q to the nearest integer, and the mask wraps the top of the range to 0: with
  // d = 4, 3328 gives 54912 / 3329 = 16, stored as 0.
  for (auto& c : f) c = static_cast<uint16_t>(DivQ((uint32_t{c} << d) + kQ / 2) & mask);
}
void Decompress(Poly& f, int d) {
  // The added 2^(d-1) rounds to nearest: with d = 1 a set bit becomes 3330 >> 1 = 1665, about q /
  // 2.
  for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

// H = SHA3-256, G = SHA3-512, X = SHAKE128 (matrix), J = SHAKE256 (PRF, J).
enum class Fn { H, G, X, J };

const EVP_MD* Md(Fn fn) {
  // Fetched once: an implicit fetch per call costs a provider lookup.
  static const std::array<EVP_MD*, 4> mds = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  // The enumerators of Fn index this array, so both must keep the same order.
  const EVP_MD* md = mds[static_cast<size_t>(fn)];
  if (md == nullptr) Fatal("mlkem: libcrypto lacks SHA-3");
  return md;
}

// One hash over the concatenation of parts; XOFs squeeze out_len bytes.
void Hash(Fn which, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t out_len) {
  const EVP_MD* md = Md(which);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (ok) {
    if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
      ok = EVP_DigestFinalXOF(ctx, out, out_len) == 1;
    } else {
      // Fixed-length digests ignore out_len, so out needs room for the full 32 or 64 bytes.
      ok = EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    }
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) Fatal("mlkem: SHA-3 failed");
}

// SampleNTT: rejection sampling of public matrix entries from SHAKE128.
void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y, Poly& f) {
  const uint8_t idx[2] = {x, y};
  // OpenSSL 3.0 squeezes only once, so ask for enough and start over longer
  // in the (vanishingly rare) case it falls short; the prefix is the same.
  for (size_t len = 168 * 5;; len *= 2) {
    std::vector<uint8_t> buf(len);
    Hash(Fn::X, {rho, idx}, buf.data(), len);
    int j = 0;
    for (size_t i = 0; i + 3 <= len && j < kN; i += 3) {
      // Three bytes give two 12-bit candidates: 01 20 03 yields 0x001 and 0x032. The first 840
      // bytes make 560 candidates for 256 places, and about 81% of 12-bit values are below q.
      uint16_t d1 = static_cast<uint16_t>(buf[i] | ((buf[i + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
      if (d1 < kQ) f[j++] = d1;
      if (d2 < kQ && j < kN) f[j++] = d2;
    }
    if (j == kN) return;
  }
}

// SamplePolyCBD with eta = 2 over PRF(s, n) = SHAKE256(s || n, 128).
void SampleCbd(std::span<const uint8_t, 32> s, uint8_t n, Poly& f) {
  uint8_t buf[128];
  const uint8_t nb[1] = {n};
  Hash(Fn::J, {s, nb}, buf, sizeof buf);
  for (int i = 0; i < kN; ++i) {
    // Each nibble, low one first, makes a coefficient from -2 to 2. Adding q keeps it unsigned:
    // 0b1100 gives 0 + 3329 - 2 = 3327, which stands for -2.
    uint8_t b = static_cast<uint8_t>(buf[i / 2] >> (4 * (i & 1)));
    uint32_t x = (b & 1u) + ((b >> 1) & 1u);
    uint32_t y = ((b >> 2) & 1u) + ((b >> 3) & 1u);
    f[i] = CondSubQ(x + kQ - y);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

struct Matrix {
  std::array<Vec, kK> a;  // a[i][j] = SampleNTT(rho || j || i)
  explicit Matrix(std::span<const uint8_t, 32> rho) {
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
  }
};

template <typename T>
struct Wiped : T {
  // Only the sizeof(T) bytes of the object itself are cleared, so T has to be plain data that owns
  // nothing elsewhere.
  ~Wiped() { OPENSSL_cleanse(static_cast<T*>(this), sizeof(T)); }
};

// K-PKE.Encrypt; ek is the checked 1184-byte public key.
void PkeEncrypt(const Vec& t_hat, std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* ct) {
  Matrix A(rho);
  Wiped<Vec> y, e1;
  Wiped<Poly> e2;
  uint8_t n = 0;
  // The counter gives each polynomial its own noise from the one seed: 0 to 2 for y, 3 to 5 for
  // e1, 6 for e2. Repeating a value would repeat the noise.
  for (auto& p : y) SampleCbd(r, n++, p);
  for (auto& p : e1) SampleCbd(r, n++, p);
  SampleCbd(r, n, e2);
  for (auto& p : y) Ntt(p);

  for (int i = 0; i < kK; ++i) {
    Wiped<Poly> u{};
    // MulAcc adds to its target, so u must start zeroed. The matrix is read as [j][i], the
    // transpose of GenerateKeyPair's order, which lets the matrix terms cancel in decryption.
    for (int j = 0; j < kK; ++j) MulAcc(u, A.a[j][i], y[j]);
    InvNtt(u);
    for (int c = 0; c < kN; ++c) u[c] = Add(u[c], e1[i][c]);
    Compress(u, kDu);
    Encode(u, kDu, ct + i * 32 * kDu);
  }
  Wiped<Poly> v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t_hat[j], y[j]);
  InvNtt(v);
  Wiped<Poly> mu;
  Decode(m.data(), 1, mu);
  Decompress(mu, 1);
  for (int c = 0; c < kN; ++c) v[c] = Add(Add(v[c], e2[c]), mu[c]);
  Compress(v, kDv);
  Encode(v, kDv, ct + kCtUBytes);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  Wiped<Poly> w{};
  for (int i = 0; i < kK; ++i) {
    Poly u;
    Decode(ct + i * 32 * kDu, kDu, u);
    Decompress(u, kDu);
    Ntt(u);
    Wiped<Poly> s;
    DecodeSecret12(dk_pke + i * kPolyBytes, s);
    MulAcc(w, s, u);
  }
  InvNtt(w);
  Poly v;
  Decode(ct + kCtUBytes, kDv, v);
  Decompress(v, kDv);
  // Removing the product leaves the message term plus small noise, which the one-bit compression
  // rounds off: a set bit went in as 1665, and anything from 833 to 2496 still reads as 1.
  for (int c = 0; c < kN; ++c) w[c] = Sub(v[c], w[c]);
  Compress(w, 1);
  Encode(w, 1, m);
}

bool ParsePublicKey(std::span<const uint8_t> pk, Vec& t_hat) {
  if (pk.size() != kPublicKeySize) return false;
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= DecodePublic12(pk.data() + i * kPolyBytes, t_hat[i]);
  return ok;
}

Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> public_key, std::span<const uint8_t, 32> m) {
  Vec t_hat;
  if (public_key.size() != kPublicKeySize) return Fail(Error(ErrInvalidPublicKey, "mlkem: public key size"));
  if (!ParsePublicKey(public_key, t_hat)) return Fail(ErrInvalidPublicKey);
  uint8_t h[32];
  Hash(Fn::H, {public_key}, h, sizeof h);
  Wiped<std::array<uint8_t, 64>> kr;
  // The first 32 bytes become the shared key, the last 32 the encryption randomness. Decapsulate
  // must derive both the same way, or its re-encryption will not match.
  Hash(Fn::G, {m, h}, kr.data(), kr.size());
  Encapsulation out;
  std::span<const uint8_t, 32> rho(public_key.data() + kPkePublicBytes, 32);
  PkeEncrypt(t_hat, rho, m, std::span<const uint8_t, 32>(kr.data() + 32, 32), out.ciphertext.data());
  std::memcpy(out.shared_key.data(), kr.data(), 32);
  return out;
}

}  // namespace

KeyPair GenerateKeyPair(std::span<const uint8_t, 64> seed_d_z) {
  KeyPair kp;
  Wiped<std::array<uint8_t, 64>> rho_sigma;
  const uint8_t k[1] = {kK};
  Hash(Fn::G, {seed_d_z.subspan<0, 32>(), k}, rho_sigma.data(), rho_sigma.size());
  std::span<const uint8_t, 32> rho(rho_sigma.data(), 32);
  std::span<const uint8_t, 32> sigma(rho_sigma.data() + 32, 32);

  Matrix A(rho);
  Wiped<Vec> s, e;
  uint8_t n = 0;
  for (auto& p : s) SampleCbd(sigma, n++, p);
  for (auto& p : e) SampleCbd(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, A.a[i][j], s[j]);
    Encode(t, 12, kp.public_key.data() + i * kPolyBytes);
    Encode(s[i], 12, kp.secret_key.data() + i * kPolyBytes);
  }
  std::memcpy(kp.public_key.data() + kPkePublicBytes, rho.data(), 32);

  // Decapsulate reads this layout by the same offsets: 1152 bytes of packed s, the 1184-byte
  // public key, its 32-byte hash, then 32 bytes of z, 2400 in all.
  uint8_t* sk = kp.secret_key.data() + kPkePublicBytes;
  std::memcpy(sk, kp.public_key.data(), kPublicKeySize);
  Hash(Fn::H, {kp.public_key}, sk + kPublicKeySize, 32);
  std::memcpy(sk + kPublicKeySize + 32, seed_d_z.data() + 32, 32);
  return kp;
}

KeyPair GenerateKeyPair() {
  Wiped<std::array<uint8_t, 64>> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) Fatal("mlkem: no random bytes");
  return GenerateKeyPair(std::span<const uint8_t, 64>(seed));
}

// The same key and m yield the same ciphertext and shared key every time, so m must be random,
// secret and used once.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> public_key, std::span<const uint8_t, 32> m) {
  return EncapsulateWith(public_key, m);
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> public_key) {
  Wiped<std::array<uint8_t, 32>> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) Fatal("mlkem: no random bytes");
  return EncapsulateWith(public_key, std::span<const uint8_t, 32>(m));
}

// A ciphertext of the wrong length is an error, but an altered one of the right length still
// returns success, with a key derived from z and the ciphertext. Success therefore does not prove
// the ciphertext genuine.
Result<std::array<uint8_t, kSharedKeySize>> Decapsulate(std::span<const uint8_t, kSecretKeySize> secret_key,
                                                        std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return Fail(ErrInvalidCiphertext);
  const uint8_t* dk_pke = secret_key.data();
  std::span<const uint8_t> ek = secret_key.subspan(kPkePublicBytes, kPublicKeySize);
  const uint8_t* h = secret_key.data() + kPkePublicBytes + kPublicKeySize;
  const uint8_t* z = h + 32;

  uint8_t ek_hash[32];
  Hash(Fn::H, {ek}, ek_hash, sizeof ek_hash);
  // The embedded public key must still match its stored hash, which catches a damaged secret key
  // before any decryption.
  if (CRYPTO_memcmp(ek_hash, h, 32) != 0) return Fail(ErrInvalidSecretKey);
  Vec t_hat;
  if (!ParsePublicKey(ek, t_hat)) return Fail(ErrInvalidSecretKey);

  Wiped<std::array<uint8_t, 32>> m;
  PkeDecrypt(dk_pke, ciphertext.data(), m.data());
  Wiped<std::array<uint8_t, 64>> kr;
  Hash(Fn::G, {m, std::span<const uint8_t>(h, 32)}, kr.data(), kr.size());
  std::array<uint8_t, kSharedKeySize> rejected;
  Hash(Fn::J, {std::span<const uint8_t>(z, 32), ciphertext}, rejected.data(), rejected.size());

  std::array<uint8_t, kCiphertextSize> again;
  std::span<const uint8_t, 32> rho(ek.data() + kPkePublicBytes, 32);
  PkeEncrypt(t_hat, rho, std::span<const uint8_t, 32>(m), std::span<const uint8_t, 32>(kr.data() + 32, 32),
             again.data());
  // All-ones when the re-encryption matches; chosen without a branch.
  const uint8_t differs = static_cast<uint8_t>(CRYPTO_memcmp(again.data(), ciphertext.data(), kCiphertextSize) != 0);
  // For differs = 0 the subtraction wraps to 0xff and selects kr; for 1 it gives 0 and selects
  // rejected.
  const uint8_t keep = static_cast<uint8_t>(differs - 1);
  std::array<uint8_t, kSharedKeySize> out;
  for (size_t i = 0; i < kSharedKeySize; ++i) out[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & ~keep));
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return out;
}

}  // namespace nimbra::mlkem
