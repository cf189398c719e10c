/*
 * Pins the relay client's wire format byte by byte. Requests are encoded and compared as hex
 * without a connection; replies and datagrams go over a TcpPair, with the test writing the
 * server's bytes by hand. Refusals are checked by their error text, and reads that should succeed
 * are followed by a look at the next bytes, which shows whether the stream was left at the right
 * place.
 */
#include "transport/gost/relay.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::gost {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

// Two digits for each byte, zeros included, so an offset in the text is twice the offset in the
// bytes.
std::string Hex(net::ConstBytes b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", uint8_t(c));
  return out;
}

// The wanted hex is split by field: version, flags and feature length first, then each feature as
// type, length and data. In "tcp ipv4" the 000f counts 10 bytes of address feature and 5 of
// network feature.
TEST(GostRelay, RequestBytes) {
  // The longest name that the one-byte length allows; one more letter must be refused.
  const std::string d255(255, 'a');
  struct Case {
    const char* name;
    uint8_t flags;
    std::string target;
    uint16_t network;
    std::string user, pass;
    std::string want;  // hex, or the error text
    bool ok = true;
  } cases[] = {
      {"tcp ipv4", kFlagConnect, "10.0.0.1:80", kNetworkTCP, "", "", "0101000f" "020007" "010a000001" "0050" "0400020000"},
      {"forward", kFlagConnect, "", kNetworkTCP, "", "", "01010005" "0400020000"},
      {"udp ipv6", kFlagConnect | kFlagUDP, "[2001:db8::1]:53", kNetworkUDP, "", "",
       "0181001b" "020013" "04" "20010db8000000000000000000000001" "0035" "0400020001"},
      {"mapped ipv4", kFlagConnect, "[::ffff:10.0.0.1]:80", kNetworkTCP, "", "",
       "0101000f" "020007" "010a000001" "0050" "0400020000"},
      {"user without password", kFlagConnect, "", kNetworkTCP, "bob", "", "0101000d" "010005" "03626f6200" "0400020000"},
      {"name of 255 bytes", kFlagConnect, d255 + ":1", kNetworkTCP, "", "",
       fmt::format("0101{:04x}02{:04x}03ff", 3 + 259 + 5, 259)},
      {"name of 256 bytes", kFlagConnect, d255 + "a:1", kNetworkTCP, "", "", "relay target host too long", false},
      {"port out of range", kFlagConnect, "example.com:70000", kNetworkTCP, "", "",
       "invalid relay target port in \"example.com:70000\"", false},
      {"no port", kFlagConnect, "example.com", kNetworkTCP, "", "", "invalid relay target address", false},
      {"password too long", kFlagConnect, "", kNetworkTCP, "u", std::string(256, 'p'),
       "gost relay username or password too long", false},
  };
  for (const auto& c : cases) {
    auto r = EncodeRelayRequest(c.flags, c.target, c.network, c.user, c.pass);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Searched for rather than compared whole, since a message may carry more detail than the
      // row names.
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    // Compared only as far as the row goes, so the 255-byte name needs just its start: 3 + 259 + 5
    // = 267 gives 010b in the header, and the feature's own length 259 gives 0103.
    EXPECT_EQ(Hex(r->Content()).substr(0, c.want.size()), c.want) << c.name;
  }
}

// The byte strings are built with explicit lengths, because a zero byte would otherwise end them
// early.
TEST(GostRelay, Responses) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: success, and "X" is the next byte read
  } cases[] = {
      {"ok", std::string("\x01\x00\x00\x00X", 5), ""},
      {"ok with features", std::string("\x01\x00\x00\x03" "abcX", 8), ""},
      {"unauthorized", std::string("\x01\x02\x00\x00", 4), "gost relay connect failed with status 0x02 (unauthorized)"},
      {"unknown status", std::string("\x01\x2a\x00\x00", 4), "gost relay connect failed with status 0x2a (unknown)"},
      {"bad version", std::string("\x05\x00\x00\x00", 4), "gost relay bad version: 5"},
      {"features cut off", std::string("\x01\x00\x01\x00" "abc", 7), "EOF"},
      {"header cut off", std::string("\x01\x00", 2), "EOF"},
  };
  for (const auto& c : cases) {
    task::RunSyncVoid([&c]() -> Task<void> {
      auto [client, server] = co_await TcpPair();
      // The reply is written and the sending side closed before the read begins, so a short reply
      // meets the end of the stream instead of waiting. "features cut off" announces 0x0100 = 256
      // bytes and delivers 3.
      auto w = co_await server->Write(net::AsBytes(c.bytes));
      NIMBRA_CO_ASSERT(w.has_value());
      (void)server->CloseWrite();
      auto r = co_await ReadRelayConnectResponse(*client);
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        // Reading "X" next shows that the features were consumed exactly: one byte too few would
        // give "c" in the row with "abc", one too many would lose the "X".
        EXPECT_EQ(co_await ReadText(*client, 1), "X") << c.name;
      } else {
        NIMBRA_CO_ASSERT(!r.has_value());
        EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
      }
    });
  }
}

