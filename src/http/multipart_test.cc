/*
 * Checks the multipart parsers on well-formed, damaged and oversized bodies. The early tests fix
 * what ParseMultipart accepts. Streamed and Whole then render the outcome of the reader and of
 * ParseMultipart as the same kind of text, so the two can be compared with a plain string equality
 * over many bodies and piece sizes. The last test measures how much content the reader holds back
 * and where it gives up on a header block.
 */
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
      // The longest boundary taken is 200 bytes.
      {"multipart/form-data; boundary=" + std::string(200, 'b'), std::string(200, 'b')},
      {"multipart/form-data; boundary=" + std::string(201, 'b'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = MultipartBoundary(c.type);
    // An error is mapped to "", which is unambiguous because an empty boundary is itself refused.
    EXPECT_EQ(b.has_value() ? *b : "", c.want);
  }
}

TEST(MultipartTest, PartsWithFieldsFilesAndBinaryContent) {
  // The explicit length of 13 keeps the leading NUL, which would otherwise end the literal. The
  // "\r\n--notit" inside looks like a boundary line but must stay content.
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
  // The preamble and epilogue must not count as parts, and the blanks after the third "--XyZ" must
  // not upset its boundary line.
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
  // An empty file name still counts as a file, unlike the first part, which has no filename
  // parameter.
  EXPECT_EQ((*parts)[2].filename, "");
  EXPECT_EQ((*parts)[2].data, binary);
}

TEST(MultipartTest, MalformedBodiesFail) {
  // In order: two bodies without a first boundary, one without a closing boundary, one whose
  // header block does not end, one header line without a colon, and one with text stuck to the
  // boundary.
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
  // Closing at once is valid and gives zero parts, not an error.
  auto empty = ParseMultipart("--b--\r\n", "b");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MultipartTest, PartCountIsCapped) {
  auto body_of = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
    // The "\r\n" after the last x and this "--b" together form the delimiter that ends the last
    // part.
    return body + "--b--\r\n";
  };
  auto at_cap = ParseMultipart(body_of(3), "b", 3);
  ASSERT_OK(at_cap);
  EXPECT_EQ(at_cap->size(), 3u);
  // After three parts the fourth boundary is followed by a line break instead of "--", which trips
  // the cap before its headers are read.
  auto over = ParseMultipart(body_of(4), "b", 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(base::ErrorCode::kInvalidArgument));
  // Without an explicit cap kMaxFormParts applies: 1000 parts pass and 1001 do not.
  EXPECT_EQ(ParseMultipart(body_of(1001), "b").has_value(), false);
  EXPECT_EQ(ParseMultipart(body_of(1000), "b").has_value(), true);
}

// What a MultipartReader fed `body` in pieces of `step` bytes reports, as ParseMultipart's
// outcome: "error: <message>", or one line per part.
std::string Streamed(std::string_view body, std::string_view boundary, size_t step,
                     size_t max_parts = kMaxFormParts) {
  std::string out, data;
  MultipartReader reader(boundary,
                         {.part =
                              [&](const FormPart& p) {
                                out += p.name + "|" + p.filename + "|" + (p.is_file ? "f" : "-") +
                                       "|" + p.headers.Get("content-type") + "|";
                                // Pieces are gathered per part, so the previous part's content has
                                // to be cleared when a new head arrives.
                                data.clear();
                                return base::Ok();
                              },
                          .data =
                              [&](std::string_view d) {
                                // The view points into the reader's buffer and is valid only
                                // during the call, so the bytes are copied.
                                data.append(d);
                                return base::Ok();
                              },
                          .part_end =
                              [&] {
                                out += data + "\n";
                                return base::Ok();
                              }},
                         max_parts);
  // An empty body makes no Feed call at all; its error then comes from Finish.
  for (size_t i = 0; i < body.size(); i += step) {
    if (auto st = reader.Feed(body.substr(i, step)); !st) return "error: " + st.error().message();
  }
  // A body that is cut short does not fail in Feed, which just waits for more; only Finish can
  // report it.
  if (auto st = reader.Finish(); !st) return "error: " + st.error().message();
  return out;
}

