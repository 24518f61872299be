/*
 * Runs the session service against a real store file in a temporary directory, with one fake clock
 * shared by store and service, so expiry is tested by setting the time instead of waiting. Tests
 * mostly call the service and then read the tables with SQL of their own, so a wrong write shows
 * even where the service's answer looks right. Direct SQL also stands in for changes made outside
 * the service, such as a new role or a deactivated user. Log output is captured only where a test
 * asks for it.
 */
#include "auth/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/password.h"
#include "base/log.h"
#include "crypto/bcrypt.h"
#include "crypto/id.h"
#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::auth {
namespace {

using std::chrono::seconds;

// Upper-case digits fail on purpose: tokens and digests are compared as exact lower-case text.
bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Filled by position in SessionRows, so the fields must keep the column order of its SELECT; as
// all four are strings, a swap would still compile.
struct SessionRow {
  std::string token_hash, user_id, csrf_token_hash, expires_at;
};

// Member order matters: the service refers to the store and the clock, so it is declared after
// both and destroyed before them.
class ServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use store_ and service_
  // without a null check.
  void SetUp() override {
    auto opened = store::Store::Open(dir_.Join("vt.db"), {.clock = &clock_});
    ASSERT_OK(opened);
    store_ = std::move(opened).value();
    service_ = std::make_unique<Service>(*store_, clock_);
  }
  // The sink set by CaptureLog holds a pointer to this fixture, so it must be gone before log_ and
  // its mutex are destroyed.
  void TearDown() override { base::SetLogSink(nullptr); }

  // Adds a user with a cheap hash (cost 4), so tests stay fast under the sanitizers.
  std::string AddUser(const std::string& name, const std::string& password,
                      const std::string& role = "admin", bool active = true) {
    auto id = crypto::GenerateID();
    auto hash = crypto::HashPasswordWithCost(password, 4);
    EXPECT_TRUE(id && hash);
    Exec("INSERT INTO users (id, username, password_hash, role, active) VALUES (?, ?, ?, ?, ?)",
         {*id, name, *hash, role, active});
    return *id;
  }

  // A failed statement marks the test as failed but ends only this helper, not the calling test.
  // Since each change goes through the same store, it also moves the write generation on which the
  // service's kept rows depend.
  void Exec(std::string_view sql, const std::vector<store::Value>& params = {}) {
    auto r = store_->Exec(sql, params);
    ASSERT_OK(r);
  }

  // Gives -1 when the query fails, a value no COUNT(*) can have, so a broken query cannot pass for
  // an expected zero.
  int64_t Count(std::string_view sql, const std::vector<store::Value>& params = {}) {
    auto n = store_->QueryInt(sql, params);
    EXPECT_OK(n);
    return n.value_or(-1);
  }

  std::vector<SessionRow> SessionRows() {
    std::vector<SessionRow> rows;
    // The concatenation reads expires_at as the stored text itself.
    auto st = store_->Query(
        "SELECT token_hash, user_id, csrf_token_hash, expires_at || '' FROM sessions ORDER BY id",
        {}, [&](store::Row& row) {
          rows.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3)});
          return row.status();
        });
    EXPECT_OK(st);
    return rows;
  }

  // Bypasses Login so that a test can choose both the token and the expiry. The token is hashed
  // first because the service finds sessions by digest; `expires_at` is stored as given, even when
  // it is no time at all.
  void InsertSession(const std::string& token, const std::string& user_id,
                     const std::string& expires_at) {
    Exec(
        "INSERT INTO sessions (token_hash, user_id, csrf_token_hash, expires_at) "
        "VALUES (?, ?, '', ?)",
        {crypto::Sha256Hex(token), user_id, expires_at});
  }

  // The line is a view, so it is copied into log_ under the lock; LogLines in turn returns a copy,
  // which later log calls cannot change.
  void CaptureLog() {
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Service> service_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ServiceTest, LoginStoresOnlyDigestsAndReturnsThePlainTokens) {
  const std::string id = AddUser("alice", "Correct-Horse-9");
  auto s = service_->Login("alice", "Correct-Horse-9");
  ASSERT_OK(s);
  EXPECT_TRUE(IsHex64(s->token));
  EXPECT_TRUE(IsHex64(s->csrf_token));
  EXPECT_NE(s->token, s->csrf_token);
  EXPECT_EQ(s->user_id, id);
  EXPECT_EQ(s->username, "alice");
  EXPECT_EQ(s->role, "admin");
  EXPECT_EQ(s->expires_at, clock_.Now() + std::chrono::hours(24));

  // Compares the stored digests with hashes computed here from the returned tokens, which proves
  // both that the plain tokens are not in the row and that each digest sits in its own column.
  const std::vector<SessionRow> rows = SessionRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].token_hash, crypto::Sha256Hex(s->token));
  EXPECT_EQ(rows[0].csrf_token_hash, crypto::Sha256Hex(s->csrf_token));
  EXPECT_TRUE(IsHex64(rows[0].token_hash));
  EXPECT_TRUE(IsHex64(rows[0].csrf_token_hash));
  EXPECT_EQ(rows[0].user_id, id);
  EXPECT_EQ(rows[0].expires_at, base::FormatRFC3339(clock_.Now() + std::chrono::hours(24)));
}

