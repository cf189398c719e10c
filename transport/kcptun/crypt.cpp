/*
 * Turns a pass phrase into a cipher and uses it to seal and open single datagrams. MakeBlock
 * derives the key and settles the cipher's name, NewCrypt builds the matching Crypt from that
 * Block, and PacketCipher adds the nonce and checksum around it. Each Encrypt or Decrypt call
 * starts afresh, from the fixed initial vector, the packet's own nonce or the start of the table,
 * so lost or reordered datagrams do not disturb later ones. Ciphers work in place and keep the
 * length.
 */
#include "transport/kcptun/crypt.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace nimbra::kcptun {
namespace {

// The CFB initial vector every peer of the protocol uses.
constexpr uint8_t kInitialVector[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
constexpr int kIterations = 4096;
// The XOR table's salt, shared by both ends.
constexpr std::string_view kXorSalt = "tamarind-glow-77";
constexpr size_t kXorTable = 1500;

// The protocol's key salt, assembled here rather than kept as one literal.
std::string KeySalt() {
  std::string s;
  for (char c : {'k', 'c', 'p', '-', 'g', 'o'}) s.push_back(c);
  return s;
}

void LoadLegacyProvider() {
  // Blowfish and CAST5 live in OpenSSL's legacy provider; naming the default
  // one as well keeps every other algorithm where it was.
  // Held for the life of the process, where leak checkers can see them.
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* const fallback = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)fallback;
}

class EvpCfb final : public Crypt {
 public:
  // The order matters: the cipher is chosen first, then the key length, then the key is loaded.
  // Blowfish defaults to 16 key bytes in OpenSSL but gets 32 here, so the length has to be set
  // before the key is read.
  EvpCfb(const EVP_CIPHER* c, std::span<const uint8_t> key) {
    for (auto* ctx : {enc_, dec_}) {
      EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, ctx == enc_ ? 1 : 0);
      EVP_CIPHER_CTX_set_key_length(ctx, int(key.size()));
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), kInitialVector, ctx == enc_ ? 1 : 0);
    }
  }
  ~EvpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  void Encrypt(std::span<std::byte> b) override { Run(enc_, b, 1); }
  void Decrypt(std::span<std::byte> b) override { Run(dec_, b, 0); }

 private:
  static void Run(EVP_CIPHER_CTX* ctx, std::span<std::byte> b, int enc) {
    if (b.empty()) return;
    // Null cipher and key keep the key schedule and reset only the vector and the position in the
    // stream. Without this a datagram would continue the previous one's stream. Ciphers with
    // 8-byte blocks use the first 8 vector bytes.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector, enc);
    int n = 0;
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    EVP_CipherUpdate(ctx, p, &n, p, int(b.size()));
  }
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// Twofish is in neither OpenSSL nor libsodium: libgcrypt's, in the same CFB.
class GcryCfb final : public Crypt {
 public:
  GcryCfb(int algo, std::span<const uint8_t> key) {
    static std::once_flag once;
    // libgcrypt is initialised once per process, before the first handle is opened, however many
    // sessions are built.
    std::call_once(once, [] {
      (void)gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
    for (auto* h : {&enc_, &dec_}) {
      gcry_cipher_open(h, algo, GCRY_CIPHER_MODE_CFB, 0);
      gcry_cipher_setkey(*h, key.data(), key.size());
    }
  }
  ~GcryCfb() override {
    gcry_cipher_close(enc_);
    gcry_cipher_close(dec_);
  }
  void Encrypt(std::span<std::byte> b) override {
    if (b.empty()) return;
    // Setting the vector again restarts CFB for this datagram, as the re-initialisation in
    // EvpCfb::Run does.
    gcry_cipher_setiv(enc_, kInitialVector, sizeof kInitialVector);
    gcry_cipher_encrypt(enc_, b.data(), b.size(), nullptr, 0);
  }
  void Decrypt(std::span<std::byte> b) override {
    if (b.empty()) return;
    gcry_cipher_setiv(dec_, kInitialVector, sizeof kInitialVector);
    gcry_cipher_decrypt(dec_, b.data(), b.size(), nullptr, 0);
  }

 private:
  gcry_cipher_hd_t enc_ = nullptr, dec_ = nullptr;
};

// CFB over a 64-bit block function of our own (TEA, XTEA).
template <class Cipher>
class Cfb64 final : public Crypt {
 public:
  explicit Cfb64(std::span<const uint8_t> key) : c_(key) {}
  void Encrypt(std::span<std::byte> b) override { Run(b, true); }
  void Decrypt(std::span<std::byte> b) override { Run(b, false); }

 private:
  // reg holds the keystream for the next 8 bytes, made by encrypting the previous ciphertext
  // block. Both directions run the block function forwards, so Tea and Xtea need no inverse. With
  // 20 bytes, two full blocks go through the loop and the last 4 use the keystream already waiting
  // in reg.
  void Run(std::span<std::byte> b, bool enc) {
    uint8_t reg[8];
    std::memcpy(reg, kInitialVector, 8);
    c_.Block(reg);
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    size_t n = b.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
      uint8_t next[8];
      for (int k = 0; k < 8; ++k) {
        // Saved before the in-place write, because decryption feeds back the ciphertext that the
        // next line replaces.
        uint8_t in = p[i + k];
        p[i + k] = in ^ reg[k];
        next[k] = enc ? p[i + k] : in;
      }
      std::memcpy(reg, next, 8);
      c_.Block(reg);
    }
    for (size_t k = 0; i + k < n; ++k) p[i + k] ^= reg[k];
  }
  Cipher c_;
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
constexpr uint32_t kTeaDelta = 0x9e3779b9;

struct Tea {
  // Reads 16 key bytes as four big-endian words without checking the size; MakeBlock's table
  // supplies exactly that many.
  explicit Tea(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k[i] = Be32(key.data() + 4 * i);
  }
  void Block(uint8_t* b) const {
    uint32_t v0 = Be32(b), v1 = Be32(b + 4), sum = 0;
    // The protocol's TEA runs 16 rounds (8 cycles), not the usual 64.
    for (int i = 0; i < 8; ++i) {
      // sum is raised before it is used, so the first cycle works with 0x9e3779b9. All arithmetic
      // wraps modulo 2^32.
      sum += kTeaDelta;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    PutBe32(b, v0);
    PutBe32(b + 4, v1);
  }
  uint32_t k[4];
};

// Computes the 64 round keys once, so that Block only looks them up. Even entries use sum before
// it is raised and odd ones after: entry 0 is k[0], entry 1 is 0x9e3779b9 + k[3]. Block has to use
// them in the same order.
struct Xtea {
  explicit Xtea(std::span<const uint8_t> key) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = Be32(key.data() + 4 * i);
    uint32_t sum = 0;
    for (int i = 0; i < 64;) {
      table[i++] = sum + k[sum & 3];
      sum += kTeaDelta;
      table[i++] = sum + k[(sum >> 11) & 3];
    }
  }
  void Block(uint8_t* b) const {
    uint32_t v0 = Be32(b), v1 = Be32(b + 4);
    for (int i = 0; i < 64;) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table[i++];
    }
    PutBe32(b, v0);
    PutBe32(b + 4, v1);
  }
  uint32_t table[64];
};

class Salsa20 final : public Crypt {
 public:
  explicit Salsa20(std::span<const uint8_t> key) {
    // libsodium picks its vector Salsa20 in sodium_init; without it every
    // packet runs the portable code.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    // Needs a key of at least 32 bytes, which is what MakeBlock takes for "salsa20".
    std::memcpy(key_, key.data(), 32);
  }
  void Encrypt(std::span<std::byte> b) override { Run(b); }
  void Decrypt(std::span<std::byte> b) override { Run(b); }

