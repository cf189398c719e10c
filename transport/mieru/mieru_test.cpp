/*
 * Checks the mieru protocol from the bottom up, first the pure pieces (keys, nonces, metadata,
 * segments, requests, frames, traffic patterns) against fixed values, then a real Client and
 * Server over loopback sockets. The loopback tests build a Rig, which starts the server, its
 * socket and an echo application, and take from it a client configuration that shares the rig's
 * client clock. Data then runs from DialStream through the server's Accept to the echo loop and
 * back through RoundTrip. Some tests replace one side with a hand-written peer, relay or recorder,
 * to send what a proper peer would not or to lose datagrams. A rig has to be opened before its
 * configuration is taken, since the port is not known until then, and closed at the end so that
 * its background loops stop.
 */
#include "transport/mieru/mieru.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::mieru {
namespace {

using namespace std::chrono_literals;
using net::testing::ReadText;

// Two lowercase digits per byte, high half first, so byte 0x0a becomes "0a". Expectations compare
// this text instead of raw bytes, which makes a failure readable.
std::string Hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[uint8_t(c) >> 4];
    s += d[uint8_t(c) & 15];
  }
  return s;
}
// Reads digits in pairs, so "12345678" gives four bytes; a last digit without a partner is left
// out. std::stoi throws on a pair that does not start with a hex digit.
std::vector<std::byte> Unhex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// A view of the text's bytes without a copy, so the text has to outlive every use of the result.
// String literals do; a temporary string does so until the end of its full expression.
Bytes B(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

TEST(MieruKeys, PublishedVectors) {
  const Key hashed = HashPassword("alice", "secret");
  EXPECT_EQ(Hex(hashed), "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  // 1700000000 is 80 seconds past a multiple of 120, which is more than half a slot, so it rounds
  // up to 1700000040.
  EXPECT_EQ(KeySlot(1700000000), 1700000040);
  EXPECT_EQ(Hex(KeyAt(hashed, 1700000040)), "5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a");
  // The middle key is the one of the slot the time rounds to. The fixed values on both sides also
  // pin the order of the three.
  auto around = KeysAround(hashed, 1700000000);
  EXPECT_EQ(Hex(around[0]), "89cc354f627e9138768c9b89d745ae85ce78bce2d9a0408fafffc9f197571fe8");
  EXPECT_EQ(Hex(around[1]), Hex(KeyAt(hashed, 1700000040)));
  EXPECT_EQ(Hex(around[2]), "6922db48b550f98cd9f14aa7a67b666f65d1dc59e2431fff655b12b333054a9b");
}

TEST(MieruKeys, SlotRounding) {
  // Slots are multiples of 120 seconds, the nearest one is taken and a tie goes up: 59 gives 0, 60
  // gives 120, 180 gives 240. The negative times require division that rounds down: -60 ties up to
  // 0 while -61 goes to -120, where division that truncates towards zero would give 0.
  struct Case {
    int64_t t, slot;
  } cases[] = {{0, 0}, {59, 0}, {60, 120}, {119, 120}, {120, 120}, {179, 120}, {180, 240}, {-60, 0}, {-61, -120}};
  for (auto c : cases) EXPECT_EQ(KeySlot(c.t), c.slot) << c.t;
}

TEST(MieruKeys, UserHintAndNonces) {
  std::array<std::byte, 16> n16;
  for (int i = 0; i < 16; ++i) n16[i] = std::byte(i);
  // The hint is four bytes and depends on both the user name and sixteen nonce bytes, so the same
  // user has a different hint under another nonce.
  EXPECT_EQ(Hex(UserHint("alice", n16)), "4e3b9a70");
  const Nonce n = FreshNonce("alice");
  EXPECT_TRUE(HintMatches("alice", n));
  // With a hint of four bytes, a random nonce fits a wrong user by chance about once in four
  // billion tries, so this check is stable in practice.
  EXPECT_FALSE(HintMatches("bob", n));

  // The nonce counts as one 24-byte number with the last byte lowest. The cases are a plain step,
  // a carry over one byte, a carry through 23 bytes up to the first, and the wrap from all ones to
  // zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(46, '0') + "00", std::string(46, '0') + "01"},
      {std::string(44, '0') + "00ff", std::string(44, '0') + "0100"},
      {"00" + std::string(46, 'f'), "01" + std::string(46, '0')},
      {std::string(48, 'f'), std::string(48, '0')},
  };
  for (const auto& c : cases) {
    Nonce x;
    auto v = Unhex(c.in);
    std::copy(v.begin(), v.end(), x.begin());
    IncrementNonce(x);
    EXPECT_EQ(Hex(x), c.out);
  }
}

TEST(MieruMeta, RoundTripBothLayouts) {
  // A session type: it carries a status and has neither window nor fragment fields. The timestamp
  // is in minutes, here 1700000040 / 60.
  Metadata s;
  s.type = 2;
  s.timestamp = 28333334;
  s.session_id = 0xdeadbeef;
  s.seq = 7;
  s.status = 1;
  s.payload_len = 1024;
  s.suffix_len = 200;
  auto e = EncodeMeta(s);
  // The flag says which side is decoding; true is the server, which is the side that may receive
  // type 2.
  auto d = DecodeMeta(e, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->session_id, s.session_id);
  EXPECT_EQ(d->seq, 7u);
  EXPECT_EQ(d->status, 1);
  EXPECT_EQ(d->payload_len, 1024);
  EXPECT_EQ(d->suffix_len, 200);

  // A data type, which uses the second layout with acknowledgement, window, fragment and prefix
  // length.
  Metadata m;
  m.type = 7;
  m.timestamp = 5;
  m.session_id = 9;
  m.seq = 10;
  m.unack = 11;
  m.window = 4096;
  m.fragment = 3;
  m.prefix_len = 4;
  m.payload_len = 32768;
  m.suffix_len = 5;
  auto e2 = EncodeMeta(m);
  // Numbers are big-endian and the byte after the type is zero. The fields add up to
  // 1+1+4+4+4+4+2+1+1+2+1 = 25 bytes; 4096 shows as 1000 and 32768 as 8000.
  EXPECT_EQ(Hex(Bytes(e2.data(), 25)), "07" "00" "00000005" "00000009" "0000000a" "0000000b" "1000" "03" "04" "8000" "05");
  auto d2 = DecodeMeta(e2, false);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->unack, 11u);
  EXPECT_EQ(d2->window, 4096);
  EXPECT_EQ(d2->fragment, 3);
  EXPECT_EQ(d2->prefix_len, 4);
  EXPECT_EQ(d2->payload_len, 32768);
}

