/*
 * Checks the migrated schema with plain SQL on the fixture's database: running the migration
 * statements a second time adds no object, and the tables fill in their defaults and refuse rows
 * that break a unique or foreign key. The second test builds up one set of rows, and its later
 * checks depend on the inserts before them.
 */
#include <gtest/gtest.h>

#include "store/migrations.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

class SchemaTest : public StoreFixture {
 protected:
  // A failed query is recorded as a test failure and gives -1, which no row count can equal, so
  // the test goes on without reading an empty result.
  int64_t Count(const std::string& sql) {
    auto n = db().QueryInt(sql);
    EXPECT_OK(n);
    return n ? *n : -1;
  }
};

TEST_F(SchemaTest, MigrationStatementsRunAgainChangeNothing) {
  const int64_t objects = Count("SELECT COUNT(*) FROM sqlite_master");
  for (const Migration& m : Migrations()) {
    // The loop demands success from the statements it runs, and adding a column that already
    // exists is an error in SQLite, so migrations with this flag are skipped.
    if (m.tolerate_duplicate_column) continue;
    for (std::string_view sql : m.statements) EXPECT_OK(db().Exec(sql)) << sql;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master"), objects);
}

TEST_F(SchemaTest, DefaultsAndConstraints) {
  ASSERT_OK(db().Exec("INSERT INTO users (id, username, password_hash) VALUES ('u', 'n', 'h')"));
  std::string stamp, role;
  ASSERT_OK(db().QueryRow("SELECT CAST(created_at AS TEXT), role FROM users", {}, [&](Row& r) {
    stamp = r.Text(0);
    role = r.Text(1);
    return base::Ok();
  }));
  EXPECT_EQ(stamp.size(), 19u) << stamp;  // SQLite's own UTC form, YYYY-MM-DD HH:MM:SS
  // The date takes indexes 0 to 9, so index 10 is the separator; RFC 3339 text would have a T
  // there.
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(role, "user");

  // Parents come before the rows that name them. m1 and m2 share a local part in different
  // domains, and pd1 and pd2 share a project with different versions, so both pairs must be
  // accepted.
  for (const char* sql : {
           "INSERT INTO domains (id, name, type, owner_id) VALUES ('d1', 'a.test', 's', 'u')",
           "INSERT INTO domains (id, name, type, owner_id) VALUES ('d2', 'b.test', 's', 'u')",
           "INSERT INTO email_accounts (id, domain_id, local_part, password_hash) VALUES "
           "('m1', 'd1', 'info', 'h')",
           "INSERT INTO email_accounts (id, domain_id, local_part, password_hash) VALUES "
           "('m2', 'd2', 'info', 'h')",
           "INSERT INTO projects (id, name, slug, kind) VALUES ('p', 'P', 'p', 'static')",
           "INSERT INTO project_deployments (id, project_id, version, status) VALUES "
           "('pd1', 'p', 1, 'running')",
           "INSERT INTO project_deployments (id, project_id, version, status) VALUES "
           "('pd2', 'p', 2, 'running')",
       }) {
    ASSERT_OK(db().Exec(sql)) << sql;
  }
  // m1 already holds the pair (d1, info). m2 was accepted above, so the key is the pair and not
  // local_part alone.
  auto same_domain = db().Exec(
      "INSERT INTO email_accounts (id, domain_id, local_part, password_hash) VALUES "
      "('m3', 'd1', 'info', 'h')");
  ASSERT_FALSE(same_domain);
  EXPECT_EQ(same_domain.error().message(),
            "UNIQUE constraint failed: email_accounts.domain_id, email_accounts.local_part");
  auto same_version = db().Exec(
      "INSERT INTO project_deployments (id, project_id, version, status) VALUES "
      "('pd3', 'p', 2, 'x')");
  EXPECT_FALSE(same_version);
  auto orphan = db().Exec(
      "INSERT INTO project_deployments (id, project_id, version, status) VALUES "
      "('pd4', 'nope', 1, 'x')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  // No insert gave a container_port, so the zeros come from the column defaults.
  EXPECT_EQ(Count("SELECT container_port FROM projects"), 0);
  EXPECT_EQ(Count("SELECT SUM(container_port) FROM project_deployments"), 0);
  // Only the project is deleted here; pd1 and pd2 must go with it through the foreign key.
  ASSERT_OK(db().Exec("DELETE FROM projects WHERE id = 'p'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deployments"), 0);
}

}  // namespace
}  // namespace vt::store
