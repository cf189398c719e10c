/*
 * Exercises the password lookup of a built authenticator, the accept-all one and the replaceable
 * store.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace nimbra::auth {
namespace {

TEST(Auth, LastPasswordWinsAndNamesKeepRepeats) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  auto a = NewAuthenticator({{"a", "1"}, {"b", "x"}, {"a", "2"}});
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Verify("a", "2"));
  EXPECT_FALSE(a->Verify("a", "1"));
  EXPECT_FALSE(a->Verify("a", "2 "));
  EXPECT_FALSE(a->Verify("a", ""));
  EXPECT_FALSE(a->Verify("c", "x"));
  EXPECT_TRUE(a->Verify("b", "x"));
  // Users() gives the names as configured, so the repeated "a" stays in the list although only its
  // last password, "2", is accepted.
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
  AuthStore store;
  EXPECT_EQ(store.Authenticator(), nullptr);
  store.SetAuthenticator(a);
  EXPECT_EQ(store.Authenticator(), a);
}

}  // namespace
}  // namespace nimbra::auth