TEST(MieruMeta, RefusesWhatThePeerMayNotSend) {
  // Direction matters as much as the number: an open request is valid at the server alone and an
  // open response at the client alone, while the close types pass both ways. Payload limits depend
  // on the kind, 1024 for session types and 32768 for data, and the limit itself is still allowed.
  struct Case {
    const char* what;
    uint8_t type;
    bool server;
    uint16_t payload;
    bool ok;
  } cases[] = {
      {"close request type 0", 0, true, 0, false},
      {"type 1", 1, false, 0, false},
      {"type 12", 12, true, 0, false},
      {"open request at the client", 2, false, 0, false},
      {"open response at the server", 3, true, 0, false},
      {"server data at the server", 7, true, 0, false},
      {"client ack at the client", 8, false, 0, false},
      {"close request either way", 4, false, 0, true},
      {"close response either way", 5, true, 0, true},
      {"session payload 1025", 2, true, 1025, false},
      {"data payload 32769", 6, true, 32769, false},
      {"data payload 32768", 6, true, 32768, true},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.type = c.type;
    m.payload_len = c.payload;
    auto e = EncodeMeta(m);
    // Writes the type straight into the first byte, so that the decoder sees the number under test
    // whatever the encoder does with one it does not know.
    e[0] = std::byte(c.type);
    EXPECT_EQ(bool(DecodeMeta(e, c.server)), c.ok) << c.what;
  }
  // Low-entropy fields out of place.
  Metadata le;
  // A consistent low-entropy header to spoil later. Mode 1 packs 4 source bytes into 8 encoded
  // ones, so the 5 extracted bytes need two blocks and the payload length must be 16.
  le.type = 10;
  le.low_entropy_mode = 1;
  le.half_mask = 0x0f0f0f0f;
  le.extracted_len = 5;
  le.payload_len = 16;
  EXPECT_TRUE(DecodeMeta(EncodeMeta(le), true));
  // Each change breaks one rule: a mode past 4, a mask with 8 bits set where mode 1 needs 16, a
  // rotation that is not accepted, 24 encoded bytes where 5 source bytes need 16, and an extracted
  // length of zero.
  const std::vector<std::function<void(Metadata&)>> bads = {
      [](Metadata& x) { x.low_entropy_mode = 5; }, [](Metadata& x) { x.half_mask = 0xff; },
      [](Metadata& x) { x.rotation = 17; }, [](Metadata& x) { x.payload_len = 24; },
      [](Metadata& x) { x.extracted_len = 0; }};
  for (const auto& bad : bads) {
    // A fresh copy per case, so a refusal can come from that one change and not from an earlier
    // one.
    Metadata x = le;
    bad(x);
    EXPECT_FALSE(DecodeMeta(EncodeMeta(x), true));
  }
}

TEST(MieruLowEntropy, DocumentExampleAndRoundTrips) {
  auto src = Unhex("12345678");
  // The mask marks the bits of an encoded byte that carry data. With 0x0f each source half-byte
  // lands in the low half of its own byte, so 12 34 becomes 01 02 03 04, and the padding bit fills
  // the rest.
  EXPECT_EQ(Hex(LowEntropyEncode(1, 0x0f0f0f0f, 0, 0, src)), "0102030405060708");
  EXPECT_EQ(Hex(LowEntropyEncode(1, 0x0f0f0f0f, 0, 1, src)), "f1f2f3f4f5f6f7f8");
  // The decoder is not told the padding bit; it has to accept zeros as well as ones, as long as
  // they agree.
  auto back = LowEntropyDecode(1, 0x0f0f0f0f, 0, Unhex("f1f2f3f4f5f6f7f8"), 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(Hex(*back), "12345678");

  // Indexed by mode, so the first entry is a filler. The others have 16, 20, 24 and 28 bits set;
  // used for both halves of an 8-byte block, they leave room for 4, 5, 6 and 7 source bytes.
  const uint32_t masks[] = {0, 0x0f0f0f0f, 0x3f3f0f0f, 0x3f3f3f3f, 0x7f7f7f7f};
  std::vector<std::byte> body(100);
  aead::RandomBytes(body);
  for (uint8_t mode = 1; mode <= 4; ++mode) {
    for (uint8_t rot : {uint8_t(0), uint8_t(3), uint8_t(15), uint8_t(16), uint8_t(16 * 7)}) {
      // Lengths below, at and between block sizes: 4 fills a block in mode 1 and 7 fills one in
      // mode 4, while 1 leaves a block partly filled in every mode.
      for (size_t n : {size_t(1), size_t(4), size_t(7), size_t(100)}) {
        for (int pad : {0, 1}) {
          auto enc = LowEntropyEncode(mode, masks[mode], rot, pad, Bytes(body.data(), n));
          const size_t c = LowEntropyChunk(mode);
          // Blocks are rounded up and each takes 8 bytes. In mode 1, 7 source bytes need (7 + 3) /
          // 4 = 2 blocks, so 16 bytes.
          EXPECT_EQ(enc.size(), (n + c - 1) / c * 8);
          auto dec = LowEntropyDecode(mode, masks[mode], rot, enc, n);
          ASSERT_TRUE(dec) << int(mode) << " " << int(rot) << " " << n;
          EXPECT_EQ(Hex(*dec), Hex(Bytes(body.data(), n)));
        }
      }
    }
  }
  // Padding bits that disagree, a short encoding, a wrong population.
  auto enc = LowEntropyEncode(1, 0x0f0f0f0f, 0, 0, Bytes(body.data(), 8));
  // Byte 8 opens the second block, and 0x10 lies outside the 0x0f mask. One padding bit is now one
  // while the others are zero. The first block stays intact and is used again below.
  enc[8] |= std::byte{0x10};
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 0, enc, 8));
  // Eight source bytes need 16 encoded bytes in mode 1, so half of that must be refused and not
  // read past its end.
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 0, Bytes(enc.data(), 8), 8));
  // The data here is sound; the mask has 15 bits set instead of 16, which alone has to fail it.
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0e, 0, Bytes(enc.data(), 8), 4));
}

// The sending and receiving ends of one direction. They share a key but each keeps its own nonce,
// as on two machines.
struct Pair {
  StreamCipher tx, rx;
};
// The receiving end has no nonce yet. A test has to copy it from the first 24 bytes on the wire
// before opening anything.
Pair Ciphers(const Key& k) {
  Pair p;
  p.tx.aead = std::move(*aead::NewXChaCha20Poly1305(k));
  p.rx.aead = std::move(*aead::NewXChaCha20Poly1305(k));
  return p;
}

