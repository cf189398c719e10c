/*
 * Exercises the record layer with a sealing and an opening cipher built from the same keys, as the
 * two ends of one direction. The round trip runs over several suites, because the nonce and
 * authenticated data differ between TLS 1.3 and TLS 1.2. Separate tests cover TLS 1.3 padding and
 * the header check that frames incoming bytes.
 */
#include <gtest/gtest.h>

#include "component/tlsengine/record.h"

namespace nimbra::tlsengine {
namespace {

// Fixed filler bytes make the keys repeatable. For TLS 1.2 the iv size must suit the cipher, 12
// bytes for ChaCha20-Poly1305 and 4 otherwise, or RecordCipher::New refuses it.
TrafficKeys Keys(uint16_t suite, bool tls13) {
  auto s = *LookupSuite(suite);
  if (tls13) return TrafficKeys::FromSecret(s, Bytes(HashLen(s.hash), 7));
  TrafficKeys k;
  k.suite = s;
  k.tls13 = false;
  k.key.assign(s.KeyLen(), 9);
  k.iv.assign(s.cipher == Cipher::kChaCha20Poly1305 ? 12 : 4, 3);
  return k;
}

// tls13 has to agree with the suite, as Keys does not derive one from the other.
struct Case {
  uint16_t suite;
  bool tls13;
};

class RecordRoundTrip : public ::testing::TestWithParam<Case> {};

// Sealed records open on the other side in sequence; a flipped bit, a
// replayed record or a cut record fails.
TEST_P(RecordRoundTrip, SealOpenAndTamper) {
  auto k = Keys(GetParam().suite, GetParam().tls13);
  auto tx = RecordCipher::New(k);
  auto rx = RecordCipher::New(k);
  ASSERT_TRUE(tx && rx);
  std::vector<Bytes> records;
  // Covers an empty record, where TLS 1.3 encrypts just the type byte, up to the largest plaintext
  // allowed.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, kMaxPlaintext}) {
    Bytes rec(tx->Prefix() + n + tx->Suffix());
    for (size_t i = 0; i < n; i++) rec[tx->Prefix() + i] = static_cast<uint8_t>(i);
    size_t len = tx->Seal(kApplicationData, rec.data(), n);
    rec.resize(len);
    auto l = RecordLength(rec);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, len);
    records.push_back(rec);
  }
  // Copied before the loop because Open decrypts in place and would spoil the sealed bytes.
  Bytes replay = records[1];
  for (auto& rec : records) {
    auto o = rx->Open(rec.data(), rec.size());
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->type, kApplicationData);
    for (size_t i = 0; i < o->len; i++) ASSERT_EQ(o->data[i], static_cast<uint8_t>(i));
  }
  // The record was sealed at sequence 1, but rx has opened four records and now expects sequence
  // 4.
  EXPECT_FALSE(rx->Open(replay.data(), replay.size()).has_value());

  auto rx2 = RecordCipher::New(k);
  Bytes bad = records[0];
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(rx2->Open(bad.data(), bad.size()).has_value());
  // Three payload bytes are fewer than a tag, so the length check refuses the record before
  // decryption.
  Bytes cut(records[0].begin(), records[0].begin() + kHeaderLen + 3);
  EXPECT_FALSE(rx2->Open(cut.data(), cut.size()).has_value());
}

// Together these reach the three nonce layouts: TLS 1.3, TLS 1.2 with explicit nonce bytes, and
// TLS 1.2 ChaCha20-Poly1305 with none.
INSTANTIATE_TEST_SUITE_P(Suites, RecordRoundTrip,
                         ::testing::Values(Case{0x1301, true}, Case{0x1302, true}, Case{0x1303, true},
                                           Case{0xc02f, false}, Case{0xc030, false}, Case{0xcca8, false}));

// TLS 1.3 padding lengthens the record and opens to the same content.
TEST(RecordPadding, OpensToTheContent) {
  auto k = Keys(0x1303, true);
  auto tx = RecordCipher::New(k);
  auto rx = RecordCipher::New(k);
  ASSERT_TRUE(tx && rx);
  const size_t n = 40, pad = 700;
  // The 0xee fill proves that Seal clears the padding itself; a leftover byte would be taken for
  // the content type.
  Bytes rec(tx->Prefix() + n + tx->Suffix() + pad, 0xee);
  for (size_t i = 0; i < n; i++) rec[tx->Prefix() + i] = static_cast<uint8_t>(i + 1);
  size_t len = tx->Seal(kHandshake, rec.data(), n, pad);
  EXPECT_EQ(len, kHeaderLen + n + 1 + pad + Aead::kTagLen);
  auto o = rx->Open(rec.data(), len);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->type, kHandshake);
  ASSERT_EQ(o->len, n);
  for (size_t i = 0; i < n; i++) EXPECT_EQ(o->data[i], static_cast<uint8_t>(i + 1));
}

TEST(RecordLength, Headers) {
  // 0x4800 is 18432, that is 16384 plus 2048, the largest payload accepted. The two-byte header
  // succeeds with length 0, meaning more bytes are needed, while 'G' and 24 fall outside the
  // record types 20 to 23.
  struct {
    Bytes header;
    bool ok;
    size_t len;
  } cases[] = {
      {{22, 3, 1, 0, 5}, true, 10},
      {{23, 3, 3, 0x48, 0x00}, true, 5 + 0x4800},
      {{23, 3, 3, 0x48, 0x01}, false, 0},  // above the largest expansion
      {{0x16, 3}, true, 0},                // needs more bytes
      {{'G', 'E', 'T', ' ', '/'}, false, 0},
      {{24, 3, 3, 0, 1}, false, 0},
  };
  for (const auto& c : cases) {
    auto r = RecordLength(c.header);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.len);
    }
  }
}

}  // namespace
}  // namespace nimbra::tlsengine
