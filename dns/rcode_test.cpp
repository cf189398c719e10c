/*
 * Tests the fixed-code client on its own, with unknown names and inside a batch exchange, running
 * each coroutine to its end with RunSync.
 */
#include "dns/rcode.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "dns/upstream.h"

namespace nimbra::dns {
namespace {

TEST(RCodeClient, AnswersEveryNameWithItsCodeOnACopy) {
  // The codes are written as numbers, so the table is checked against the wire values and not
  // against its own constants.
  const std::pair<const char*, int> cases[] = {{"success", 0},     {"format_error", 1},    {"server_failure", 2},
                                               {"name_error", 3},  {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [name, code] : cases) {
    auto c = NewRCodeClient(name);
    EXPECT_EQ(c->Address(), std::string("rcode://") + name);
    EXPECT_TRUE(IsRCodeClient(c.get()));
    msg::Msg q;
    q.SetQuestion("example.com.", msg::TypeAAAA);
    // With EDNS data in the query, the comparison with before covers more than the question.
    q.SetEdns0(1232, false);
    const msg::Msg before = q;
    auto r = task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), q); });
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(q, before) << "the shared query was changed";
    EXPECT_TRUE(r->Response);
    EXPECT_EQ(r->Rcode, code) << name;
    // Id and question must come back unchanged, because a client matches a reply to its query by
    // them.
    EXPECT_EQ(r->Id, q.Id);
    ASSERT_EQ(r->Question.size(), 1u);
    EXPECT_EQ(r->Question[0].Name, "example.com.");
    EXPECT_TRUE(r->Answer.empty());
  }
}

TEST(RCodeClient, UnknownNames) {
  // The lookup is exact: upper case, other spellings and the empty name find nothing.
  EXPECT_FALSE(RCodeByName("SUCCESS"));
  EXPECT_FALSE(RCodeByName("nxdomain"));
  EXPECT_FALSE(RCodeByName(""));
  // A death test runs the call in a child process, since Fatal ends the one that calls it.
  EXPECT_DEATH(NewRCodeClient("nxdomain"), "unsupported RCode type: nxdomain");
}

TEST(RCodeClient, EndsABatchAtOnceWithoutCaching) {
  // A server that never answers would hold the batch for its whole timeout.
  const std::vector<ClientPtr> clients{NewPlainClient("127.0.0.1:9", "udp"), NewRCodeClient("refused")};
  msg::Msg q;
  q.SetQuestion("example.com.", msg::TypeA);
  auto r = task::RunSync<Result<BatchResult>>(
      [&]() { return batchExchange(task::Context::Background(), clients, q); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Msg.Rcode, msg::RcodeRefused);
  EXPECT_FALSE(r->Cache);
}

}  // namespace
}  // namespace nimbra::dns