 private:
  void Run(std::span<std::byte> b) {
    // With 8 bytes or fewer there is only nonce and nothing to encrypt, and the subtraction below
    // would wrap for fewer than 8. XOR with the stream undoes itself, so one routine serves both
    // directions.
    if (b.size() <= 8) return;
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    crypto_stream_salsa20_xor(p + 8, p + 8, b.size() - 8, p, key_);
  }
  unsigned char key_[32];
};

class Xor final : public Crypt {
 public:
  // Keeps a reference to the Block's table and no copy, so the Block must outlive every
  // PacketCipher built from it.
  explicit Xor(const std::vector<uint8_t>& t) : t_(t) {}
  void Encrypt(std::span<std::byte> b) override { Run(b); }
  void Decrypt(std::span<std::byte> b) override { Run(b); }

 private:
  void Run(std::span<std::byte> b) {
    // Bytes past the table stay as they are: with 1,500 table bytes, the last 100 of a 1,600-byte
    // datagram are unchanged.
    size_t n = std::min(b.size(), t_.size());
    for (size_t i = 0; i < n; ++i) b[i] ^= std::byte(t_[i]);
  }
  const std::vector<uint8_t>& t_;
};

class Plain final : public Crypt {
 public:
  void Encrypt(std::span<std::byte>) override {}
  void Decrypt(std::span<std::byte>) override {}
};

// A null result makes PacketCipher pass datagrams through with no header, while "none" still gets
// the nonce and checksum. A name added to MakeBlock's table needs a branch here too, or it would
// end up as "null" does.
std::unique_ptr<Crypt> NewCrypt(const Block& b) {
  std::span<const uint8_t> k(b.key);
  const auto& n = b.name;
  if (n == "null") return nullptr;
  if (n == "none") return std::make_unique<Plain>();
  if (n == "aes") return std::make_unique<EvpCfb>(EVP_aes_256_cfb128(), k);
  if (n == "aes-128") return std::make_unique<EvpCfb>(EVP_aes_128_cfb128(), k);
  if (n == "aes-192") return std::make_unique<EvpCfb>(EVP_aes_192_cfb128(), k);
  if (n == "3des") return std::make_unique<EvpCfb>(EVP_des_ede3_cfb64(), k);
  if (n == "blowfish") {
    LoadLegacyProvider();
    return std::make_unique<EvpCfb>(EVP_bf_cfb64(), k);
  }
  if (n == "cast5") {
    LoadLegacyProvider();
    return std::make_unique<EvpCfb>(EVP_cast5_cfb64(), k);
  }
  if (n == "tea") return std::make_unique<Cfb64<Tea>>(k);
  if (n == "xtea") return std::make_unique<Cfb64<Xtea>>(k);
  if (n == "salsa20") return std::make_unique<Salsa20>(k);
  if (n == "twofish") return std::make_unique<GcryCfb>(GCRY_CIPHER_TWOFISH, k);
  if (n == "xor") return std::make_unique<Xor>(b.table);
  return nullptr;
}

// Adding a constant, multiplying by an odd number and XOR with a right shift can each be undone,
// so different inputs give different outputs.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// The result is 32 bytes whatever the cipher; shorter keys are its leading bytes. Both ends need
// the same phrase, salt and iteration count to agree.
std::vector<uint8_t> DeriveKey(std::string_view pass) {
  std::vector<uint8_t> out(32);
  const std::string salt = KeySalt();
  PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                         int(salt.size()), kIterations, int(out.size()), out.data());
  return out;
}