TEST(MieruSegments, TcpNonceOnceAndTwoSealsPerPayload) {
  const Key k = KeyAt(HashPassword("alice", "secret"), 120);
  auto p = Ciphers(k);
  std::vector<std::byte> wire;
  Metadata open;
  open.type = 2;
  open.session_id = 1;
  open.suffix_len = 3;
  ASSERT_TRUE(SealTcpSegment(p.tx, "alice", open, B("hello"), wire));
  Metadata data;
  data.type = 6;
  data.session_id = 1;
  data.seq = 1;
  data.prefix_len = 2;
  data.suffix_len = 1;
  ASSERT_TRUE(SealTcpSegment(p.tx, "alice", data, B("world!"), wire));
  // The nonce goes out once, ahead of the first segment. Each segment then has 48 bytes of sealed
  // metadata, its padding, the payload and a 16-byte tag: 24 + 72 + 73 = 169 bytes.
  EXPECT_EQ(wire.size(), 24 + (48 + 5 + 16 + 3) + (48 + 2 + 6 + 16 + 1));

  Nonce first;
  std::copy_n(wire.begin(), 24, first.begin());
  EXPECT_TRUE(HintMatches("alice", first));
  // From here the receiver counts the nonce up by itself, so segments have to be opened in the
  // order they were sealed, metadata before body.
  p.rx.nonce = first;
  size_t at = 24;
  auto m1 = OpenTcpMeta(p.rx, std::span<const std::byte, 48>(wire.data() + at, 48), true);
  ASSERT_TRUE(m1);
  at += 48;
  // The body length comes from the metadata just opened and covers padding, payload and tag. The
  // content that comes back is the payload alone.
  auto b1 = OpenTcpBody(p.rx, *m1, Bytes(wire.data() + at, TcpBodyLen(*m1)));
  ASSERT_TRUE(b1);
  EXPECT_EQ(net::AsText(b1->Content()), "hello");
  at += TcpBodyLen(*m1);
  // The second segment continues the nonce sequence: two seals per segment.
  Nonce expect = first;
  // One step for the metadata and one for the payload. If the two ends differed in this count, the
  // second segment could not be opened.
  for (int i = 0; i < 2; ++i) IncrementNonce(expect);
  EXPECT_EQ(Hex(p.rx.nonce), Hex(expect));
  auto m2 = OpenTcpMeta(p.rx, std::span<const std::byte, 48>(wire.data() + at, 48), true);
  ASSERT_TRUE(m2);
  at += 48;
  auto b2 = OpenTcpBody(p.rx, *m2, Bytes(wire.data() + at, TcpBodyLen(*m2)));
  ASSERT_TRUE(b2);
  EXPECT_EQ(net::AsText(b2->Content()), "world!");

  // A flipped bit or the wrong key does not open.
  auto q = Ciphers(KeyAt(HashPassword("alice", "other"), 120));
  q.rx.nonce = first;
  EXPECT_FALSE(OpenTcpMeta(q.rx, std::span<const std::byte, 48>(wire.data() + 24, 48), true));
  std::vector<std::byte> bad = wire;
  // Byte 30 is the seventh byte of the sealed metadata, which starts at 24, so the nonce stays
  // right and it is the tag check that fails.
  bad[30] ^= std::byte{1};
  auto r = Ciphers(k);
  r.rx.nonce = first;
  EXPECT_FALSE(OpenTcpMeta(r.rx, std::span<const std::byte, 48>(bad.data() + 24, 48), true));
  // Payloads over the bounds are not sealed.
  std::vector<std::byte> big(1025), out;
  EXPECT_FALSE(SealTcpSegment(p.tx, "alice", open, big, out));
}

TEST(MieruSegments, UdpExactLengthAccounting) {
  const Key k = KeyAt(HashPassword("bob", "pw"), 240);
  auto a = *aead::NewXChaCha20Poly1305(k);
  Metadata m;
  m.type = 7;
  m.session_id = 5;
  m.prefix_len = 3;
  m.suffix_len = 4;
  auto d = SealUdpSegment(*a, "bob", m, B("datagram"));
  ASSERT_TRUE(d);
  // Each datagram carries its own nonce: 24 + 48 = 72 bytes of head, then 3 of prefix, 8 of
  // payload, a 16-byte tag and 4 of suffix, 103 in all.
  EXPECT_EQ(d->size(), 72 + 3 + 8 + 16 + 4);
  Nonce n;
  std::copy_n(d->begin(), 24, n.begin());
  EXPECT_TRUE(HintMatches("bob", n));
  // Opened as the client, because type 7 is data from the server.
  auto mm = OpenUdpMeta(*a, *d, false);
  ASSERT_TRUE(mm);
  auto body = OpenUdpBody(*a, *mm, *d);
  ASSERT_TRUE(body);
  EXPECT_EQ(net::AsText(body->Content()), "datagram");
  // One byte more or less, or shorter than 72, is dropped.
  auto longer = *d;
  longer.push_back(std::byte{0});
  EXPECT_FALSE(OpenUdpBody(*a, *mm, longer));
  EXPECT_FALSE(OpenUdpBody(*a, *mm, Bytes(d->data(), d->size() - 1)));
  EXPECT_FALSE(OpenUdpMeta(*a, Bytes(d->data(), 71), false));
  // Beyond the MTU nothing is sealed.
  std::vector<std::byte> big(1400);
  EXPECT_FALSE(SealUdpSegment(*a, "bob", m, big));
}

TEST(MieruContents, RequestsRepliesAndFrames) {
  // Lengths follow from the address form: IPv4 takes 4 + 4 + 2 = 10 bytes, the seven-letter name 4
  // + 1 + 7 + 2 = 14 and IPv6 4 + 16 + 2 = 22. The refused ones have an empty name, a wrong
  // version, a nonzero reserved byte and an unknown address type.
  struct Case {
    std::string hex;
    int cmd;         // -1 refused
    size_t took;     // 0 incomplete
  } cases[] = {
      {"050100017f0000010050", 1, 10},
      {"05010001" "7f0000", 1, 0},
      {"0503000307" "6578616d706c65" "01bb", 3, 14},
      {"050100030000", -1, 0},
      {"040100017f0000010050", -1, 0},
      {"050101017f0000010050", -1, 0},
      {"050100057f0000010050", -1, 0},
      {"05010004" + std::string(32, '0') + "0035", 1, 22},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(Unhex(c.hex));
    if (c.cmd < 0) {
      EXPECT_FALSE(r) << c.hex;
      continue;
    }
    // A request cut short is a success that took zero bytes, which tells the caller to read more.
    // An error means that more bytes cannot help.
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->second, c.took) << c.hex;
    if (c.took) {
      EXPECT_EQ(r->first.command, c.cmd);
    }
  }
  auto rep = ParseReply(kSuccessReply);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->first, 0);
  EXPECT_EQ(rep->second, 10u);
  auto f = FramePacket(B("abc"));
  ASSERT_TRUE(f);
  // A zero byte, the length in two big-endian bytes, the data, then 0xff.
  EXPECT_EQ(Hex(*f), "000003616263ff");
  // The length field has 16 bits, so 65535 is the most it can say and 65536 must fail instead of
  // wrapping to zero.
  std::vector<std::byte> big(65536);
  auto tb = FramePacket(big);
  ASSERT_FALSE(tb);
  EXPECT_EQ(tb.error().Message(), "packet length 65536 is larger than maximum length 65535");
}

