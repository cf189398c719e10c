/*
 * Checks HPKE against stored vectors and a published RFC 9180 example, then its refusals. The
 * known-answer tests pass a fixed ikm_e, which makes the sender's output repeatable; the others
 * use random keys and check only behaviour. Sender and recipient are mostly set up as a pair, so
 * that one side's output feeds the other.
 */
#include "component/hpke/hpke.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "component/hpke/vectors_testing.h"

namespace nimbra::hpke {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies arrays and strings into a vector, so they compare directly with the vectors' values.
template <typename C>
Bytes B(const C& c) {
  return Bytes(c.begin(), c.end());
}

auto LoadVectors() { return testing::LoadVectors(NIMBRA_HPKE_TESTDATA "/vectors.txt"); }
using testing::Unhex;

TEST(Hpke, MatchesKnownAnswersForEveryAead) {
  auto vectors = LoadVectors();
  // LoadVectors returns an empty list for a file it cannot open, and the loop would then pass
  // without testing anything.
  ASSERT_EQ(vectors.size(), 3u);
  for (auto& v : vectors) {
    // The id is stored as two bytes, high byte first: 00 03 becomes 3.
    Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, static_cast<uint16_t>(v["aead"][0] << 8 | v["aead"][1])};
    SCOPED_TRACE(suite.aead);
    auto recipient_keys = DeriveKeyPair(v["ikmR"]);
    ASSERT_TRUE(recipient_keys.has_value());
    EXPECT_EQ(B(recipient_keys->private_key), v["skRm"]);
    EXPECT_EQ(B(recipient_keys->public_key), v["pkRm"]);

    auto sender = SetupBaseSender(suite, v["pkRm"], v["info"], v["ikmE"]);
    ASSERT_TRUE(sender.has_value()) << sender.error().Message();
    EXPECT_EQ(B(sender->enc), v["enc"]);
    auto recipient = SetupBaseRecipient(suite, sender->enc, v["skRm"], v["info"]);
    ASSERT_TRUE(recipient.has_value());

    // Three messages on one context show that both sides advance their nonce in step.
    for (int seq = 0; seq < 3; ++seq) {
      std::string n = std::to_string(seq);
      auto ct = sender->context.Seal(v["aad" + n], v["pt" + n]);
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(*ct, v["ct" + n]);
      auto pt = recipient->Open(v["aad" + n], *ct);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(*pt, v["pt" + n]);
    }
    // Export belongs to the base class, so one loop can check that both sides export the same
    // bytes, here after messages have passed.
    for (auto* ctx : {static_cast<const Context*>(&sender->context), static_cast<const Context*>(&*recipient)}) {
      EXPECT_EQ(ctx->Export(v["exp_ctx"], 32).value(), v["exp_32"]);
      // 48 bytes need a second HKDF block, which the 32-byte export does not reach.
      EXPECT_EQ(ctx->Export({}, 48).value(), v["exp_empty_48"]);
    }
  }
}

// The first encryption of RFC 9180, appendix A.1.1.
TEST(Hpke, MatchesRfc9180FirstMessage) {
  auto sender = SetupBaseSender(Suite{}, Unhex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d"),
                                Unhex("4f6465206f6e2061204772656369616e2055726e"),
                                Unhex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(sender.has_value());
  // The 29 bytes of text and the 16-byte tag make the 45 bytes expected below.
  std::string pt = "Beauty is truth, truth beauty", aad = "Count-0";
  auto ct = sender->context.Seal(B(aad), B(pt));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(*ct, Unhex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"));
}

TEST(Hpke, OpenFailuresLeaveTheSequenceInPlace) {
  auto keys = GenerateKeyPair();
  Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadChaCha20Poly1305};
  auto sender = SetupBaseSender(suite, keys.public_key, Bytes{'i'});
  ASSERT_TRUE(sender.has_value());
  auto recipient = SetupBaseRecipient(suite, sender->enc, keys.private_key, Bytes{'i'});
  ASSERT_TRUE(recipient.has_value());
  Bytes aad{1, 2, 3};
  auto ct0 = sender->context.Seal(aad, Bytes{'a'}).value();
  auto ct1 = sender->context.Seal(aad, Bytes{'b'}).value();

  struct Case {
    const char* name;
    Bytes aad, ct;
  };
  Bytes flipped = ct0;
  // ct0 is one ciphertext byte and a 16-byte tag, so this alters the ciphertext and leaves the tag
  // alone.
  flipped[0] ^= 1;
  // ct1 is genuine but was sealed with sequence 1, so it fails while the recipient still expects
  // 0. Fifteen bytes is one short of a tag.
  std::vector<Case> bad = {
      {"tampered", aad, flipped},
      {"other aad", Bytes{1, 2}, ct0},
      {"out of order", aad, ct1},
      {"shorter than a tag", aad, Bytes(15, 0)},
  };
  for (auto& c : bad) {
    auto r = recipient->Open(c.aad, c.ct);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrOpen)) << c.name;
    EXPECT_EQ(recipient->sequence(), 0u) << c.name;
  }
  // After four refusals the genuine messages still open in order, which would fail had any refusal
  // moved the sequence.
  EXPECT_EQ(recipient->Open(aad, ct0).value(), Bytes{'a'});
  EXPECT_EQ(recipient->Open(aad, ct1).value(), Bytes{'b'});

  // Another info gives another key schedule.
  auto stranger = SetupBaseRecipient(suite, sender->enc, keys.private_key, Bytes{'j'});
  // Set-up cannot notice the differing info; the mismatch shows only when a message is opened.
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(stranger->Open(aad, ct0).has_value());
}

TEST(Hpke, RefusesBadSuitesAndKeys) {
  auto keys = GenerateKeyPair();
  const Suite good{};
  // Each suite has one unsupported id: the kem, the kdf, then the aead.
  for (Suite s : {Suite{0x0010, 1, 1}, Suite{0x0020, 2, 1}, Suite{0x0020, 1, 4}}) {
    auto r = SetupBaseSender(s, keys.public_key, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnsupportedSuite));
  }
  // A small-order point gives an all-zero shared secret, which is refused.
  Bytes zero(32, 0);
  EXPECT_TRUE(SetupBaseSender(good, zero, {}).error().Is(ErrInvalidKey));
  EXPECT_TRUE(SetupBaseRecipient(good, zero, keys.private_key, {}).error().Is(ErrInvalidKey));
  // One byte short, so the size check refuses it before libcrypto sees it.
  EXPECT_TRUE(SetupBaseSender(good, Bytes(31, 9), {}).error().Is(ErrInvalidKey));

  // An export-only context sets up normally and still exports, but has no key to seal with.
  auto export_only = SetupBaseSender(Suite{0x0020, 1, kAeadExportOnly}, keys.public_key, {});
  ASSERT_TRUE(export_only.has_value());
  EXPECT_FALSE(export_only->context.Seal({}, Bytes{1}).has_value());
  EXPECT_EQ(export_only->context.Export({}, 16).value().size(), 16u);
}

}  // namespace
}  // namespace nimbra::hpke
