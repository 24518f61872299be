/*
 * Tests the request path from the outside in: the pure helpers for path choice, origin matching,
 * durations and log escaping come first as tables, then whole requests run through a server
 * fixture. The server tests check the reply as well as the log line, with a test clock that makes
 * durations exact. The last group calls the web application handler directly with a recorder and
 * compares its replies with the embedded files.
 */
#include "server/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "base/time.h"
#include "http/recorder.h"
#include "server/server_fixture.h"
#include "server/spa.h"
#include "server/test_part.h"
#include "web_embed/web_embed.h"

namespace vt::server {
namespace {

using namespace std::chrono_literals;

// The false rows are near misses: "/api" lacks the slash that the prefix needs, "/API/v1/health"
// differs in case, and "/healthz/" and "/metricsx" go past an exact name.
TEST(DispatchTest, APIPaths) {
  struct Case {
    std::string_view path;
    bool api;
  } cases[] = {
      {"/api/", true},         {"/api/v1/health", true},
      {"/api/anything", true}, {"/healthz", true},
      {"/readyz", true},       {"/metrics", true},
      {"/api", false},         {"/API/v1/health", false},
      {"/healthz/", false},    {"/metricsx", false},
      {"/metrics/x", false},   {"/", false},
      {"/index.html", false},  {"", false},
      {"/apiv1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsAPIPath(c.path), c.api);
  }
}

// Origins are compared as plain text, so a default port, a trailing slash or a capital letter is
// enough to refuse one, and "*" is an ordinary entry, not a wildcard. The rows with an empty
// origin make sure that the gap in ",," or after a last comma does not match a request without an
// origin.
TEST(DispatchTest, CORSOriginMatching) {
  struct Case {
    std::string_view setting, origin;
    bool allowed;
  } cases[] = {
      {"", "https://a.example", false},
      {"https://a.example", "https://a.example", true},
      {"  https://a.example , https://b.example:8443  ", "https://b.example:8443", true},
      {"  https://a.example , https://b.example:8443  ", "https://a.example", true},
      {"https://a.example", "https://A.example", false},
      {"https://a.example", "https://a.example/", false},
      {"https://a.example", "https://a.example:443", false},
      {"https://a.example", "http://a.example", false},
      {"https://a.example", "https://a.example.evil", false},
      {"https://a.example,,https://b.example", "", false},
      {"https://a.example,", "", false},
      {",", "", false},
      {"https://a.example,,https://b.example", "https://b.example", true},
      {"*", "https://a.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + std::string(c.origin));
    EXPECT_EQ(CORSOriginAllowed(c.setting, c.origin), c.allowed);
  }
}

TEST(DispatchTest, RequestLogDurationText) {
  struct Case {
    base::Duration d;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {850us, "850\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {2500ms, "2.5s"},
      {90250ms, "1m30.25s"},
      {3605s, "1h0m5s"},
      {49h + 12s + 813us, "49h0m12.000813s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::FormatDuration(c.d), c.text);
  }
}

TEST(DispatchTest, LogSafePathEscapesControlCharacters) {
  EXPECT_EQ(LogSafePath("/api/v1/x y"), "/api/v1/x y");
  EXPECT_EQ(LogSafePath("/a\nGET /forged 1ms"), "/a\\x0aGET /forged 1ms");
  // The explicit length of 4 is needed because a view made from the bare literal would end at the
  // NUL byte and drop both characters under test.
  EXPECT_EQ(LogSafePath(std::string_view("/a\0\x7f", 4)), "/a\\x00\\x7f");
}

class CORSServerTest : public ServerFixture {
 protected:
  void ConfigureTest(config::Config& c) override {
    // The blanks around both entries make each server test depend on trimming as well.
    c.cors_allowed_origins = " https://panel.example , https://other.example ";
  }
};

TEST_F(CORSServerTest, PreflightAllowedOriginGets204WithTheFiveHeaders) {
  // No route exists for this path: the preflight is answered before the route table.
  auto w = Do("OPTIONS", "/api/v1/no/such/route", {{"Origin", "https://panel.example"}});
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(w.body(), "");
  const auto& h = w.result_headers();
  // Only the origin that asked comes back, although two are configured.
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://panel.example");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "86400");
}

// Three refusals: no Origin header, an origin that is not listed, and one that differs from a
// listed origin only in the case of a letter.
TEST_F(CORSServerTest, PreflightRefused) {
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Origin", "https://evil.example"}}, {{"Origin", "https://Panel.example"}}}) {
    auto w = Do("OPTIONS", "/api/v1/health", headers);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.result_headers().Has("Access-Control-Allow-Origin"));
  }
}

// A refused origin costs a GET only its CORS headers, not its reply. The second request uses the
// last configured entry, so the search has to go past the first comma.
TEST_F(CORSServerTest, RefusedOriginIsStillServedWithoutHeaders) {
  auto w = Do("GET", "/healthz", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.result_headers().Has("Access-Control-Allow-Origin"));
  auto ok = Do("GET", "/healthz", {{"Origin", "https://other.example"}});
  EXPECT_EQ(ok.result_headers().Get("Access-Control-Allow-Origin"), "https://other.example");
}

TEST_F(CORSServerTest, WebApplicationPathsNeverSeeTheCheck) {
  for (std::string_view path : {"/api", "/healthz/", "/metricsx", "/settings/users"}) {
    SCOPED_TRACE(path);
    auto w = Do("OPTIONS", std::string(path), {{"Origin", "https://panel.example"}});
    // Just the preflight answer is ruled out, since the actual status is the web application's
    // choice and not the subject here.
    EXPECT_NE(w.code(), 204);
    EXPECT_FALSE(w.result_headers().Has("Access-Control-Allow-Origin"));
  }
}

// The configuration is replaced as a whole by a changed copy. The middleware asks for the live
// configuration on each request, so the old origin is refused and the new one accepted without
// rebuilding the handlers.
TEST_F(CORSServerTest, SettingChangedAtRunTimeAppliesToTheNextRequest) {
  auto next = std::make_shared<config::Config>(cfg_);
  next->cors_allowed_origins = "https://new.example";
  server_->SetConfig(next);
  EXPECT_EQ(Do("OPTIONS", "/api/v1/x", {{"Origin", "https://panel.example"}}).code(), 403);
  EXPECT_EQ(Do("OPTIONS", "/api/v1/x", {{"Origin", "https://new.example"}}).code(), 204);
}

using DispatchServerTest = ServerFixture;

TEST_F(DispatchServerTest, RouterRepliesForUnknownPathsAndMethods) {
  auto missing = Do("GET", "/api/v1/no/such/route");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  auto wrong = Do("PUT", "/healthz");
  EXPECT_EQ(wrong.code(), 405);
  // HEAD is listed although the test names no such route, because the router lets a GET route
  // answer HEAD too.
  EXPECT_EQ(wrong.result_headers().Get("Allow"), "GET, HEAD");
}

// A server with one slow public route of a test part.
class SlowRouteTest : public ServerFixture {
 protected:
  void AddParts(std::vector<PartFactory>& parts) override {
    auto part = std::make_unique<TestPart>();
    part->routes_.push_back({"GET /api/v1/test/slow", module::ChainKind::kPublic, "",
                             [this](http::ResponseWriter& w, http::Request&) {
                               // Moving the test clock inside the handler makes the measured time
                               // exactly 1.5 seconds without any sleeping.
                               clock_.Advance(1500ms);
                               w.WriteHeader(204);
                             }});
    parts.push_back(TestPartFactory(&part_, std::move(part)));
  }
  TestPart* part_ = nullptr;
};

// The three requests take different ways out: a route, a refused preflight and a web application
// page. Each must leave a line, since the log wraps them all. The query "?x=1" is absent from the
// logged path, and "%20" appears as a blank.
TEST_F(SlowRouteTest, EveryRequestWritesOneLogLineWithDecodedPath) {
  (void)Do("GET", "/api/v1/test/slow?x=1");
  (void)Do("OPTIONS", "/api/v1/refused");
  (void)Do("GET", "/some%20page");
  std::vector<std::string> request_lines;
  for (const auto& l : LogLines()) {
    // Other code logs as well; the source file name in the line picks out those of the request
    // log.
    if (base::Contains(l, "dispatch.cc")) request_lines.push_back(l);
  }
  // An ASSERT, because the checks below index the vector up to 2.
  ASSERT_EQ(request_lines.size(), 3u);
  EXPECT_TRUE(base::EndsWith(request_lines[0], "GET /api/v1/test/slow 1.5s\n")) << request_lines[0];
  EXPECT_TRUE(base::EndsWith(request_lines[1], "OPTIONS /api/v1/refused 0s\n")) << request_lines[1];
  EXPECT_TRUE(base::EndsWith(request_lines[2], "GET /some page 0s\n")) << request_lines[2];
  EXPECT_TRUE(base::StartsWith(request_lines[0], "[vantrell] "));
}

// The match is case-sensitive, so "/ICON.PNG" has no type, and the dot in "/a.b/file" belongs to a
// directory and does not count as an extension.
TEST(SPAContentTypeTest, ByExtensionOfTheLastElement) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "application/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/logo.webp", "image/webp"},
      {"/x.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/ICON.PNG", ""},
      {"/a.b/file", ""},
      {"/noext", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SPAContentType(c.path), c.type);
  }
}

// A weight of zero is a refusal however it is written, and a refusal of gzip by name wins over a
// later "*". "gzipx" shows that names are compared whole, not by prefix.
TEST(AcceptsGzipTest, ReadsTheWeights) {
  struct Case {
    std::string_view header;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"br;q=1, gzip;q=0.5", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, *", false},
      {"*;q=0", false},
      {"deflate, br", false},
      {"gzipx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip);
  }
}

// The index document is revalidated (no-cache and an entity tag, 304 while it holds), hashed
// assets are kept for good, and text goes out gzipped to clients that accept it.
TEST(HandleSPATest, CachingAndCompression) {
  // The script is looked up among the embedded files so that the test does not depend on the hash
  // in its name.
  std::string script;
  for (const web_embed::File* f : web_embed::All()) {
    if (f->path.substr(0, 8) == "/assets/" && f->path.ends_with(".js")) script = f->path;
  }
  ASSERT_FALSE(script.empty());
  // An empty `accept` or `inm` leaves the header out altogether instead of sending it empty.
  auto get = [](std::string path, std::string accept, std::string inm = "") {
    http::Request r;
    r.method = "GET";
    r.path = r.target = path;
    if (!accept.empty()) r.headers.Set("Accept-Encoding", accept);
    if (!inm.empty()) r.headers.Set("If-None-Match", inm);
    auto w = std::make_unique<http::ResponseRecorder>();
    HandleSPA(*w, r);
    return w;
  };
  const web_embed::File* js = web_embed::Find(script);
  auto plain = get(script, "");
  EXPECT_EQ(plain->code(), 200);
  EXPECT_EQ(plain->body(), js->data);
  EXPECT_EQ(plain->result_headers().Get("Content-Encoding"), "");
  // Vary is needed on the uncompressed reply too; otherwise a shared cache could hand it to
  // clients regardless of what they accept.
  EXPECT_EQ(plain->result_headers().Get("Vary"), "Accept-Encoding");
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_EQ(plain->result_headers().Get("Cache-Control"), "public, max-age=31536000, immutable");

  auto packed = get(script, "gzip, deflate, br");
  EXPECT_EQ(packed->code(), 200);
  EXPECT_EQ(packed->body(), js->gzip);
  EXPECT_EQ(packed->result_headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed->result_headers().Get("Content-Length"), std::to_string(js->gzip.size()));
  // The packed and plain bytes are different representations, so they need different tags; a
  // shared tag could confirm a cached copy in the wrong encoding.
  EXPECT_NE(packed->result_headers().Get("Etag"), plain->result_headers().Get("Etag"));

  // A path without an embedded file gets the index document, and must be revalidated just like "/"
  // itself.
  for (const std::string path : {"/", "/index.html", "/no/such/route"}) {
    SCOPED_TRACE(path);
    auto index = get(path, "gzip");
    EXPECT_EQ(index->code(), 200);
    EXPECT_EQ(index->result_headers().Get("Cache-Control"), "no-cache");
    const std::string etag = index->result_headers().Get("Etag");
    ASSERT_FALSE(etag.empty());
    auto again = get(path, "gzip", etag);
    EXPECT_EQ(again->code(), 304);
    EXPECT_EQ(again->body(), "");
  }
  std::string image;
  for (const web_embed::File* f : web_embed::All()) {
    if (f->path.ends_with(".png")) image = f->path;
  }
  ASSERT_FALSE(image.empty());
  // The client accepts gzip, yet the image goes out unpacked: PNG data is already compressed.
  auto icon = get(image, "gzip");
  EXPECT_EQ(icon->result_headers().Get("Content-Encoding"), "");
  EXPECT_EQ(icon->result_headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
}

}  // namespace
}  // namespace vt::server
