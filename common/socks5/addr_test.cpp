/*
 * Pins down the byte form of SOCKS5 addresses and the text made from it. Tables of hex strings
 * drive the parsing and printing tests, with Hex and ToHex translating between readable rows and
 * raw bytes. Further tests cover cut input, conversion from network addresses, ownership of long
 * names, and reply codes carried as errors.
 */
#include "common/socks5/addr.h"

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"

namespace nimbra::socks5 {
namespace {

using testing::Hex;
using testing::ToHex;

std::string BytesOf(AddrView a) { return std::string(net::AsText(a.Bytes())); }

TEST(Socks5Addr, ParseAddrTable) {
  struct Case {
    std::string in;
    std::string want;  // hex; empty = no address
  };
  // The longest name a length byte can describe; one more character must be refused.
  const std::string name255(255, 'n');
  // The rows up to "a:0080" convert, including an empty host as a zero-length name and a port with
  // leading zeros. The rest must give no address: port out of range, signed or missing, or IPv6
  // without brackets.
  const Case cases[] = {
      {"1.2.3.4:80", "01 01020304 0050"},
      {"[::ffff:1.2.3.4]:80", "01 01020304 0050"},
      {"[::1]:443", "04 00000000000000000000000000000001 01bb"},
      {"printer:53", "03 07 7072696e746572 0035"},
      {":80", "03 00 0050"},
      {"[fe80::1%eth0]:80", "03 0c " + ToHex("fe80::1%eth0") + " 0050"},  // zoned: a name
      {"a:0", "03 01 61 0000"},
      {"a:65535", "03 01 61 ffff"},
      {"a:0080", "03 01 61 0050"},
      {"host:65536", ""},
      {"host:-1", ""},
      {"host:+1", ""},
      {"host:", ""},
      {"host", ""},
      {"1.2.3.4", ""},
      {"::1:80", ""},
      {"[::1]", ""},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddr(c.in);
    // Both sides pass through ToHex, so blanks in the table do not matter and a mismatch prints
    // readably.
    EXPECT_EQ(ToHex(BytesOf(a)), ToHex(Hex(c.want))) << c.in;
  }
  Addr longest = ParseAddr(name255 + ":1");
  EXPECT_EQ(longest.Size(), kMaxAddrLen);
  EXPECT_EQ(longest.Domain(), name255);
  EXPECT_EQ(longest.Port(), 1);
  EXPECT_TRUE(ParseAddr(name255 + "n:1").Empty());
}

TEST(Socks5Addr, StringAndAccessors) {
  struct Case {
    std::string bytes;
    std::string str, host;
    uint8_t type;
    uint16_t port;
    bool udp;
  };
  // The mapped address prints dotted yet keeps type 4, and the name "a:b" gets brackets because it
  // holds a colon.
  const Case cases[] = {
      {Hex("01 7f000001 0035"), "127.0.0.1:53", "127.0.0.1", 1, 53, true},
      {Hex("04 00000000000000000000000000000001 01bb"), "[::1]:443", "::1", 4, 443, true},
      {Hex("04 00000000000000000000ffff01020304 0050"), "1.2.3.4:80", "1.2.3.4", 4, 80, true},
      {Hex("03 01 61 0050"), "a:80", "a", 3, 80, false},
      {Hex("03 03 613a62 0050"), "[a:b]:80", "a:b", 3, 80, false},
      {Hex("03 00 0050"), ":80", "", 3, 80, false},
  };
  for (const auto& c : cases) {
    AddrView v = SplitAddr(net::AsBytes(c.bytes));
    // Stops the test on a failed split, since the accessors below assume a complete address. The
    // view borrows from c.bytes, which outlives it.
    ASSERT_EQ(v.Size(), c.bytes.size()) << c.str;
    EXPECT_EQ(v.String(), c.str);
    EXPECT_EQ(v.Host(), c.host);
    EXPECT_EQ(v.Type(), c.type);
    EXPECT_EQ(v.Port(), c.port);
    EXPECT_EQ(v.UDPAddr().has_value(), c.udp) << c.str;
    // The owned copy and the text round trip agree with the view.
    Addr owned(v);
    EXPECT_TRUE(owned == v);
    EXPECT_EQ(owned.String(), c.str);
  }
  EXPECT_FALSE(Addr().UDPAddr().has_value());
  // The view points into a temporary string, so UDPAddr must copy out the IP and port within this
  // same expression.
  auto ap = SplitAddr(net::AsBytes(Hex("04 00000000000000000000000000000001 01bb"))).UDPAddr();
  EXPECT_EQ(ap->String(), "[::1]:443");
  const std::string unknown = Hex("09 0000");
  // The view is built without SplitAddr here, so StringOf itself has to notice the unknown type.
  EXPECT_EQ(AddrView(net::AsBytes(unknown)).String(), ":");
}

TEST(Socks5Addr, SplitAddrRejectsCutAndUnknown) {
  // Each row is cut short or has an unknown type. For example, "03 05 6161 00" announces a 5-byte
  // name and so needs 9 bytes, but has 5.
  const std::string cases[] = {
      "", Hex("01 7f0000"), Hex("04 00"), Hex("03"), Hex("03 05 6161 00"), Hex("05 7f000001 0035"), Hex("00"),
  };
  for (const auto& c : cases) EXPECT_TRUE(SplitAddr(net::AsBytes(c)).Empty()) << ToHex(c);
  // Trailing bytes are not part of the address.
  const std::string withTail = Hex("03 01 61 0050 ffff");
  EXPECT_EQ(SplitAddr(net::AsBytes(withTail)).Size(), 5u);
}

TEST(Socks5Addr, FromStdAddrPortKeepsMappedAsIPv6) {
  auto mapped = net::AddrPort(net::IP(boost::asio::ip::make_address("::ffff:1.2.3.4")), 80);
  Addr a = AddrFromStdAddrPort(mapped);
  EXPECT_EQ(a.Type(), kAtypIPv6);
  EXPECT_EQ(ToHex(BytesOf(a)), ToHex(Hex("04 00000000000000000000ffff01020304 0050")));
  EXPECT_EQ(AddrFromStdAddrPort(net::AddrPort(net::IP(boost::asio::ip::make_address("10.0.0.1")), 1)).Type(), kAtypIPv4);
  // An unset address is sixteen zero bytes.
  EXPECT_EQ(ToHex(BytesOf(AddrFromStdAddrPort(net::AddrPort()))), ToHex(Hex("04 00000000000000000000000000000000 0000")));
}

TEST(Socks5Addr, ParseAddrToSocksAddr) {
  auto ip = [](const char* s) { return net::IP(boost::asio::ip::make_address(s)); };
  EXPECT_TRUE(ParseAddrToSocksAddr(net::Addr{}).Empty());
  // A dual-stack socket's mapped peer becomes type 1.
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Tcp({ip("::ffff:127.0.0.1"), 1080})).String(), "127.0.0.1:1080");
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Tcp({ip("::ffff:127.0.0.1"), 1080})).Type(), kAtypIPv4);
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Udp({ip("::1"), 53})).Type(), kAtypIPv6);
  // Other kinds go through their text.
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr{"custom", {}, "example.com:443"}).String(), "example.com:443");
  // A path has no port to split off, so the conversion through text yields nothing.
  EXPECT_TRUE(ParseAddrToSocksAddr(net::Addr{"unix", {}, "/tmp/sock"}).Empty());
}

