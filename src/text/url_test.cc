/*
 * Runs ParseURL over a table of URLs, checking the parts on success and the error code on failure.
 */
#include "text/url.h"

#include <gtest/gtest.h>

namespace vt::text {
namespace {

TEST(ParseURLTest, TakesAbsoluteURLsApart) {
  struct Case {
    std::string url;
    bool ok;
    URLParts want;
  };
  // Fields left out of a row are empty. The first row shows that the host keeps its capital and
  // the query loses its "?"; "coordinator.test" fails for want of a scheme.
  const Case cases[] = {
      {"https://user:pw@Coord.test:8443/api/v1/?token=x",
       true,
       {"https", "user", "pw", "Coord.test", "8443", "/api/v1/", "token=x"}},
      {"custom://host.test", true, {"custom", "", "", "host.test", "", "/", ""}},
      {"https://", true, {}},  // a scheme without a host: empty parts
      {"coordinator.test", false, {}},
      {"http://bad host/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_TRUE(got.error().Is(base::ErrorCode::kInvalidArgument));
      // A failed result holds no parts to compare.
      continue;
    }
    const URLParts& w = c.want;
    // URLParts defines no operator==, so the fields are compared as tuples of references.
    EXPECT_EQ(std::tie(got->scheme, got->user, got->password, got->host, got->port, got->path,
                       got->query),
              std::tie(w.scheme, w.user, w.password, w.host, w.port, w.path, w.query));
  }
}

}  // namespace
}  // namespace vt::text
