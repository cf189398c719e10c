/*
 * Checks the Hysteria 2 codecs and the Salamander masking against fixed bytes, round trips and
 * inputs that must be refused. The codec tests mostly feed an encoder's output to its parser, then
 * cut, alter or reorder it. The Salamander tests start from a known key, use it to check the XOR
 * pattern, and then compare the connection wrapper and its in-place calls with the plain function.
 * Only the wrapper test opens sockets, on loopback.
 */
#include "transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria2/salamander.h"

namespace nimbra::hysteria2 {
namespace {

// Takes ints so that byte lists need no casts; each value is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

TEST(Hysteria2Codec, TcpRequestRoundTripAndPartialInput) {
  Bytes req = EncodeTcpRequest("example.com:80", 100);
  ASSERT_GE(req.size(), 2u);
  // The type 0x401 needs a two-byte varint, whose top bits 01 mark the length: 0x4000 | 0x0401 =
  // 0x4401.
  EXPECT_EQ(req[0], 0x44);
  EXPECT_EQ(req[1], 0x01);
  // The parser expects the frame type to have been read already, so the two type bytes are
  // skipped.
  ByteView body = ByteView(req).subspan(2);
  // Every cut short of the whole asks for more; the whole parses.
  for (size_t n = 0; n < body.size(); ++n) {
    std::string addr;
    auto r = ParseTcpRequest(body.first(n), addr);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, 0u) << n;
  }
  Bytes more(body.begin(), body.end());
  // Stream data may follow the request directly; the returned count must stop before it so the
  // caller can tell where the data starts.
  Append(more, "payload");
  std::string addr;
  auto r = ParseTcpRequest(more, addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body.size());
  EXPECT_EQ(addr, "example.com:80");
}

TEST(Hysteria2Codec, HostileHeadsAreRefused) {
  struct Case {
    const char* name;
    Bytes in;
    bool request;
    const ErrorKind* err;
  };
  // Each long case is one above its limit and carries none of the bytes it announces, so the
  // refusal must come from the length alone. The first two bits of 0x48 0x01 give the varint's
  // size and the rest is 0x0801.
  Bytes long_addr = B({0x48, 0x01});  // 2049
  Bytes zero_addr = B({0x00, 0x00});
  Bytes long_pad = B({0x01, 'a', 0x50, 0x01});  // 4097
  // The leading 0x00 in the two response cases is the status byte.
  Bytes long_msg = B({0x00, 0x48, 0x01});
  Bytes long_rpad = B({0x00, 0x00, 0x50, 0x01});
  std::vector<Case> cases = {
      {"address above 2048", long_addr, true, &ErrBadAddressLength},
      {"empty address", zero_addr, true, &ErrBadAddressLength},
      {"padding above 4096", long_pad, true, &ErrBadPaddingLength},
      {"message above 2048", long_msg, false, &ErrBadMessageLength},
      {"response padding above 4096", long_rpad, false, &ErrBadPaddingLength},
  };
  for (auto& c : cases) {
    std::string s;
    bool ok;
    auto r = c.request ? ParseTcpRequest(c.in, s) : ParseTcpResponse(c.in, ok, s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Message();
  }
}

TEST(Hysteria2Codec, TcpResponse) {
  for (bool ok : {true, false}) {
    Bytes resp = EncodeTcpResponse(ok, ok ? "Connected" : "dial refused", 200);
    // Starts as the opposite of the expected value, so a parser that never set it would fail the
    // test.
    bool got = !ok;
    std::string msg;
    auto r = ParseTcpResponse(resp, got, msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, resp.size());
    EXPECT_EQ(got, ok);
    EXPECT_EQ(msg, ok ? "Connected" : "dial refused");
  }
}

TEST(Hysteria2Codec, UdpMessageLayout) {
  Bytes q = B({0xab, 0xcd});
  UdpMessage m{.session_id = 1, .address = "1.1.1.1:53", .payload = q};
  Bytes out;
  EncodeUdpMessage(m, out);
  // Session 1 in four bytes, packet ID 0 in two, fragment 0 of 1, then the address length 10, with
  // all numbers in big-endian order.
  Bytes want = B({0, 0, 0, 1, 0, 0, 0, 1, 10});
  Append(want, "1.1.1.1:53");
  want.push_back(0xab);
  want.push_back(0xcd);
  EXPECT_EQ(out, want);
  auto p = ParseUdpMessage(out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, "1.1.1.1:53");
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), q);
  // No payload, no address, an address past the end: dropped.
  for (Bytes bad : {Bytes(out.begin(), out.end() - 2), B({0, 0, 0, 1, 0, 0, 0, 1, 0, 'x'}),
                    B({0, 0, 0, 1, 0, 0, 0, 1, 30, 'x'}), B({0, 0, 0})}) {
    EXPECT_FALSE(ParseUdpMessage(bad));
  }
}

