/*
 * Checks the AEAD constructors and the raw ChaCha core against published vectors, against each
 * other and against fixture files read at run time. Known answers pin the exact bytes; round
 * trips, in-place calls and flipped bits then check that sealing and opening agree and that
 * tampering is refused. The 20-round construction, matched to the RFC in the first test, is the
 * reference for the library-split test.
 */
#include "common/aead/aead.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/aead/chacha.h"
#include "common/aead/hex_testing.h"

namespace nimbra::aead {
namespace {

using testing::Hex;
using testing::ToHex;

std::vector<std::byte> Text(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// RFC 8439 section 2.8.2.
constexpr std::string_view kRfcKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kRfcNonce = "070000004041424344454647";
constexpr std::string_view kRfcAd = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view kRfcPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
// Ciphertext with the 16-byte tag appended, the layout Seal writes: 114 bytes of text give 130
// bytes, or 260 hex digits.
constexpr std::string_view kRfcSealed =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905"
    "d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

TEST(Aead, KnownAnswersAndRoundTrips) {
  auto key = Hex(kRfcKey);
  auto nonce = Hex(kRfcNonce);
  auto ad = Hex(kRfcAd);
  auto plain = Text(kRfcPlain);
  auto evp = NewChaCha20Poly1305(key);
  ASSERT_TRUE(evp);
  std::vector<std::byte> out(plain.size() + 16);
  ASSERT_TRUE((*evp)->Seal(nonce, plain, out.data(), ad));
  EXPECT_EQ(ToHex(out), kRfcSealed);

  // Our core at 20 rounds is the standard construction: the 8-round AEAD
  // shares every line with it but the round count.
  auto ours = NewChaChaPoly1305Rounds(key, 20);
  std::vector<std::byte> mine(plain.size() + 16);
  ASSERT_TRUE((*ours)->Seal(nonce, plain, mine.data(), ad));
  EXPECT_EQ(ToHex(mine), kRfcSealed);
  std::vector<std::byte> back(plain.size());
  ASSERT_TRUE((*evp)->Open(nonce, out, back.data(), ad));
  EXPECT_EQ(back, plain);
  out[5] ^= std::byte{1};
  EXPECT_TRUE((*evp)->Open(nonce, out, back.data(), ad).error().Is(ErrOpen));

  struct Case {
    const char* name;
    // A plain function pointer fits because each constructor in the table takes just the key; the
    // two NewAESGCM rows differ in key length alone.
    Result<AeadPtr> (*make)(Bytes);
    size_t key;
    size_t nonce;
  };
  for (const Case& c : {Case{"aes-128-gcm", NewAESGCM, 16, 12}, Case{"aes-256-gcm", NewAESGCM, 32, 12},
                        Case{"aes-192-ccm", NewAESCCM, 24, 12}, Case{"xchacha20", NewXChaCha20Poly1305, 32, 24},
                        Case{"chacha8", NewChaCha8Poly1305, 32, 12}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> k(c.key, std::byte{7}), n(c.nonce, std::byte{9});
    auto a = c.make(k);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->NonceSize(), c.nonce);
    std::vector<std::byte> buf(plain.begin(), plain.end());
    buf.resize(plain.size() + 16);
    ASSERT_TRUE((*a)->Seal(n, Bytes(buf.data(), plain.size()), buf.data(), ad));  // in place
    ASSERT_TRUE((*a)->Open(n, buf, buf.data(), ad));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    // Open has just put the plaintext back at the front of buf, so it can be sealed again, this
    // time with empty associated data.
    ASSERT_TRUE((*a)->Seal(n, Bytes(buf.data(), plain.size()), buf.data(), {}));
    // The last byte belongs to the tag, so this checks that the comparison reaches the tag's end.
    buf.back() ^= std::byte{0x80};
    EXPECT_FALSE((*a)->Open(n, buf, buf.data(), {}));
    // One byte short gives 15, 31, 23, 31 and 31, none of them a key length these ciphers take, so
    // the constructor must return an error.
    EXPECT_FALSE(c.make(std::vector<std::byte>(c.key - 1)));
  }
}

// ChaCha20-Poly1305 takes one library below a size and the other above:
// each side of the split, with and without associated data and in place,
// must equal our own 20-round construction and open what it sealed.
TEST(Aead, ChaCha20Poly1305AcrossTheLibrarySplit) {
  std::vector<std::byte> key(32), nonce(12, std::byte{3});
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 1);
  auto lib = NewChaCha20Poly1305(key);
  auto ours = NewChaChaPoly1305Rounds(key, 20);
  ASSERT_TRUE(lib && ours);
  const auto ad = Hex(kRfcAd);
  // Zero leaves only a tag; 1023 to 1025 step across a 1 KiB boundary; 16383 is 255 whole 64-byte
  // ChaCha blocks and 63 bytes more, so it ends in a partial block.
  for (size_t n : {size_t{0}, size_t{2}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{16383}}) {
    for (bool with_ad : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "size " << n << (with_ad ? " with ad" : ""));
      Bytes a = with_ad ? Bytes(ad) : Bytes{};
      std::vector<std::byte> plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 31 + n);
      // buf starts as a copy of the plaintext and grows by the tag, so the library works in place
      // while want gets the reference output from a separate buffer.
      std::vector<std::byte> want(n + 16), buf(plain);
      buf.resize(n + 16);
      ASSERT_TRUE((*ours)->Seal(nonce, plain, want.data(), a));
      ASSERT_TRUE((*lib)->Seal(nonce, Bytes(buf.data(), n), buf.data(), a));
      EXPECT_EQ(buf, want);
      ASSERT_TRUE((*lib)->Open(nonce, buf, buf.data(), a));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
      // For n = 0 this is the first tag byte; for the other sizes n / 2 falls in the ciphertext,
      // such as byte 1 of 2.
      want[n / 2] ^= std::byte{0x40};
      std::vector<std::byte> back(n);
      EXPECT_TRUE((*lib)->Open(nonce, want, back.data(), a).error().Is(ErrOpen));
    }
  }
}

