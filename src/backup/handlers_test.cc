/*
 * Runs the backup endpoints against a real Manager from the fixture and checks the status and JSON
 * of their replies. Requests go straight to the Handler methods, so Req supplies the session and
 * path parameter a handler expects to find. Several tests walk a table of cases over one manager,
 * and its state carries over from case to case: the refused requests come first and the one that
 * succeeds comes last.
 */
#include "backup/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "backup/manager_fixture.h"
#include "http/recorder.h"
#include "module/caller.h"
#include "testing/assert_ok.h"

namespace vt::backup {
namespace {

using ::testing::HasSubstr;

class HandlerTest : public ManagerTest {
 protected:
  // An empty name leaves the path parameter out, which is how the "backup name required" case
  // arises. The session goes into the request context because the admin check reads the role from
  // the request.
  http::Request Req(std::string body = "", std::string role = "admin", std::string name = "") {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    if (!name.empty()) r.path_params["name"] = std::move(name);
    auto session = std::make_shared<auth::Session>();
    session->user_id = "u1";
    session->role = std::move(role);
    r.ctx = module::ContextWithSession(r.ctx, session);
    return r;
  }
  nlohmann::ordered_json Body(const http::ResponseRecorder& w) {
    return nlohmann::ordered_json::parse(w.body());
  }
};

TEST_F(HandlerTest, CreateListAndDelete) {
  Handler h(Build());
  http::ResponseRecorder empty;
  auto r = Req();
  h.HandleList(empty, r);
  EXPECT_EQ(empty.code(), 200);
  // HandleList starts from a null JSON value and appends to it, so an empty list is sent as null
  // and not as [].
  EXPECT_EQ(empty.body(), "{\"data\":null}\n");

  http::ResponseRecorder created;
  h.HandleCreate(created, r);
  ASSERT_EQ(created.code(), 201) << created.body();
  // The name holds the creation time, so the test takes it from the reply and uses it in the last
  // delete case.
  const std::string name = Body(created)["data"]["name"];
  EXPECT_TRUE(IsBackupName(name));

  http::ResponseRecorder listed;
  h.HandleList(listed, r);
  auto list = Body(listed)["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], name);
  EXPECT_EQ(list[0]["type"], "full");
  EXPECT_EQ(list[0]["encrypted"], false);
  // SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(list[0]["checksum"].get<std::string>().size(), 64u);

  struct Case {
    std::string name;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "backup name required"},
      {"morvek..backup.tar.gz", 400, "invalid backup name"},
      {"a\\b", 400, "invalid backup name"},
      {"morvek-backup-missing.tar.gz", 500, "failed to delete backup"},  // the cause names a path
      {name, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    // An operator may delete: HandleDelete makes no role check of its own, unlike restore and key
    // rotation.
    auto req = Req("", "operator", c.name);
    h.HandleDelete(w, req);
    EXPECT_EQ(w.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(Body(w)["data"]["status"], "deleted");
    } else {
      EXPECT_EQ(Body(w)["error"]["message"], c.message);
    }
  }
}

// Faults of the node's own files answer the step alone; the cause, which names host paths, goes
// to the log.
TEST_F(HandlerTest, FileSystemFaultsAnswerTheStepAlone) {
  std::vector<std::string> logged;
  base::SetLogSink([&](base::LogStream, std::string_view line) { logged.emplace_back(line); });
  Handler h(Build());
  // Build has to come first, since Manager::New creates the directory. With a plain file in its
  // place, opening, creating or removing an entry beneath that path fails whatever rights the test
  // runs with.
  std::filesystem::remove_all(dir_.Join("backups"));
  WriteText(dir_.Join("backups"), "a file where the directory was");
  struct Case {
    void (Handler::*method)(http::ResponseWriter&, http::Request&);
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {&Handler::HandleList, "", "", "failed to list backups"},
      {&Handler::HandleCreate, "", "", "failed to create backup"},
      {&Handler::HandleDelete, "morvek-backup-20200101-000000.tar.gz", "",
       "failed to delete backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared per case, so the size check below counts the log lines of this request alone.
    logged.clear();
    http::ResponseRecorder w;
    auto req = Req(c.body, "admin", c.name);
    (h.*c.method)(w, req);
    EXPECT_EQ(w.code(), 500);
    // Compares the whole error object, so an extra member that gave away the cause would fail the
    // test too.
    EXPECT_EQ(Body(w)["error"],
              (nlohmann::ordered_json{{"code", "INTERNAL_ERROR"}, {"message", c.message}}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr(c.message + " (request "));
    EXPECT_THAT(logged[0], HasSubstr(dir_.Join("backups")));
  }
}

TEST_F(HandlerTest, RestoreNeedsAnAdministratorAndTheConfirmation) {
  Handler h(Build());
  auto info = manager_->CreateFull();
  ASSERT_OK(info);
  struct Case {
    std::string role;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"operator", R"({"confirm": true})", 403, "this action requires 'admin' role or higher"},
      {"admin", R"({"confirm": false})", 400, std::string(kRestoreConfirmMessage)},
      {"admin", "", 400, std::string(kRestoreConfirmMessage)},
      {"admin", "{}", 400, std::string(kRestoreConfirmMessage)},
      {"admin", R"({"confirm": "yes"})", 400, std::string(kRestoreConfirmMessage)},
      {"admin", R"({"confirm": true})", 200, ""},
  };
  // The operator case carries a valid confirmation, so its 403 comes from the role. The string
  // "yes" is refused because the handler accepts a JSON boolean alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.body);
    http::ResponseRecorder w;
    auto req = Req(c.body, c.role, info->name);
    h.HandleRestore(w, req);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_EQ(Body(w)["data"]["status"], "restored");
      EXPECT_EQ(Body(w)["data"]["message"], "database restored from " + info->name);
    } else {
      EXPECT_EQ(Body(w)["error"]["message"], c.message);
    }
  }
  // A backup that fails its checks answers 500.
  WriteText(info->path, "not an archive at all");
  http::ResponseRecorder w;
  auto req = Req(R"({"confirm": true})", "admin", info->name);
  h.HandleRestore(w, req);
  EXPECT_EQ(w.code(), 500);
  EXPECT_THAT(Body(w)["error"]["message"].get<std::string>(),
              HasSubstr("failed to restore backup: backup checksum verification failed"));
}

TEST_F(HandlerTest, RotateKey) {
  Handler h(Build("configured passphrase"));
  struct Case {
    std::string role;
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"operator",
       R"({"new_passphrase": "12345678", "current_passphrase": "configured passphrase"})", 403,
       "INSUFFICIENT_PRIVILEGE", "this action requires 'admin' role or higher"},
      {"admin", "not json", 400, "BAD_REQUEST", "invalid JSON"},
      {"admin", R"({"new_passphrase": 12345678})", 400, "BAD_REQUEST", "invalid JSON"},
      {"admin", R"({"new_passphrase": "12345678", "current_passphrase": 1})", 400, "BAD_REQUEST",
       "invalid JSON"},
      {"admin", R"({"new_passphrase": "1234567"})", 400, "BAD_REQUEST",
       "new passphrase must be at least 8 characters"},
      {"admin", R"({"new_passphrase": "12345678"})", 403, "FORBIDDEN",
       "current passphrase is incorrect"},
      {"admin", R"({"new_passphrase": "12345678", "current_passphrase": "wrong"})", 403,
       "FORBIDDEN", "current passphrase is incorrect"},
      {"admin", R"({"new_passphrase": "12345678", "current_passphrase": "configured passphrase"})",
       200, "", ""},
  };
  // No backup exists during the loop, so the last case can rotate the key to "12345678". Seven
  // characters fall just below the minimum of eight, and a missing current passphrase is compared
  // as an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.body);
    http::ResponseRecorder w;
    auto req = Req(c.body, c.role);
    h.HandleRotateKey(w, req);
    EXPECT_EQ(w.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(Body(w)["data"]["status"], "key_rotated");
    } else {
      EXPECT_EQ(Body(w)["error"]["code"], c.code);
      EXPECT_EQ(Body(w)["error"]["message"], c.message);
    }
  }
  // This archive is encrypted with the rotated passphrase. The next request gives that passphrase
  // correctly, so its 409 comes from the existing backup and not from the passphrase check.
  ASSERT_OK(manager_->CreateFull());
  http::ResponseRecorder w;
  auto req = Req(R"({"new_passphrase": "another passphrase", "current_passphrase": "12345678"})");
  h.HandleRotateKey(w, req);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Body(w)["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(Body(w)["error"]["message"],
            "encrypted backups exist: cannot rotate backup encryption passphrase while 1 "
            "encrypted backup(s) exist; restore/export or re-encrypt them first");
}

}  // namespace
}  // namespace vt::backup
