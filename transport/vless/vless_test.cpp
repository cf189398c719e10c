/*
 * Pins the VLESS wire format by comparing encoder output as hex and by running the readers over a
 * connected pair from TcpPair. The stream tests send a request one way and a response the other,
 * so header and payload must split at exactly the right byte. Failure cases write a malformed or
 * cut-off input and close the write side, so a reader that wants more bytes meets the end of the
 * stream instead of waiting.
 */
#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::vless {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

// The loop variable is unsigned so that bytes from 0x80 up give a valid table index: 0xb8 yields
// 11 and 8, printed as b8.
std::string Hex(std::string_view s) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

const utils::UUID kId = *utils::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811");
// The same UUID as kId without dashes; the two must change together.
const std::string kIdHex = "b831381d63244d53ad4f8cda48b30811";

TEST(VlessAddons, VisionFlowEncodingAndHostileInput) {
  auto enc = EncodeAddons({std::string(kFlowVision), ""});
  // 0a is field 1 with wire type 2 (1 << 3 | 2), and 10 is the length in hex, the 16 characters of
  // the flow name.
  EXPECT_EQ(Hex(enc), "0a10" + Hex(kFlowVision));
  EXPECT_EQ(EncodeAddons({}), "");
  auto dec = DecodeAddons(net::AsBytes(enc));
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->Flow, kFlowVision);
  // A length past the end, a truncated varint and a group wire type fail.
  for (std::string bad : {std::string("\x0a\x20xx", 4), std::string("\x0a\xff", 2), std::string("\x0b", 1)}) {
    // The first input claims 0x20 (32) bytes with two present, the second has a continuation bit
    // with no byte after it, and the third is field 1 with wire type 3.
    EXPECT_FALSE(DecodeAddons(net::AsBytes(bad)).has_value()) << Hex(bad);
  }
  // Unknown varint fields are skipped.
  auto skip = DecodeAddons(net::AsBytes(std::string("\x18\x05\x0a\x01z", 5)));
  // 18 05 is field 3 as a varint; skipping it must consume exactly two bytes for the 0a field
  // behind it to decode.
  ASSERT_TRUE(skip.has_value());
  EXPECT_EQ(skip->Flow, "z");
}

TEST(VlessRequest, WireForms) {
  struct Case {
    DstAddr dst;
    std::string addons;
    std::string want_after_id;  // hex of the bytes after the UUID
  };
  auto payload = std::string("hello");
  // After the add-ons length come the command, the port in big-endian order (443 is 01bb), the
  // address type and the address, where a name has its own length byte (0b is 11). The mux row
  // goes from command 03 straight to the payload, with no port or address; its 12 is 18 add-ons
  // bytes, two of framing and 16 of flow name.
  const Case cases[] = {
      {{false, false, socks5::ParseAddr("10.0.0.1:443")}, "", "00" "01" "01bb" "01" "0a000001" + Hex(payload)},
      {{false, false, socks5::ParseAddr("example.com:80")}, "", "00" "01" "0050" "02" "0b" + Hex("example.com") + Hex(payload)},
      {{true, false, socks5::ParseAddr("[::1]:53")}, "", "00" "02" "0035" "03" "00000000000000000000000000000001" + Hex(payload)},
      {{false, true, {}}, EncodeAddons({std::string(kFlowVision), ""}), "12" + Hex(EncodeAddons({std::string(kFlowVision), ""})) + "03" + Hex(payload)},
  };
  for (const auto& tc : cases) {
    auto b = EncodeRequest(kId, tc.addons, tc.dst, net::AsBytes(payload));
    ASSERT_TRUE(b.has_value());
    auto text = std::string(net::AsText(b->Content()));
    EXPECT_EQ(Hex(text), "00" + kIdHex + tc.want_after_id);
  }
}