TEST(MieruTrafficPattern, DecodeAndValidate) {
  // Two stages fail for different reasons: decoding refuses text or messages that are malformed,
  // validation refuses values out of range in a message that reads well. Where the first fails the
  // last column is not looked at.
  struct Case {
    const char* text;
    bool decodes;
    bool valid;
  } cases[] = {
      {"", true, true},
      {"CAE=", true, true},          // seed 1
      {"GgIIAQ==", true, true},      // tcp_fragment {enable}
      {"GgQIARBk", true, true},      // tcp_fragment {enable, 100 ms}
      {"GgQIARBl", true, false},     // 101 ms
      {"IgIIAQ==", true, true},      // nonce {printable}
      {"IgIIBA==", true, false},     // nonce type 4
      {"IgQYBCAC", true, false},     // min 4 above max 2
      {"IgIgEQ==", true, false},     // max 17
      {"IgIIAw==", true, false},     // fixed without a hex string
      {"IgYIAyoCYWI=", true, true},  // fixed "ab"
      {"IgYIAyoCYXo=", true, false}, // fixed "az"
      {"UgIIAQ==", true, true},      // an unknown field 10 is skipped
      {"EgIIAQ==", false, false},    // unlock_all as a nested message
      {"CA==", false, false},        // a key with no value
      {"EgUIAQ==", false, false},    // a length past the end
      {"CAE", false, false},         // unpadded
      {"C*E=", false, false},        // outside the alphabet
      {"BwE=", false, false},        // wire type 7
  };
  for (const auto& c : cases) {
    auto p = DecodeTrafficPattern(c.text);
    EXPECT_EQ(bool(p), c.decodes) << c.text;
    if (p) {
      EXPECT_EQ(bool(ValidateTrafficPattern(*p)), c.valid) << c.text;
    }
  }
}

