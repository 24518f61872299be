/*
 * Drives the reply helpers against a ResponseRecorder and checks both sides of a failure: the JSON
 * envelope the client gets and the line that reaches the process log. Each test installs a log
 * sink, sends errors through one or more helpers, compares status and body, and puts the sink back
 * with a null one. The sink is shared state outside the recorder, so it has to be in place before
 * the first send. The cases cover the mapping from code to status, the hiding of server-side text,
 * the request id in log lines and the precedence of disk faults.
 */
#include "http/error_reply.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/recorder.h"

namespace vt::http {
namespace {

// Runs SendErrorFor with its default public message. Below 500 the error's own words come back in
// the envelope; the 503 and 500 rows expect "internal error" instead, so the path and the SQL in
// their messages must not show up in the body.
TEST(ErrorReplyTest, EachCodeHasOneStatusAndServerFaultsHideTheirText) {
  std::vector<std::string> logged;
  // The sink gets a view of the line, so the text is copied into a string that can be inspected
  // after the send.
  base::SetLogSink([&](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  struct Case {
    base::Error err;
    int status;
    // The envelope without its final newline, which the comparison below appends.
    const char* body;
  } cases[] = {
      {base::InvalidArgument("name is required"), 400,
       R"({"error":{"code":"BAD_REQUEST","message":"name is required"}})"},
      {base::Unauthenticated("invalid session"), 401,
       R"({"error":{"code":"UNAUTHORIZED","message":"invalid session"}})"},
      {base::PermissionDenied("no"), 403, R"({"error":{"code":"FORBIDDEN","message":"no"}})"},
      {base::NotFound("user not found"), 404,
       R"({"error":{"code":"NOT_FOUND","message":"user not found"}})"},
      {base::AlreadyExists("taken"), 409, R"({"error":{"code":"CONFLICT","message":"taken"}})"},
      {base::FailedPrecondition("last admin"), 409,
       R"({"error":{"code":"CONFLICT","message":"last admin"}})"},
      {base::ResourceExhausted("slow down"), 429,
       R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})"},
      {base::WithReason(base::ResourceExhausted("http: request body too large"),
                        base::ErrorReason::kBodyTooLarge),
       413, R"({"error":{"code":"BAD_REQUEST","message":"http: request body too large"}})"},
      {base::Unavailable("open /var/lib/x.db: locked"), 503,
       R"({"error":{"code":"UNAVAILABLE","message":"internal error"}})"},
      {base::Error(base::ErrorCode::kInternal, "exec DELETE FROM sessions: disk I/O error"), 500,
       R"({"error":{"code":"INTERNAL_ERROR","message":"internal error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    ResponseRecorder w;
    // Set before the send, because the fault's log line quotes this id as "(request r1)".
    w.header().Set("X-Request-ID", "r1");
    SendErrorFor(w, c.err);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), std::string(c.body) + "\n");
  }
  // The two server faults went to the log with their detail.
  ASSERT_EQ(logged.size(), 2u);
  // Lines arrive in the order of the cases: index 0 is the 503 and index 1 the 500. The size
  // assertion above keeps this index in range.
  EXPECT_NE(logged[1].find(
                "[http] internal error (request r1): exec DELETE FROM sessions: disk I/O error"),
            std::string::npos)
      << logged[1];
  base::SetLogSink(nullptr);
}

// SendErrorFor reaches 500 through the error's code, SendInternalError by decree. AlreadyExists
// would be a 409 under StatusFor, yet here it must give the same reply as a kInternal error.
TEST(ErrorReplyTest, ServerFaultSaysTheGivenPublicMessage) {
  // Swallows the fault lines, since only the replies matter here.
  base::SetLogSink([](base::LogStream, std::string_view) {});
  ResponseRecorder w;
  SendErrorFor(w, base::Error(base::ErrorCode::kInternal, "x"), "failed to revoke sessions");
  ResponseRecorder always;
  SendInternalError(always, "failed to revoke sessions", base::AlreadyExists("constraint"));
  EXPECT_EQ(always.code(), 500);
  // Equal bodies show that neither "x" nor "constraint" leaked into a reply.
  EXPECT_EQ(always.body(), w.body());
  EXPECT_EQ(w.body(), R"({"error":{"code":"INTERNAL_ERROR","message":"failed to revoke sessions"}})"
                      "\n");
  base::SetLogSink(nullptr);
}

// Two faults at once are told apart: the log line of each names the request id that its reply
// carries in X-Request-ID.
TEST(ErrorReplyTest, AFaultsLogLineNamesTheRequestIdOfItsReply) {
  std::vector<std::string> logged;
  base::SetLogSink(
      [&logged](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  for (const char* id : {"3f2a", "9c1b"}) {
    ResponseRecorder w;
    w.header().Set("X-Request-ID", id);
    SendInternalError(w, "failed to create domain", base::Internal("disk I/O error"));
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.header().Get("X-Request-ID"), id);
  }
  // The sink refers to the local vector, so it is removed before the assertion below, which would
  // leave the test at once on failure.
  base::SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("failed to create domain (request 3f2a): disk I/O error"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("(request 9c1b)"), std::string::npos) << logged[1];
}

// The replies of a status the route fixes: a refusal the system worded keeps its text (behind
// the step for SendStepFailure); an engine, daemon or file-system fault says the public text
// and only the log has the cause.
TEST(ErrorReplyTest, FixedStatusRepliesKeepWordedRefusalsAndHideFaults) {
  std::vector<std::string> logged;
  base::SetLogSink([&](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  struct Case {
    // Both helpers answer 500 here, so the rows differ only in whose text is sent and whether the
    // step stands before it.
    bool step;  // SendStepFailure "failed to update", else SendErrorAs with that public text
    base::Error err;
    const char* message;
    const char* log;  // the log line
  } cases[] = {
      // A worded 500 is sent whole, and logged with the request's id like any other.
      {false, base::NotFound("ftp user not found"), "ftp user not found",
       "[http] ftp user not found (request r1)"},
      {false, base::InvalidArgument("disallowed columns: owner"), "disallowed columns: owner",
       "[http] disallowed columns: owner (request r1)"},
      {false, base::Unavailable("database is locked"), "failed to update",
       "[http] failed to update (request r1): database is locked"},
      {false, base::Internal("exec UPDATE ftp_users: disk I/O error"), "failed to update",
       "[http] failed to update (request r1): exec UPDATE ftp_users: disk I/O error"},
      {true, base::AlreadyExists("database 'a' of type 'redis' already exists"),
       "failed to update: database 'a' of type 'redis' already exists",
       "[http] failed to update: database 'a' of type 'redis' already exists (request r1)"},
      {true, base::Internal("Error response from daemon: driver failed"), "failed to update",
       "[http] failed to update (request r1): Error response from daemon: driver failed"},
      // A failed system call names a host path whatever code its errno gives.
      {true, base::Wrap(base::OSError("open", "/etc/vt/data", ENOENT), "create data dir"),
       "failed to update",
       "[http] failed to update (request r1): create data dir: open /etc/vt/data: No such file or "
       "directory"},
      {false, base::OSError("open", "/etc/vt/data", EINVAL), "failed to update",
       "[http] failed to update (request r1): open /etc/vt/data: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // Emptied for each case, so the count of one below speaks for this send alone.
    logged.clear();
    ResponseRecorder w;
    w.header().Set("X-Request-ID", "r1");
    if (c.step) {
      // A worded refusal is joined to the step by base::Wrap: AlreadyExists maps to 409, so its
      // message follows "failed to update: ". A hidden one goes on to SendInternalError, which
      // sends the step alone.
      SendStepFailure(w, "failed to update", c.err);
    } else {
      // The route's 500 doesn't decide what is hidden; the error's own mapping does. NotFound maps
      // to 404 and keeps its text, while Unavailable maps to 503 and is replaced by the public
      // message.
      SendErrorAs(w, 500, "INTERNAL_ERROR", c.err, "failed to update");
    }
    EXPECT_EQ(w.code(), 500);
    // The expected messages hold no double quote or backslash, so they can be placed in the JSON
    // without escaping.
    EXPECT_EQ(w.body(), std::string(R"({"error":{"code":"INTERNAL_ERROR","message":")") +
                            c.message + "\"}}\n");
    if (c.log == nullptr) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // A substring search, so the test doesn't depend on what the log puts around the message.
      EXPECT_NE(logged[0].find(c.log), std::string::npos) << logged[0];
    }
  }
  base::SetLogSink(nullptr);
}

// A disk that refuses a write is told the same way by every helper, whatever status the route
// gives its other failures: the step and the disk's state, never the path or the store's text.
TEST(ErrorReplyTest, DiskFaultsSayTheStepAndTheDiskStateThroughEveryHelper) {
  base::SetLogSink([](base::LogStream, std::string_view) {});
  // In each pair the first error is a full disk and the second a read-only one; the loop below
  // relies on that order. Some are wrapped and one reads only "disk I/O error", so neither an
  // added step nor the wording may change the classification.
  const base::Error faults[][2] = {
      {base::OSError("write", "/var/lib/vt/compose/a/app.yaml", ENOSPC),
       base::Wrap(base::OSError("open", "/srv/x", EROFS), "write stack file")},
      {base::OSError("write", "/var/lib/vt/data.db", EDQUOT),
       base::Wrap(base::ReadOnlyDisk("attempt to write a readonly database"), "begin transaction")},
      {base::Wrap(base::DiskFull("database or disk is full"), "commit transaction"),
       base::ReadOnlyDisk("disk I/O error")},
  };
  using Send = void (*)(ResponseWriter&, const base::Error&);
  // Captureless lambdas convert to plain function pointers, which gives four helpers with
  // different parameters one signature.
  const Send helpers[] = {
      [](ResponseWriter& w, const base::Error& e) { SendErrorFor(w, e, "failed to save"); },
      [](ResponseWriter& w, const base::Error& e) { SendInternalError(w, "failed to save", e); },
      [](ResponseWriter& w, const base::Error& e) {
        // A 400 is passed on purpose: the disk check runs before the route's status is used, so
        // the reply must still be 507 or 503.
        SendErrorAs(w, 400, "BAD_REQUEST", e, "failed to save");
      },
      [](ResponseWriter& w, const base::Error& e) { SendStepFailure(w, "failed to save", e); },
  };
  for (const auto& pair : faults) {
    for (int i = 0; i < 2; ++i) {
      const base::Error& err = pair[i];
      SCOPED_TRACE(err.message());
      const bool full = i == 0;
      // StatusFor has no branch for a read-only disk; its 503 comes from such errors carrying
      // kUnavailable.
      EXPECT_EQ(StatusFor(err).status, full ? 507 : 503);
      for (const Send send : helpers) {
        ResponseRecorder w;
        send(w, err);
        EXPECT_EQ(w.code(), full ? 507 : 503);
        EXPECT_EQ(w.body(), full ? R"({"error":{"code":"INSUFFICIENT_STORAGE",)"
                                   R"("message":"failed to save: the disk is full"}})"
                                   "\n"
                                 : R"({"error":{"code":"UNAVAILABLE",)"
                                   R"("message":"failed to save: the disk is read-only"}})"
                                   "\n");
      }
    }
  }
  // Other unavailable services are not a disk fault.
  EXPECT_FALSE(DiskFaultOf(base::Unavailable("database is locked")));
  // EIO is a failed system call but neither disk state, so the helpers fall through to their
  // ordinary rules.
  EXPECT_FALSE(DiskFaultOf(base::OSError("open", "/x", EIO)));
  base::SetLogSink(nullptr);
}

}  // namespace
}  // namespace vt::http
