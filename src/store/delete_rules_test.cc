// The schema's delete rules (cascades and SET NULL), checked from outside the store: records
// are made through the record families, the store is closed, and the deletes run in the sqlite3
// command-line shell on the same file with foreign keys on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "base/files.h"
#include "base/log.h"
#include "store/database.h"
#include "store/domains.h"
#include "store/email.h"
#include "store/ftp.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/users.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::store {
namespace {

// SetUp builds and fills a new file for each test, so the deletes of one test cannot affect the
// rows another expects.
class DeleteRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell is an outside program that may be absent. Skipping in SetUp keeps the test body
    // from running, so the body may rely on the shell.
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the sqlite3 shell is not installed";
    }
    base::SetLogSink([](base::LogStream, std::string_view) {});
    path_ = dir_.Join("vantrell.db");
    auto s = Store::Open(path_, {.clock = &clock_});
    ASSERT_OK(s);
    Fill(**s);
    // Closed before the shell opens the file, so the two do not hold it at the same time and the
    // shell finds the finished rows.
    ASSERT_TRUE((*s)->Close());
  }
  // Also runs after a skip. Clearing the sink keeps the silent one from SetUp from staying in
  // force after the test.
  void TearDown() override { base::SetLogSink(nullptr); }

  // Builds two families of rows, one under u1 and one under u2, so that a delete on one side can
  // be seen to spare the other. Parents go in before the rows that refer to them. A failed
  // ASSERT_OK returns from Fill only: SetUp still closes the store, and googletest then leaves out
  // the test body.
  static void Fill(Store& db) {
    for (const char* id : {"u1", "u2"}) {
      ASSERT_OK(
          CreateUser(db, User{.id = id, .username = id, .password_hash = "h", .role = "operator"}));
    }
    const base::Time now = base::Time::FromUnix(1'800'000'000);
    ASSERT_OK(CreateDomain(db, Domain{.id = "d1",
                                      .name = "one.com",
                                      .type = "primary",
                                      .owner_id = "u1",
                                      .status = "active",
                                      .created_at = now}));
    ASSERT_OK(CreateDomain(db, Domain{.id = "d2",
                                      .name = "two.com",
                                      .type = "primary",
                                      .owner_id = "u2",
                                      .status = "active",
                                      .created_at = now}));
    ASSERT_OK(
        db.Exec("INSERT INTO services (id, name, domain_id, type) VALUES "
                "('s1', 'web', 'd1', 'process')"));
    // m1 was made by u2 but lives in u1's domain: it goes with the domain.
    EmailAccount m1{
        .id = "m1", .domain_id = "d1", .user_id = "u2", .local_part = "info", .password_hash = "h"};
    // The counterpart that has to survive the delete of u1: its domain and its user both belong to
    // the u2 side.
    EmailAccount m2{
        .id = "m2", .domain_id = "d2", .user_id = "u2", .local_part = "info", .password_hash = "h"};
    ASSERT_OK(CreateEmailAccount(db, m1));
    ASSERT_OK(CreateEmailAccount(db, m2));
    ASSERT_OK(CreateEmailGroup(db, EmailGroup{.id = "g1", .domain_id = "d1", .name = "all"}));
    ASSERT_OK(
        db.Exec("INSERT INTO dkim_keys (id, domain_id, selector, private_pem, public_pem) "
                "VALUES ('k1', 'd1', 'sel', 'priv', 'pub')"));
    // Each queued message refers to a mailbox and a domain of the same side. After u1 is deleted,
    // q1 shows what becomes of the references and q2 shows that others are left alone.
    for (auto [q, account, domain] : {std::tuple{"q1", "m1", "d1"}, std::tuple{"q2", "m2", "d2"}}) {
      ASSERT_OK(
          db.Exec("INSERT INTO outbound_queue (id, env_from, env_to, raw_message, "
                  "size_bytes, from_account_id, domain_id) VALUES (?, 'a@x', 'b@y', ?, 1, "
                  "?, ?)",
                  {q, Blob{"x"}, account, domain}));
    }
    ASSERT_OK(CreateFTPUser(db, FTPUser{.user_id = "u1", .home_dir = "/srv/ftp/u1"}));
    ASSERT_OK(CreateDatabase(db, DatabaseRecord{.id = "db1",
                                                .name = "app",
                                                .type = "redis",
                                                .password_hash = "h",
                                                .owner_id = "u1",
                                                .created_at = now}));
    ASSERT_OK(
        db.Exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES "
                "('t1', 'u1', '2030-01-01 00:00:00')"));
    // The project names no user, so it is tested by its own delete; its two deployments are the
    // rows that should go with it.
    Project p{.id = "p1", .name = "Blog", .slug = "blog", .kind = "static"};
    ASSERT_OK(CreateProject(db, p));
    for (const char* id : {"dep1", "dep2"}) {
      ProjectDeployment d{.id = id, .project_id = "p1", .status = "done"};
      ASSERT_OK(CreateProjectDeployment(db, d));
    }
  }

  // Runs `sql` in the sqlite3 shell on the file and gives its output ("|" between columns).
  std::string Shell(const std::string& sql) {
    const std::string script = dir_.Join("script.sql");
    // Passing the SQL in a file spares it from shell quoting, which matters because the statements
    // are full of single quotes.
    EXPECT_OK(base::WriteFileAtomic(script, sql, 0600));
    // Error text is merged into the output, so a failing statement spoils the comparison in the
    // test and shows its reason there.
    const std::string cmd = "sqlite3 -batch '" + path_ + "' < '" + script + "' 2>&1";
    // The stream has to be closed with pclose, not fclose, so that the child process is waited
    // for. The deleter is not called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    EXPECT_TRUE(pipe != nullptr);
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof(buf), pipe.get()) != nullptr) out += buf;
    return out;
  }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_;
  std::string path_;
};

