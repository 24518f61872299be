#include "http/multipart.h"

#include <gtest/gtest.h>

#include "testing/assert_ok.h"

namespace vt::http {
namespace {

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    std::string type, want;  // want "" means an error
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x1", "x1"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"application/json; boundary=abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = MultipartBoundary(c.type);
    EXPECT_EQ(b.has_value() ? *b : "", c.want);
  }
}

TEST(MultipartTest, PartsWithFieldsFilesAndBinaryContent) {
  const std::string binary("\x00\r\n--notit\r\n\xFF", 13);
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"path\"\r\n"
      "\r\n"
      "/docs\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
      "\r\n" +
      binary +
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto parts = ParseMultipart(body, "XyZ");
  ASSERT_OK(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "path");
  EXPECT_FALSE((*parts)[0].is_file);
  EXPECT_EQ((*parts)[0].data, "/docs");
  EXPECT_EQ((*parts)[1].name, "files");
  EXPECT_TRUE((*parts)[1].is_file);
  EXPECT_EQ((*parts)[1].filename, "a \"q\".txt");
  EXPECT_EQ((*parts)[1].headers.Get("content-type"), "text/plain");
  EXPECT_EQ((*parts)[1].data, "hello");
  EXPECT_TRUE((*parts)[2].is_file);
  EXPECT_EQ((*parts)[2].filename, "");
  EXPECT_EQ((*parts)[2].data, binary);
}

TEST(MultipartTest, MalformedBodiesFail) {
  const char* bodies[] = {
      "",
      "no boundary here",
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated",
      "--b\r\nContent-Disposition: form-data; name=\"x\"",
      "--b\r\nno colon line\r\n\r\ndata\r\n--b--",
      "--bjunk\r\n\r\ndata\r\n--b--",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseMultipart(body, "b").has_value());
  }
  auto empty = ParseMultipart("--b--\r\n", "b");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MultipartTest, PartCountIsCapped) {
  auto body_of = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
    return body + "--b--\r\n";
  };
  auto at_cap = ParseMultipart(body_of(3), "b", 3);
  ASSERT_OK(at_cap);
  EXPECT_EQ(at_cap->size(), 3u);
  auto over = ParseMultipart(body_of(4), "b", 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(base::ErrorCode::kInvalidArgument));
  EXPECT_EQ(ParseMultipart(body_of(1001), "b").has_value(), false);
  EXPECT_EQ(ParseMultipart(body_of(1000), "b").has_value(), true);
}

}  // namespace
}  // namespace vt::http