TEST(VlessStream, ClientAndServerRoundTrip) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    DstAddr dst{false, false, socks5::ParseAddr("example.com:443")};
    auto client = std::make_shared<Conn>(c, kId, EncodeAddons({std::string(kFlowVision), ""}), dst);
    EXPECT_TRUE(client->NeedHandshake());
    auto w = co_await client->Write(net::AsBytes("ping"));
    NIMBRA_CO_ASSERT(w.has_value());
    // The count covers the caller's four payload bytes, not the header sent with them.
    EXPECT_EQ(*w, 4u);
    EXPECT_TRUE(client->WriterReplaceable());
    // Reads from the bare connection, so it must stop at the header's last byte; one byte too many
    // would break the "ping" read below.
    auto req = co_await ReadRequest(*s);
    NIMBRA_CO_ASSERT(req.has_value());
    EXPECT_EQ(req->id, kId);
    EXPECT_EQ(req->addons.Flow, kFlowVision);
    EXPECT_EQ(req->command, kCmdTCP);
    EXPECT_EQ(req->target.String(), "example.com:443");
    EXPECT_EQ(co_await ReadText(*s, 4), "ping");
    ServerConn server(s);
    NIMBRA_CO_ASSERT(co_await server.Write(net::AsBytes("pong")));
    // The client has to strip the two response bytes that the server put in front of "pong".
    EXPECT_EQ(co_await net::testing::ReadText(*client, 4), "pong");
    EXPECT_TRUE(client->ReaderReplaceable());
  });
}

// Responses as a client reads them: skipped add-ons, a bad version, a stream
// that ends inside the declared add-ons.
TEST(VlessStream, Responses) {
  struct Case {
    std::string wire;
    bool ok;
    std::string then;
  };
  // The lengths are explicit because the data holds zero bytes, and the literals are split so that
  // a hex escape does not swallow the letters after it, since d, a, b and c are hex digits too.
  const Case cases[] = {
      {std::string("\x00\x00" "data", 6), true, "data"},
      {std::string("\x00\x03" "abc" "data", 9), true, "data"},
      {std::string("\x01\x00" "data", 6), false, ""},
      {std::string("\x00\x09" "abc", 5), false, ""},
  };
  for (const auto& tc : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      (void)co_await s->Write(net::AsBytes(tc.wire));
      (void)s->CloseWrite();
      Conn client(c, kId, "", DstAddr{false, false, socks5::ParseAddr("1.1.1.1:80")});
      std::string got(16, '\0');
      auto r = co_await client.Read(net::MutableBytes(reinterpret_cast<std::byte*>(got.data()), got.size()));
      EXPECT_EQ(r.has_value(), tc.ok) << Hex(tc.wire);
      if (r && tc.ok) {
        EXPECT_EQ(got.substr(0, *r), tc.then);
      }
      // The error kind is checked for the wrong version alone; a stream ending inside its nine
      // declared add-ons bytes just has to fail.
      if (!tc.ok && tc.wire[0] == 1) {
        NIMBRA_CO_ASSERT(!r.has_value());
        EXPECT_TRUE(r.error().Is(ErrResponseVersion));
      }
    });
  }
}

TEST(VlessRequest, HostileHeaders) {
  const std::string id(16, '\x01');
  const std::string cases[] = {
      std::string("\x01", 1) + id + std::string("\x00\x01\x00\x50\x01\x01\x02\x03\x04", 9),  // version 1
      std::string("\x00", 1) + id + std::string("\x05\x0a\x09", 3),                         // add-ons cut short
      std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x07", 5),                 // address type 7
      std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x02\x00", 6),             // empty name
      std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x03\x00\x00", 7),         // IPv6 cut short
  };
  for (const auto& wire : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      (void)co_await c->Write(net::AsBytes(wire));
      (void)c->CloseWrite();
      auto r = co_await ReadRequest(*s);
      EXPECT_FALSE(r.has_value()) << Hex(wire);
    });
  }
}

TEST(VlessPacket, LengthPrefixedFrames) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto dst = net::AddrPort(asio::ip::make_address("9.9.9.9"), 53);
    PacketConn a(c, dst), b(s, dst);
    NIMBRA_CO_ASSERT(co_await a.WriteTo(net::AsBytes(""), {}));
    auto n = co_await a.WriteTo(net::AsBytes("0123456789"), net::AddrPort(asio::ip::make_address("1.1.1.1"), 1));
    NIMBRA_CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 10u);
    auto p = co_await b.WaitReadFrom();
    NIMBRA_CO_ASSERT(p.has_value());
    // The empty datagram arrives as a packet of length zero, not as an end or an error.
    EXPECT_EQ(p->buffer.Len(), 0u);
    std::array<std::byte, 4> small;
    auto r = co_await b.ReadFrom(small);
    NIMBRA_CO_ASSERT(!r.has_value());
    // Ten bytes do not fit in four, and the read reports that rather than handing out a truncated
    // datagram.
    EXPECT_TRUE(r.error().Is(ErrShortBuffer));
  });
}

}  // namespace
}  // namespace nimbra::vless
