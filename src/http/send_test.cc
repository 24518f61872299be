/*
 * Checks the reply helpers byte for byte against an in-memory recorder that keeps status, headers,
 * body and flush count. A fresh recorder takes each reply, so no case sees another's headers. The
 * fault-logging test also swaps the process-wide log sink to collect lines, and has to put it back
 * before its assertions.
 */
#include "http/send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "http/recorder.h"

namespace vt::http {
namespace {

TEST(SendTest, SendJSON) {
  {
    ResponseRecorder w;
    w.header().Set("Content-Type", "text/plain");
    base::Json data = base::Json::object();
    data["username"] = "a<b";
    data["role"] = "admin";
    SendJSON(w, 201, &data);
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.result_headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"data\":{\"username\":\"a\\u003cb\",\"role\":\"admin\"}}\n");
    EXPECT_EQ(w.result_headers().Get("Content-Length"), std::to_string(w.body().size()));
  }
  {
    ResponseRecorder w;
    // A bare nullptr picks the pointer overload, since the reference one would need a Json built
    // first. The reply is then "{}", not a null "data".
    SendJSON(w, 200, nullptr);
    EXPECT_EQ(w.body(), "{}\n");
  }
  {
    // A value that cannot be encoded is reported as a failure, not as an empty success.
    ResponseRecorder w;
    base::Json data = base::Json::object();
    data["load"] = std::nan("");
    SendJSON(w, 200, &data);
    EXPECT_EQ(w.code(), 500);
    EXPECT_NE(w.body().find("\"code\":\"INTERNAL_ERROR\""), std::string::npos) << w.body();
  }
}

TEST(SendTest, SendErrorKeepsAContentTypeSetBefore) {
  ResponseRecorder plain;
  plain.header().Set("Content-Type", "text/plain");
  SendError(plain, 404, "NOT_FOUND", "no such project");
  EXPECT_EQ(plain.code(), 404);
  EXPECT_EQ(plain.result_headers().Get("Content-Type"), "text/plain");
  EXPECT_EQ(plain.body(), "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no such project\"}}\n");

  ResponseRecorder json;
  SendError(json, 500, "INTERNAL_ERROR", "open /var/lib/x: denied");
  EXPECT_EQ(json.result_headers().Get("Content-Type"), "application/json");
  // At 500 the message with the path is replaced by general words.
  EXPECT_NE(json.body().find("an internal error occurred"), std::string::npos) << json.body();
}

// Every reply of 500 and up, worded or not, is logged with the request id its reply carries: the
// reply's own, or one made for it when its route set none. Below 500 nothing is logged.
TEST(SendTest, AServerFaultIsLoggedWithTheRequestIdOfItsReply) {
  std::vector<std::string> logged;
  // The sink gets a view, so the line is copied. It holds `logged` by reference and must be
  // removed before that vector goes.
  base::SetLogSink([&](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  ResponseRecorder given;
  given.header().Set("X-Request-ID", "r1");
  SendError(given, 500, "INTERNAL_ERROR", "corrupted state: bad record");
  ResponseRecorder made;
  SendError(made, 503, "DOCKER_UNAVAILABLE", "a container management error occurred");
  ResponseRecorder refusal;
  SendError(refusal, 404, "NOT_FOUND", "stack not found");
  // Comes before the assertions because a failed ASSERT returns at once, which would leave a sink
  // pointing at a dead vector.
  base::SetLogSink(nullptr);
  const std::string id = made.header().Get("X-Request-ID");
  EXPECT_EQ(id.size(), 64u) << id;
  EXPECT_FALSE(refusal.header().Has("X-Request-ID"));
  // Two of the three replies are faults; ASSERT, because the lines below index both entries.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("[http] corrupted state: bad record (request r1)"), std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("(request " + id + ")"), std::string::npos) << logged[1];
  EXPECT_EQ(made.code(), 503);
}

// CRLF counts as one break and a lone CR as another. A final newline yields one more empty data
// line, and a break in the event name becomes a blank so that it cannot begin a new field.
TEST(SendTest, WriteSSE) {
  struct Case {
    std::string event, data, want;
  } cases[] = {
      {"log", "one line", "event: log\ndata: one line\n\n"},
      {"log", "a\nb\r\nc\rd", "event: log\ndata: a\ndata: b\ndata: c\ndata: d\n\n"},
      {"log", "", "event: log\ndata: \n\n"},
      {"bad\nname", "x\n", "event: bad name\ndata: x\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ResponseRecorder w;
    WriteSSE(w, c.event, c.data);
    EXPECT_EQ(w.body(), c.want);
    // One flush for the whole event, however many data lines it has.
    EXPECT_EQ(w.flushes(), 1);
  }
}

}  // namespace
}  // namespace vt::http
