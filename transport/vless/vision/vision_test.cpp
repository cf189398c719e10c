/*
 * Tests the Vision flow in three steps: the filter, frame and cutting functions alone, then two
 * connected ends that go from framed to direct mode, then inputs that must be refused. The
 * handmade ServerHello is shared by the filter test and the end-to-end test. The connected tests
 * run as coroutines over a TCP pair, with the VLESS encryption's connection as the record layer,
 * so no TLS handshake is needed.
 */
#include "transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/vless/encryption/encryption.h"

namespace nimbra::vision {
namespace {

using net::testing::TcpPair;

// An inner ServerHello: supported versions TLS 1.3, the given suite.
std::vector<uint8_t> ServerHello(uint16_t suite) {
  // The lengths must agree with the bytes pushed below: 82 is the record body, 78 the handshake
  // body after its 4-byte header, and the whole record is 87 bytes.
  std::vector<uint8_t> b = {0x16, 0x03, 0x03, 0x00, 82, 0x02, 0x00, 0x00, 78, 0x03, 0x03};
  b.resize(43, 0xAB);  // random
  b.push_back(32);     // session id
  b.resize(76, 0xCD);
  b.push_back(uint8_t(suite >> 8));
  b.push_back(uint8_t(suite));
  b.push_back(0);
  // The first two bytes give the size of the extension block, 6; the six after them are the
  // pattern the filter searches for.
  for (uint8_t x : {0x00, 0x06, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04}) b.push_back(x);
  return b;
}

TEST(Vision, FilterFramesAndPieces) {
  // Both suites come with TLS 1.3 selected, so filtering finishes in either case, but 0x1305 lies
  // outside the accepted range and must leave direct mode off.
  for (auto [suite, direct] : {std::pair{uint16_t(0x1301), true}, std::pair{uint16_t(0x1305), false}}) {
    Filter f;
    auto sh = ServerHello(suite);
    EXPECT_EQ(f.Apply(sh), 0);
    EXPECT_TRUE(f.is_tls && f.is_tls12_or_above);
    EXPECT_EQ(f.enable_xtls, direct) << suite;
    EXPECT_EQ(f.packets_to_filter, 0);
  }
  const utils::UUID id = utils::UUIDMap("vision");
  std::vector<std::byte> c100(100), c1000(1000);
  // Padding lengths are random, so the bounds are tried repeatedly. Content of 1000 bytes is over
  // the 900 limit and its frame has an exact length.
  for (int i = 0; i < 50; ++i) {
    auto a = Frame(c100, kCmdContinue, &id, true);
    EXPECT_EQ(a.Len() >= 21 + 900 && a.Len() < 21 + 1400, true) << a.Len();
    EXPECT_EQ(Frame(c1000, kCmdContinue, nullptr, true).Len(), 5u + 1000);
    auto c = Frame(c100, kCmdContinue, nullptr, false);
    EXPECT_TRUE(c.Len() >= 105 && c.Len() < 105 + 256);
  }
  // The first frame carries the UUID and the header fields in order.
  auto f = Frame(std::as_bytes(std::span("abc", 3)), kCmdDirect, &id, false);
  EXPECT_EQ(std::memcmp(f.Content().data(), id.bytes.data(), 16), 0);
  EXPECT_EQ(uint8_t(f.Content()[16]), kCmdDirect);
  // Offset 18 is the low byte of the content length: 16 bytes of id, the command, then the high
  // byte.
  EXPECT_EQ(uint8_t(f.Content()[18]), 3);
  std::vector<std::byte> big(20000);
  // The record start is too far in for each cut, at 18000, 13904 and then 9808, so three pieces of
  // 4096 are taken and the remaining 7712 bytes form the last.
  big[18000] = std::byte{0x17}, big[18001] = std::byte{0x03}, big[18002] = std::byte{0x03};
  auto pieces = Reshape(big);
  size_t total = 0;
  for (auto p : pieces) {
    EXPECT_LT(p.size(), kMaxPiece + 1);
    total += p.size();
  }
  EXPECT_EQ(total, big.size());
  EXPECT_EQ(pieces[0].size(), 4096u);
  EXPECT_EQ(Reshape(std::span(big).first(100)).size(), 1u);
}

// Two ends over the VLESS encryption's record layer: the inner handshake
// goes framed, the first inner application record switches both ways to
// the TCP connection under the records.
TEST(Vision, DirectModeOverTheRecordLayer) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    const std::vector<uint8_t> key(96, 3);
    const std::array<uint8_t, 16> up{1}, down{2};
    auto ca = std::make_shared<vless::encryption::CommonConn>(a, true);
    auto cb = std::make_shared<vless::encryption::CommonConn>(b, true);
    ca->united_key_ = cb->united_key_ = key;
    // Keys are set by hand in place of a handshake. Each end's sending key must match the other's
    // receiving key, hence one context for each direction.
    ca->aead_.emplace(up, key, true);
    cb->peer_aead_.emplace(up, key, true);
    cb->aead_.emplace(down, key, true);
    ca->peer_aead_.emplace(down, key, true);
    const auto id = utils::UUIDMap("direct");
    auto client = Conn::New(ca, ca, id);
    auto server = Conn::New(cb, cb, id);
    NIMBRA_CO_ASSERT(client.has_value() && server.has_value());
    auto& c = *client;
    auto& s = *server;
    // A record with handshake type 1 at offset 5, enough for both filters to mark the stream as
    // TLS.
    const std::string hello("\x16\x03\x01\x00\x05\x01rest", 10);
    NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(hello)));
    EXPECT_EQ(co_await net::testing::ReadText(*s, hello.size()), hello);
    const auto sh = ServerHello(0x1301);
    // The server's filter sees the ServerHello while writing and the client's while reading, so
    // after this exchange both may go direct.
    NIMBRA_CO_ASSERT(co_await s->Write(std::as_bytes(std::span(sh))));
    auto got = co_await net::testing::ReadText(*c, sh.size());
    EXPECT_EQ(got, std::string(sh.begin(), sh.end()));
    // The first application record: command 2, and the writer goes direct.
    const std::string app("\x17\x03\x03\x00\x05inner", 10);
    NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(app)));
    EXPECT_TRUE(c->WriterReplaceable());
    EXPECT_EQ(c->Upstream(), a.get());
    NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(app)));  // now on the TCP connection itself
    EXPECT_EQ(co_await net::testing::ReadText(*s, app.size()), app);
    // The first read returns the framed record; this one skips its padding, acts on command 2 and
    // takes the second record from the leftovers or the TCP connection. Only then can the reader
    // be replaced.
    EXPECT_EQ(co_await net::testing::ReadText(*s, app.size()), app);
    EXPECT_TRUE(s->ReaderReplaceable());
    // The other direction switches on its own first application record.
    NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes(app)));
    NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes(app)));
    // Spans the switch: the first 10 bytes come from a frame and the next 10 arrive outside the
    // record layer.
    EXPECT_EQ(co_await net::testing::ReadText(*c, 2 * app.size()), app + app);
    EXPECT_TRUE(c->ReaderReplaceable());
  });
}