TEST(MieruTrafficPattern, ShapesNoncesAndKeepsTheHint) {
  // Uses EXPECT because the fatal ASSERT macros need a function that returns void, and this one
  // returns the shape.
  auto shape_of = [](const char* text) {
    auto p = DecodeTrafficPattern(text);
    EXPECT_TRUE(p) << text;
    auto s = ShapeOf(*p);
    EXPECT_TRUE(s) << text;
    return s ? *s : Shape{};
  };
  const std::string subset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Case {
    const char* what;
    const char* pattern;
    size_t lo, hi;  // shaped leading bytes
    std::function<bool(uint8_t)> fits;
  } cases[] = {
      {"printable, all sixteen", "IgIIAQ==", 16, 16, [](uint8_t b) { return b >= 0x20 && b <= 0x7e; }},
      {"subset, 4 to 8", "IgYIAhgEIAg=", 4, 8, [&](uint8_t b) { return subset.find(char(b)) != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Shape s = shape_of(c.pattern);
    // Nonces are random, so a single fitting one proves little; 64 in a row make a missing shape
    // show.
    for (int i = 0; i < 64; ++i) {
      const Nonce n = FreshNonce("alice", &s);
      EXPECT_TRUE(HintMatches("alice", n));
      // The shaped length may vary between the two bounds, so the lower one is as far as bytes are
      // sure to fit. The hint is checked along with it because shaping must leave it intact.
      for (size_t k = 0; k < c.lo; ++k) EXPECT_TRUE(c.fits(uint8_t(n[k]))) << k;
    }
  }
  // Fixed prefixes: one of the listed ones starts every nonce.
  const Shape fixed = shape_of("IhAIAyoGZGVhZGJlKgQwMTAy");  // "deadbe", "0102"
  for (int i = 0; i < 64; ++i) {
    const Nonce n = FreshNonce("bob", &fixed);
    EXPECT_TRUE(HintMatches("bob", n));
    const std::string head = Hex(Bytes(n.data(), 3));
    // The second prefix is two bytes long, so the third byte is free and just four digits are
    // compared.
    EXPECT_TRUE(head == "deadbe" || head.substr(0, 4) == "0102") << head;
  }
  // UDP: only datagrams that open a session are shaped unless all are.
  auto a = aead::NewXChaCha20Poly1305(KeyAt(HashPassword("bob", "pw"), 0));
  ASSERT_TRUE(a);
  for (bool all : {false, true}) {
    // Same prefixes in both rounds; the flag alone decides whether datagrams after the opening one
    // are shaped too.
    Shape s = fixed;
    s.nonce_every_datagram = all;
    Metadata open;
    open.type = uint8_t(Proto::kOpenSessionRequest);
    open.session_id = 7;
    Metadata data = open;
    data.type = uint8_t(Proto::kDataClientToServer);
    size_t shaped_data = 0;
    for (int i = 0; i < 32; ++i) {
      auto d1 = SealUdpSegment(**a, "bob", open, B("x"), kDefaultMtu, &s);
      ASSERT_TRUE(d1);
      const std::string h1 = Hex(Bytes(d1->data(), 3));
      EXPECT_TRUE(h1 == "deadbe" || h1.substr(0, 4) == "0102");
      auto d2 = SealUdpSegment(**a, "bob", data, B("x"), kDefaultMtu, &s);
      ASSERT_TRUE(d2);
      const std::string h2 = Hex(Bytes(d2->data(), 3));
      // Adds one for a datagram with either prefix, so the count can reach 32 at most.
      shaped_data += h2 == "deadbe" || h2.substr(0, 4) == "0102";
    }
    // Random nonces hit a listed prefix far less than every time.
    EXPECT_EQ(shaped_data == 32, all);
  }
}

// --- client and server over loopback sockets ------------------------------------

struct Clock {
  // Shared, so that copies of the clock and the functions made from it see the same time. A test
  // can move the clock after the client or server has been given its function.
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(1700000000);
  UnixClock Fn() const {
    return [t = t] { return t->load(); };
  }
};

// Answers every accepted session with the success reply and echoes it.
Task<void> EchoApp(std::shared_ptr<Server> srv, std::shared_ptr<std::vector<std::string>> users) {
  // Ends when Accept fails, which is what stopping the server causes. Users are noted in the order
  // in which sessions are accepted, which the tests compare.
  for (;;) {
    auto a = co_await srv->Accept();
    if (!a) co_return;
    users->push_back(a->user);
    auto ex = a->conn->GetExecutor();
    // Each session echoes in its own task, so a slow one does not hold up the next Accept. The
    // connection is a parameter and not a capture: a coroutine keeps its parameters, while
    // captures would go with the temporary lambda.
    task::Spawn(
        ex,
        [](net::ConnPtr c) -> Task<void> {
          // The reply has to go first, since the client takes the first bytes of the stream as the
          // answer to its request.
          auto w = co_await c->Write(kSuccessReply);
          if (!w) co_return;
          std::vector<std::byte> b(65536);
          for (;;) {
            auto r = co_await c->Read(b);
            if (!r) break;
            auto w2 = co_await c->Write(net::ConstBytes(b.data(), *r));
            if (!w2) break;
          }
          (void)c->Close();
        }(std::move(a->conn)),
        "echo");
  }
}

// A client of 127.0.0.1:port on plain loopback sockets.
ClientConfig LoopbackClient(uint16_t port, bool use_udp, std::string user, std::string pw, const Clock& clock) {
  ClientConfig c;
  c.user = std::move(user);
  c.password = std::move(pw);
  c.server_ip = "127.0.0.1";
  // The server is given as a literal address, so the dial function can parse it directly and no
  // resolver has to be set.
  c.ports = {{port, "", use_udp ? TransportProtocol::kUDP : TransportProtocol::kTCP}};
  c.now = clock.Fn();
  c.dial_tcp = [](task::Context, std::string addr) -> Task<Result<net::ConnPtr>> {
    auto ap = net::AddrPort::Parse(addr);
    co_return co_await net::DialTcp(*ap);
  };
  // Port 0 lets the system choose a free local port; the server address passed in is not needed to
  // bind.
  c.listen_udp = [](task::Context, net::AddrPort) -> Task<Result<net::PacketConnPtr>> {
    co_return co_await net::ListenUdp(net::AddrPort(asio::ip::make_address("127.0.0.1"), 0));
  };
  return c;
}

struct Rig {
  std::shared_ptr<Server> srv = Server::New();
  // Two clocks, so a test can move the client's time and leave the server's where it is.
  Clock server_clock, client_clock;
  uint16_t port = 0;
  std::shared_ptr<asio::ip::tcp::acceptor> acc;
  net::PacketConnPtr udp;
  std::shared_ptr<std::vector<std::string>> users = std::make_shared<std::vector<std::string>>();

  // Copied into the server's configuration by Open, so it has to be set before that call.
  bool hint_mandatory = false;

  // Brings the server up before anything can reach it: store, start, then the socket and its
  // serving task, and last the application that accepts sessions.
  Task<void> Open(bool use_udp) {
    auto ex = co_await asio::this_coro::executor;
    ServerConfig sc;
    sc.transport = use_udp ? TransportProtocol::kUDP : TransportProtocol::kTCP;
    sc.users = {{"alice", "secret"}, {"bob", "hunter2"}};
    sc.now = server_clock.Fn();
    sc.user_hint_mandatory = hint_mandatory;
    EXPECT_TRUE(srv->Store(sc));
    EXPECT_TRUE(srv->Start());
    if (use_udp) {
      udp = co_await net::testing::UdpLoopback();
      // The system picked the port; Config hands it to the client.
      port = udp->LocalAddr().ip.port;
      task::Spawn(ex, srv->ServeUdp(udp), "serve-udp");
    } else {
      acc = std::make_shared<asio::ip::tcp::acceptor>(
          ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
      port = acc->local_endpoint().port();
      task::Spawn(
          ex,
          [](std::shared_ptr<asio::ip::tcp::acceptor> acc, std::shared_ptr<Server> srv) -> Task<void> {
            for (;;) {
              auto [ec, s] = co_await acc->async_accept(use_nothrow);
              // Closing the acceptor fails the pending accept, and that ends this loop.
              if (ec) co_return;
              task::Spawn(acc->get_executor(), srv->ServeTcp(net::NewTcpConn(std::move(s))), "serve-tcp");
            }
          }(acc, srv),
          "accept");
    }
    task::Spawn(ex, EchoApp(srv, users), "app");
  }

  // Valid after Open, as the port is still zero before it.
  ClientConfig Config(bool use_udp, std::string user = "alice", std::string pw = "secret") {
    return LoopbackClient(port, use_udp, user, pw, client_clock);
  }

  void Close() {
    (void)srv->Stop();
    // Stopping the server ends the echo application's loop; closing the socket then ends the loop
    // that feeds the server. Just the one in use is set, hence the checks.
    if (acc) acc->close();
    if (udp) (void)udp->Close();
  }
};

// Writes the whole text before reading any of the echo, then reads exactly as many bytes as were
// sent. A failed write comes back as text, so the caller's comparison shows the reason.
Task<std::string> RoundTrip(net::Conn& c, const std::string& text) {
  auto w = co_await c.Write(B(text));
  if (!w) co_return "error: " + w.error().Message();
  co_return co_await ReadText(c, text.size());
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // 13 * i % 26 is 0 for an even i and 13 for an odd one, so the text alternates between 'a' and
  // 'n'.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i * 13 % 26);
  return s;
}

TEST(MieruLoopback, TcpAndUdpSessionsShareUnderlays) {
  for (bool use_udp : {false, true}) {
    SCOPED_TRACE(use_udp ? "udp" : "tcp");
    task::RunSyncVoid([use_udp]() -> Task<void> {
      Rig rig;
      co_await rig.Open(use_udp);
      Client cl;
      auto cfg = rig.Config(use_udp);
      // A level that lets sessions share an underlay, which the count of one below depends on.
      cfg.multiplexing = MultiplexingLevel::kLow;
      NIMBRA_CO_ASSERT(cl.Store(cfg));
      NIMBRA_CO_ASSERT(cl.Start());
      std::vector<net::ConnPtr> open;
      for (int i = 0; i < 3; ++i) {
        auto s = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("example.com:80"), false);
        NIMBRA_CO_ASSERT(s);
        // Short writes ride in the open request; long ones are split.
        EXPECT_EQ(co_await RoundTrip(**s, "ping " + std::to_string(i)), "ping " + std::to_string(i));
        const std::string big = Pattern(use_udp ? 200000 : 1000000);
        EXPECT_EQ(co_await RoundTrip(**s, big), big);
        // Holds the sessions open until the underlays are counted, so that all three are live at
        // once.
        open.push_back(*s);
      }
      EXPECT_EQ(cl.NumUnderlays(), 1u);
      EXPECT_EQ(*rig.users, (std::vector<std::string>{"alice", "alice", "alice"}));
      for (auto& s : open) (void)s->Close();
      (void)cl.Stop();
      rig.Close();
    });
  }
}

TEST(MieruLoopback, OffLevelOpensAnUnderlayPerSessionAndNoWaitSendsAhead) {
  task::RunSyncVoid([]() -> Task<void> {
    Rig rig;
    co_await rig.Open(false);
    Client cl;
    auto cfg = rig.Config(false, "bob", "hunter2");
    // Without multiplexing the second dial may not join the first one's underlay, although the
    // target is the same.
    cfg.multiplexing = MultiplexingLevel::kOff;
    cfg.handshake = HandshakeMode::kNoWait;
    NIMBRA_CO_ASSERT(cl.Store(cfg));
    NIMBRA_CO_ASSERT(cl.Start());
    auto a = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("1.2.3.4:5"), false);
    auto b = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("1.2.3.4:5"), false);
    NIMBRA_CO_ASSERT(a && b);
    EXPECT_EQ(cl.NumUnderlays(), 2u);
    // The dial did not wait for the server's reply, so it is still to come in this stream. The
    // text matches only if the session takes the reply out before the echo.
    EXPECT_EQ(co_await RoundTrip(**a, "first"), "first");
    EXPECT_EQ(co_await RoundTrip(**b, "second"), "second");
    EXPECT_EQ(*rig.users, (std::vector<std::string>{"bob", "bob"}));
    (void)cl.Stop();
    // A dial after Stop fails until started again.
    auto c = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("1.2.3.4:5"), false);
    EXPECT_FALSE(c);
    // Starts again without another Store: the configuration survives a Stop.
    NIMBRA_CO_ASSERT(cl.Start());
    auto d = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("1.2.3.4:5"), false);
    NIMBRA_CO_ASSERT(d);
    EXPECT_EQ(co_await RoundTrip(**d, "again"), "again");
    (void)cl.Stop();
    rig.Close();
  });
}

