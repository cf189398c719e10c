#include "transport/simple-obfs/obfs.h"

#include <malloc.h>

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

// A client hello's fixed part, then a long run of empty records, then
// "hi" in one record, made up as it is read.
class EmptyRecordsConn final : public net::WrapperConn {
 public:
  EmptyRecordsConn(net::ConnPtr c, size_t records) : WrapperConn(std::move(c)) {
    head_.assign(140, '\x16');
    head_ += std::string("\0\0", 2);
    tail_ = std::string("\x17\x03\x03\x00\x02hi", 7);
    end_ = head_.size() + 5 * records + tail_.size();
  }
  Task<Result<size_t>> Read(net::MutableBytes b) override {
    if (pos_ == end_) co_return Fail(ErrEOF);
    size_t n = 0;
    for (; n < b.size() && pos_ < end_; ++n, ++pos_) b[n] = std::byte(At(pos_));
    const size_t rec = pos_ > head_.size() ? (pos_ - head_.size()) / 5 : 0;
    if (rec >= records() / 2 && !sampled_) {
      sampled_ = true;
      midway_ = mallinfo2().uordblks;
    }
    co_return n;
  }
  size_t midway() const { return midway_; }

 private:
  size_t records() const { return (end_ - head_.size() - tail_.size()) / 5; }
  char At(size_t i) const {
    if (i < head_.size()) return head_[i];
    i -= head_.size();
    if (i < 5 * records()) return "\x17\x03\x03\x00\x00"[i % 5];
    return tail_[i - 5 * records()];
  }
  std::string head_, tail_;
  size_t end_, pos_ = 0;
  bool sampled_ = false;
  size_t midway_ = 0;
};

// Empty records cost a reader nothing: a peer that sends them without end
// does not make the reader hold memory for each.
TEST(SimpleObfs, EmptyRecordsAreSkippedInPlace) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto in = std::make_shared<EmptyRecordsConn>(b, 200000);
    auto s = NewTLSObfsServer(in);
    const size_t before = mallinfo2().uordblks;
    auto got = co_await ReadText(*s, 2);
    EXPECT_EQ(got, "hi");
    EXPECT_LT(in->midway(), before + (size_t(4) << 20));
  });
}

}  // namespace
}  // namespace nimbra::obfs
