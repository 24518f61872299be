#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/conn.h"
#include "store/pool.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/invariant.h"
#include "testing/temp_dir.h"

namespace vt::store {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  std::unique_ptr<Store> OpenStore(StoreOptions opts = {}) {
    if (opts.clock == nullptr) opts.clock = &clock_;
    auto s = Store::Open(dir_.Join("data/vantrell.db"), opts);
    EXPECT_OK(s) << (s ? "" : s.error().message());
    return s ? std::move(s).value() : nullptr;
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(log_mu_);
    return std::exchange(log_, {});
  }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(StoreTest, NewFileGetsAllMigrationsAndSecondOpenAppliesNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto tables = store->QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
  ASSERT_OK(tables);
  EXPECT_EQ(*tables, 27);
  auto indexes = store->QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  ASSERT_OK(indexes);
  EXPECT_EQ(*indexes, 15 + 5 + 3 + 6 + 3);

  std::vector<std::pair<int64_t, std::string>> versions;
  ASSERT_OK(
      store->Query("SELECT version, name FROM schema_version ORDER BY version", {}, [&](Row& r) {
        versions.emplace_back(r.Int(0), r.Text(1));
        return base::Ok();
      }));
  const std::vector<std::pair<int64_t, std::string>> want = {
      {1, "initial_schema"},        {2, "add_projects"},
      {3, "add_telemetry_samples"}, {4, "add_project_container_ports"},
      {5, "add_internet_mail"},     {6, "add_workload_owners"},
      {7, "share_outbound_bodies"}};
  EXPECT_EQ(versions, want);

  auto log = TakeLog();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_NE(log[0].find("[store] applying migration 1: initial_schema"), std::string::npos);
  EXPECT_NE(log[1].find("[store] migration 1 applied successfully"), std::string::npos);
  EXPECT_NE(log[14].find("[store] applied 7 migration(s), current version: 7"), std::string::npos);

  {
    auto mode = store->Prepare("PRAGMA journal_mode");
    ASSERT_OK(mode);
    ASSERT_TRUE(*mode->Step());
    EXPECT_EQ(mode->row().Text(0), "wal");
    // A statement this thread still holds keeps the store from closing under it.
    auto st = store->Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), base::ErrorCode::kFailedPrecondition);
  }
  ASSERT_OK(store->Close());

  store = OpenStore();
  ASSERT_TRUE(store);
  log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[store] database schema is up to date (version 7)"), std::string::npos);
}

TEST_F(StoreTest, EveryConnectionCarriesThePragmas) {
  constexpr int kConns = 3;
  auto store = OpenStore({.max_connections = kConns});
  ASSERT_TRUE(store);
  // Three threads hold a statement at once, so each runs on a connection of its own.
  std::latch all_prepared(kConns);
  std::vector<std::vector<std::string>> seen(kConns);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      auto stmt = store->Prepare("SELECT 1");
      all_prepared.arrive_and_wait();
      ASSERT_OK(stmt);
      for (const char* pragma : {"PRAGMA busy_timeout", "PRAGMA foreign_keys", "PRAGMA synchronous",
                                 "PRAGMA wal_autocheckpoint", "PRAGMA journal_mode"}) {
        auto v = store->Prepare(pragma);  // same thread: same connection as `stmt`
        ASSERT_OK(v);
        ASSERT_TRUE(*v->Step());
        seen[i].push_back(v->row().Text(0));
      }
    });
  }
  threads.clear();
  for (const auto& s : seen) {
    EXPECT_EQ(s, (std::vector<std::string>{"5000", "1", "2", "2000", "wal"}));
  }
}

TEST_F(StoreTest, CallsAfterCloseAnswerDatabaseIsClosed) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_OK(store->Close());
  auto closed = [](const base::Error& e) {
    EXPECT_TRUE(base::IsClosed(e)) << e.message();
    EXPECT_TRUE(base::EndsWith(e.message(), kClosed)) << e.message();
    EXPECT_EQ(e.code(), base::ErrorCode::kUnavailable);
  };
  closed(store->Exec("SELECT 1").error());
  closed(store->Query("SELECT 1", {}, [](Row&) { return base::Ok(); }).error());
  closed(store->QueryRow("SELECT 1", {}, [](Row&) { return base::Ok(); }).error());
  closed(store->QueryInt("SELECT 1").error());
  closed(store->Prepare("SELECT 1").error());
  closed(store->Transaction([](Tx&) { return base::Ok(); }).error());
  closed(store->SchemaVersion().error());
  closed(store->Close().error());
}

