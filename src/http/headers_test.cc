/*
 * Pins down the HTTP value helpers: header storage and token lists, query and path escaping,
 * request accessors, status texts and dates. Tests build their input in place and compare results
 * directly, so no server or shared fixture is involved. Failure shows in two ways here: lookups of
 * a missing name give an empty string, while decoders and parsers give a result without a value or
 * fill a status.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include "http/query.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/status.h"
#include "testing/assert_ok.h"

namespace vt::http {
namespace {

TEST(HeadersTest, CaseInsensitiveMultiMapInInsertionOrder) {
  Headers h;
  h.Add("content-type", "text/plain");
  h.Add("X-Trace", "1");
  h.Add("x-trace", "2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("X-TRACE"), (std::vector<std::string>{"1", "2"}));
  // Get ignores case, so only iteration reveals the stored spelling.
  EXPECT_EQ(h.begin()->first, "Content-Type") << "names are stored in canonical form";

  h.Set("x-trace", "3");
  EXPECT_EQ(h.Values("X-Trace"), std::vector<std::string>{"3"});
  h.Set("Allow", "GET");
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(name);
  // X-Trace had two values before Set; a single entry here shows that Set replaced both instead of
  // adding a third.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Trace", "Allow"}));
  h.Del("X-TRACE");
  EXPECT_FALSE(h.Has("X-Trace"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-csrf-token"), "X-Csrf-Token");
  // A blank cannot occur in a header name, so such a key comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(HeadersTest, TokenLists) {
  EXPECT_TRUE(HeaderHasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(HeaderHasToken(" upgrade ,keep-alive", "Keep-Alive"));
  // Tokens are compared whole: a prefix match would wrongly find "close" in "closed".
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
  EXPECT_FALSE(HeaderHasToken("", "close"));
}

TEST(QueryTest, ParseAndUnescape) {
  struct Case {
    std::string raw;
    std::string key;
    std::string want;
    bool error;
  } cases[] = {
      {"a=1&b=2&a=3", "a", "1", false},
      {"q=hello+world%21", "q", "hello world!", false},
      {"empty=&x", "x", "", false},
      {"bad=%zz&ok=1", "ok", "1", true},
      {"bad=%zz", "bad", "", true},
      {"a=1;b=2&c=3", "c", "3", true},
      {"%E2%9C%93=yes", "\u2713", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Status err;
    QueryValues v = ParseQuery(c.raw, &err);
    EXPECT_EQ(QueryGet(v, c.key), c.want);
    // The status has a value when parsing succeeded, hence the negation. Good pairs survive an
    // error: "bad=%zz&ok=1" reports one and still yields ok=1.
    EXPECT_EQ(!err.has_value(), c.error);
  }
  EXPECT_EQ(ParseQuery("a=1&a=2")["a"], (std::vector<std::string>{"1", "2"}));
  // In a path "+" is literal; only a query turns it into a blank.
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FALSE(QueryUnescape("100%").has_value());
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape(QueryEscape("x+y %&=")), "x+y %&=");
}

TEST(RequestTest, Accessors) {
  Request r;
  r.remote_addr = "[::1]:5000";
  EXPECT_EQ(r.RemoteIP(), "::1");
  r.remote_addr = "10.0.0.7:80";
  EXPECT_EQ(r.RemoteIP(), "10.0.0.7");
  r.raw_query = "page=2&name=a%20b";
  EXPECT_EQ(r.Query("name"), "a b");
  EXPECT_EQ(r.Query("missing"), "");
  r.headers.Add("Cookie", "theme=dark; auth_token=abc123");
  // A second Cookie header: the lookups below must search both.
  r.headers.Add("Cookie", "csrf_token=\"q1\"; bad=a\\b");
  EXPECT_EQ(r.Cookie("auth_token"), "abc123");
  EXPECT_EQ(r.Cookie("csrf_token"), "q1");
  EXPECT_EQ(r.Cookie("bad"), "") << "a value with a backslash is not a valid cookie";
  // "auth" is only a prefix of auth_token, and names must match in full.
  EXPECT_EQ(r.Cookie("auth"), "");
  r.path = "/files/a%20b";
  EXPECT_EQ(r.DecodedPath(), "/files/a b");
  r.path_params["id"] = "7";
  EXPECT_EQ(r.PathValue("id"), "7");
  EXPECT_EQ(r.PathValue("name"), "");
}

TEST(StatusTest, DatesAndReasons) {
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(299), "");
  const base::Time t = base::Time::FromUnix(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One instant in the three HTTP date forms; the second has a two-digit year, and 94 must become
  // 1994.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseHTTPDate(text);
    ASSERT_OK(parsed);
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT junk").has_value());
}

}  // namespace
}  // namespace vt::http