TEST_F(DeleteRulesTest, DeletingAUserRemovesAllItOwnsAndKeepsQueuedMail) {
  const std::string out = Shell(
      "PRAGMA foreign_keys=ON;\n"
      "DELETE FROM users WHERE id = 'u1';\n"
      "SELECT 'domains', group_concat(id) FROM domains;\n"
      "SELECT 'services', COUNT(*) FROM services;\n"
      "SELECT 'mailboxes', group_concat(id) FROM email_accounts;\n"
      "SELECT 'groups', COUNT(*) FROM email_groups;\n"
      "SELECT 'dkim', COUNT(*) FROM dkim_keys;\n"
      "SELECT 'ftp', COUNT(*) FROM ftp_users;\n"
      "SELECT 'databases', COUNT(*) FROM databases;\n"
      "SELECT 'sessions', COUNT(*) FROM sessions;\n"
      "SELECT 'queue', id, quote(from_account_id), quote(domain_id) FROM outbound_queue "
      "ORDER BY id;\n");
  // The delete runs down two levels: u1 takes d1, and d1 takes s1, m1, g1 and k1. Message q1
  // stays, but loses both references because m1 and d1 are gone. On the other side d2, m2 and q2
  // are unchanged.
  EXPECT_EQ(out,
            "domains|d2\n"
            "services|0\n"
            "mailboxes|m2\n"
            "groups|0\n"
            "dkim|0\n"
            "ftp|0\n"
            "databases|0\n"
            "sessions|0\n"
            "queue|q1|NULL|NULL\n"
            "queue|q2|'m2'|'d2'\n");
}

TEST_F(DeleteRulesTest, DeletingAMailboxOrAProject) {
  // The first count is taken before the project is deleted, so the 2 proves that the deployments
  // were there and the 0 that they went with it.
  const std::string out = Shell(
      "PRAGMA foreign_keys=ON;\n"
      "DELETE FROM email_accounts WHERE id = 'm2';\n"
      "SELECT id, quote(from_account_id), quote(domain_id) FROM outbound_queue WHERE id = 'q2';\n"
      "SELECT COUNT(*) FROM project_deployments;\n"
      "DELETE FROM projects WHERE id = 'p1';\n"
      "SELECT COUNT(*) FROM project_deployments;\n");
  // Only the mailbox was deleted, so q2 loses its account and keeps its domain.
  EXPECT_EQ(out, "q2|NULL|'d2'\n2\n0\n");

  // The store reads the file the shell changed.
  auto s = Store::Open(path_, {.clock = &clock_});
  ASSERT_OK(s);
  auto mailboxes = ListEmailAccountsPaged(**s, "", 0, 0);
  ASSERT_OK(mailboxes);
  // Fill made two mailboxes and the shell deleted m2, which leaves m1.
  ASSERT_EQ(mailboxes->size(), 1u);
  EXPECT_EQ(mailboxes->at(0).id, "m1");
  // The outer result must hold a value for the arrow to be valid; the empty optional inside it
  // means that the project was not found.
  EXPECT_FALSE(GetProject(**s, "p1")->has_value());
}

}  // namespace
}  // namespace vt::store