TEST(Socks5Addr, OwnedCopiesOfLongNames) {
  // Past the inline size the bytes live on the heap: copies and moves must
  // stay independent (ASan watches).
  Addr a = AddrFromHostPort(std::string(200, 'x'), 8080);
  Addr b = a;
  // The move hands over the 204-byte heap block and sets the size of a to 0, so only c frees it.
  Addr c = std::move(a);
  EXPECT_TRUE(a.Empty());
  EXPECT_TRUE(b == c);
  // Goes from heap to inline storage: the old block must be freed before seven bytes overwrite the
  // pointer in the shared union.
  b = ParseAddr("1.2.3.4:5");
  c = b;
  EXPECT_EQ(c.String(), "1.2.3.4:5");
  Addr d = AddrFromHostPort(std::string(100, 'y'), 1);
  // Replaces one heap block with another, so the first must be released.
  d = AddrFromHostPort(std::string(150, 'z'), 2);
  EXPECT_EQ(d.Domain(), std::string(150, 'z'));
  d = d;
  EXPECT_EQ(d.Port(), 2);
}

TEST(Socks5Addr, ErrorCodes) {
  EXPECT_EQ(MakeError(7).Message(), "SOCKS error: 7");
  // Three digits are the longest case: 13 characters of prefix plus 3 fill the 16-byte text
  // exactly.
  EXPECT_EQ(MakeError(255).Message(), "SOCKS error: 255");
  EXPECT_EQ(MakeError(0).Message(), "SOCKS error: 0");
  Error wrapped = MakeError(5).Wrap("dial");
  EXPECT_EQ(wrapped.Message(), "dial: SOCKS error: 5");
  // The code is still found beneath the added "dial" context.
  EXPECT_EQ(ErrorCode(wrapped), 5);
  EXPECT_TRUE(Error(ErrAddressNotSupported).Is(ErrorKindOf(8)));
  EXPECT_FALSE(ErrorCode(Error(ErrEOF)).has_value());
}

}  // namespace
}  // namespace nimbra::socks5