TEST_F(StoreTest, CloseWhileOtherThreadsRunStatements) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::latch started(5);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i](std::stop_token stop) {
      started.count_down();
      while (!stop.stop_requested()) {
        base::Status st = store->Transaction([](Tx& tx) -> base::Status {
          VT_TRY(tx.Exec("INSERT INTO account_lockouts (username) VALUES (hex(randomblob(8)))"));
          return base::Ok();
        });
        if (i % 2 == 0) {
          auto v = store->QueryInt("SELECT COUNT(*) FROM users");
          st = v ? base::Ok() : base::Status(v.error());
        }
        if (st) {
          ++ok;
        } else if (base::IsClosed(st.error())) {
          ++refused;
          return;
        } else {
          ++other;
        }
      }
    });
  }
  started.arrive_and_wait();
  std::this_thread::yield();
  EXPECT_OK(store->Close());
  threads.clear();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(StoreTest, TransactionsOfSeveralThreadsDoNotInterleave) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_OK(store->Exec("INSERT INTO account_lockouts (username, failure_count) VALUES (?, ?)",
                        {"counter", 0}));
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Read, then write what was read plus one: lost updates show any interleaving.
        auto st = store->Transaction([&](Tx& tx) -> base::Status {
          VT_ASSIGN_OR_RETURN(int64_t n, tx.QueryInt("SELECT failure_count FROM account_lockouts "
                                                     "WHERE username = 'counter'"));
          std::this_thread::yield();
          VT_TRY(tx.Exec("UPDATE account_lockouts SET failure_count = ? WHERE username = ?",
                         {n + 1, "counter"}));
          return base::Ok();
        });
        EXPECT_OK(st);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(*store->QueryInt("SELECT failure_count FROM account_lockouts"), kThreads * kRounds);
}

TEST_F(StoreTest, OtherThreadsDoNotSeeOrJoinAnOpenTransaction) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::latch inserted(2), checked(2);
  int64_t seen_outside = -1, seen_inside = -1;
  std::jthread writer([&] {
    auto st = store->Transaction([&](Tx& tx) -> base::Status {
      VT_TRY(tx.Exec("INSERT INTO account_lockouts (username) VALUES ('a')"));
      // A store call on the transaction's own thread runs inside it.
      VT_ASSIGN_OR_RETURN(seen_inside, store->QueryInt("SELECT COUNT(*) FROM account_lockouts"));
      inserted.arrive_and_wait();
      checked.arrive_and_wait();
      return base::Internal("give up");
    });
    EXPECT_EQ(st.error().message(), "give up");
  });
  inserted.arrive_and_wait();
  seen_outside = *store->QueryInt("SELECT COUNT(*) FROM account_lockouts");
  checked.arrive_and_wait();
  writer.join();
  EXPECT_EQ(seen_inside, 1);
  EXPECT_EQ(seen_outside, 0);
  EXPECT_EQ(*store->QueryInt("SELECT COUNT(*) FROM account_lockouts"), 0);  // rolled back

  auto nested =
      store->Transaction([&](Tx&) { return store->Transaction([](Tx&) { return base::Ok(); }); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "begin transaction: a transaction is already open on this thread");
}

// The write generation moves once a change has ended, and not for reads, nor while a
// transaction is still open.
TEST_F(StoreTest, WriteGenerationMovesAfterChangesOnly) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  uint64_t g = store->WriteGeneration();
  ASSERT_OK(store->QueryInt("SELECT COUNT(*) FROM account_lockouts"));
  EXPECT_EQ(store->WriteGeneration(), g);
  ASSERT_OK(store->Exec("INSERT INTO account_lockouts (username) VALUES ('a')"));
  EXPECT_GT(store->WriteGeneration(), g);
  g = store->WriteGeneration();
  // An update that matches no row still counts: the statement may change the file.
  ASSERT_OK(store->Exec("UPDATE account_lockouts SET failure_count = 1 WHERE username = 'b'"));
  EXPECT_GT(store->WriteGeneration(), g);
  g = store->WriteGeneration();
  ASSERT_OK(store->Transaction([&](Tx& tx) -> base::Status {
    VT_TRY(tx.Exec("UPDATE account_lockouts SET failure_count = 2"));
    EXPECT_EQ(store->WriteGeneration(), g);  // not before the commit
    return base::Ok();
  }));
  EXPECT_GT(store->WriteGeneration(), g);
  g = store->WriteGeneration();
  // A rolled-back one too: what a reader kept meanwhile may be of either state.
  EXPECT_FALSE(store->Transaction([&](Tx&) { return base::Internal("give up"); }));
  EXPECT_GT(store->WriteGeneration(), g);
}