TEST_F(ServiceTest, LoginRefusalsShareOneTextAndWriteNothing) {
  AddUser("alice", "Correct-Horse-9");
  // This user has the right password, so only the inactive flag can cause the refusal.
  AddUser("idle", "Correct-Horse-9", "operator", /*active=*/false);
  struct Case {
    std::string name, password;
  };
  const Case cases[] = {
      {"Alice", "Correct-Horse-9"},   // letter case of the name counts
      {"alice ", "Correct-Horse-9"},  // no trimming
      {"alice", "correct-horse-9"},   // wrong password
      {"alice", ""},
      {"idle", "Correct-Horse-9"},    // inactive user
      {"nobody", "Correct-Horse-9"},  // unknown name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.password);
    auto s = service_->Login(c.name, c.password);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), base::ErrorCode::kUnauthenticated);
    EXPECT_EQ(s.error().message(), "invalid credentials");
  }
  // Checked after all the cases: a refused login must not leave a session row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(ServiceTest, LoginWithUnknownNameSpendsOneFullCostComparison) {
  // A cost-12 comparison takes far longer than this bound even on fast machines; without the
  // comparison the refusal would return in well under a millisecond.
  const auto start = std::chrono::steady_clock::now();
  // The users table is empty here, so the time measured can come only from a comparison made
  // without a stored hash for the name.
  auto s = service_->Login("nobody", "whatever-it-is");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid credentials");
  EXPECT_GE(took, std::chrono::milliseconds(20));
}

TEST_F(ServiceTest, LoginUsesOnlyTheFirst72BytesOfThePassword) {
  // The stored password fills the limit exactly. The login then sends 72 + 28 = 100 bytes, and the
  // 28 extra ones must not matter. CreateAdmin, by contrast, refuses a new password above 72
  // bytes.
  const std::string stored(72, 'p');
  AddUser("long", stored);
  auto s = service_->Login("long", stored + std::string(28, 'x'));
  EXPECT_OK(s);
}

TEST_F(ServiceTest, DatabaseFailureDuringLoginIsAnInternalError) {
  AddUser("alice", "Correct-Horse-9");
  // Renaming the table makes the user lookup fail while the database itself stays open, so the
  // correct password meets a query error and not a mismatch.
  Exec("ALTER TABLE users RENAME TO users_gone");
  auto s = service_->Login("alice", "Correct-Horse-9");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), base::ErrorCode::kInternal);
  EXPECT_NE(s.error().message(), "invalid credentials");
  EXPECT_NE(s.error().message().find("no such table"), std::string::npos) << s.error().message();
}

