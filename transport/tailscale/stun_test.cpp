/*
 * Tests the STUN code against messages assembled by hand. The helpers encode headers, attributes
 * and XORed addresses on their own, with literal constants, so a mistake in the code's constants
 * or byte order isn't mirrored here. One test pins the request's bytes, the other runs a table of
 * responses through the txid-checking ParseResponse, where a case without an expected address must
 * be refused.
 */
#include "transport/tailscale/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::tailscale::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// Bit by bit, apart from the table the code uses.
uint32_t SlowCrc32(std::span<const uint8_t> d) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    c ^= b;
    // The subtraction makes a mask: all ones when the low bit is set, zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TxID Tx(uint8_t seed) {
  TxID t;
  // Fixed and repeatable: Tx(1) is 1, 8, 15 and so on up to 78. Different seeds differ in every
  // byte.
  for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(seed + i * 7);
  return t;
}

void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

struct Attr {
  uint16_t type;
  Bytes value;
};

// A response with the given attributes (each padded to four bytes); the
// header's length counts them unless `len` says otherwise.
Bytes Message(uint16_t type, const TxID& tx, const std::vector<Attr>& attrs, std::optional<uint16_t> len = {},
              uint32_t cookie = 0x2112A442) {
  Bytes body;
  for (const auto& a : attrs) {
    Put16(body, a.type);
    // The length is written before padding, so a 3-byte value says 3 yet takes up 4 bytes, which
    // the parser has to skip.
    Put16(body, uint16_t(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  Bytes m;
  Put16(m, type);
  // `len` changes just the header field, not the bytes that follow, which lets a case claim more
  // than it carries.
  Put16(m, len.value_or(uint16_t(body.size())));
  for (int i = 0; i < 4; i++) m.push_back(uint8_t(cookie >> (24 - 8 * i)));
  m.insert(m.end(), tx.begin(), tx.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// An address attribute's value; XOR-encoded against the cookie (and the
// txid for IPv6) when `x`.
Bytes AddrValue(const net::AddrPort& a, bool x, const TxID& tx) {
  // A zero byte and the family come before the port, so the address starts at offset 4, where the
  // decoder reads it.
  Bytes v{0, uint8_t(a.addr.is_v4() ? 1 : 2)};
  uint16_t port = x ? uint16_t(a.port ^ 0x2112) : a.port;
  Put16(v, port);
  Bytes pad{0x21, 0x12, 0xA4, 0x42};
  pad.insert(pad.end(), tx.begin(), tx.end());
  if (a.addr.is_v4()) {
    auto b = a.addr.to_v4().to_bytes();
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(b[i] ^ (x ? pad[i] : 0)));
  } else {
    auto b = a.addr.to_v6().to_bytes();
    for (int i = 0; i < 16; i++) v.push_back(uint8_t(b[i] ^ (x ? pad[i] : 0)));
  }
  return v;
}

// The result is dereferenced unchecked, so pass only literals that parse.
net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

TEST(TailscaleStun, RequestCarriesSoftwareAndFingerprint) {
  const std::string check = "123456789";
  // The standard check value for this CRC, which ties Crc32 to a known answer before the
  // fingerprint relies on it.
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
  TxID tx = Tx(3);
  auto r = Request(tx);
  ASSERT_EQ(r.size(), 40u);
  const Bytes head{0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), head);
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 20), Bytes(tx.begin(), tx.end()));
  const Bytes software{0x80, 0x22, 0x00, 0x08, 't', 'a', 'i', 'l', 'n', 'o', 'd', 'e'};
  EXPECT_EQ(Bytes(r.begin() + 20, r.begin() + 32), software);
  EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 36), (Bytes{0x80, 0x28, 0x00, 0x04}));
  // Covers the 32 bytes before FINGERPRINT, computed by the slow routine so that Crc32 isn't
  // compared with itself.
  uint32_t fp = SlowCrc32(std::span<const uint8_t>(r.data(), 32)) ^ 0x5354554Eu;
  EXPECT_EQ(Bytes(r.begin() + 36, r.end()), (Bytes{uint8_t(fp >> 24), uint8_t(fp >> 16), uint8_t(fp >> 8), uint8_t(fp)}));
  // Our own request is of the binding class the read loop hands on, yet
  // no response: one reflected back is turned away.
  EXPECT_TRUE(LooksLikeStun(r));
  EXPECT_FALSE(ParseResponse(r));
  EXPECT_NE(NewTxID(), NewTxID());
}

