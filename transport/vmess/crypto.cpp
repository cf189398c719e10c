/*
 * Turns keys, nonces and byte spans into VMess wire data through one-shot libcrypto calls, plus a
 * hand-written SHAKE128 sponge. The one-shot functions keep nothing between calls, while Cfb and
 * Shake128 carry a position, so both ends must feed or draw them in the same order. GcmSeal and
 * GcmOpen mirror each other, with the tag as the last 16 bytes.
 */
#include "transport/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace nimbra::vmess {

std::vector<uint8_t> Sha256(Bytes b) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 16> Md5(Bytes b) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

std::array<uint8_t, 16> HmacMd5(Bytes key, Bytes msg) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}

uint32_t Fnv1a(Bytes b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {

const EVP_CIPHER* AeadFor(size_t key_len) {
  return key_len == 32 ? EVP_chacha20_poly1305() : EVP_aes_128_gcm();
}

struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::vector<uint8_t> GcmSeal(Bytes key, Bytes nonce, Bytes plain, Bytes aad) {
  Ctx x;
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(x.c, AeadFor(key.size()), nullptr, nullptr, nullptr);
  // The nonce length has to be set after the cipher is chosen and before the nonce is loaded,
  // hence two init calls.
  EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(x.c, nullptr, nullptr, key.data(), nonce.data());
  if (!aad.empty()) EVP_EncryptUpdate(x.c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(x.c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  // Both ciphers emit as many bytes as they take, so Final adds none here and the tag lands right
  // behind the text: 4 bytes in, 20 out.
  EVP_EncryptFinal_ex(x.c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  return out;
}

Result<std::vector<uint8_t>> GcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad) {
  if (sealed.size() < 16) return Fail(Error::New("cipher: message authentication failed"));
  Ctx x;
  const size_t len = sealed.size() - 16;
  std::vector<uint8_t> out(len);
  int n = 0;
  EVP_DecryptInit_ex(x.c, AeadFor(key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(x.c, nullptr, nullptr, key.data(), nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(x.c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(x.c, out.data(), &n, sealed.data(), static_cast<int>(len));
  EVP_CIPHER_CTX_ctrl(x.c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + len));
  // Update has already written plaintext into out; the tag comparison in Final decides whether out
  // is returned or dropped.
  if (EVP_DecryptFinal_ex(x.c, out.data() + n, &n) != 1) return Fail(Error::New("cipher: message authentication failed"));
  return out;
}

void AesEcbEncrypt(Bytes key, const uint8_t in[16], uint8_t out[16]) {
  Ctx x;
  int n = 0;
  EVP_EncryptInit_ex(x.c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(x.c, 0);
  EVP_EncryptUpdate(x.c, out, &n, in, 16);
}

void AesEcbDecrypt(Bytes key, const uint8_t in[16], uint8_t out[16]) {
  Ctx x;
  int n = 0;
  EVP_DecryptInit_ex(x.c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, DecryptUpdate would hold the last block back for a Final call, and none is
  // made here.
  EVP_CIPHER_CTX_set_padding(x.c, 0);
  EVP_DecryptUpdate(x.c, out, &n, in, 16);
}

Cfb::Cfb(Bytes key, Bytes iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
}
Cfb::~Cfb() { EVP_CIPHER_CTX_free(ctx_); }
// Works in place and keeps the keystream position: 10 bytes and then 6 give the same result as 16
// at once.
void Cfb::Apply(uint8_t* data, size_t n) {
  int out = 0;
  EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(n));
}

// --- SHAKE128 -------------------------------------------------------------

namespace {
constexpr size_t kRate = 168;
constexpr uint64_t kRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
// Zero needs its own case, since kRot[0] is 0 and a right shift by 64 is undefined in C++.
inline uint64_t Rotl(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }
}  // namespace

void Shake128::Permute() {
  auto& a = s_;
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // A second array is needed: each word moves to a new index, and the step after reads
    // neighbours that writing into a would already have changed.
    uint64_t b[25];
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRot[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= kRC[round];
  }
}

Shake128::Shake128(Bytes seed) {
  // Seeds here are far shorter than one block: absorb, pad, permute.
  uint8_t block[kRate] = {};
  if (!seed.empty()) std::memcpy(block, seed.data(), std::min(seed.size(), kRate - 1));
  // XOR lets the two pad marks share a byte: with 167 seed bytes, index 167 gets both and becomes
  // 0x9F. A 16-byte seed puts 0x1F at index 16.
  block[std::min(seed.size(), kRate - 1)] ^= 0x1F;
  block[kRate - 1] ^= 0x80;
  // Bytes are loaded little-endian into the first 21 of the 25 state words, the order in which
  // Next16 takes them out.
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | block[8 * i + k];
    s_[i] ^= w;
  }
  Permute();
}

// Two squeezed bytes form one big-endian value: 0x12 then 0x34 gives 0x1234. One block holds 84
// values, so the 85th call permutes first. A skipped or extra call shifts the values that follow.
uint16_t Shake128::Next16() {
  uint8_t two[2];
  for (auto& out : two) {
    if (pos_ == kRate) {
      Permute();
      pos_ = 0;
    }
    out = static_cast<uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
  return static_cast<uint16_t>(two[0] << 8 | two[1]);
}

}  // namespace nimbra::vmess
