/*
 * Checks key generation, encapsulation and decapsulation against stored vectors, then with random
 * keys, then with malformed input. The vector test chains the three steps, each taking the
 * previous step's output, so a wrong key pair also shows up in the later comparisons. The refusal
 * test starts from a valid key pair and damages one thing per case, which ties each expected error
 * kind to a single cause.
 */
#include "component/mlkem/mlkem768.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "component/hpke/vectors_testing.h"

namespace nimbra::mlkem {
namespace {

// Reduces a key or ciphertext to 32 bytes, so the vector file can hold a digest in place of
// kilobytes of output.
std::vector<uint8_t> Sha3(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

auto LoadVectors() { return testing::LoadVectors(NIMBRA_MLKEM_TESTDATA "/vectors.txt"); }

template <typename C>
std::vector<uint8_t> V(const C& c) {
  return {c.begin(), c.end()};
}

TEST(MlKem768, MatchesKnownAnswers) {
  auto vectors = LoadVectors();
  ASSERT_FALSE(vectors.empty());
  for (auto& v : vectors) {
    SCOPED_TRACE(::testing::Message() << "seed " << v["seed"].size());
    // An ASSERT, because the fixed-extent span below requires exactly 64 bytes behind the pointer.
    ASSERT_EQ(v["seed"].size(), 64u);
    auto kp = GenerateKeyPair(std::span<const uint8_t, 64>(v["seed"].data(), 64));
    EXPECT_EQ(Sha3(kp.public_key), v["pk_sha3"]);
    EXPECT_EQ(Sha3(kp.secret_key), v["sk_sha3"]);

    auto enc = Encapsulate(kp.public_key, std::span<const uint8_t, 32>(v["m"].data(), 32));
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    EXPECT_EQ(Sha3(enc->ciphertext), v["ct_sha3"]);
    EXPECT_EQ(V(enc->shared_key), v["shared"]);

    auto dec = Decapsulate(kp.secret_key, enc->ciphertext);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(V(*dec), v["shared"]);

    // A tampered ciphertext gives the implicit-rejection key, never an error.
    auto bad = enc->ciphertext;
    // One flipped bit keeps the length valid, so Decapsulate gets past its size check and has to
    // reject by content.
    bad.back() ^= 0x01;
    auto rej = Decapsulate(kp.secret_key, bad);
    ASSERT_TRUE(rej.has_value());
    EXPECT_EQ(V(*rej), v["rejected"]);
  }
}

TEST(MlKem768, RandomRoundTrip) {
  auto kp = GenerateKeyPair();
  auto enc = Encapsulate(kp.public_key);
  ASSERT_TRUE(enc.has_value());
  auto dec = Decapsulate(kp.secret_key, enc->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, enc->shared_key);
  auto other = GenerateKeyPair();
  EXPECT_NE(other.public_key, kp.public_key);
}

TEST(MlKem768, RefusesMalformedInputs) {
  auto kp = GenerateKeyPair();
  std::vector<uint8_t> pk(kp.public_key.begin(), kp.public_key.end());

  struct PkCase {
    const char* name;
    std::vector<uint8_t> key;
  };
  // Coefficients are 12 bits wide, two to three bytes, low bits first. Index 0 with 3329 (0xD01)
  // puts 0x01 in byte 0 and 0xD in the low nibble of byte 1. Index 767 starts at byte 767 * 3 / 2
  // = 1150 and fills its high nibble and byte 1151. The neighbour's nibble is kept.
  auto with_coeff = [&](size_t index, uint16_t value) {
    auto k = pk;
    size_t byte = index * 3 / 2;
    if (index % 2 == 0) {
      k[byte] = static_cast<uint8_t>(value);
      k[byte + 1] = static_cast<uint8_t>((k[byte + 1] & 0xf0) | (value >> 8));
    } else {
      k[byte] = static_cast<uint8_t>((k[byte] & 0x0f) | ((value & 0x0f) << 4));
      k[byte + 1] = static_cast<uint8_t>(value >> 4);
    }
    return k;
  };
  std::vector<PkCase> cases = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(pk.begin(), pk.end() - 1)},
      {"long", [&] { auto k = pk; k.push_back(0); return k; }()},
      {"first coefficient q", with_coeff(0, 3329)},
      {"last coefficient 4095", with_coeff(3 * 256 - 1, 4095)},
  };
  for (auto& c : cases) {
    auto enc = Encapsulate(c.key);
    ASSERT_FALSE(enc.has_value()) << c.name;
    EXPECT_TRUE(enc.error().Is(ErrInvalidPublicKey)) << c.name;
  }
  // q - 1 is in range: the check is exact at the boundary.
  EXPECT_TRUE(Encapsulate(with_coeff(1, 3328)).has_value());

  auto enc = Encapsulate(kp.public_key);
  ASSERT_TRUE(enc.has_value());
  for (size_t size : {size_t{0}, kCiphertextSize - 1, kCiphertextSize + 1}) {
    std::vector<uint8_t> ct(enc->ciphertext.begin(), enc->ciphertext.end());
    ct.resize(size);
    auto dec = Decapsulate(kp.secret_key, ct);
    ASSERT_FALSE(dec.has_value());
    EXPECT_TRUE(dec.error().Is(ErrInvalidCiphertext));
  }
  // The secret key carries H(ek); a mismatch is a corrupt key.
  auto sk = kp.secret_key;
  // Offset 2367 is the last byte of the hash; the 32 bytes after it are the rejection secret z.
  sk[kSecretKeySize - 33] ^= 0x80;
  auto dec = Decapsulate(sk, enc->ciphertext);
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(dec.error().Is(ErrInvalidSecretKey));
}

}  // namespace
}  // namespace nimbra::mlkem
