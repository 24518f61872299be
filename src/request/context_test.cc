/*
 * Checks that a request context behaves as an immutable value: setters return a new context and
 * leave the one they were called on alone, which the tests prove by reading the parents again
 * afterwards. Typed values must be found only when both the key type and the value type match.
 */
#include "request/context.h"

#include <gtest/gtest.h>

namespace vt::request {
namespace {

struct SessionKey {};
struct OtherKey {};

TEST(RequestContextTest, SetReturnsDerivedContextAndLeavesParentUnchanged) {
  const RequestContext empty;
  EXPECT_EQ(empty.GetRequestID(), "");
  EXPECT_EQ(empty.GetUserID(), "");
  EXPECT_EQ(empty.GetUsername(), "");

  const RequestContext with_id = empty.SetRequestID("r1");
  const RequestContext with_user = with_id.SetUserID("u1").SetUsername("alice");
  EXPECT_EQ(empty.GetRequestID(), "");
  EXPECT_EQ(with_id.GetRequestID(), "r1");
  EXPECT_EQ(with_id.GetUserID(), "");
  EXPECT_EQ(with_user.GetRequestID(), "r1");
  EXPECT_EQ(with_user.GetUserID(), "u1");
  EXPECT_EQ(with_user.GetUsername(), "alice");
  const RequestContext both = with_id.SetUser("u2", "bob");
  EXPECT_EQ(both.GetRequestID(), "r1");
  EXPECT_EQ(both.GetUserID(), "u2");
  EXPECT_EQ(both.GetUsername(), "bob");
  EXPECT_EQ(with_id.GetUserID(), "");
}

TEST(RequestContextTest, TypedValuesDoNotCollide) {
  const RequestContext ctx =
      RequestContext().WithValue<SessionKey>(std::make_shared<const std::string>("session"));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  ASSERT_NE((ctx.Value<SessionKey, std::string>()), nullptr);
  EXPECT_EQ(*(ctx.Value<SessionKey, std::string>()), "session");
  EXPECT_EQ((ctx.Value<OtherKey, std::string>()), nullptr);
  EXPECT_EQ((ctx.Value<SessionKey, int>()), nullptr);  // Same key, other type.
  EXPECT_EQ(ctx.GetUsername(), "");
}

}  // namespace
}  // namespace vt::request
