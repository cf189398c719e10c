/*
 * Exercises both records: the connection test runs inside a task because it awaits real socket
 * traffic, while the DNS test is plain synchronous code.
 */
#include "context/conn.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::context {
namespace {

TEST(ConnContext, WrapsInABufferAndDrawsAnId) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [conn, peer] = co_await net::testing::TcpPair();
    auto c = &conn;
    auto md = std::make_shared<constant::Metadata>();
    // Both contexts share one connection and one metadata record, so differing ids can come only
    // from the draw. Each has its own buffer, and only a's is read.
    auto a = NewConnContext(*c, md);
    auto b = NewConnContext(*c, md);
    EXPECT_EQ(a->Metadata(), md);
    EXPECT_NE(a->ID(), b->ID());
    EXPECT_EQ(a->ID().bytes[6] >> 4, 4);  // version 4
    EXPECT_EQ(a->Conn()->Upstream(), c->get());
    (void)co_await peer->Write(net::AsBytes("GET /"));
    auto peek = co_await a->Conn()->Peek(3);
    EXPECT_EQ(net::AsText(peek.bytes), "GET");
    (void)peer->Close();
    (void)(*c)->Close();
  });
}

TEST(DNSContext, LabelAndPassThrough) {
  auto [parent, cancel] = task::Context::WithCancel(task::Context::Background());
  int key = 0;
  auto withv = task::Context::WithValue(parent, &key, std::string("v"));
  auto d = NewDNSContext(withv);
  EXPECT_EQ(d->Type(), "");
  d->SetType(std::string(kDNSTypeFakeIP));
  EXPECT_EQ(d->Type(), "fakeip");
  ASSERT_NE(d->Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*d->Value(&key)), "v");
  EXPECT_FALSE(d->IsDone());
  // Cancels the ancestor rather than d, so the signal has to travel through withv to reach the
  // record.
  cancel();
  EXPECT_TRUE(d->IsDone());
  EXPECT_TRUE(d->Err()->Is(ErrCanceled));
  EXPECT_NE(NewDNSContext(withv)->ID(), d->ID());
}

}  // namespace
}  // namespace nimbra::context