// Both directions share one connection, so the steps depend on their order: bytes left over from
// one would show up in the next.
TEST(GostRelay, DatagramFraming) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [client, server] = co_await TcpPair();
    const net::AddrPort dst(asio::ip::make_address("2001:db8::1"), 53);
    RelayPacketConn pc(client, dst);

    // Too large, or to another destination: refused, nothing written.
    std::vector<std::byte> huge(65536);
    // 65536 is one byte more than the length field can hold.
    auto big = co_await pc.WriteTo(huge, dst);
    NIMBRA_CO_ASSERT(!big.has_value());
    EXPECT_EQ(big.error().Message(), "gost relay udp packet too large: 65536");
    const net::AddrPort other(asio::ip::make_address("2001:db8::2"), 53);
    auto wrong = co_await pc.WriteTo(net::AsBytes("x"), other);
    NIMBRA_CO_ASSERT(!wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), "gost relay udp association is bound to [2001:db8::1]:53, got [2001:db8::2]:53");

    // No address means the bound one; an empty datagram is just its length.
    const net::ConstBytes nothing;
    const net::AddrPort unset;
    auto e = co_await pc.WriteTo(nothing, unset);
    NIMBRA_CO_ASSERT(e.has_value());
    auto w = co_await pc.WriteTo(net::AsBytes("hi"), dst);
    NIMBRA_CO_ASSERT(w.has_value());
    // 0000 is the empty datagram, 0002 6869 is "hi". As these are the first six bytes to arrive,
    // the two refused writes sent nothing ahead of them.
    EXPECT_EQ(Hex(net::AsBytes(co_await ReadText(*server, 6))), "000000026869");

    // A datagram longer than the buffer is cut; the next read starts at the next one.
    std::string frames = std::string("\x00\x64", 2) + std::string(100, 'd') + std::string("\x00\x00\x00\x03" "abc", 7);
    // Three datagrams in one write: 0x64 = 100 letters, an empty one, and "abc". The reader has to
    // find the borders from the lengths alone.
    auto sw = co_await server->Write(net::AsBytes(frames));
    NIMBRA_CO_ASSERT(sw.has_value());
    std::byte small[10];
    auto r1 = co_await pc.ReadFrom(small);
    NIMBRA_CO_ASSERT(r1.has_value());
    // The other 90 letters are dropped; were they left in the stream, the next read would take
    // "dd" for a length.
    EXPECT_EQ(r1->n, 10u);
    EXPECT_EQ(r1->from, dst);
    auto r2 = co_await pc.ReadFrom(small);
    NIMBRA_CO_ASSERT(r2.has_value());
    // Zero bytes here is an empty datagram received with success, not the end of the stream.
    EXPECT_EQ(r2->n, 0u);
    auto r3 = co_await pc.ReadFrom(small);
    NIMBRA_CO_ASSERT(r3.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(small, r3->n)), "abc");

    // A datagram cut off by the end of the stream is an error.
    auto cw = co_await server->Write(net::AsBytes(std::string("\x00\x05" "ab", 4)));
    NIMBRA_CO_ASSERT(cw.has_value());
    (void)server->CloseWrite();
    // The length promises 5 bytes, but just 2 come before the end.
    auto r4 = co_await pc.ReadFrom(small);
    EXPECT_FALSE(r4.has_value());
  });
}

}  // namespace
}  // namespace nimbra::gost
