#include "http/send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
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
  EXPECT_NE(json.body().find("an internal error occurred"), std::string::npos) << json.body();
}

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
    EXPECT_EQ(w.flushes(), 1);
  }
}

}  // namespace
}  // namespace vt::http
