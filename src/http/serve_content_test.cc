/*
 * Hands hand-built requests straight to ServeContent and reads the outcome from an in-memory
 * recorder, so no socket takes part. The range, condition and HEAD tests go through the Serve
 * helper, which fixes the document and its type; the sniffing test calls DetectContentType by
 * itself. Bodies and error texts are compared whole, so a change of wording in the implementation
 * has to be made here too.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "http/status.h"

namespace vt::http {
namespace {

// The first ten characters equal their offsets and a to j stand at 10 to 19, so an expected body
// shows which range was cut: hij is 17 to 19.
const std::string kBody = "0123456789abcdefghij";  // 20 bytes

ResponseRecorder Serve(std::vector<std::pair<std::string, std::string>> headers,
                       std::string method = "GET", base::Time modtime = {}, std::string etag = "") {
  Request r;
  r.method = std::move(method);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  ResponseRecorder w;
  ServeContent(w, r, "text/plain; charset=utf-8", kBody, modtime, etag);
  return w;
}

// A suffix range counts from the end: -3 starts at 20 - 3 = 17, and -100 is cut to the whole
// document yet stays a 206. Start 20 is one past the end and gets 416 with the size in
// Content-Range; a range that does not parse gets 416 without it. The last row asks for 16 + 15 =
// 31 bytes of 20.
TEST(ServeContentTest, Ranges) {
  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, kBody, ""},
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-100", 206, kBody, "bytes 0-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
      // Ranges adding up to more than the document are answered with all of it.
      {"bytes=0-15,5-19", 200, kBody, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ResponseRecorder w = Serve(
        c.range.empty() ? std::vector<std::pair<std::string, std::string>>{}
                        : std::vector<std::pair<std::string, std::string>>{{"Range", c.range}});
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.result_headers().Get("Content-Range"), c.content_range);
    if (c.code != 416) {
      EXPECT_EQ(w.result_headers().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.result_headers().Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(ServeContentTest, MultipleRangesAreMultipart) {
  ResponseRecorder w = Serve({{"Range", "bytes=0-1, 10-11"}});
  ASSERT_EQ(w.code(), 206);
  const std::string type = w.result_headers().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is taken from the reply, as the test cannot know it beforehand, and then used to
  // rebuild the exact body.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(w.body(), "--" + b +
                          "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\n01\r\n--" +
                          b +
                          "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\nab\r\n--" +
                          b + "--\r\n");
  // The length counts the part headers and delimiters, not just the four document bytes.
  EXPECT_EQ(w.result_headers().Get("Content-Length"), std::to_string(w.body().size()));
}

TEST(ServeContentTest, ConditionalRequests) {
  // The part below a second is lost in an HTTP date, so the document is slightly newer than the
  // date the client sends back and must still count as unmodified.
  const base::Time mod = base::Time::FromUnix(1700000000, 500);
  const std::string at = FormatHTTPDate(mod);
  const std::string before = FormatHTTPDate(base::Time::FromUnix(1699999999));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int code;
  } cases[] = {
      {"If-Modified-Since same second", {{"If-Modified-Since", at}}, "GET", 304},
      {"If-Modified-Since earlier", {{"If-Modified-Since", before}}, "GET", 200},
      {"If-Modified-Since ignored for POST", {{"If-Modified-Since", at}}, "POST", 200},
      {"If-None-Match", {{"If-None-Match", "\"v2\", \"v1\""}}, "GET", 304},
      {"If-None-Match weak", {{"If-None-Match", "W/\"v1\""}}, "HEAD", 304},
      {"If-None-Match other", {{"If-None-Match", "\"v2\""}}, "GET", 200},
      {"If-None-Match wins over date",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", at}},
       "GET",
       200},
      {"If-None-Match on POST", {{"If-None-Match", "*"}}, "POST", 412},
      {"If-Match other", {{"If-Match", "\"v2\""}}, "GET", 412},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", before}}, "GET", 412},
      {"If-Range stale ignores Range",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}},
       "GET",
       200},
      {"If-Range current keeps Range",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       "GET",
       206},
      {"If-Range by date", {{"Range", "bytes=0-1"}, {"If-Range", at}}, "GET", 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document has both a date and the tag v1 in each case, so the row sending two conditions
    // shows that the tag decides and the date is not consulted.
    ResponseRecorder w = Serve(c.headers, c.method, mod, "\"v1\"");
    EXPECT_EQ(w.code(), c.code);
    if (c.code == 304) {
      EXPECT_EQ(w.body(), "");
      EXPECT_FALSE(w.result_headers().Has("Content-Type"));
      EXPECT_EQ(w.result_headers().Get("Etag"), "\"v1\"");
    }
    if (c.code == 200) {
      EXPECT_EQ(w.result_headers().Get("Last-Modified"), at);
    }
  }
  // Without a modification time nothing is conditional on dates.
  EXPECT_EQ(Serve({{"If-Modified-Since", at}}).code(), 200);
  EXPECT_FALSE(Serve({}).result_headers().Has("Last-Modified"));
}

TEST(ServeContentTest, HeadSendsHeadersOnly) {
  ResponseRecorder w = Serve({}, "HEAD");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.result_headers().Get("Content-Length"), "20");
}

// Leading spaces do not hide an HTML tag, and pre is not taken for the tag p. The row with NUL
// bytes gives its length, 4 + 4 + 8 = 16, because a string made from the bare literal would end at
// the first NUL.
TEST(ServeContentTest, DetectContentType) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace vt::http