TEST_F(StoreTest, FileAtVersionThreeGetsMigrationsFourAndFive) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // Back to version 3, with container_port already present and migration 5's tables gone.
  ASSERT_OK(store->Exec("DELETE FROM schema_version WHERE version > 3"));
  ASSERT_OK(store->Exec("DROP TABLE mx_rate_limits"));
  ASSERT_OK(store->Close());
  TakeLog();
  store = OpenStore();
  ASSERT_TRUE(store);
  auto log = TakeLog();
  ASSERT_EQ(log.size(), 9u);
  EXPECT_NE(log[0].find("applying migration 4: add_project_container_ports"), std::string::npos);
  EXPECT_NE(log[2].find("applying migration 5: add_internet_mail"), std::string::npos);
  EXPECT_NE(log[4].find("applying migration 6: add_workload_owners"), std::string::npos);
  EXPECT_NE(log[6].find("applying migration 7: share_outbound_bodies"), std::string::npos);
  EXPECT_NE(log[8].find("[store] applied 4 migration(s), current version: 7"), std::string::npos);
  EXPECT_EQ(*store->SchemaVersion(), 7);
  EXPECT_EQ(*store->QueryInt("SELECT COUNT(*) FROM mx_rate_limits"), 0);
  ASSERT_OK(store->Exec("INSERT INTO projects (id, name, slug, kind) VALUES ('p', 'P', 'p', 's')"));
  EXPECT_EQ(*store->QueryInt("SELECT container_port FROM projects"), 0);
}

// Rows that hold their message themselves, as files before the shared bodies have them: those
// still to be sent get a body each and keep nothing themselves; finished rows give up their copy.
TEST_F(StoreTest, QueuedMessagesMoveIntoSharedBodies) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_OK(store->Exec("DELETE FROM schema_version WHERE version > 6"));
  ASSERT_OK(store->Exec("DROP TABLE outbound_bodies"));
  ASSERT_OK(
      store->Exec("INSERT INTO outbound_queue (id, env_from, env_to, raw_message, size_bytes, "
                  "status) VALUES ('q', 'A@l.test', 'x@r.test', 'mq', 2, 'queued'), "
                  "('d', 'a@l.test', 'y@r.test', 'md', 2, 'deferred'), "
                  "('s', 'a@l.test', 'z@r.test', 'ms', 2, 'delivered')"));
  ASSERT_OK(store->Close());
  store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->SchemaVersion(), 7);
  std::vector<std::string> rows;
  ASSERT_OK(store->Query(
      "SELECT q.id, COALESCE(b.raw_message, '-'), COALESCE(b.env_from, '-'), "
      "length(q.raw_message) FROM outbound_queue q LEFT JOIN outbound_bodies b ON b.id = "
      "q.body_id ORDER BY q.id",
      {}, [&](Row& r) {
        rows.push_back(r.Text(0) + ":" + r.Text(1) + ":" + r.Text(2) + ":" + r.Text(3));
        return r.status();
      }));
  EXPECT_EQ(rows, (std::vector<std::string>{"d:md:a@l.test:0", "q:mq:a@l.test:0", "s:-:-:0"}));
}

TEST_F(StoreTest, NewerFileRunsNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_OK(store->Exec("INSERT INTO schema_version (version, name) VALUES (8, 'future')"));
  ASSERT_OK(store->Close());
  TakeLog();
  store = OpenStore();
  ASSERT_TRUE(store);
  auto log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("up to date (version 8)"), std::string::npos);
}

// One page of a table overwritten with garbage: the file still opens and simple queries answer,
// but the quick check finds the damage, and a statement that reads the page records it.
TEST_F(StoreTest, DamagedPageFailsTheQuickCheckAndIsRememberedOnceMet) {
  int64_t root = 0, page_size = 0;
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    EXPECT_OK(db->QuickCheck());
    ASSERT_OK(db->Exec("CREATE TABLE filler (v TEXT)"));
    for (int i = 0; i < 50; ++i) {
      ASSERT_OK(db->Exec("INSERT INTO filler VALUES (?)", {std::string(200, 'x')}));
    }
    auto r = db->QueryInt("SELECT rootpage FROM sqlite_master WHERE name = 'filler'");
    ASSERT_OK(r);
    root = *r;
    auto ps = db->QueryInt("PRAGMA page_size");
    ASSERT_OK(ps);
    page_size = *ps;
    EXPECT_EQ(db->Damage(), "");
    ASSERT_OK(db->Close());
  }
  const std::string path = dir_.Join("data/vantrell.db");
  auto file = base::ReadFile(path);
  ASSERT_OK(file);
  std::string bytes = *file;
  ASSERT_GE(bytes.size(), static_cast<size_t>(root * page_size));
  std::fill_n(bytes.begin() + (root - 1) * page_size, page_size, '\xa5');
  ASSERT_OK(base::WriteFileAtomic(path, bytes, 0640));

  auto db = OpenStore();
  ASSERT_NE(db, nullptr);
  auto check = db->QuickCheck();
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().code(), base::ErrorCode::kFailedPrecondition);
  EXPECT_OK(db->QueryInt("SELECT 1"));
  EXPECT_EQ(db->Damage(), "");  // nothing has read the page yet
  auto read = db->QueryInt("SELECT COUNT(*) FROM filler");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(db->Damage(), read.error().message());
  EXPECT_NE(db->Damage(), "");
}