TEST_F(ServiceTest, ValidateTokenReadsTheUserRowAtEveryCheck) {
  const std::string id = AddUser("alice", "Correct-Horse-9");
  auto s = service_->Login("alice", "Correct-Horse-9");
  ASSERT_OK(s);

  auto v = service_->ValidateToken(s->token);
  ASSERT_OK(v);
  EXPECT_EQ(v->token, s->token);
  EXPECT_EQ(v->user_id, id);
  EXPECT_EQ(v->username, "alice");
  EXPECT_EQ(v->role, "admin");
  EXPECT_EQ(v->csrf_token, "");
  // Login returned the full-precision time, but the check reads it back from text with whole
  // seconds, hence the truncation.
  EXPECT_EQ(v->expires_at, (clock_.Now() + std::chrono::hours(24)).Truncate(seconds(1)));

  // The check above has already read this row, so the new name and role appear only if the update
  // makes the service read it again.
  Exec("UPDATE users SET role = 'viewer', username = 'alice2' WHERE id = ?", {id});
  v = service_->ValidateToken(s->token);
  ASSERT_OK(v);
  EXPECT_EQ(v->role, "viewer");
  EXPECT_EQ(v->username, "alice2");
  // The permission set follows the role just read: these 13 belong to viewer, although the session
  // was opened as admin.
  EXPECT_EQ(v->Permissions().size(), 13u);

  Exec("UPDATE users SET active = 0 WHERE id = ?", {id});
  v = service_->ValidateToken(s->token);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid session");
  EXPECT_EQ(v.error().code(), base::ErrorCode::kUnauthenticated);

  EXPECT_EQ(service_->ValidateToken("").error().message(), "invalid session");
  EXPECT_EQ(service_->ValidateToken(std::string(64, '0')).error().message(), "invalid session");
}

TEST_F(ServiceTest, ExpiredSessionIsRefusedAndRemoved) {
  AddUser("alice", "Correct-Horse-9");
  auto s = service_->Login("alice", "Correct-Horse-9");
  ASSERT_OK(s);
  // The stored expiry has whole seconds; at that instant the session still holds.
  clock_.Set(s->expires_at.Truncate(seconds(1)));
  EXPECT_OK(service_->ValidateToken(s->token));
  // Moving the clock writes nothing to the database, so the row kept by the previous check is
  // still current. Only the expiry test made on each use can refuse the token now.
  clock_.Advance(seconds(1));
  auto v = service_->ValidateToken(s->token);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "session expired");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  // The refusal above deleted the row, so the same token is now simply unknown and the text
  // changes from "session expired".
  EXPECT_EQ(service_->ValidateToken(s->token).error().message(), "invalid session");
}