TEST(Vision, RefusalsOnRead) {
  task::RunSyncVoid([]() -> Task<void> {
    struct Case {
      std::string name;
      std::vector<uint8_t> bytes;
      const ErrorKind* kind;
    };
    const auto id = utils::UUIDMap("a"), other = utils::UUIDMap("b");
    std::vector<uint8_t> wrong(other.bytes.begin(), other.bytes.end());
    // A well-formed frame with one byte of content follows the foreign id, so the id is the only
    // reason to refuse it.
    for (int x : {0, 0, 1, 0, 0, int('x')}) wrong.push_back(uint8_t(x));
    std::vector<uint8_t> seven(id.bytes.begin(), id.bytes.end());
    for (int x : {7, 0, 0, 0, 0}) seven.push_back(uint8_t(x));
    const Case cases[] = {{"unknown uuid", wrong, &ErrUnknownUUID}, {"command 7", seven, &ErrUnknownCommand}};
    for (const auto& tc : cases) {
      auto [a, b] = co_await TcpPair();
      auto cb = std::make_shared<vless::encryption::CommonConn>(b, true);
      // The stream is the bare TCP connection, so the bytes written by the peer are parsed as
      // frames directly. cb only supplies the layer pointer, which Conn does not own, and must
      // outlive v.
      auto v = std::make_shared<Conn>(b, b, cb.get(), id);
      NIMBRA_CO_ASSERT(co_await a->Write(std::as_bytes(std::span(tc.bytes))));
      std::array<std::byte, 16> buf;
      auto r = co_await v->Read(buf);
      NIMBRA_CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(*tc.kind)) << tc.name << ": " << r.error().Message();
    }
    // No record layer under the stream: refused at construction.
    auto [a, b] = co_await TcpPair();
    auto none = Conn::New(a, a, id);
    NIMBRA_CO_ASSERT(!none.has_value());
    EXPECT_TRUE(none.error().Is(ErrNoRecordLayer));
  });
}

}  // namespace
}  // namespace nimbra::vision
