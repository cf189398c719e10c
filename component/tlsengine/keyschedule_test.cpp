// The TLS 1.3 key schedule against the "Simple 1-RTT Handshake" trace of
// RFC 8448 (values in testdata/rfc8448.h).
#include <gtest/gtest.h>

#include "component/tlsengine/handshake.h"
#include "component/tlsengine/testdata/rfc8448.h"

namespace nimbra::tlsengine::keyschedule_test {
namespace {

// Characters other than digits and lowercase a to f are skipped, which lets vectors contain
// spaces; uppercase digits would be dropped too. A lone last digit yields no byte.
Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // The first digit of a pair waits in hi: '9' then 'b' gives 9 << 4 | 11 = 0x9b.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

using namespace rfc8448;

TEST(KeySchedule, Rfc8448SimpleHandshake) {
  auto client = KeyShareFromPrivate(group::kX25519, Hex(kClientPrivate));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->Public(), Hex(kClientPublic));
  auto shared = (*client)->Agree(Hex(kServerPublic));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, Hex(kSharedSecret));

  KeySchedule13 ks;
  // The trace uses no PSK, so this takes the zero-filled input in Init.
  ks.Init(Hash::kSha256, {});
  EXPECT_EQ(ks.early, Hex(kEarlySecret));
  // SetShared computes this value internally without keeping it, so it is checked here on its own.
  EXPECT_EQ(ks.DeriveSecret(ks.early, "derived", ks.EmptyHash()), Hex(kDerivedEarly));
  ks.SetShared(*shared);
  EXPECT_EQ(ks.handshake, Hex(kHandshakeSecret));
  EXPECT_EQ(ks.master, Hex(kMasterSecret));

  // The transcript hash comes from the trace, so this tests derivation alone. The two secrets
  // differ only in their label.
  Bytes s_hs = ks.DeriveSecret(ks.handshake, "s hs traffic", Hex(kHashHelloToServerHello));
  Bytes c_hs = ks.DeriveSecret(ks.handshake, "c hs traffic", Hex(kHashHelloToServerHello));
  EXPECT_EQ(s_hs, Hex(kServerHandshakeTraffic));
  EXPECT_EQ(c_hs, Hex(kClientHandshakeTraffic));
  // Suite 0x1301 is AES-128-GCM with SHA-256, matching the hash given to Init.
  auto keys = TrafficKeys::FromSecret(*LookupSuite(0x1301), s_hs);
  EXPECT_EQ(keys.key, Hex(kServerHandshakeKey));
  EXPECT_EQ(keys.iv, Hex(kServerHandshakeIv));
}

// The server's own side of the same exchange gives the same secret.
TEST(KeySchedule, Rfc8448ServerShare) {
  auto server = KeyShareFromPrivate(group::kX25519, Hex(kServerPrivate));
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->Public(), Hex(kServerPublic));
  auto shared = (*server)->Agree(Hex(kClientPublic));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, Hex(kSharedSecret));
}

// Small-order X25519 points give an all-zero secret, which is refused.
TEST(KeySchedule, RefusesSmallOrderPeerKey) {
  // A random share is enough here, since the zero point gives a zero secret with whatever private
  // key.
  auto share = GenerateKeyShare(group::kX25519);
  ASSERT_TRUE(share.has_value());
  Bytes zero(32, 0);
  EXPECT_FALSE((*share)->Agree(zero).has_value());
  // A key one byte short of X25519's 32 must be refused as well.
  EXPECT_FALSE((*share)->Agree(Bytes(31, 1)).has_value());
}

TEST(KeySchedule, Prf12Vector) {
  // The TLS 1.2 PRF with SHA-256 (the widely published test of the IETF TLS list).
  Bytes secret = Hex("9b be 43 6b a9 40 f0 17 b1 76 52 84 9a 71 db 35");
  Bytes seed = Hex("a0 ba 9f 93 6c da 31 18 27 a6 f7 96 ff d5 19 8c");
  // SHA-256 yields 32 bytes a round, so 100 bytes take four rounds with the last cut to 4, which
  // covers both the chaining and the truncation.
  Bytes out = Prf12(Hash::kSha256, secret, "test label", seed, 100);
  EXPECT_EQ(out, Hex("e3 f2 29 ba 72 7b e1 7b 8d 12 26 20 55 7c d4 53 c2 aa b2 1d 07 c3 d4 95 32 9b 52 d4 e6 1e db 5a"
                     "6b 30 17 91 e9 0d 35 c9 c9 a4 6b 4e 14 ba f9 af 0f a0 22 f7 07 7d ef 17 ab fd 37 97 c0 56 4b ab"
                     "4f bc 91 66 6e 9d ef 9b 97 fc e3 4f 79 67 89 ba a4 80 82 d1 22 ee 42 c5 a7 2e 5a 51 10 ff f7 01"
                     "87 34 7b 66"));
}

}  // namespace
}  // namespace nimbra::tlsengine::keyschedule_test