// A check answered from the rows kept by earlier checks still sees every revocation made
// since: each case checks the token twice (the second from what the first kept), revokes, and
// expects the next check to fail.
TEST_F(ServiceTest, KeptChecksSeeRevocations) {
  // `revoke` returns nothing because the ASSERT macros inside the lambdas need a void function; a
  // failure there leaves the lambda only, and the loop goes on to its own check.
  struct Case {
    const char* name;
    std::function<void(const Session&)> revoke;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"logout", [&](const Session& s) { ASSERT_OK(service_->InvalidateToken(s.token)); },
       kInvalidSession},
      {"all sessions of the user",
       [&](const Session& s) { ASSERT_OK(service_->InvalidateUserSessions(s.user_id)); },
       kInvalidSession},
      {"deactivation",
       [&](const Session& s) { Exec("UPDATE users SET active = 0 WHERE id = ?", {s.user_id}); },
       kInvalidSession},
      {"user deleted",
       [&](const Session& s) { Exec("DELETE FROM users WHERE id = ?", {s.user_id}); },
       kInvalidSession},
      {"expiry moved",
       [&](const Session&) {
         // No WHERE is needed, as each round has a single session. One second in the past is
         // enough, and the differing message shows that the new expiry was read.
         Exec("UPDATE sessions SET expires_at = ?",
              {base::FormatRFC3339(clock_.Now() - seconds(1))});
       },
       kSessionExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases leave alice inactive or deleted, so every round starts from empty tables and adds
    // her again.
    Exec("DELETE FROM sessions");
    Exec("DELETE FROM users");
    AddUser("alice", "Correct-Horse-9");
    auto s = service_->Login("alice", "Correct-Horse-9");
    ASSERT_OK(s);
    ASSERT_OK(service_->ValidateToken(s->token));
    ASSERT_OK(service_->ValidateToken(s->token));
    c.revoke(*s);
    auto v = service_->ValidateToken(s->token);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
  // A role change shows on the next check too.
  AddUser("bob", "Correct-Horse-9", "viewer");
  auto b = service_->Login("bob", "Correct-Horse-9");
  ASSERT_OK(b);
  ASSERT_OK(service_->ValidateToken(b->token));
  Exec("UPDATE users SET role = 'admin' WHERE username = 'bob'");
  auto v = service_->ValidateToken(b->token);
  ASSERT_OK(v);
  EXPECT_EQ(v->role, "admin");
}

TEST_F(ServiceTest, UnreadableExpiryIsRefusedButKept) {
  const std::string id = AddUser("alice", "Correct-Horse-9");
  InsertSession("tok", id, "next tuesday");
  // The second round would get "invalid session" if the first had deleted the row, so the repeated
  // text shows that an unreadable expiry is not treated as an expired one.
  for (int i = 0; i < 2; ++i) {
    auto v = service_->ValidateToken("tok");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "invalid session: bad expiry");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(ServiceTest, SessionsAndCSRFTokensAreIndependent) {
  const std::string id = AddUser("alice", "Correct-Horse-9");
  auto a = service_->Login("alice", "Correct-Horse-9");
  auto b = service_->Login("alice", "Correct-Horse-9");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);

  EXPECT_OK(service_->ValidateCSRFToken(a->token, a->csrf_token));
  // Both tokens are genuine but come from different sessions of the same user; they must match in
  // one row, so the pair is refused.
  auto crossed = service_->ValidateCSRFToken(a->token, b->csrf_token);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), "invalid csrf token");
  EXPECT_EQ(crossed.error().code(), base::ErrorCode::kPermissionDenied);
  EXPECT_FALSE(service_->ValidateCSRFToken(a->token, ""));

  ASSERT_OK(service_->InvalidateToken(a->token));
  EXPECT_EQ(service_->ValidateToken(a->token).error().message(), "invalid session");
  EXPECT_FALSE(service_->ValidateCSRFToken(a->token, a->csrf_token));
  EXPECT_OK(service_->ValidateToken(b->token));
  EXPECT_OK(service_->InvalidateToken(a->token));  // nothing left to delete: still fine

  // Opens another session beside b, so that the call by user id has two rows to delete.
  auto c = service_->Login("alice", "Correct-Horse-9");
  ASSERT_OK(c);
  ASSERT_OK(service_->InvalidateUserSessions(id));
  EXPECT_FALSE(service_->ValidateToken(b->token));
  EXPECT_FALSE(service_->ValidateToken(c->token));
}

TEST_F(ServiceTest, PurgeDeletesOnlyRowsExpiredBeforeTheCurrentSecond) {
  const std::string id = AddUser("alice", "Correct-Horse-9");
  InsertSession("old", id, "2026-12-14T16:12:00Z");
  InsertSession("edge", id, "2026-12-14T16:12:01Z");
  InsertSession("new", id, "2026-12-15T16:12:01Z");
  // Half a second past 16:12:01. The purge compares with the start of the current second: "old"
  // (16:12:00) lies before it and goes, while "edge" (16:12:01) equals it and stays.
  auto now = base::Time::FromCivil(2026, 12, 14, 16, 12, 1, 500'000'000);
  ASSERT_OK(now);
  clock_.Set(*now);
  CaptureLog();
  service_->PurgeExpiredSessions();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE token_hash = ?", {crypto::Sha256Hex("old")}),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 2);
  service_->PurgeExpiredSessions();  // nothing to delete: no line
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[auth] purged 1 expired session(s)"), std::string::npos) << lines[0];
}