// A wrong password, an unknown user and a clock beyond the window get no
// answer at all: the dial runs into its own deadline.
TEST(MieruLoopback, StrangersGetNoAnswer) {
  // The skews are far outside the keys tried. The server's slot is 1700000040 with neighbours 120
  // seconds away; 600 seconds ahead gives slot 1700000640 and 600 behind gives 1699999440.
  struct Case {
    const char* what;
    bool udp;
    std::string user, pw;
    int64_t skew;
  } cases[] = {
      {"wrong password tcp", false, "alice", "wrong", 0},
      {"unknown user tcp", false, "carol", "secret", 0},
      {"clock 10 minutes ahead tcp", false, "alice", "secret", 600},
      {"wrong password udp", true, "alice", "wrong", 0},
      {"clock 10 minutes behind udp", true, "alice", "secret", -600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    task::RunSyncVoid([&c]() -> Task<void> {
      Rig rig;
      co_await rig.Open(c.udp);
      // Takes effect on a configuration made before or after, because its clock function reads the
      // shared value.
      rig.client_clock.t->store(1700000000 + c.skew);
      Client cl;
      NIMBRA_CO_ASSERT(cl.Store(rig.Config(c.udp, c.user, c.pw)));
      NIMBRA_CO_ASSERT(cl.Start());
      // The server stays silent, so the dial has nothing to fail on but this deadline.
      auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), 1s);
      auto s = co_await cl.DialStream(ctx, socks5::ParseAddr("example.com:80"), false);
      EXPECT_FALSE(s);
      cancel();
      // Shows that the server opened no session, and not merely that its answer was lost.
      EXPECT_TRUE(rig.users->empty());
      (void)cl.Stop();
      rig.Close();
    });
  }
}

// A clock within a minute of the server's still gets through (keys of the
// neighbouring slots are tried).
TEST(MieruLoopback, ClockInsideTheWindowIsAccepted) {
  task::RunSyncVoid([]() -> Task<void> {
    Rig rig;
    co_await rig.Open(false);
    // Both 1700000000 and 1700000050 round to slot 1700000040, while their minute counts, 28333333
    // and 28333334, differ by one.
    rig.client_clock.t->store(1700000000 + 50);  // the next key slot, same minute window
    Client cl;
    NIMBRA_CO_ASSERT(cl.Store(rig.Config(false)));
    NIMBRA_CO_ASSERT(cl.Start());
    auto s = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("example.com:80"), false);
    NIMBRA_CO_ASSERT(s);
    EXPECT_EQ(co_await RoundTrip(**s, "in time"), "in time");
    (void)cl.Stop();
    rig.Close();
  });
}

// The bytes of a client's first segment sent again on a new connection are
// a replay: no answer, the stream is read on and closed.
TEST(MieruLoopback, ReplayedFirstSegmentIsRefused) {
  task::RunSyncVoid([]() -> Task<void> {
    Rig rig;
    co_await rig.Open(false);
    // Record what a client sends by putting a pair in between.
    auto ex = co_await asio::this_coro::executor;
    // Passed to the task by reference, so it has to live until the tap has accepted its one
    // connection; the dial below does not succeed before that.
    asio::ip::tcp::acceptor tap(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t tap_port = tap.local_endpoint().port();
    auto recorded = std::make_shared<std::vector<std::byte>>();
    Client cl;
    auto cfg = rig.Config(false);
    // Kept so that the second sending goes straight to the server; the tap accepts a single
    // connection and is used up by then.
    const uint16_t real = rig.port;
    cfg.ports = {{tap_port, "", TransportProtocol::kTCP}};
    NIMBRA_CO_ASSERT(cl.Store(cfg));
    NIMBRA_CO_ASSERT(cl.Start());
    task::Spawn(
        ex,
        [](asio::ip::tcp::acceptor& tap, uint16_t real, std::shared_ptr<std::vector<std::byte>> rec) -> Task<void> {
          auto [ec, s] = co_await tap.async_accept(use_nothrow);
          if (ec) co_return;
          auto in = net::NewTcpConn(std::move(s));
          std::vector<std::byte> b(4096);
          // Takes what one read delivers as the client's opening bytes. The nonce and the first
          // segment have to be in it for the forwarded copy to be answered.
          auto r = co_await in->Read(b);
          if (!r) co_return;
          rec->assign(b.begin(), b.begin() + ptrdiff_t(*r));
          auto out = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), real));
          if (!out) co_return;
          (void)co_await (*out)->Write(*rec);
          // One answer is passed back, which is enough for the dial to finish its handshake.
          auto back = co_await (*out)->Read(b);
          if (back) (void)co_await in->Write(net::ConstBytes(b.data(), *back));
        }(tap, real, recorded),
        "tap");
    auto s = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("example.com:80"), false);
    NIMBRA_CO_ASSERT(s);
    NIMBRA_CO_ASSERT(!recorded->empty());
    // The forwarded bytes were accepted once, so a refusal of the second copy is due to the repeat
    // and not to the bytes.
    EXPECT_EQ(rig.users->size(), 1u);
    // The same bytes again.
    auto again = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), real));
    NIMBRA_CO_ASSERT(again);
    (void)co_await (*again)->Write(*recorded);
    (void)(*again)->CloseWrite();
    // The sending side is closed above, so a server that reads a stranger's stream to its end
    // reaches that end and closes. This read then returns.
    std::byte one[1];
    auto r = co_await (*again)->Read(one);
    EXPECT_FALSE(r);  // closed without a byte
    // Still one: the repeat led to no new session.
    EXPECT_EQ(rig.users->size(), 1u);
    (void)cl.Stop();
    rig.Close();
  });
}