TEST(TailscaleStun, ResponsesParsedOrRefused) {
  const TxID tx = Tx(1), other = Tx(9);
  const auto v4 = AP("203.0.113.7:41641"), v6 = AP("[2001:db8::7]:41641"), plain = AP("198.51.100.2:9");
  struct Case {
    const char* name;
    Bytes msg;
    std::optional<net::AddrPort> want;  // nullopt: refused
  };
  Bytes truncated_attr = Message(0x0101, tx, {{0x0020, AddrValue(v4, true, tx)}});
  // Bytes 22 and 23 are the first attribute's length, right after the 20-byte header and the
  // 2-byte type. Only 8 bytes follow, so a claim of 12 overruns the body while the header's own
  // length stays valid.
  truncated_attr[22] = 0, truncated_attr[23] = 12;  // the attribute claims more than the message holds
  Bytes cut_header = Message(0x0101, tx, {});
  // Leaves 19 bytes, one less than the smallest size the parser takes.
  cut_header.pop_back();
  // Each refused case is meant to fail for one reason. The wrong magic differs in its last bit
  // alone, the claimed length of 64 is a multiple of four so that it reaches the bounds check, and
  // the short address holds a family and port but no address bytes. The wrong txid case is a
  // well-formed response that only the comparison with `tx` turns away.
  const std::vector<Case> cases = {
      {"xor v4", Message(0x0101, tx, {{0x0020, AddrValue(v4, true, tx)}}), v4},
      {"xor v6", Message(0x0101, tx, {{0x0020, AddrValue(v6, true, tx)}}), v6},
      {"old xor code", Message(0x0101, tx, {{0x8020, AddrValue(v4, true, tx)}}), v4},
      {"mapped only", Message(0x0101, tx, {{0x0001, AddrValue(plain, false, tx)}}), plain},
      {"xor before mapped", Message(0x0101, tx, {{0x0001, AddrValue(plain, false, tx)}, {0x0020, AddrValue(v4, true, tx)}}),
       v4},
      {"odd attribute padded first",
       Message(0x0101, tx, {{0x8022, Bytes{'a', 'b', 'c'}}, {0x0020, AddrValue(v4, true, tx)}}), v4},
      {"wrong txid", Message(0x0101, other, {{0x0020, AddrValue(v4, true, other)}}), std::nullopt},
      {"wrong magic", Message(0x0101, tx, {{0x0020, AddrValue(v4, true, tx)}}, std::nullopt, 0x2112A443),
       std::nullopt},
      {"truncated attribute", truncated_attr, std::nullopt},
      {"length beyond datagram", Message(0x0101, tx, {{0x0020, AddrValue(v4, true, tx)}}, 64), std::nullopt},
      {"error class", Message(0x0111, tx, {{0x0020, AddrValue(v4, true, tx)}}), std::nullopt},
      {"request class", Message(0x0001, tx, {{0x0020, AddrValue(v4, true, tx)}}), std::nullopt},
      {"no address", Message(0x0101, tx, {{0x8022, Bytes{'x', 'y', 'z', 'w'}}}), std::nullopt},
      {"short address", Message(0x0101, tx, {{0x0020, Bytes{0, 1, 0, 1}}}), std::nullopt},
      {"header cut short", cut_header, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseResponse(c.msg, tx);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // ASSERT, since `*got` below needs a value; a failure here ends the test and skips the
    // remaining cases.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.name;
    // Whatever parses must also get through the socket's first test, or it would never reach the
    // parser.
    EXPECT_TRUE(LooksLikeStun(c.msg)) << c.name;
  }
}

}  // namespace
}  // namespace nimbra::tailscale::stun
