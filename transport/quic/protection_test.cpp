/*
 * Checks the wire encoding and packet protection against fixed hex vectors, and the packet AEAD
 * against the library's other AEAD interface. The vector tests protect a plain packet, compare it
 * byte for byte, then parse, unmask and open the expected bytes, so an error shared by sender and
 * receiver code cannot cancel out. Further tables feed the parsers boundary values and malformed
 * headers.
 */
#include "transport/quic/protection.h"

#include <gtest/gtest.h>

#include "transport/quic/packet.h"
#include "transport/quic/vectors_test_data.h"

namespace nimbra::quic {
namespace {

namespace te = tlsengine;

// Takes digits in pairs and drops an odd last one. Digits that std::stoi cannot read make it
// throw, which fails the test.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes lowercase, so expected strings must be lowercase too: 0x4f becomes "4f".
std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Both sides' Initial keys come from this one ID, the server's packets included; it also enters
// the Retry tag.
const Bytes kDcid = Hex("8394c8f03e515708");

TEST(QuicVarint, DecodesRfcExamplesAndRoundTrips) {
  struct Case {
    const char* hex;
    uint64_t value;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652ull}, {"9d7f3e7d", 494878333}, {"7bbd", 15293},
               {"25", 37}, {"4025", 37}};
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    Reader r(b);
    EXPECT_EQ(r.Varint(), c.value) << c.hex;
    EXPECT_TRUE(r.Done()) << c.hex;
  }
  // Values on both sides of the points where the encoding grows: 63 and 64, 16383 and 16384,
  // 1073741823 and 1073741824.
  for (uint64_t v : std::initializer_list<uint64_t>{0, 63, 64, 16383, 16384, 1073741823, 1073741824, kMaxVarint}) {
    Bytes b;
    AppendVarint(b, v);
    EXPECT_EQ(b.size(), VarintLen(v));
    Reader r(b);
    EXPECT_EQ(r.Varint(), v);
  }
  // A varint cut short fails the reader instead of reading past the end.
  Bytes cut = Hex("9d7f3e");
  // 0x9d announces 4 bytes and only 3 are there.
  Reader r(cut);
  r.Varint();
  EXPECT_FALSE(r.Ok());
}

TEST(QuicPacketNumber, DecodesAndSizesAsTheRfcExamples) {
  // The next number expected is 0xa82f30eb. The candidate with low bytes 0x9b32 lies 0x6a47 ahead,
  // within half the 16-bit window (0x8000), so the high bytes stay.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // The distance is 0x734f, or 29519; doubled it still fits 16 bits. On the next line it is 65611,
  // which needs a third byte.
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
  // Near zero the window must not underflow.
  EXPECT_EQ(DecodePacketNumber(0, 1, 1), 1u);
  // The truncated byte 0x00 must carry into the next window, since 0x100 is the number expected
  // after 0xff.
  EXPECT_EQ(DecodePacketNumber(0xff, 0x00, 1), 0x100u);
  EXPECT_EQ(PacketNumberLen(0, -1), 1u);
}