TEST(ChaCha, StreamVectorsAndCounterWrap) {
  // RFC 8439 section 2.4.2: counter 1.
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = Hex("000000000000004a00000000");
  std::string sun =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  auto plain = Text(sun);
  std::vector<std::byte> out(plain.size());
  ChaChaStream s(std::span<const std::byte, 32>(key.data(), 32), nonce, 20, 1);
  // Split across calls: the stream continues where it stopped.
  s.XOR(Bytes(plain).first(7), out.data());
  // Seven bytes leave the first 64-byte block unfinished, so this call must begin at keystream
  // byte 7 rather than at a new block.
  s.XOR(Bytes(plain).subspan(7), out.data() + 7);
  EXPECT_EQ(ToHex(out).substr(0, 32), "6e2e359a2568f98041ba0728dd0d6981");

  // HChaCha20, draft-irtf-cfrg-xchacha section 2.2.1.
  auto hin = Hex("000000090000004a0000000031415927");
  auto sub = HChaCha20(std::span<const std::byte, 32>(key.data(), 32), std::span<const std::byte, 16>(hin.data(), 16));
  EXPECT_EQ(ToHex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // A 32-bit counter at its last value wraps to 0 instead of failing.
  std::vector<std::byte> n12(12);
  ChaChaStream w(std::span<const std::byte, 32>(key.data(), 32), n12, 20, 0xFFFFFFFF);
  std::byte a[64], b[64], z[64];
  w.Block(a);
  // The first call used counter 0xFFFFFFFF, so b must be the block for counter 0, which z gets
  // from a fresh stream with the same key and nonce.
  w.Block(b);
  ChaChaStream zero(std::span<const std::byte, 32>(key.data(), 32), n12, 20, 0);
  zero.Block(z);
  EXPECT_EQ(0, std::memcmp(b, z, 64));
}

// Fixture columns are split on whitespace, where an empty field would vanish and shift the rest,
// so a lone dash marks one.
std::vector<std::byte> HexOrEmpty(const std::string& h) { return h == "-" ? std::vector<std::byte>{} : Hex(h); }

// Our AES-GCM-SIV against RFC 8452 and the committed fixture; our 8-round
// ChaCha core against its fixture.
TEST(Aead, GcmSivAndChaCha8Fixtures) {
  auto rfc = NewAESGCMSIV(Hex("01000000000000000000000000000000"));
  std::byte tag[16];
  ASSERT_TRUE((*rfc)->Seal(Hex("030000000000000000000000"), {}, tag, {}));
  EXPECT_EQ(ToHex(Bytes(tag, 16)), "dc20e2d83f25705bb49e439eca56de25");

  const std::string dir = NIMBRA_AEAD_TESTDATA;
  std::ifstream f(dir + "/gcmsiv.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string k, n, a, p, c;
    in >> k >> n >> a >> p >> c;
    auto key = Hex(k), nonce = Hex(n), ad = HexOrEmpty(a), plain = HexOrEmpty(p), sealed = Hex(c);
    auto siv = NewAESGCMSIV(key);
    ASSERT_TRUE(siv);
    std::vector<std::byte> out(plain.size() + 16);
    ASSERT_TRUE((*siv)->Seal(nonce, plain, out.data(), ad));
    EXPECT_EQ(out, sealed) << line;
    std::vector<std::byte> back(plain.size());
    ASSERT_TRUE((*siv)->Open(nonce, sealed, back.data(), ad));
    EXPECT_EQ(back, plain);
    // When the row's plaintext is empty this byte is part of the tag, otherwise of the ciphertext;
    // both must be refused.
    sealed[0] ^= std::byte{1};
    EXPECT_FALSE((*siv)->Open(nonce, sealed, back.data(), ad));
    ++rows;
  }
  // Keeps a truncated fixture from passing merely because the loop found few rows.
  EXPECT_GT(rows, 50);

  std::ifstream g(dir + "/chacha8.txt");
  std::string k, n, ks;
  g >> k >> n >> ks;
  auto key = Hex(k), nonce = Hex(n);
  // Two hex digits make a byte, and XOR with zeros yields the keystream itself.
  std::vector<std::byte> zeros(ks.size() / 2), out(zeros.size());
  ChaChaStream s(std::span<const std::byte, 32>(key.data(), 32), nonce, 8, 0);
  s.XOR(zeros, out.data());
  EXPECT_EQ(ToHex(out), ks);
}

}  // namespace
}  // namespace nimbra::aead
