// The rarer AEADs of ours against their standards' vectors, and the
// failures a framing relies on: a flipped bit, a cut tag, a wrong nonce.
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/aead/aead.h"
#include "common/aead/aesround.h"
#include "common/aead/hex_testing.h"

namespace nimbra::aead {
namespace {

using testing::Hex;

using Maker = Result<AeadPtr> (*)(Bytes);

struct Vector {
  const char* name;
  Maker make;
  const char* key;
  const char* nonce;
  const char* ad;
  const char* plain;
  const char* sealed;  // ciphertext and tag
};

void CheckVector(const Vector& v) {
  SCOPED_TRACE(v.name);
  auto key = Hex(v.key), nonce = Hex(v.nonce), ad = Hex(v.ad), plain = Hex(v.plain), sealed = Hex(v.sealed);
  auto a = v.make(key);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->NonceSize(), nonce.size());
  std::vector<std::byte> out(plain.size() + 16);
  ASSERT_TRUE((*a)->Seal(nonce, plain, out.data(), ad));
  EXPECT_EQ(out, sealed);
  std::vector<std::byte> back(plain.size());
  ASSERT_TRUE((*a)->Open(nonce, sealed, back.data(), ad));
  EXPECT_EQ(back, plain);
}

TEST(RareAead, AegisDraftVectors) {
  const char* k128 = "10010000000000000000000000000000";
  const char* n128 = "10000200000000000000000000000000";
  const char* k256 = "1001000000000000000000000000000000000000000000000000000000000000";
  const char* n256 = "1000020000000000000000000000000000000000000000000000000000000000";
  const char* m32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const char* m14 = "000102030405060708090a0b0c0d";
  const Vector vs[] = {
      {"128L 1", NewAEGIS128L, k128, n128, "", "00000000000000000000000000000000",
       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"128L 2", NewAEGIS128L, k128, n128, "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
      {"128L 3", NewAEGIS128L, k128, n128, "0001020304050607", m32,
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84cc6f3372f6aa1bb82388d695c3962d9a"},
      {"128L 4", NewAEGIS128L, k128, n128, "0001020304050607", m14,
       "79d94593d8c2119d7e8fd9b8fc775c04b3dba849b2701effbe32c7f0fab7"},
      {"256 1", NewAEGIS256, k256, n256, "", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"256 2", NewAEGIS256, k256, n256, "", "", "e3def978a0f054afd1e761d7553afba3"},
      {"256 3", NewAEGIS256, k256, n256, "0001020304050607", m32,
       "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec7118d86f91ee606e9ff26a01b64ccbdd91d"},
      {"256 4", NewAEGIS256, k256, n256, "0001020304050607", m14,
       "f373079ed84b2709faee37358458c60b9c2d33ceb058f96e6dd03c215652"},
  };
  for (const auto& v : vs) CheckVector(v);
}

// The v1.2 KAT files, counts 1 and 2 (the key and nonce 00 01 .. 0f).
TEST(RareAead, AsconKatVectors) {
  const char* k = "000102030405060708090a0b0c0d0e0f";
  const Vector vs[] = {
      {"128 1", NewAscon128, k, k, "", "", "e355159f292911f794cb1432a0103a8a"},
      {"128 2", NewAscon128, k, k, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
      {"128a 1", NewAscon128a, k, k, "", "", "7a834e6f09210957067b10fd831f0078"},
      {"128a 2", NewAscon128a, k, k, "00", "", "af3031b07b129ec84153373ddcaba528"},
  };
  for (const auto& v : vs) CheckVector(v);
}

// KS X 3246 block vectors; GCM itself: our code over AES equals OpenSSL's
// AES-GCM at every length around the block size, with and without data.
TEST(RareAead, LeaBlockVectorsAndOurGcm) {
  struct Block {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  for (const Block& b : {Block{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
                               "9fc84e3528c6c6185532c7a704648bfd"},
                         Block{"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
                               "6fb95e325aad1b878cdcf5357674c6f2"},
                         Block{"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
                               "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"}}) {
    auto key = Hex(b.key), plain = Hex(b.plain);
    std::byte out[16];
    LEAEncryptBlock(key, plain.data(), out);
    EXPECT_EQ(std::vector<std::byte>(out, out + 16), Hex(b.cipher)) << b.key;
  }
  for (size_t k : {16, 24, 32}) {
    std::vector<std::byte> key(k, std::byte{0x42}), nonce(12, std::byte{0x24});
    auto ours = NewGCMOverAES(key), ssl = NewAESGCM(key);
    ASSERT_TRUE(ours && ssl);
    for (size_t n : {0, 1, 15, 16, 17, 33, 1000}) {
      for (size_t adl : {0, 5, 16, 20}) {
        std::vector<std::byte> plain(n), ad(adl);
        for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 3 + k);
        for (size_t i = 0; i < adl; ++i) ad[i] = std::byte(i + 9);
        std::vector<std::byte> a(n + 16), b(n + 16);
        ASSERT_TRUE((*ours)->Seal(nonce, plain, a.data(), ad));
        ASSERT_TRUE((*ssl)->Seal(nonce, plain, b.data(), ad));
        EXPECT_EQ(a, b) << k << " " << n << " " << adl;
      }
    }
  }
}

// Rows of a committed fixture: key nonce ad plaintext sealed, "-" empty.
void CheckFixture(const std::string& file, Maker make) {
  std::ifstream f(NIMBRA_AEAD_TESTDATA "/" + file);
  ASSERT_TRUE(f.good()) << file;
  std::string line;
  int rows = 0;
  auto field = [](const std::string& h) { return h == "-" ? std::string() : h; };
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string k, n, a, p, c;
    in >> k >> n >> a >> p >> c;
    const std::string ad = field(a), plain = field(p);
    CheckVector(Vector{file.c_str(), make, k.c_str(), n.c_str(), ad.c_str(), plain.c_str(), c.c_str()});
    ++rows;
  }
  EXPECT_GT(rows, 20) << file;
}

TEST(RareAead, DeoxysFixture) { CheckFixture("deoxys.txt", NewDeoxysII256); }

// The whole v1.2 known-answer table, every plaintext and associated data
// length 0..32, for both rates.
TEST(RareAead, AsconKatFixture) {
  CheckFixture("ascon128.txt", NewAscon128);
  CheckFixture("ascon128a.txt", NewAscon128a);
}

// RFC 4503 appendix A, the all-zero key without and with the all-zero IV.
// The RFC prints each 16-byte block as a number, most significant byte
// first; the stream leaves the least significant first.
TEST(RareAead, RabbitRfcVectors) {
  auto stream = [](std::string rfc) {
    std::string s;
    for (size_t b = 0; b < rfc.size(); b += 32)
      for (size_t i = 32; i > 0; i -= 2) s += rfc.substr(b + i - 2, 2);
    return s;
  };
  std::vector<std::byte> key(16), iv(8), out(32);
  RabbitKeystream(key, {}, out);
  EXPECT_EQ(testing::ToHex(out), stream("b15754f036a5d6ecf56b45261c4af70288e8d815c59c0c397b696c4789c68aa7"));
  RabbitKeystream(key, iv, MutBytes(out).first(16));
  EXPECT_EQ(testing::ToHex(Bytes(out).first(16)), stream("c6a7275ef85495d87ccd5d376705b7ed"));
}

TEST(RareAead, PortableAesRoundMatchesTheCpu) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    uint8_t in[16], rk[16], a[16], b[16];
    for (auto& x : in) x = uint8_t(rng());
    for (auto& x : rk) x = uint8_t(rng());
    AesRound(in, rk, a);
    AesRoundPortable(in, rk, b);
    ASSERT_EQ(0, std::memcmp(a, b, 16));
  }
}

// Every rare maker: in-place round trips at lengths around the block and
// rate sizes; a flipped bit anywhere, a cut tag, another nonce or other
// associated data fail, and leave no plaintext behind.
TEST(RareAead, RoundTripsAndForgeries) {
  struct Case {
    const char* name;
    Maker make;
    size_t key;
  };
  const Case cases[] = {{"aegis-128l", NewAEGIS128L, 16}, {"aegis-256", NewAEGIS256, 32},
                         {"ascon128", NewAscon128, 16},     {"ascon128a", NewAscon128a, 16},
                         {"lea-128-gcm", NewLEAGCM, 16},   {"lea-192-gcm", NewLEAGCM, 24},
                         {"lea-256-gcm", NewLEAGCM, 32},   {"deoxys-ii-256-128", NewDeoxysII256, 32},
                         {"rabbit128-poly1305", NewRabbit128Poly1305, 16}, {"aez-384", NewAEZ384, 48},
                         // The library-backed methods keep the same promises.
                         {"aes-128-gcm", NewAESGCM, 16}, {"aes-256-gcm", NewAESGCM, 32},
                         {"aes-128-ccm", NewAESCCM, 16}, {"aes-128-gcm-siv", NewAESGCMSIV, 16},
                         {"chacha20-ietf-poly1305", NewChaCha20Poly1305, 32},
                         {"xchacha20-ietf-poly1305", NewXChaCha20Poly1305, 32},
                         {"chacha8-ietf-poly1305", NewChaCha8Poly1305, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> key(c.key);
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 1);
    auto a = c.make(key);
    ASSERT_TRUE(a);
    EXPECT_FALSE(c.make(std::vector<std::byte>(c.key + 1)));
    std::vector<std::byte> nonce((*a)->NonceSize(), std::byte{3}), ad{std::byte{1}, std::byte{2}};
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 2000}) {
      SCOPED_TRACE(n);
      std::vector<std::byte> plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 13 + 5);
      std::vector<std::byte> buf(plain);
      buf.resize(n + 16);
      ASSERT_TRUE((*a)->Seal(nonce, Bytes(buf.data(), n), buf.data(), ad));
      auto sealed = buf;
      ASSERT_TRUE((*a)->Open(nonce, buf, buf.data(), ad));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
      for (size_t bit : {size_t(0), n / 2, n, n + 15}) {
        auto bad = sealed;
        bad[bit] ^= std::byte{0x10};
        std::vector<std::byte> out(n, std::byte{0xAA});
        EXPECT_FALSE((*a)->Open(nonce, bad, out.data(), ad));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0}; }) ||
                    std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0xAA}; }));
      }
      std::vector<std::byte> out(n + 16);
      EXPECT_FALSE((*a)->Open(nonce, Bytes(sealed).first(n + 15), out.data(), ad));
      EXPECT_FALSE((*a)->Open(nonce, Bytes(sealed).first(std::min<size_t>(n, 15)), out.data(), ad));
      auto other = nonce;
      other.back() ^= std::byte{1};
      EXPECT_FALSE((*a)->Open(other, sealed, out.data(), ad));
      EXPECT_FALSE((*a)->Open(nonce, sealed, out.data(), {}));
    }
  }
}