Result<Block> MakeBlock(std::string& crypt, std::string_view pass) {
  Block b;
  auto key = DeriveKey(pass);
  auto take = [&](size_t n) { return std::vector<uint8_t>(key.begin(), key.begin() + ptrdiff_t(n)); };
  static const std::pair<std::string_view, size_t> kTable[] = {
      {"aes", 32},  {"aes-128", 16}, {"aes-192", 24}, {"salsa20", 32}, {"blowfish", 32}, {"twofish", 32}, {"cast5", 16},
      {"3des", 24}, {"tea", 16},     {"xtea", 16},    {"xor", 0},      {"none", 0},      {"null", 0},
  };
  // Tested before the fallback, which would otherwise turn this name into "aes" and leave the two
  // ends with different ciphers.
  if (crypt == "aes-128-gcm")
    return Fail(Error(ErrUnsupportedCrypt, fmt::format("kcptun: crypt {} is not supported by this engine yet", crypt)));
  b.name = "aes";
  b.key = key;
  // The match is exact and case-sensitive: "AES-128" finds nothing and keeps the default, "aes"
  // with all 32 bytes.
  for (const auto& [name, len] : kTable) {
    if (crypt != name) continue;
    b.name = std::string(name);
    b.key = take(len);
  }
  if (b.name == "xor") {
    // Stretched from the full derived key, since b.key is empty for "xor".
    b.table.resize(kXorTable);
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), int(key.size()),
                           reinterpret_cast<const unsigned char*>(kXorSalt.data()), int(kXorSalt.size()), 32,
                           int(b.table.size()), b.table.data());
  }
  crypt = b.name;
  return b;
}

PacketCipher::PacketCipher(const Block& b) : crypt_(NewCrypt(b)), none_(b.name == "none") {
  // nonce_[0] is the starting point of the counter; nonce_[1] stays fixed and only separates the
  // second half of the nonce from the first.
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce_), sizeof nonce_);
}

PacketCipher::~PacketCipher() = default;

// p must hold at least the 20 header bytes. The checksum goes in before encryption and covers only
// what follows the header, neither the nonce nor itself.
void PacketCipher::Seal(std::span<std::byte> p) {
  if (!crypt_) return;
  // Unique per datagram: a counter through a bijective mix (Salsa20 takes
  // the first 8 bytes as its nonce).
  ++nonce_[0];
  uint64_t n0 = Mix(nonce_[0]), n1 = Mix(nonce_[0] ^ nonce_[1]);
  // Host byte order will do, as the receiver never interprets these bytes as numbers.
  std::memcpy(p.data(), &n0, 8);
  std::memcpy(p.data() + 8, &n1, 8);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p.data() + kCryptHeaderSize),
                                uInt(p.size() - kCryptHeaderSize)));
  for (int i = 0; i < 4; ++i) p[kNonceSize + size_t(i)] = std::byte(crc >> (8 * i));
  crypt_->Encrypt(p);
}

// p is overwritten even when the checksum fails. A datagram of exactly 20 bytes also yields an
// empty span, so the caller cannot tell it from a rejected one.
std::span<std::byte> PacketCipher::Open(std::span<std::byte> p) {
  if (!crypt_) return p;
  if (p.size() < kCryptHeaderSize) return {};
  crypt_->Decrypt(p);
  uint32_t want = 0;
  for (int i = 0; i < 4; ++i) want |= uint32_t(p[kNonceSize + size_t(i)]) << (8 * i);
  auto rest = p.subspan(kCryptHeaderSize);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(rest.data()), uInt(rest.size())));
  if (crc != want) return {};
  return rest;
}

}  // namespace nimbra::kcptun