TEST(QuicInitial, KeysMatchAppendixA) {
  auto s = DeriveInitialSecrets(kVersion1, kDcid);
  EXPECT_EQ(ToHex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(ToHex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto c = PacketProtector::FromSecret(te::Cipher::kAes128Gcm, te::Hash::kSha256, s.client, kVersion1);
  ASSERT_TRUE(c);
  // Comparing the header key also covers the label and key length chosen for the version.
  EXPECT_EQ(ToHex(c->HpKey()), "9f50449e04a0e810283a1e9933adedd2");
  auto v2 = DeriveInitialSecrets(kVersion2, kDcid);
  EXPECT_EQ(ToHex(v2.client), "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b");
  auto c2 = PacketProtector::FromSecret(te::Cipher::kAes128Gcm, te::Hash::kSha256, v2.client, kVersion2);
  ASSERT_TRUE(c2);
  EXPECT_EQ(ToHex(c2->HpKey()), "45b95e15235d6f45a6b19cbcb0294ba9");
}

// Builds a long-header packet from its unprotected header and payload, as
// the sender does, and compares with the RFC's protected bytes; then opens
// the protected bytes as a receiver does.
struct LongCase {
  const char* name;
  uint32_t version;
  // Whose Initial keys protect the packet, not which role the test plays.
  bool client;
  // Ends with the unmasked packet number, whose length is in the low two bits of the first byte.
  const char* header;
  const char* payload;
  // Zero bytes are added to the payload up to this length; 0 adds none. In the client cases 4
  // number bytes, 1162 payload bytes and the 16-byte tag make 1182, which is what the header's
  // length field 0x449e says.
  size_t pad_to;
  // The full protected packet, tag included.
  const char* packet;
};

TEST(QuicInitial, ProtectsAndOpensAppendixPackets) {
  LongCase cases[] = {
      {"v1 client", kVersion1, true, "c300000001088394c8f03e5157080000449e00000002", testdata::kV1ClientPayload, 1162,
       testdata::kV1ClientPacket},
      {"v1 server", kVersion1, false, "c1000000010008f067a5502a4262b50040750001", testdata::kV1ServerPayload, 0,
       testdata::kV1ServerPacket},
      {"v2 client", kVersion2, true, "d36b3343cf088394c8f03e5157080000449e00000002", testdata::kV1ClientPayload, 1162,
       testdata::kV2ClientPacket},
      {"v2 server", kVersion2, false, "d16b3343cf0008f067a5502a4262b50040750001", testdata::kV1ServerPayload, 0,
       testdata::kV2ServerPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = Hex(c.header);
    Bytes payload = Hex(c.payload);
    if (payload.size() < c.pad_to) payload.resize(c.pad_to, 0);
    Bytes want = Hex(c.packet);
    auto keys = InitialKeys(c.version, kDcid, c.client);
    ASSERT_TRUE(keys);
    // For the first case the header has 22 bytes and 0xc3 gives a 4-byte number, so pn_offset is
    // 18.
    size_t pn_len = (header[0] & 3) + 1;
    size_t pn_offset = header.size() - pn_len;
    uint64_t pn = 0;
    for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | header[pn_offset + i];
    Bytes pkt = header;
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // Seal writes the tag right behind the payload, so the room must exist beforehand.
    pkt.resize(pkt.size() + kTagLen);
    // The associated data is the header before masking, hence Seal first and ProtectHeader second.
    // The other order would authenticate masked bytes and sample plaintext.
    ASSERT_TRUE(keys->packet.Seal(pn, ByteView(pkt.data(), header.size()), pkt.data() + header.size(), payload.size()));
    ASSERT_TRUE(ProtectHeader(keys->header, pkt.data(), pkt.size(), pn_offset, pn_len));
    EXPECT_EQ(ToHex(pkt), ToHex(want));

    // Receiver side: parse, unmask, open.
    auto h = ParseHeader(want, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::kInitial);
    EXPECT_EQ(h->packet_len, want.size());
    auto open = InitialKeys(c.version, kDcid, c.client);
    ASSERT_TRUE(open);
    // Unmasking and opening work in place, so want is copied and stays intact for the tampering
    // check below.
    Bytes got = want;
    size_t l = UnprotectHeader(open->header, got.data(), got.size(), h->pn_offset);
    // Unmasking must give back the length before the header can be split from the payload.
    ASSERT_EQ(l, pn_len);
    EXPECT_EQ(ToHex(ByteView(got.data(), h->pn_offset + l)), ToHex(header));
    ASSERT_TRUE(open->packet.Open(pn, ByteView(got.data(), h->pn_offset + l), got.data() + h->pn_offset + l,
                                  got.size() - h->pn_offset - l));
    EXPECT_EQ(ToHex(ByteView(got.data() + header.size(), payload.size())), ToHex(payload));
    // A flipped bit anywhere in the payload fails the tag.
    Bytes bad = want;
    // 20 from the end is 4 bytes before the 16-byte tag: inside the ciphertext but past the header
    // sample. The header still unmasks correctly and only the tag check can fail.
    bad[want.size() - 20] ^= 1;
    auto o2 = InitialKeys(c.version, kDcid, c.client);
    size_t l2 = UnprotectHeader(o2->header, bad.data(), bad.size(), h->pn_offset);
    EXPECT_FALSE(o2->packet.Open(pn, ByteView(bad.data(), h->pn_offset + l2), bad.data() + h->pn_offset + l2,
                                 bad.size() - h->pn_offset - l2));
  }
}

TEST(QuicRetry, IntegrityTagMatchesAppendix) {
  struct {
    uint32_t version;
    const char* packet;
  } cases[] = {{kVersion1, testdata::kV1Retry}, {kVersion2, testdata::kV2Retry}};
  for (const auto& c : cases) {
    Bytes p = Hex(c.packet);
    // The last 16 bytes of the vector are the expected tag, so they are left out of the input.
    auto tag = RetryIntegrityTag(c.version, kDcid, ByteView(p.data(), p.size() - 16));
    EXPECT_EQ(ToHex(tag), ToHex(ByteView(p.data() + p.size() - 16, 16)));
    auto h = ParseHeader(p, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::kRetry);
    EXPECT_EQ(ToHex(h->token), "746f6b656e");
  }
}

TEST(QuicShortHeader, ChaChaPacketMatchesAppendix) {
  struct {
    uint32_t version;
    // The secret expected after one key update.
    const char* ku;
    const char* packet;
  } cases[] = {
      {kVersion1, "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9",
       "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
      {kVersion2, "c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88",
       "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"},
  };
  Bytes secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  for (const auto& c : cases) {
    auto k = DirectionKeys::FromSecret(te::Cipher::kChaCha20Poly1305, te::Hash::kSha256, secret, c.version);
    ASSERT_TRUE(k);
    uint64_t pn = 654360564;
    // 0x42 announces a 3-byte number, 00bff4, the low 24 bits of pn; the last byte is the payload.
    // With the tag the packet has 21 bytes, exactly the minimum for a header sample at pn_offset
    // 1.
    Bytes pkt = Hex("4200bff401");
    pkt.resize(pkt.size() + kTagLen);
    ASSERT_TRUE(k->packet.Seal(pn, ByteView(pkt.data(), 4), pkt.data() + 4, 1));
    ASSERT_TRUE(ProtectHeader(k->header, pkt.data(), pkt.size(), 1, 3));
    EXPECT_EQ(ToHex(pkt), c.packet);

    Bytes in = Hex(c.packet);
    auto h = ParseHeader(in, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::kOneRtt);
    // The protector that masked the packet also unmasks it, as both directions compute the same
    // mask.
    size_t l = UnprotectHeader(k->header, in.data(), in.size(), h->pn_offset);
    ASSERT_EQ(l, 3u);
    // The full number is rebuilt from the one before it. Open needs all of it, because the nonce
    // uses the high bits that are not sent.
    uint64_t full = DecodePacketNumber(654360563, 0x00bff4, 3);
    EXPECT_EQ(full, pn);
    EXPECT_TRUE(k->packet.Open(full, ByteView(in.data(), 4), in.data() + 4, in.size() - 4));
    EXPECT_EQ(in[4], 0x01);

    // Key update keeps the header key and derives the next secret.
    auto next = k->packet.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(ToHex(next->Secret()), c.ku);
  }
}

TEST(QuicHeader, RefusesTruncatedAndOversizedFields) {
  struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"long header cut in version", "c00000"},
      {"dcid length past end", "c00000000114aabb"},
      {"cid longer than 20", "c0000000011500000000000000000000000000000000000000000000"},
      {"token length past end", "c000000001000044ff"},
      {"length past end", "c00000000100000044ff00"},
      {"fixed bit clear (short)", "0011223344556677889900"},
      {"short header shorter than its cid", "40aabb"},
  };
  // 8 is the connection ID length assumed for short headers, which do not carry one, so "40aabb"
  // with 2 bytes after the first is too short. In the long cases 0x15 is 21, one over the limit,
  // and 0x44ff claims 1279 bytes.
  for (const auto& c : cases) EXPECT_FALSE(ParseHeader(Hex(c.hex), 8)) << c.name;
}

TEST(QuicHeader, VersionNegotiationListsOursAndSwapsIds) {
  Bytes d = Hex("0102"), s = Hex("030405");
  uint32_t versions[] = {kVersion1};
  // The IDs go in as d, s and are expected back exchanged, so that the reply is addressed to the
  // ID the client chose for itself.
  Bytes vn = VersionNegotiation(d, s, versions);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(ToHex(h->dcid), "030405");
  EXPECT_EQ(ToHex(h->scid), "0102");
  EXPECT_EQ(h->versions.size(), 8u);
}

}  // namespace
}  // namespace nimbra::quic