// A server that holds the key but sends lengths past the bounds, or
// garbage, ends the underlay: the dial fails and nothing is kept.
TEST(MieruLoopback, HostileServerIsBounded) {
  // Variant 0 announces 60000 bytes of data, variant 1 a session payload of 2000, and variant 2
  // sends random bytes that do not open at all.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    task::RunSyncVoid([variant]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const uint16_t port = acc.local_endpoint().port();
      Clock clock;
      task::Spawn(
          ex,
          [](asio::ip::tcp::acceptor& acc, int variant, Clock clock) -> Task<void> {
            auto [ec, s] = co_await acc.async_accept(use_nothrow);
            if (ec) co_return;
            auto c = net::NewTcpConn(std::move(s));
            std::vector<std::byte> b(4096);
            (void)co_await c->Read(b);
            std::vector<std::byte> out;
            if (variant == 2) {
              out.resize(4000);
              aead::RandomBytes(out);
            } else {
              // The right key and clock, so that the metadata opens and it is the length check
              // that has to stop the first two variants.
              const Key k = KeyAt(HashPassword("alice", "secret"), KeySlot(clock.Fn()()));
              StreamCipher tx;
              tx.aead = std::move(*aead::NewXChaCha20Poly1305(k));
              tx.nonce = FreshNonce("alice");
              out.insert(out.end(), tx.nonce.begin(), tx.nonce.end());
              Metadata m;
              m.type = variant == 0 ? 7 : 3;
              m.timestamp = uint32_t(clock.Fn()() / 60);
              m.session_id = 1;
              // A data length past 32768, or a session payload past 1024.
              m.payload_len = variant == 0 ? 60000 : 2000;
              auto meta = EncodeMeta(m);
              // Room for the nonce and the sealed block, 32 bytes of metadata and a 16-byte tag.
              // It is sized first because sealing writes straight into it.
              out.resize(24 + 48);
              (void)tx.aead->Seal(tx.Next(), meta, out.data() + 24);
              // For variant 0 this is far less than the announced 60000, so a client that believed
              // the length would go on waiting for the rest.
              out.resize(out.size() + 4000);
            }
            (void)co_await c->Write(out);
            (void)co_await c->Read(b);
          }(acc, variant, clock),
          "hostile");
      Client cl;
      auto cfg = LoopbackClient(port, false, "alice", "secret", clock);
      NIMBRA_CO_ASSERT(cl.Store(cfg));
      NIMBRA_CO_ASSERT(cl.Start());
      // No deadline is given here, so the failure has to come from the client's own checks on what
      // it received.
      auto s = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("example.com:80"), false);
      EXPECT_FALSE(s);
      // The broken underlay must not stay in the pool, where a later dial could pick it.
      EXPECT_EQ(cl.NumUnderlays(), 0u);
      (void)cl.Stop();
    });
  }
}

// A client that opens sessions past the bound on one underlay gets each
// extra one refused with a close request, and the first 1024 answered.
TEST(MieruLoopback, SessionsPastTheBoundAreRefused) {
  task::RunSyncVoid([]() -> Task<void> {
    Rig rig;
    co_await rig.Open(false);
    auto c = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), rig.port));
    NIMBRA_CO_ASSERT(c);
    const int64_t now = rig.client_clock.Fn()();
    const Key k = KeyAt(HashPassword("alice", "secret"), KeySlot(now));
    StreamCipher tx, rx;
    tx.aead = std::move(*aead::NewXChaCha20Poly1305(k));
    rx.aead = std::move(*aead::NewXChaCha20Poly1305(k));
    // Six more than the bound, with ids from 1, so the ids above kMaxSessions are the ones
    // expected to be refused.
    constexpr uint32_t kOpened = kMaxSessions + 6;
    std::vector<std::byte> wire;
    for (uint32_t id = 1; id <= kOpened; ++id) {
      Metadata m;
      m.type = uint8_t(Proto::kOpenSessionRequest);
      m.timestamp = uint32_t(now / 60);
      m.session_id = id;
      // Appends to one buffer. The nonce is written with the first segment alone, and the order of
      // sealing is the order on the wire.
      NIMBRA_CO_ASSERT(SealTcpSegment(tx, "alice", m, {}, wire));
    }
    NIMBRA_CO_ASSERT(co_await (*c)->Write(wire));
    pool::Buffer in(pool::kMaxSize);
    in.Reset();
    NIMBRA_CO_ASSERT(co_await mux::FillAtLeast(**c, in, kNonceSize));
    // The server's direction has its own nonce, sent once ahead of its first segment.
    std::memcpy(rx.nonce.data(), in.Content().data(), kNonceSize);
    in.Advance(kNonceSize);
    uint32_t answered = 0, refused = 0;
    while (answered + refused < kOpened) {
      NIMBRA_CO_ASSERT(co_await mux::FillAtLeast(**c, in, kSealedMetaSize));
      auto m = OpenTcpMeta(rx, in.Content().first<kSealedMetaSize>(), false);
      NIMBRA_CO_ASSERT(m);
      in.Advance(kSealedMetaSize);
      const size_t body = TcpBodyLen(*m);
      NIMBRA_CO_ASSERT(co_await mux::FillAtLeast(**c, in, body));
      // Opened although the content is not wanted: a sealed payload moves the nonce on, and
      // skipping one would leave the next metadata impossible to open.
      NIMBRA_CO_ASSERT(OpenTcpBody(rx, *m, in.Content().first(body)));
      in.Advance(body);
      if (m->type == uint8_t(Proto::kOpenSessionResponse)) ++answered;
      // Counts a refusal just for ids past the bound, so refusing an earlier session does not pass
      // for the right outcome. Other segments are opened and not counted.
      if (m->type == uint8_t(Proto::kCloseSessionRequest) && m->session_id > kMaxSessions) ++refused;
    }
    EXPECT_EQ(answered, kMaxSessions);
    EXPECT_EQ(refused, kOpened - kMaxSessions);
    (void)(*c)->Close();
    rig.Close();
  });
}

