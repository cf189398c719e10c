#include "transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::obfs {
namespace {

using net::testing::ReadOnce;
using net::testing::ReadText;
using net::testing::TcpPair;

TEST(SimpleObfs, HelloLayouts) {
  std::string payload(100, 'p');
  auto ch = MakeClientHello(net::AsBytes(payload), "0123456789", 7);
  ASSERT_EQ(ch.size(), 327u);
  EXPECT_EQ((uint8_t(ch[3]) << 8) | uint8_t(ch[4]), 322);
  EXPECT_EQ((uint8_t(ch[7]) << 8) | uint8_t(ch[8]), 318);
  EXPECT_EQ(ch.substr(142, 100), payload);  // right behind the ticket length
  auto sh = MakeServerHello(net::AsBytes(payload), 7);
  ASSERT_EQ(sh.size(), 207u);
  EXPECT_EQ(sh.substr(105, 2), std::string("\x00\x64", 2));
  EXPECT_EQ(sh.substr(79, 2), std::string("\x00\x00", 2));  // the extensions length on the wire
}

// Each mode client to server over a socket pair, both directions, with a
// first write larger than one record.
TEST(SimpleObfs, ClientAndServerBothModes) {
  task::RunSyncVoid([]() -> Task<void> {
    for (std::string mode : {"http", "tls"}) {
      SCOPED_TRACE(mode);
      auto [a, b] = co_await TcpPair();
      auto c = mode == "http" ? NewHTTPObfs(a, "example.com", "80") : NewTLSObfs(a, "example.com");
      auto s = mode == "http" ? NewHTTPObfsServer(b) : NewTLSObfsServer(b);
      std::string big(40000, 'x');
      for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
      auto w = co_await c->Write(net::AsBytes(big));
      EXPECT_EQ(*w, big.size());
      EXPECT_EQ(co_await ReadText(*s, big.size()), big);
      (void)co_await c->Write(net::AsBytes("more"));
      EXPECT_EQ(co_await ReadText(*s, 4), "more");
      (void)co_await s->Write(net::AsBytes("reply"));
      (void)co_await s->Write(net::AsBytes("again"));
      EXPECT_EQ(co_await ReadText(*c, 10), "replyagain");
    }
  });
}

TEST(SimpleObfs, HttpHeadsOnTheWire) {
  task::RunSyncVoid([]() -> Task<void> {
    // Host carries the port unless it is "80".
    for (auto [port, host] : {std::pair{"80", "h"}, std::pair{"8080", "h:8080"}, std::pair{"080", "h:080"}}) {
      auto [a, b] = co_await TcpPair();
      auto c = NewHTTPObfs(a, "h", port);
      (void)co_await c->Write(net::AsBytes("abc"));
      auto head = co_await ReadOnce(*b, 4096);
      EXPECT_NE(head.find(std::string("\r\nHost: ") + host + "\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos);
      EXPECT_TRUE(head.ends_with("\r\n\r\nabc"));
    }
    // A response head in two pieces still opens the stream.
    auto [a, b] = co_await TcpPair();
    auto c = NewHTTPObfs(a, "h", "80");
    (void)co_await b->Write(net::AsBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: web"));
    (void)co_await b->Write(net::AsBytes("socket\r\n\r\npayload"));
    EXPECT_EQ(co_await ReadText(*c, 7), "payload");
    // The server refuses what is not a GET upgrade.
    for (std::string req : {"POST / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n"}) {
      auto [x, y] = co_await TcpPair();
      auto s = NewHTTPObfsServer(y);
      (void)co_await x->Write(net::AsBytes(req));
      EXPECT_EQ(co_await ReadOnce(*s), "error: " + std::string(ErrBadRequest.text));
    }
  });
}

}  // namespace
}  // namespace nimbra::obfs