TEST(Hysteria2Codec, FragmentationAndReassembly) {
  Bytes payload(3000);
  // The pattern repeats every 256 bytes and fragments here carry 1178, which is no multiple of
  // that, so swapped pieces would change the result.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  UdpMessage m{.session_id = 9, .address = "10.0.0.1:5000", .payload = payload};
  auto frags = FragmentUdpMessage(m, 1200, 77);
  ASSERT_TRUE(frags);
  // The header takes 8 + 1 + 13 = 22 bytes, which leaves 1178 per datagram: 1178 + 1178 + 644 =
  // 3000.
  ASSERT_EQ(frags->size(), 3u);
  // Delivered out of order with a duplicate: one packet comes out, whole.
  Defragger d;
  std::optional<Bytes> whole;
  // Fragment 1 comes last, so only that step may return the packet; the second 0 must not count as
  // the missing piece.
  for (size_t i : {2, 0, 0, 1}) {
    auto p = ParseUdpMessage((*frags)[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->packet_id, 77);
    EXPECT_LE((*frags)[i].size(), 1200u);
    auto r = d.Feed(*p);
    if (i != 1) {
      EXPECT_FALSE(r);
    }
    if (r) whole = r;
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, payload);

  // A fragment of another packet drops the partial one.
  auto other = FragmentUdpMessage(m, 1200, 78);
  ASSERT_TRUE(other);
  Defragger d2;
  // Packet 77 starts, 78 replaces it, and 77 then starts over with fragments 1 and 2. Its fragment
  // 0 went with the first partial, so two of three parts are held and nothing comes out.
  EXPECT_FALSE(d2.Feed(*ParseUdpMessage((*frags)[0])));
  EXPECT_FALSE(d2.Feed(*ParseUdpMessage((*other)[1])));
  EXPECT_FALSE(d2.Feed(*ParseUdpMessage((*frags)[1])));
  EXPECT_FALSE(d2.Feed(*ParseUdpMessage((*frags)[2])));

  // A fragment ID at or past the count is ignored.
  Bytes bad = (*frags)[0];
  // Byte 6 is the fragment number, after four bytes of session and two of packet ID; 3 is the
  // first value outside 0 to 2.
  bad[6] = 3;
  EXPECT_FALSE(d2.Feed(*ParseUdpMessage(bad)));
}

TEST(Hysteria2Codec, UnfragmentableMessagesAreRefusedAtTheSender) {
  Bytes big(kMaxUdpMessage);
  Bytes small(100);
  // With datagrams of 20 bytes and a header of 18, each fragment carries 2 bytes, so 3000 bytes
  // would need 1500 fragments.
  Bytes mid(3000);
  // Makes a header of 8 + 2 + 300 = 310 bytes, more than the 200-byte datagram.
  std::string long_addr(300, 'a');
  struct Case {
    const char* name;
    ByteView payload;
    std::string addr;
    size_t max;
  } cases[] = {
      {"above the message limit", big, "1.2.3.4:5", 1200},
      {"header fills the datagram", small, long_addr, 200},
      {"more than 255 fragments", mid, "1.2.3.4:5", 20},
  };
  for (auto& c : cases) {
    // The message only borrows its payload, so this copy has to live until FragmentUdpMessage
    // returns.
    Bytes owned(c.payload.begin(), c.payload.end());
    UdpMessage m{.session_id = 1, .address = c.addr, .payload = owned};
    auto r = FragmentUdpMessage(m, c.max, 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrUdpTooLarge)) << c.name;
  }
}