// An open request whose nonce carries no user hint: found by trying every
// user unless the hint is mandatory, then it gets no answer.
TEST(MieruLoopback, MandatoryHintRefusesNoncesWithoutIt) {
  for (bool mandatory : {false, true}) {
    SCOPED_TRACE(mandatory ? "mandatory" : "optional");
    task::RunSyncVoid([mandatory]() -> Task<void> {
      Rig rig;
      rig.hint_mandatory = mandatory;
      co_await rig.Open(false);
      auto c = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), rig.port));
      NIMBRA_CO_ASSERT(c);
      const int64_t now = rig.client_clock.Fn()();
      StreamCipher tx;
      tx.aead = std::move(*aead::NewXChaCha20Poly1305(KeyAt(HashPassword("bob", "hunter2"), KeySlot(now))));
      Nonce n = FreshNonce("bob");
      n[23] ^= std::byte{0xff};  // no longer bob's hint (nor, here, alice's)
      tx.nonce = n;
      // The nonce is put on the wire by hand in the next line, so the sealing must go on from it
      // and not begin with a fresh one that carries the hint.
      tx.started = true;
      std::vector<std::byte> wire(n.begin(), n.end());
      Metadata m;
      m.type = uint8_t(Proto::kOpenSessionRequest);
      m.timestamp = uint32_t(now / 60);
      m.session_id = 9;
      const auto req = EncodeRequest(kCmdConnect, socks5::ParseAddr("example.com:80"));
      NIMBRA_CO_ASSERT(SealTcpSegment(tx, "bob", m, req, wire));
      // The changed byte could by rare chance fit another user, and the test would then prove
      // nothing. It uses n, since the cipher's own copy has moved on by now.
      NIMBRA_CO_ASSERT(!HintMatches("bob", n) && !HintMatches("alice", n));
      NIMBRA_CO_ASSERT(co_await (*c)->Write(wire));
      // Needed just where silence is expected; in the other case the read ends with the reply.
      if (mandatory) (void)(*c)->SetReadDeadline(net::Clock::now() + 1s);
      std::byte b[64];
      auto r = co_await (*c)->Read(b);
      EXPECT_EQ(bool(r), !mandatory);
      (void)(*c)->Close();
      rig.Close();
    });
  }
}

// Drops every `every`-th datagram each way between a client and the server.
Task<void> LossyRelay(net::PacketConnPtr relay, net::AddrPort server, int every) {
  std::vector<std::byte> b(2048);
  net::AddrPort client;
  int up = 0, down = 0;
  for (;;) {
    auto r = co_await relay->ReadFrom(b);
    if (!r) co_return;
    // The source address alone tells the direction, so the relay serves one client, whose address
    // it learns from the latest datagram that did not come from the server.
    const bool from_server = r->from == server;
    if (!from_server) client = r->from;
    int& n = from_server ? down : up;
    // Counted per direction and without chance: with 7, the 7th, 14th and 21st datagram each way
    // are lost, so a failure can be repeated.
    if (++n % every == 0) continue;
    (void)co_await relay->WriteTo(net::ConstBytes(b.data(), r->n), from_server ? client : server);
  }
}

// Over a path that loses datagrams both ways the UDP sessions still carry
// everything, in order: lost segments are sent again.
TEST(MieruLoopback, UdpSessionsRecoverFromLoss) {
  task::RunSyncVoid([]() -> Task<void> {
    Rig rig;
    co_await rig.Open(true);
    auto ex = co_await asio::this_coro::executor;
    auto relay = co_await net::testing::UdpLoopback();
    task::Spawn(ex, LossyRelay(relay, net::AddrPort(asio::ip::make_address("127.0.0.1"), rig.port), 7), "relay");
    Client cl;
    auto cfg = rig.Config(true);
    // Points the client at the relay instead of the server, so both directions pass through it.
    cfg.ports = {{relay->LocalAddr().ip.port, "", TransportProtocol::kUDP}};
    NIMBRA_CO_ASSERT(cl.Store(cfg));
    NIMBRA_CO_ASSERT(cl.Start());
    auto s = co_await cl.DialStream(task::Context::Background(), socks5::ParseAddr("example.com:80"), false);
    NIMBRA_CO_ASSERT(s);
    const std::string big = Pattern(300000);
    EXPECT_EQ(co_await RoundTrip(**s, big), big);
    (void)(*s)->Close();
    (void)cl.Stop();
    (void)relay->Close();
    rig.Close();
  });
}

TEST(MieruPackets, FramesInASession) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    // The framing needs just a stream connection, so a plain TCP pair stands for the session.
    PacketConn pa(a), pb(b);
    const net::AddrPort to(asio::ip::make_address("10.0.0.1"), 53);
    auto w = co_await pa.WriteTo(B("query"), to);
    NIMBRA_CO_ASSERT(w);
    std::byte buf[64];
    auto r = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, r->n)), "query");
    // The address travels inside the datagram. ReadFrom reports that one and not the address of
    // the stream's peer, and nothing is sent to 10.0.0.1.
    EXPECT_EQ(r->from, to);
    // Every size a frame holds arrives whole; a buffer too small for one is
    // told so, and the frame after it still reads.
    std::vector<std::byte> big(65536);
    // An IPv4 datagram header takes 10 bytes, so 65525 fills the largest frame, 65535. 16374 and
    // 16375 make datagrams of 16384 and 16385 bytes, at and just past 16 KiB.
    for (size_t n : {size_t{1}, size_t{16374}, size_t{16375}, size_t{20000}, size_t{60000}, size_t{65525}}) {
      std::string payload(n, '\0');
      // The step 131 is odd, so the bytes run through all 256 values before repeating, and the
      // length shifts the start. Lost or moved pieces then show.
      for (size_t k = 0; k < n; k++) payload[k] = char((k * 131 + n) & 0xff);
      auto sent = co_await pa.WriteTo(net::AsBytes(payload), to);
      NIMBRA_CO_ASSERT(sent);
      auto got = co_await pb.ReadFrom(big);
      NIMBRA_CO_ASSERT(got);
      EXPECT_FALSE(got->cut) << n;
      // Compared as a plain condition, so a failure prints the two lengths and not the whole
      // payload.
      EXPECT_TRUE(net::AsText(net::ConstBytes(big.data(), got->n)) == payload) << n << " arrived as " << got->n;
    }
    const std::string long_one(20000, 'z');
    auto sent_long = co_await pa.WriteTo(net::AsBytes(long_one), to);
    NIMBRA_CO_ASSERT(sent_long);
    // Sent before the long one is read, so the next read has to find the frame border past the
    // part that did not fit.
    auto sent_after = co_await pa.WriteTo(B("after"), to);
    NIMBRA_CO_ASSERT(sent_after);
    auto cut = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(cut);
    EXPECT_TRUE(cut->cut);
    auto after = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(after);
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, after->n)), "after");
    // A bad first byte is an error of its own; the frame after it still reads.
    std::byte junk[1] = {std::byte{0x42}};
    (void)co_await a->Write(junk);
    (void)co_await pa.WriteTo(B("next"), to);
    // The bad byte alone is used up by this failure, so the following read starts at the proper
    // frame.
    auto bad = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Message(), "packet prefix 0x42 is not 0x00");
    auto ok = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(ok);
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, ok->n)), "next");
    // A bad last byte.
    std::byte frame[] = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{7}, std::byte{0xfe}};
    (void)co_await a->Write(frame);
    // The frame announces one byte, 7, and ends in 0xfe. That byte is no SOCKS5 datagram either,
    // so the message shows that the end of the frame is checked before its content is parsed.
    auto tail = co_await pb.ReadFrom(buf);
    NIMBRA_CO_ASSERT(!tail);
    EXPECT_EQ(tail.error().Message(), "packet suffix 0xfe is not 0xff");
  });
}

}  // namespace
}  // namespace nimbra::mieru
