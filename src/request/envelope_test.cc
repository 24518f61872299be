/*
 * Pins the exact bytes of success and error bodies and the rules by which error messages are
 * hidden from clients. Two tables drive SanitizeErrorMessage, one with the default status 500 and
 * one with a status for each row, because mentions of containers are treated differently below
 * 500. The last tests feed in real validation messages, so a change of wording in the validators
 * can also change what clients read.
 */
#include "request/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "testing/assert_ok.h"
#include "text/validation.h"

namespace vt::request {
namespace {

TEST(EnvelopeTest, SuccessBodies) {
  auto none = EncodeSuccessBody(nullptr);
  ASSERT_OK(none);
  EXPECT_EQ(*none, "{}\n");

  base::Json null_value;
  EXPECT_EQ(*EncodeSuccessBody(&null_value), "{\"data\":null}\n");

  // A map keeps its keys in ascending byte order; "<" is escaped.
  std::map<std::string, std::string> user = {
      {"username", "a<b"}, {"user_id", "1"}, {"role", "admin"}};
  // The keys come out as role, user_id, username. The last two differ first at "_" against "n",
  // and "_" has the lower byte value.
  base::Json value = user;
  EXPECT_EQ(*EncodeSuccessBody(&value),
            "{\"data\":{\"role\":\"admin\",\"user_id\":\"1\",\"username\":\"a\\u003cb\"}}\n");

  base::Json list = base::Json::array({1, "x", true});
  EXPECT_EQ(*EncodeSuccessBody(&list), "{\"data\":[1,\"x\",true]}\n");
}

TEST(EnvelopeTest, UnencodableValueFails) {
  // JSON has no way to write NaN, so the call must report a failure and not send some other value
  // in its place.
  base::Json nan = std::nan("");
  EXPECT_FALSE(EncodeSuccessBody(&nan).has_value());
}

TEST(EnvelopeTest, ErrorBodySanitisesMessageAndKeepsCode) {
  EXPECT_EQ(EncodeErrorBody("NOT_FOUND", "project not found"),
            "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"project not found\"}}\n");
  // No status is passed, so 500 applies. The message is replaced because of the host path, while
  // the code goes out as given.
  EXPECT_EQ(EncodeErrorBody("INTERNAL_ERROR", "open /var/lib/x: denied"),
            "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"an internal error "
            "occurred\"}}\n");
  EXPECT_EQ(EncodeErrorBody("BAD_REQUEST", ""),
            "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"\"}}\n");
  // "&" is written as an escape, just like "<" in the success bodies, so the expected text differs
  // from the message although nothing was hidden.
  EXPECT_EQ(EncodeErrorBody("BAD_REQUEST", "a & b"),
            "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"a \\u0026 b\"}}\n");
}

TEST(EnvelopeTest, SanitizeErrorMessage) {
  constexpr const char* kInternal = "an internal error occurred";
  constexpr const char* kDatabase = "a database error occurred";
  constexpr const char* kContainer = "a container management error occurred";
  // Some rows are near misses that must pass unchanged: "/var" without a closing slash is no path
  // marker, and "Backtrace" with a capital does not match the exact-case marker. Database and
  // container markers are compared in lower case, so "SQL:" and "DOCKER" do match.
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"", ""},
      {"project name is required", "project name is required"},
      {"open /var/lib/vantrell/x.db: permission denied", kInternal},
      {"write /tmp/upload-1: no space", kInternal},
      {"read /home/site/file", kInternal},
      {"stat /opt/app", kInternal},
      {"stat /srv/www", kInternal},
      {"C:\\Windows\\path", kInternal},
      {"Project name contains invalid character: %", kInternal},
      {"failed at store.cc:120", kInternal},
      {"failed at result.h:40", kInternal},
      // Test 1 wins over test 2.
      {"open /var/db: sqlite busy", kInternal},
      {"SQL: no rows in result set", kDatabase},
      {"SQLite error", kDatabase},
      {"no such table: users", kDatabase},
      {"No Such Column: x", kDatabase},
      {"container not found", kContainer},
      {"DOCKER daemon unreachable", kContainer},
      {"binary 'docker' is not in the allowed list", kContainer},
      // U+212A KELVIN SIGN lower-cases to "k".
      {"Doc\u212Aer failed", kContainer},
      {"backtrace:\n#0 main", kInternal},
      {"Backtrace is a word", "Backtrace is a word"},
      {"/var without slash after", "/var without slash after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SanitizeErrorMessage(c.message), c.want);
  }
}

// Below 500 the node's own refusals that name Docker or containers reach the user; the engine's
// words, paths and SQL stay hidden at every status.
TEST(EnvelopeTest, RefusalsKeepTheNodesOwnWords) {
  constexpr const char* kInternal = "an internal error occurred";
  constexpr const char* kDatabase = "a database error occurred";
  constexpr const char* kContainer = "a container management error occurred";
  // The same message can appear with two statuses: "container not found" is kept at 404 and
  // replaced at 500. Path and SQL markers are tested without regard to the status, so those rows
  // are hidden at 400 and 409 too.
  struct Case {
    int status;
    std::string message;
    std::string want;
  } cases[] = {
      {400, "service \"web\": image is required for docker type",
       "service \"web\": image is required for docker type"},
      {403, "insufficient privileges: 'manage_containers' permission required",
       "insufficient privileges: 'manage_containers' permission required"},
      {404, "container not found", "container not found"},
      {400, "Error response from daemon: invalid reference format", kContainer},
      {404, "Error response from daemon: No such container: abc", kContainer},
      {409, "Error response from daemon: Conflict. The container name is in use", kContainer},
      {400, "OCI runtime create failed: exec format error", kContainer},
      {503, "Cannot connect to the Docker daemon at unix:///run/docker.sock", kContainer},
      {400, "Cannot connect to the Docker daemon. Is the docker daemon running?", kContainer},
      {400, "docker request failed: Operation timed out", kContainer},
      {400, "mount /var/lib/x: not allowed", kInternal},
      {409, "no such table: stacks", kDatabase},
      // From 500 on any mention of the engine is hidden, as before.
      {500, "service \"web\": image is required for docker type", kContainer},
      {500, "container not found", kContainer},
      {400, "file name truncated", "file name truncated"},
  };
  for (const auto& c : cases) {
    // The status belongs in the trace because the message alone does not identify a row.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    EXPECT_EQ(SanitizeErrorMessage(c.message, c.status), c.want);
  }
  // Shows that EncodeErrorBody hands its status on to the sanitiser; with the default 500 this
  // message would be replaced. It is also a close call, as "containers" differs only in its last
  // letter from the engine marker "containerd".
  EXPECT_EQ(EncodeErrorBody("FORBIDDEN", "'manage_containers' permission required", 403),
            "{\"error\":{\"code\":\"FORBIDDEN\",\"message\":\"'manage_containers' permission "
            "required\"}}\n");
}

// Validation messages reach clients through the envelope's sanitiser.
TEST(EnvelopeTest, NameMessageWithPercentIsHiddenFromClients) {
  // The message quotes the character it refuses, here "%", which is itself a marker for internal
  // text. The client therefore gets the general message and not the reason.
  const base::Status st = text::ValidateName("50%", "Project name");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(SanitizeErrorMessage(st.error().message()), "an internal error occurred");
}

TEST(EnvelopeTest, DockerServiceCommandReachesClientsAsContainerError) {
  const base::Status st = text::ValidateServiceCommand("docker run busybox");
  ASSERT_FALSE(st.has_value());
  // The raw text is pinned first, since the outcome below depends on the word "docker" in it.
  EXPECT_EQ(st.error().message(), "binary 'docker' is not in the allowed list");
  // This holds for the default status 500. Below 500 the same text would pass unchanged, because
  // it carries none of the engine's own markers.
  EXPECT_EQ(SanitizeErrorMessage(st.error().message()), "a container management error occurred");
}

}  // namespace
}  // namespace vt::request