// Checks a bcrypt hash with the system's crypt(3) through Python, independently of our code.
// Gives "True" or "False", or "" when Python or its crypt module is missing.
std::string PythonCryptCheck(const std::string& password, const std::string& hash) {
  // Hashing with the full hash as the salt gives the same hash back when the password matches. The
  // single quotes keep the shell from expanding the $ signs of a bcrypt hash, so neither argument
  // may contain a single quote.
  const std::string cmd =
      "/usr/bin/python3 -W ignore -c 'import crypt, sys; "
      "print(crypt.crypt(sys.argv[1], sys.argv[2]) == sys.argv[2])' '" +
      password + "' '" + hash + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  // A missing Python does not end here: the shell still starts and prints nothing, so `out` stays
  // empty and gives the same answer.
  if (p == nullptr) return "";
  std::string out;
  char buf[64];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(ServiceTest, FirstBootCreatesExactlyOneAdministrator) {
  const std::string password = "First-Boot-Pass-42";
  CaptureLog();
  auto created = service_->CreateAdmin("admin", password);
  ASSERT_OK(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'admin' AND active = 1 AND "
                  "email = '' AND max_services = 0 AND length(id) = 64"),
            1);

  std::string hash;
  ASSERT_OK(store_->QueryRow("SELECT password_hash FROM users WHERE username = 'admin'", {},
                             [&](store::Row& row) {
                               hash = row.Text(0);
                               return row.status();
                             }));
  // The prefix names the bcrypt variant and cost 12. Its 7 characters, 22 of salt and 31 of digest
  // make the 60 checked next.
  EXPECT_EQ(hash.substr(0, 7), "$2a$12$");
  EXPECT_EQ(hash.size(), 60u);
  const std::string independent = PythonCryptCheck(password, hash);
  if (independent.empty()) {
    // A missing checker fails the test instead of skipping the proof unnoticed, yet the remaining
    // checks still run.
    ADD_FAILURE() << "python3 crypt check unavailable";
  } else {
    EXPECT_EQ(independent, "True");
    // The wrong password guards against a check that would answer "True" to anything.
    EXPECT_EQ(PythonCryptCheck(password + "x", hash), "False");
  }

  // A second call creates nothing and leaves the administrator as it was.
  created = service_->CreateAdmin("admin", "Another-Pass-77");
  ASSERT_OK(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  // Looks for the hash read before the second call, so a replaced password would give 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE password_hash = ?", {hash}), 1);

  // Capture began before the first call, so the lines of both calls are searched for both
  // passwords.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find("Another-Pass-77"), std::string::npos) << line;
  }
}

TEST_F(ServiceTest, CreateAdminOverAnExistingNonAdminChangesNothing) {
  const std::string id = AddUser("admin", "Viewer-Pass-123", "viewer");
  std::string before;
  ASSERT_OK(
      store_->QueryRow("SELECT password_hash FROM users WHERE id = ?", {id}, [&](store::Row& row) {
        before = row.Text(0);
        return row.status();
      }));
  CaptureLog();
  auto created = service_->CreateAdmin("admin", "First-Boot-Pass-42");
  ASSERT_OK(created);
  EXPECT_FALSE(*created);
  // A taken name blocks creation whatever role its user has: the viewer is neither promoted nor
  // given the new password.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND role = 'viewer' AND "
                  "password_hash = ?",
                  {id, before}),
            1);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no administrator was created"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("First-Boot-Pass-42"), std::string::npos) << lines[0];
}

TEST_F(ServiceTest, CreateAdminRefusesWeakAndOverlongPasswords) {
  struct Case {
    std::string password, message;
  };
  // Each password breaks one rule only: the first has 11 characters, one too few; the second has
  // 17 but no digit; the third has 4 + 69 = 73 bytes, one above the limit, with every kind of
  // character present.
  const Case cases[] = {
      {"Short-Pw-01", "weak password: password must be at least 12 characters"},
      {"NoDigitsHere-Pass", "weak password: password must contain at least one digit"},
      {"Aa1!" + std::string(69, 'x'), "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auto created = service_->CreateAdmin("admin", c.password);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
}

TEST(PasswordTest, LengthLimitIs72Bytes) {
  EXPECT_OK(CheckPasswordLength(std::string(72, 'a')));
  // Only the upper limit is tested by this function; the minimum length belongs to the strength
  // rules.
  EXPECT_OK(CheckPasswordLength(""));
  auto r = CheckPasswordLength(std::string(73, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPasswordTooLong);
  EXPECT_EQ(r.error().code(), base::ErrorCode::kInvalidArgument);
  // Bytes, not characters: 37 two-byte letters are 74 bytes.
  std::string wide;
  // Counted as characters, 37 would pass easily; 36 of these letters would be exactly 72 bytes, so
  // this is the shortest such string that must fail.
  for (int i = 0; i < 37; ++i) wide += "\xc3\xa9";
  EXPECT_FALSE(CheckPasswordLength(wide));
}

}  // namespace
}  // namespace vt::auth
