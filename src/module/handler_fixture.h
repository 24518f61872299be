// Test-only: what the tests of route handlers share. CallJSON runs a handler directly (no chain)
// and reads its reply as the JSON envelope; RecordingAudit keeps each audit record as one line.
// Neither is synchronized.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/recorder.h"
#include "http/request.h"
#include "module/audit.h"
#include "testing/assert_ok.h"

namespace vt::module {

struct JSONReply {
  int status = 0;
  base::Json body;
  const base::Json& data() const { return body.at("data"); }
  std::string message() const { return body.at("error").at("message").get<std::string>(); }
};

// The reply of `handler` to `r`; a body that is not JSON fails the test.
template <class Handler>
JSONReply CallJSON(Handler&& handler, http::Request& r) {
  http::ResponseRecorder w;
  handler(w, r);
  auto parsed = base::ParseJSON(w.body());
  EXPECT_OK(parsed) << w.body();
  return {w.code(), parsed.value_or(base::Json())};
}

// Each record as "<event> <resource> <result> <detail>".
class RecordingAudit final : public AuditSink {
 public:
  void Record(const http::Request&, std::string_view event, std::string_view resource,
              std::string_view result, std::string_view detail) override {
    records.push_back(fmt::format("{} {} {} {}", event, resource, result, detail));
  }
  std::vector<std::string> records;
};

}  // namespace vt::module
