/*
 * Checks the table of registered clients through real queries: clients with a fixed rcode take the
 * node's place, so the rcode that comes back tells which registration answered. The table is
 * process-wide, so each test uses its own name and removes what it registered.
 */
#include "dns/tailscale.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "dns/rcode.h"

namespace nimbra::dns {
namespace {

Result<msg::Msg> AskTailnetHost(const ClientPtr& c) {
  msg::Msg q;
  q.SetQuestion("host.tailnet.", msg::TypeA);
  return task::RunSync<Result<msg::Msg>>([&]() { return c->ExchangeContext(task::Context::Background(), q); });
}

TEST(TailscaleClient, FailsUntilRegisteredAndAfterUnregistered) {
  auto c = NewTailscaleClient("ts-a");
  EXPECT_EQ(c->Address(), "tailscale://ts-a");
  auto r = AskTailnetHost(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy \"ts-a\" does not provide Tailscale DNS");

  auto unregister = RegisterTailscaleDnsClient("ts-a", NewRCodeClient("name_error"));
  r = AskTailnetHost(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, msg::RcodeNameError);

  unregister();
  EXPECT_FALSE(AskTailnetHost(c));
}

TEST(TailscaleClient, EarlierUnregisterLeavesLaterRegistration) {
  auto c = NewTailscaleClient("ts-b");
  auto first = RegisterTailscaleDnsClient("ts-b", NewRCodeClient("refused"));
  auto second = RegisterTailscaleDnsClient("ts-b", NewRCodeClient("success"));
  // This runs after the second registration replaced the entry, so the ids differ and nothing is
  // erased; the success rcode below proves it.
  first();
  auto r = AskTailnetHost(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, msg::RcodeSuccess);
  second();
  EXPECT_FALSE(AskTailnetHost(c));
}

}  // namespace
}  // namespace nimbra::dns
