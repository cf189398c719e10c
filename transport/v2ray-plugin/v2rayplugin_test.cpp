#include "transport/v2ray-plugin/v2rayplugin.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::v2rayplugin {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

TEST(MuxCool, FramesOutAndIn) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto m = NewMux(a);
    auto w = co_await m->Write(net::AsBytes("abc"));
    EXPECT_EQ(*w, 3u);  // the caller's length, not the frames'
    const std::string open = std::string("\x00\x0c\x00\x00\x01\x00\x01\x00\x00\x01\x7f\x00\x00\x01", 14);
    const std::string data = std::string("\x00\x04\x00\x00\x02\x01\x00\x03", 8) + "abc";
    EXPECT_EQ(co_await ReadText(*b, 25), open + data);
    (void)co_await m->Write(net::AsBytes("abc"));
    EXPECT_EQ(co_await ReadText(*b, 11), data);

    // A keep-alive is passed over; a 1,000-byte frame comes out in reads
    // of the caller's size.
    std::string in = std::string("\x00\x04\x00\x00\x04\x00", 6) + std::string("\x00\x04\x00\x00\x02\x01\x03\xe8", 8) +
                     std::string(1000, 'z');
    (void)co_await b->Write(net::AsBytes(in));
    std::vector<std::byte> buf(300);
    std::vector<size_t> sizes;
    while (sizes.size() < 4) {
      auto r = co_await m->Read(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      sizes.push_back(*r);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 100}));
    (void)co_await b->Write(net::AsBytes(std::string("\x02\x01\x00\x00", 4)));
    auto bad = co_await m->Read(buf);
    EXPECT_TRUE(!bad && bad.error().Is(ErrInvalidMetaLen));
  });
}

// The server's End frame ends the stream, after the data it carries; a
// keep-alive with data is skipped whole.
TEST(MuxCool, EndFrameEndsTheStream) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto m = NewMux(a);
    std::string in = std::string("\x00\x04\x00\x00\x04\x01\x00\x02", 8) + "ka" +
                     std::string("\x00\x04\x00\x00\x02\x01\x00\x03", 8) + "abc" +
                     std::string("\x00\x04\x00\x00\x03\x01\x00\x02", 8) + "de";
    (void)co_await b->Write(net::AsBytes(in));
    std::vector<std::byte> buf(64);
    std::string got;
    for (;;) {
      auto r = co_await m->Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEOF)) << r.error().Message();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, "abcde");
    // An End without data, with the carrier still open.
    auto [c, d] = co_await TcpPair();
    auto m2 = NewMux(c);
    (void)co_await d->Write(net::AsBytes(std::string("\x00\x04\x00\x00\x03\x00", 6)));
    auto r = co_await m2->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
  });
}

}  // namespace
}  // namespace nimbra::v2rayplugin