TEST_F(StoreTest, OpenFailuresNameTheStep) {
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("junk.db"), std::string(4096, 'x'), 0600));
  auto junk = Store::Open(dir_.Join("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "PRAGMA journal_mode=WAL: file is not a database");

  auto dir = Store::Open(dir_.path());  // a directory is no database file
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::StartsWith(dir.error().message(), "PRAGMA journal_mode=WAL: "))
      << dir.error().message();

  ASSERT_OK(base::WriteFileAtomic(dir_.Join("file"), "", 0600));
  auto nodir = Store::Open(dir_.Join("file/sub/x.db"));
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(base::StartsWith(nodir.error().message(), "create db dir: "))
      << nodir.error().message();
}

// True once thread `tid` of this process sleeps in the kernel (SQLite's busy handler sleeps
// between its tries), within 20 s.
bool WaitUntilThreadSleeps(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string call = base::ReadFile(path).value_or("");
    // clock_nanosleep and nanosleep on x86-64.
    if (base::StartsWith(call, "230 ") || base::StartsWith(call, "35 ")) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(StoreTest, OpenWaitsForALockAnotherProcessHolds) {
  ASSERT_TRUE(OpenStore()->Close());
  // Another connection holds the file's lock exclusively, as a process still closing it may.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("data/vantrell.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::atomic<pid_t> opener_tid{0};
  std::unique_ptr<Store> store;
  std::thread opener([&] {
    opener_tid = gettid();
    store = OpenStore();
  });
  while (opener_tid == 0) std::this_thread::yield();
  // The lock goes only once the open is seen waiting for it, so the open cannot pass by
  // starting late.
  const bool waited = WaitUntilThreadSleeps(opener_tid);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  opener.join();
  EXPECT_TRUE(waited) << "the open never waited for the lock";
  EXPECT_TRUE(store);
}

TEST_F(StoreTest, FailedMigrationLeavesNothingBehind) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // A view in the way of a migration 2 table makes that migration fail part-way.
  ASSERT_OK(store->Exec("DELETE FROM schema_version WHERE version > 1"));
  ASSERT_OK(store->Exec("DROP TABLE project_deployments"));
  ASSERT_OK(store->Exec("DROP TABLE projects"));
  ASSERT_OK(store->Exec("CREATE VIEW idx_projects_kind AS SELECT 1"));
  ASSERT_OK(store->Close());
  auto again = Store::Open(dir_.Join("data/vantrell.db"), {.clock = &clock_});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::StartsWith(again.error().message(),
                               "migrate: migration 2 (add_projects) failed: migration 2 "
                               "(add_projects): "))
      << again.error().message();
  // The file stayed at version 1: with the obstacle gone, migrations 2 to 7 all run.
  {
    auto conn = Conn::Open(dir_.Join("data/vantrell.db"), false);
    ASSERT_OK(conn);
    std::unique_ptr<Conn> owned(*conn);
    ASSERT_OK(owned->ExecPlain("DROP VIEW idx_projects_kind"));
  }
  TakeLog();
  store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_NE(TakeLog().back().find("applied 6 migration(s), current version: 7"), std::string::npos);
}

// A lease released once more than it was taken would hand one connection to two threads: the
// pool checks every release against what the thread holds.
TEST(StorePoolTest, ALeaseReleasedTwiceIsABrokenInvariant) {
  testing::TempDir dir;
  Store::Impl pool;
  pool.path = dir.Join("pool.db");
  pool.clock = &base::RealClock::Get();
  auto conn = pool.Acquire();
  ASSERT_OK(conn);
  ASSERT_OK(pool.Acquire());  // nested: the same connection, one level deeper
  const auto self = std::this_thread::get_id();
  pool.Release(self);
  pool.Release(self);
  EXPECT_BROKEN_INVARIANT(pool.Release(self), "store connection released twice");
  // The connection went back to the pool once: the next lease gets it again.
  auto again = pool.Acquire();
  ASSERT_OK(again);
  EXPECT_EQ(*again, *conn);
  pool.Release(self);
}

}  // namespace
}  // namespace vt::store