TEST(Hysteria2Codec, ReassemblyIsBounded) {
  // 255 fragments each claiming a large slice cannot pile up beyond the
  // message limit: the packet is dropped instead.
  Bytes slice(1000, 1);
  Defragger d;
  // Four slices hold 4000 bytes; the fifth would make 5000, above 4096, and clears everything. The
  // sixth starts a new partial, so the cycle repeats and no packet is ever completed.
  for (int i = 0; i < 255; ++i) {
    UdpMessage m{.session_id = 1, .packet_id = 3, .fragment_id = static_cast<uint8_t>(i), .fragment_count = 255,
                 .address = "a:1", .payload = slice};
    EXPECT_FALSE(d.Feed(m)) << i;
  }
}

TEST(Hysteria2Codec, HeaderValues) {
  EXPECT_EQ(ParseRate("12500000"), 12500000u);
  EXPECT_EQ(ParseRate("auto"), 0u);
  EXPECT_EQ(ParseRate(""), 0u);
  // A minus sign is not read for an unsigned value, so this gives 0 and not a wrapped large
  // number.
  EXPECT_EQ(ParseRate("-5"), 0u);
  EXPECT_TRUE(ParseBool("true"));
  EXPECT_TRUE(ParseBool("1"));
  EXPECT_FALSE(ParseBool("false"));
  EXPECT_FALSE(ParseBool("yes"));
}

TEST(Hysteria2Salamander, Vector) {
  // A fixed salt makes the output repeatable; the wrapper's own writes put a fresh one in front
  // each time.
  const uint8_t salt[kSalamanderSalt] = {0, 1, 2, 3, 4, 5, 6, 7};
  Bytes data = B({0xc0, 0, 0, 0, 1});
  Append(data, "hysteria");
  SalamanderXor("example-psk", salt, data);
  EXPECT_EQ(data, B({0x6d, 0xce, 0x5a, 0xd8, 0x73, 0xb6, 0xa3, 0x40, 0x9c, 0xf6, 0x38, 0xad, 0xa3}));
}

// The vector's key (BLAKE2b-256 of "example-psk" and salt 0..7) repeats
// over every 32 bytes, whole blocks and the tail alike.
TEST(Hysteria2Salamander, KeyRepeatsEveryThirtyTwoBytes) {
  const uint8_t salt[kSalamanderSalt] = {0, 1, 2, 3, 4, 5, 6, 7};
  const Bytes key = B({0xad, 0xce, 0x5a, 0xd8, 0x72, 0xde, 0xda, 0x33, 0xe8, 0x93, 0x4a, 0xc4, 0xc2, 0xbf, 0x61, 0x2c,
                       0x77, 0xe5, 0xd8, 0x42, 0x24, 0x5f, 0xe8, 0x5e, 0xe3, 0x75, 0x97, 0x30, 0xcd, 0x72, 0xde, 0x5a});
  // The lengths cover nothing at all, both sides of one 32-byte block, and longer runs that end in
  // a partial block.
  for (size_t n : {size_t{0}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, size_t{1500}}) {
    Bytes zeros(n, 0);
    // XOR with zeros leaves the key stream itself, which the second half of the loop reuses as the
    // expected mask.
    SalamanderXor("example-psk", salt, zeros);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(zeros[i], key[i % 32]) << n << " at " << i;
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13);
    Bytes orig = data;
    SalamanderXor("example-psk", salt, data);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], orig[i] ^ zeros[i]) << n << " at " << i;
  }
}