// Must use the same line format as Streamed, since the two strings are compared directly.
std::string Whole(std::string_view body, std::string_view boundary,
                  size_t max_parts = kMaxFormParts) {
  auto parts = ParseMultipart(body, boundary, max_parts);
  if (!parts) return "error: " + parts.error().message();
  std::string out;
  for (const FormPart& p : *parts) {
    out += p.name + "|" + p.filename + "|" + (p.is_file ? "f" : "-") + "|" +
           p.headers.Get("content-type") + "|" + std::string(p.data) + "\n";
  }
  return out;
}

// The streaming reader accepts and refuses exactly what the whole-body parser does, with the
// same messages, however the body is cut into pieces.
TEST(MultipartTest, StreamingReaderAgreesWithTheWholeBodyParser) {
  // 17 bytes full of near misses: a "\r\n--" with another name, a blank line like the end of a
  // header block, and a "\r\n-b" one dash short of the delimiter.
  const std::string binary("\x00\r\n--notit\r\n\r\n-b\xFF", 17);
  auto many = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
    return body + "--b--\r\n";
  };
  const std::string bodies[] = {
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/docs\r\n"
      "--b  \r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" +
          binary + "\r\n--b--\r\nepilogue",
      "--b\r\n\r\nno headers\r\n--b--",
      "\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n--b--",
      "--b--\r\n",
      "",
      "no boundary here",
      "--b",
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated",
      "--b\r\nContent-Disposition: form-data; name=\"x\"",
      "--b\r\nno colon line\r\n\r\ndata\r\n--b--",
      "--bjunk\r\n\r\ndata\r\n--b--",
      "-",
      many(3),
      many(4),
  };
  for (const std::string& body : bodies) {
    // The delimiter for "b" has 5 bytes, so steps 1, 2 and 3 cut each one across pieces. The last
    // step exceeds the body and feeds it in one go.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, body.size() + 1}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << body);
      // The cap of 3 lets many(3) pass and makes many(4) fail, so both sides of the limit are
      // compared.
      EXPECT_EQ(Streamed(body, "b", step, 3), Whole(body, "b", 3));
    }
  }
  EXPECT_EQ(Streamed(many(1001), "b", 4096), Whole(many(1001), "b"));
  // Pins the text itself, as the comparison above would also hold if both were wrong alike.
  EXPECT_EQ(Streamed(many(1001), "b", 4096), "error: multipart: too many parts (max 1000)");
}

// The reader holds a header block and the tail that might begin a boundary, never the content.
TEST(MultipartTest, StreamingReaderHoldsLittle) {
  size_t got = 0;
  // Only data is set; the reader skips callbacks that are left empty.
  MultipartReader reader("b", {.data = [&](std::string_view d) {
                           got += d.size();
                           return base::Ok();
                         }});
  ASSERT_OK(reader.Feed("--b\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\n"));
  const std::string block(1 << 20, 'z');
  for (int i = 0; i < 8; ++i) ASSERT_OK(reader.Feed(block));
  // At most 4 bytes can be held back here, one less than the 5-byte delimiter, so the allowance of
  // 8 leaves some slack.
  EXPECT_GE(got, (size_t{8} << 20) - 8);
  ASSERT_OK(reader.Feed("\r\n--b--"));
  EXPECT_OK(reader.Finish());
  // Once the boundary arrives the withheld tail is delivered too, and the count is exact.
  EXPECT_EQ(got, size_t{8} << 20);

  MultipartReader endless_head("b", {});
  ASSERT_OK(endless_head.Feed("--b\r\n"));
  base::Status st;
  // Two pieces of 32 KiB make exactly 64 KiB, which is not yet over the limit; the third fails and
  // st ends the loop.
  for (int i = 0; i < 4 && st; ++i) st = endless_head.Feed(std::string(32 << 10, 'h'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "multipart: part header too large");
}

}  // namespace
}  // namespace vt::http