namespace nimbra::quic {
namespace {

// The packet AEAD drives the provider directly: it must seal exactly what
// libcrypto's EVP AEAD seals, packet after packet on one context (the IV is
// reset each time), with and without associated data, and refuse a packet
// whose tag or ciphertext was changed.
TEST(QuicPacketAead, MatchesEvpAcrossPacketsAndRefusesTampering) {
  struct {
    te::Cipher cipher;
    size_t key_len;
  } ciphers[] = {{te::Cipher::kAes128Gcm, 16}, {te::Cipher::kAes256Gcm, 32}, {te::Cipher::kChaCha20Poly1305, 32}};
  // Sizes around the 16-byte block, where partial blocks are handled, plus full packets. Length 0
  // leaves nothing but the tag.
  size_t lengths[] = {0, 1, 15, 16, 17, 1200, 1452};
  for (const auto& c : ciphers) {
    Bytes key(c.key_len);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    auto ours = detail::PacketAead::New(c.cipher, key);
    auto evp = te::Aead::New(c.cipher, key);
    ASSERT_TRUE(ours && evp);
    uint8_t nonce[12] = {};
    for (size_t len : lengths) {
      for (size_t aad_len : {size_t{0}, size_t{21}}) {
        SCOPED_TRACE(testing::Message() << "cipher " << static_cast<int>(c.cipher) << " len " << len << " aad " << aad_len);
        // A new nonce per packet: 7 lengths times 2 AAD sizes make 14 per cipher, so the byte does
        // not wrap and no nonce seals two messages.
        nonce[11]++;
        Bytes aad(aad_len, 0xa5), plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i ^ len);
        Bytes a = plain, b = plain;
        a.resize(len + kTagLen);
        b.resize(len + kTagLen);
        ASSERT_TRUE(ours->Seal(nonce, aad, a.data(), len, a.data() + len));
        ASSERT_TRUE(evp->Seal(nonce, aad, b.data(), len, b.data() + len));
        EXPECT_EQ(ToHex(a), ToHex(b));

        // Open overwrites its input, so each attempt gets its own copy and a stays as sealed.
        Bytes opened = a;
        ASSERT_TRUE(ours->Open(nonce, aad, opened.data(), len, opened.data() + len));
        EXPECT_EQ(ToHex(ByteView(opened.data(), len)), ToHex(plain));

        Bytes bad_tag = a;
        bad_tag[len] ^= 1;
        EXPECT_FALSE(ours->Open(nonce, aad, bad_tag.data(), len, bad_tag.data() + len));
        // With no payload there is no ciphertext byte to flip.
        if (len) {
          Bytes bad_data = a;
          bad_data[len / 2] ^= 0x80;
          EXPECT_FALSE(ours->Open(nonce, aad, bad_data.data(), len, bad_data.data() + len));
        }
        // A refused packet leaves the context fit for the next one.
        opened = a;
        EXPECT_TRUE(ours->Open(nonce, aad, opened.data(), len, opened.data() + len));
      }
    }
  }
}

}  // namespace
}  // namespace nimbra::quic