TEST(Hysteria2Salamander, WrapsAPacketConnection) {
  EXPECT_FALSE(NewSalamander(nullptr, "abc"));
  task::RunSyncVoid([]() -> Task<void> {
    auto a = co_await net::testing::UdpLoopback();
    auto b = co_await net::testing::UdpLoopback();
    auto sa = NewSalamander(a, "secret");
    auto sb = NewSalamander(b, "secret");
    // The plain gtest ASSERT macros use return, which a coroutine cannot contain, hence this
    // variant.
    NIMBRA_CO_ASSERT(sa && sb);
    auto to = b->LocalAddr().ip;
    auto w = co_await (*sa)->WriteTo(net::AsBytes("hello over salamander"), to);
    NIMBRA_CO_ASSERT(w);
    // The writer reports the 21 bytes of plain text, not the longer datagram that was sent.
    EXPECT_EQ(*w, 21u);
    std::byte buf[64];
    // Taking the first datagram off b here leaves only the second one for the raw read below.
    auto r = co_await (*sb)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), "hello over salamander");
    // On the wire the bytes are salted and masked.
    w = co_await (*sa)->WriteTo(net::AsBytes("hello over salamander"), to);
    NIMBRA_CO_ASSERT(w);
    // Reads from b itself and not through sb, so it sees the datagram as sent: 8 bytes of salt +
    // 21 of text = 29.
    r = co_await b->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, 29u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n).find("hello"), std::string::npos);
  });
}

// The in-place form QUIC's batches use is the wire form of the wrapper's
// own writes: a fresh salt in front, the datagram masked under its key; a
// psk longer than a hash block keys the same as its hashing in one go.
TEST(Hysteria2Salamander, CoversInPlaceAsItsWritesDo) {
  // BLAKE2b works in blocks of 128 bytes, so the 300-byte psk spans several and the short one fits
  // in a part of one.
  for (std::string psk : {std::string("example-psk"), std::string(300, 'k')}) {
    SCOPED_TRACE(psk.size());
    // No connection is needed because only Cover and Uncover are called here.
    SalamanderConn conn(nullptr, psk);
    Bytes plain(1400);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
    Bytes wire(kSalamanderSalt + plain.size());
    std::memcpy(wire.data() + kSalamanderSalt, plain.data(), plain.size());
    // Cover is given the plain length, with room for the salt already left in front; Uncover
    // further down takes the full wire length.
    conn.Cover(wire.data(), plain.size());
    uint8_t salt[kSalamanderSalt];
    // The salt is random, so the expected bytes can only be worked out after reading it back from
    // the wire.
    std::memcpy(salt, wire.data(), sizeof(salt));
    Bytes expect = plain;
    SalamanderXor(psk, salt, expect);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), wire.begin() + kSalamanderSalt));
    // One-shot hashing of psk || salt gives the same key.
    uint8_t key[32];
    Bytes msg(psk.begin(), psk.end());
    msg.insert(msg.end(), salt, salt + sizeof(salt));
    crypto_generichash(key, sizeof(key), msg.data(), msg.size(), nullptr, 0);
    EXPECT_EQ(wire[kSalamanderSalt], plain[0] ^ key[0]);
    // Byte 33 is past the first 32-byte run, so it uses key byte 33 - 32 = 1.
    EXPECT_EQ(wire[kSalamanderSalt + 33], plain[33] ^ key[1]);
    Bytes again(kSalamanderSalt + plain.size());
    conn.Cover(again.data(), plain.size());
    EXPECT_FALSE(std::equal(wire.begin(), wire.begin() + kSalamanderSalt, again.begin())) << "a salt repeated";
    EXPECT_EQ(conn.Uncover(wire.data(), wire.size()), plain.size());
    // Uncover works in place and leaves the text behind the salt, not at the start of the buffer.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), wire.begin() + kSalamanderSalt));
    EXPECT_EQ(conn.Uncover(wire.data(), kSalamanderSalt), 0u) << "a salt alone carries nothing";
  }
}

}  // namespace
}  // namespace nimbra::hysteria2