// AEZ: the reference vectors (16-byte nonce, three associated-data strings,
// tau 0 and 16) and seals in the method's shape through the general form,
// every message length from 0 (the prf), through 1..31 enciphered bytes
// (tiny) to core with and without a fragment; the rows the method's AEAD
// can express (tau 16, at most one non-empty string) through it as well.
// Both rounds, the CPU's and the portable one. A flipped bit fails, and
// the general form takes 48-byte keys only.
TEST(RareAead, AezFixture) {
  std::ifstream f(NIMBRA_AEAD_TESTDATA "/aez.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int rows = 0, aead = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(rows);
    std::istringstream in(line);
    std::string k, n, a, p, c;
    size_t tau = 0;
    in >> k >> n >> a >> tau >> p >> c;
    const auto key = Hex(k), nonce = Hex(n), plain = Hex(p == "-" ? "" : p), sealed = Hex(c == "-" ? "" : c);
    std::vector<std::vector<std::byte>> strings;
    for (std::istringstream list(a == "-" ? "" : a); std::getline(list, p, ',');) strings.push_back(Hex(p == "." ? "" : p));
    const std::vector<Bytes> ad(strings.begin(), strings.end());
    for (bool portable : {false, true}) {
      auto enc = AEZEncrypt(key, nonce, ad, tau, plain, portable);
      ASSERT_TRUE(enc);
      EXPECT_EQ(*enc, sealed) << portable;
      auto dec = AEZDecrypt(key, nonce, ad, tau, sealed, portable);
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, plain) << portable;
    }
    if (tau) {
      auto bad = sealed;
      bad[bad.size() / 2] ^= std::byte{1};
      EXPECT_FALSE(AEZDecrypt(key, nonce, ad, tau, bad));
    }
    if (tau == 16 && nonce.size() == 12 && (ad.empty() || (ad.size() == 1 && !ad[0].empty()))) {
      const std::string adhex = ad.empty() ? "" : testing::ToHex(ad[0]);
      CheckVector(Vector{"aez-384", NewAEZ384, k.c_str(), n.c_str(), adhex.c_str(), testing::ToHex(plain).c_str(),
                         c.c_str()});
      ++aead;
    }
    ++rows;
  }
  EXPECT_GT(rows, 150);
  EXPECT_GT(aead, 20);
  EXPECT_FALSE(AEZEncrypt(std::vector<std::byte>(32), {}, {}, 16, {}));
}

}  // namespace
}  // namespace nimbra::aead
