/*
 * Checks the client without a storage service: what New accepts and refuses, how URLs are joined
 * and escaped, and how error texts are chosen. Only the last test makes a call, and it aims at a
 * port that refuses the connection. Error texts are compared in full, so rewording one in the
 * client means changing it here too.
 */
#include "objectstorage/client.h"

#include <gtest/gtest.h>

#include "http/query.h"
#include "testing/assert_ok.h"

namespace vt::objectstorage {
namespace {

// New stops at its first failing check, so each row is valid up to the check whose error it
// expects.
TEST(ClientTest, ConstructionChecks) {
  struct Case {
    std::string endpoint, access, secret, error;
  } cases[] = {
      {"  ", "a", "s", "object storage endpoint is required"},
      {"storage.example.com", "a", "s", "object storage endpoint must use http or https"},
      {"ftp://storage.example.com", "a", "s", "object storage endpoint must use http or https"},
      {"https://", "a", "s", "object storage endpoint must include a host"},
      {"http://storage.example.com", "a", "s",
       "object storage endpoint must use https unless its host is a loopback address"},
      {"https://storage.example.com", " ", "s", "object storage service credentials are required"},
      {"https://storage.example.com", "a", "", "object storage service credentials are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = Client::New(c.endpoint, c.access, c.secret);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.error);
  }
  // Plain http passes for each form of loopback host, and an upper-case scheme counts as https.
  for (const char* ok : {"http://127.0.0.1:9000", "http://localhost:1", "http://[::1]:2",
                         "HTTPS://storage.example.com/x"}) {
    SCOPED_TRACE(ok);
    EXPECT_OK(Client::New(ok, "a", "s"));
  }
}

// The endpoint carries both a doubled trailing slash and a query, and neither may show up in the
// built URLs.
TEST(ClientTest, URLsKeepTheBasePathAndDropTheEndpointQuery) {
  auto c = Client::New("https://s.example:8443/base//?token=x", "a", "s");
  ASSERT_OK(c);
  EXPECT_EQ((*c)->Endpoint(), "https://s.example:8443/base");
  EXPECT_EQ((*c)->BuildURL("/v1/provision/bucket"),
            "https://s.example:8443/base/v1/provision/bucket");
  EXPECT_EQ((*c)->BuildURL("//v1/provision/usage/b?app_id=x"),
            "https://s.example:8443/base/v1/provision/usage/b?app_id=x");
  auto root = Client::New("http://127.0.0.1:9/", "a", "s");
  ASSERT_OK(root);
  EXPECT_EQ((*root)->BuildURL("/v1/x"), "http://127.0.0.1:9/v1/x");
}

// The encodings the client puts bucket names and application ids in.
TEST(ClientTest, Escaping) {
  EXPECT_EQ(http::PathEscape("my bucket/x"), "my%20bucket%2Fx");
  EXPECT_EQ(http::PathEscape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(http::QueryEscape("a b&c=d"), "a+b%26c%3Dd");
}

// The rows follow the order of preference. In the fourth, "error" has no message and "message" is
// empty, so the whole body is the text; only the empty body falls back to the status line.
TEST(ClientTest, UpstreamMessages) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"message":"top","error":"inner"})", "top"},
      {R"({"error":{"message":"nested"}})", "nested"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"code":1},"message":""})", R"({"error":{"code":1},"message":""})"},
      {"  not json \n", "not json"},
      {"", "409 Conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(UpstreamMessage(c.body, "409 Conflict"), c.want);
  }
  EXPECT_EQ(UpstreamText(401, ""), "object storage API returned 401");
  EXPECT_EQ(UpstreamText(409, "x"), "object storage API returned 409: x");
}

TEST(ClientTest, RefusedConnectionIsNoUpstreamError) {
  // Port 1 on loopback: nothing listens there.
  auto c = Client::New("http://127.0.0.1:1", "a", "s");
  ASSERT_OK(c);
  auto h = (*c)->Health();
  ASSERT_FALSE(h);
  // No HTTP status came back, so the error must not pass for an answer of the service.
  EXPECT_FALSE(h.error().upstream());
  EXPECT_TRUE(h.error().message.starts_with("call object storage API: ")) << h.error().message;
}

}  // namespace
}  // namespace vt::objectstorage
