/*
 * Runs a backup manager against a real store in a temporary directory and judges it by what it
 * leaves on disk as well as by what it returns. Tests build a manager, create backups or prepare
 * files by hand, and then read the results back or call the manager again under changed settings.
 * Building again over the same directory stands for a restart, with the archives and the key file
 * carrying state across. Names follow a fake clock, while retention also depends on file
 * modification times. Error tests compare message text, so the wording and its stage prefixes are
 * held fixed too.
 */
#include "backup/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "backup/manager_fixture.h"
#include "base/files.h"
#include "base/strings.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"

namespace vt::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(ManagerTest, CreateWritesTheArchiveAndItsChecksum) {
  Manager& m = Build();
  auto info = m.CreateFull();
  ASSERT_OK(info);
  EXPECT_TRUE(IsBackupName(info->name));
  EXPECT_EQ(info->type, "full");
  EXPECT_FALSE(info->encrypted);
  EXPECT_EQ(Mode(info->path), 0600);
  EXPECT_EQ(Mode(dir_.Join("backups")), 0750);

  std::vector<std::string> names;
  std::string manifest, dump;
  for (const auto& e : ReadEntries(info->path)) {
    names.push_back(e.name);
    if (e.name == "MANIFEST.txt") manifest = e.content;
    if (e.name == "database/database.sql") dump = e.content;
  }
  // The order is pinned: the dump first, the manifest last. The data directory that does not exist
  // adds no entry here, yet the manifest below still names it, since that line lists the
  // configured directories.
  EXPECT_THAT(names, ElementsAre("database/database.sql", "data/mail/", "data/mail/example.com/",
                                 "data/mail/example.com/cur/", "data/mail/example.com/cur/1.msg",
                                 "data/mail/top.txt", "MANIFEST.txt"));
  EXPECT_THAT(manifest, HasSubstr("# Morvek Vantrell Backup\n# Created: "));
  EXPECT_THAT(manifest, HasSubstr("# Type: full\n# Data dirs: " + dir_.Join("mail") + ", " +
                                  dir_.Join("compose-missing") + "\n"));
  EXPECT_THAT(dump, HasSubstr("CREATE TABLE users"));

  // The digest is computed again from the finished file, so the returned value, the checksum file
  // and the list are compared with the bytes on disk and not merely with one another.
  auto sum = ComputeChecksum(info->path);
  ASSERT_OK(sum);
  EXPECT_EQ(info->checksum, *sum);
  auto line = base::ReadFile(info->path + ".sha256");
  ASSERT_OK(line);
  // Digest, two spaces, name and newline is the layout that `sha256sum -c` reads.
  EXPECT_EQ(*line, *sum + "  " + info->name + "\n");
  // Nothing but the archive and its checksum file is left behind.
  EXPECT_THAT(BackupDirNames(), ElementsAre(info->name, info->name + ".sha256"));

  auto list = m.List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, info->name);
  EXPECT_EQ((*list)[0].checksum, *sum);
}

// A backup reported as made is on disk: a power cut right after CreateFull keeps the archive and
// its checksum file. A failed sync of the backup directory, after which the archive might not
// survive one, is reported rather than taken for success.
TEST_F(ManagerTest, AMadeBackupSurvivesAPowerCutAndAFailedSyncIsReported) {
  Manager& m = Build();
  std::string name, checksum;
  {
    // The inner scope ends the fault layer before the files are read back, so the checks below see
    // the state the power cut left.
    testing::FaultFs fs;
    auto info = m.CreateFull();
    ASSERT_OK(info);
    name = info->name;
    checksum = info->checksum;
    fs.PowerCut();
  }
  EXPECT_THAT(BackupDirNames(), ElementsAre(name, name + ".sha256"));
  auto sum = ComputeChecksum(dir_.Join("backups/" + name));
  ASSERT_OK(sum);
  EXPECT_EQ(*sum, checksum);
  EXPECT_EQ(*base::ReadFile(dir_.Join("backups/" + name + ".sha256")),
            checksum + "  " + name + "\n");

  testing::FaultFs fs;
  // The first sync of the directory is the checksum file's, the second the archive's.
  fs.FailOn(testing::FaultFs::Op::kSyncDir, 2);
  auto failed = m.CreateFull();
  ASSERT_FALSE(failed);
  // The prefix tells which step failed: a failure of the checksum file's sync would be reported as
  // "write checksum file: ...".
  EXPECT_THAT(failed.error().message(), HasSubstr("create archive: sync "));
}

TEST_F(ManagerTest, CreationsInOneSecondGetDistinctNames) {
  // With a count of 1 retention removes each older one; its name is still not given again.
  Manager& m = Build("", 1);
  std::set<std::string> names;
  // The clock is not advanced, so the three creations fall in the same second and would share a
  // name if the time alone decided it.
  for (int i = 0; i < 3; ++i) {
    auto info = m.CreateFull();
    ASSERT_OK(info);
    names.insert(info->name);
  }
  EXPECT_EQ(names.size(), 3u);
  auto list = m.List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // The survivor is the third creation. Its suffix shows that the numbering went on although the
  // two earlier archives were already gone from the directory.
  EXPECT_TRUE(base::EndsWith((*list)[0].name, "-3.tar.gz")) << (*list)[0].name;
}

TEST_F(ManagerTest, RetentionByCountAndAge) {
  Manager& m = Build("", 2, 1);
  // An old backup by file time, and a file that is no backup.
  const std::string old = dir_.Join("backups/morvek-backup-20000101-000000.tar.gz");
  WriteText(old, "12345");
  // Two days are 172800 seconds, twice the age limit of one day given to Build. Retention goes by
  // modification time, so a date in the name alone would not make the file old.
  const struct timespec times[2] = {{clock_.Now().Unix() - 2 * 86400, 0},
                                    {clock_.Now().Unix() - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  WriteText(dir_.Join("backups/notes.txt"), "keep me");
  auto listed = m.List();
  ASSERT_OK(listed);
  // Five bytes are fewer than the 13 of the container's magic, which counts as not encrypted and
  // is no error. notes.txt is left out because its name is not a backup name.
  ASSERT_EQ(listed->size(), 1u);  // the 5-byte file is listed, as plain
  EXPECT_FALSE((*listed)[0].encrypted);

  ASSERT_OK(m.CreateFull());
  // With the new archive there are two backups, which the count limit of 2 allows, so it is the
  // age limit that removes this one.
  EXPECT_FALSE(base::FileExists(old));  // older than a day
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_OK(m.CreateFull());
  clock_.Advance(std::chrono::seconds(1));
  auto newest = m.CreateFull();
  ASSERT_OK(newest);
  auto list = m.List();
  ASSERT_OK(list);
  // Three archives were created after the old one was pruned, and the third creation pushed out
  // the first.
  EXPECT_EQ(list->size(), 2u);  // the count limit
  EXPECT_TRUE(base::FileExists(dir_.Join("backups/notes.txt")));
  // Unlike List and retention, Delete accepts a plain file name that is not a backup name.
  ASSERT_OK(m.Delete("notes.txt"));
  EXPECT_FALSE(base::FileExists(dir_.Join("backups/notes.txt")));
}

TEST_F(ManagerTest, DeleteRefusesNamesOutsideTheDirectory) {
  Manager& m = Build();
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {{"", "invalid backup name"},
               {"a/b", "invalid backup name"},
               {"/etc/passwd", "invalid backup name"},
               {"..", "invalid path"}};
  // ".." contains no slash, so it gets past the check that stops "a/b" and is refused by a later
  // one with its own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = m.Delete(c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A well-formed name with no file behind it is an error, not a silent success.
  EXPECT_FALSE(m.Delete("morvek-backup-none.tar.gz"));
}

TEST_F(ManagerTest, EncryptedBackupsAndKeyRotation) {
  Manager& m = Build("first passphrase");
  auto a = m.CreateFull();
  ASSERT_OK(a);
  EXPECT_TRUE(a->encrypted);
  auto head = base::ReadFile(a->path);
  ASSERT_OK(head);
  // The magic is 13 bytes long and stands unencrypted at the start of the file, which is how an
  // archive is recognised without its passphrase.
  EXPECT_EQ(head->substr(0, 13), "MORVEK_ENC_V2");
  // The manifest is the last entry, so finding it means the whole encrypted stream was read
  // through.
  EXPECT_EQ(ReadEntries(a->path, "first passphrase").back().name, "MANIFEST.txt");
  // The second archive accounts for the "2 encrypted backup(s)" in the refusal expected below.
  ASSERT_OK(m.CreateFull());

  struct Case {
    std::string passphrase;
    std::string current;
    std::string want;  // "" for success
  } cases[] = {
      {"7 bytes", "first passphrase", "new passphrase must be at least 8 characters"},
      // Only who holds the key in use may replace it.
      {"other passphrase", "", "current passphrase is incorrect"},
      {"other passphrase", "first passphrasf", "current passphrase is incorrect"},
      {"other passphrase", "first passphrase ", "current passphrase is incorrect"},
      {"first passphrase", "first passphrase", ""},  // the same one: no look at the backups
      {"other passphrase", "first passphrase",
       "encrypted backups exist: cannot rotate backup encryption passphrase while 2 encrypted "
       "backup(s) exist; restore/export or re-encrypt them first"},
  };
  // The cases share one manager and run in order. The one success sets the passphrase already in
  // use, so "first passphrase" remains the right `current` for the case after it. "7 bytes" is
  // itself seven bytes long, one short of the minimum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase + " / " + c.current);
    auto st = m.RotateKey(c.passphrase, c.current);
    ASSERT_EQ(st.has_value(), c.want.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // Repeats the last case to look at the code and reason, which callers can test without parsing
  // the message.
  auto refused = m.RotateKey("other passphrase", "first passphrase");
  EXPECT_FAILS_WITH(refused, base::ErrorCode::kFailedPrecondition,
                    base::ErrorReason::kEncryptedBackupsExist);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsEncryptedBackupsExist(refused.error()));
}

TEST_F(ManagerTest, ARotatedKeyIsOnDiskBeforeItIsUsedAndOutlivesTheManager) {
  Manager& m = Build();
  ASSERT_OK(m.RotateKey("rotated passphrase"));
  EXPECT_EQ(Mode(key_file_), 0600);
  auto kept = base::ReadFile(key_file_);
  ASSERT_OK(kept);
  // The file holds the passphrase alone, without a trailing newline; an extra byte would fail this
  // comparison.
  EXPECT_EQ(*kept, "rotated passphrase");
  auto info = m.CreateFull();
  ASSERT_OK(info);
  ASSERT_TRUE(info->encrypted);

  // The next start, still without a configured passphrase (or with another one): the rotated
  // key is the one in use, the backup restores, and replacing the key needs it.
  for (const std::string configured : {"", "configured passphrase"}) {
    SCOPED_TRACE(configured);
    Manager& again = Build(configured);
    // Succeeds although the configured passphrase is empty or a different one, so the key must
    // have come from the key file.
    ASSERT_OK(again.Restore(info->name));
    // Offers the configured passphrase as the current one. It is refused in both rounds because
    // the rotated key takes precedence over it.
    auto refused = again.RotateKey("third passphrase", configured);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "current passphrase is incorrect");
  }
  EXPECT_EQ(ReadEntries(info->path, "rotated passphrase").back().name, "MANIFEST.txt");

  // A damaged key file stops the manager rather than letting it encrypt with another key.
  WriteText(key_file_, "short");
  // New is called directly because Build expects success. "short" has five bytes, below the
  // minimum of eight, so no accepted rotation could have written it.
  auto broken = Manager::New(manager_->config(), *store_, clock_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("read backup key file: "));
}

TEST_F(ManagerTest, ARotationThatCannotKeepItsKeyChangesNothing) {
  // The parent directory does not exist. Building still succeeds, since an absent key file just
  // means no rotation has happened; the failure comes when the rotation tries to write it.
  key_file_ = dir_.Join("missing-dir/backup.key");
  Manager& m = Build();
  auto st = m.RotateKey("rotated passphrase");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("write backup key file: "));
  auto info = m.CreateFull();
  ASSERT_OK(info);
  // The key could not be stored, so encryption must stay off. Otherwise this archive would be
  // sealed with a passphrase that the next start does not know.
  EXPECT_FALSE(info->encrypted);
  // Without a place for the key no rotation is possible at all.
  key_file_.clear();
  auto none = Build().RotateKey("rotated passphrase");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorCode::kFailedPrecondition));
}

TEST_F(ManagerTest, RotationWithoutAPassphraseTurnsEncryptionOn) {
  // Encrypted backups from an earlier configuration do not block a node without a passphrase.
  Build("earlier passphrase");
  ASSERT_OK(manager_->CreateFull());
  // No rotation has taken place, so there is no key file and this manager really has no
  // passphrase, while the encrypted archive of the previous one is still in the directory.
  Manager& m = Build();
  auto plain = m.CreateFull();
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->encrypted);
  EXPECT_FALSE(m.RotateKey("ééé"));  // the rule counts bytes: six are too few
  // Nine bytes against a minimum of eight. No current passphrase is needed because none is in use,
  // and the existing encrypted archive does not cause a refusal.
  ASSERT_OK(m.RotateKey("€€€"));     // three characters of three bytes each pass
  auto b = m.CreateFull();
  ASSERT_OK(b);
  EXPECT_TRUE(b->encrypted);
}

TEST_F(ManagerTest, RestoreBringsTheOldDataBackOnTheOpenStore) {
  // The semicolon inside the quoted command is there on purpose: a restore that cut the dump into
  // statements at every semicolon would break this row.
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('c1', 'old', 'cd /srv; make')");
  Manager& m = Build("restore passphrase");
  auto info = m.CreateFull();
  ASSERT_OK(info);
  Exec("DELETE FROM cron_jobs");
  // Added after the backup, this row has to be gone after the restore, which shows that the
  // database is replaced and not merged with the old rows.
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('c2', 'new', 'true')");

  auto st = m.Restore(info->name);
  ASSERT_OK(st);
  // The query goes through the store opened in SetUp, so the restored data must be visible there
  // without reopening it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cron_jobs WHERE id = 'c1' AND command = 'cd /srv; make'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cron_jobs WHERE id = 'c2'"), 0);
  const std::string pre = dir_.Join("vantrell.db.pre_restore_backup");
  // The copy of the replaced database stays beside it after a success, readable by its owner alone
  // since it holds the same data.
  EXPECT_EQ(Mode(pre), 0600);
  EXPECT_FALSE(base::FileExists(dir_.Join("vantrell.db.restore_test")));
  EXPECT_THAT(BackupDirNames(), ElementsAre(info->name, info->name + ".sha256"));
}

TEST_F(ManagerTest, RestoreRefusesAndLeavesTheDatabaseAlone) {
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('live', 'live', 'true')");
  struct Case {
    std::string name;
    std::function<std::string(ManagerTest&)> make;  // gives the backup name
    std::string want;
  } cases[] = {
      {"edited checksum",
       [](ManagerTest& t) {
         auto info = t.manager_->CreateFull();
         // A digest of the right length, 64 digits, so the refusal comes from the comparison and
         // not from a malformed file.
         WriteText(info->path + ".sha256", std::string(64, 'a') + "  " + info->name + "\n");
         return info->name;
       },
       "backup checksum verification failed: checksum mismatch: expected aaaa"},
      {"upper-case checksum",
       [](ManagerTest& t) {
         auto info = t.manager_->CreateFull();
         std::string upper = info->checksum;
         // The digest is the right one in other letter case, and it is still refused: the
         // comparison is exact.
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         WriteText(info->path + ".sha256", upper + "\n");
         return info->name;
       },
       "checksum mismatch"},
      {"missing checksum",
       [](ManagerTest& t) {
         auto info = t.manager_->CreateFull();
         std::filesystem::remove(info->path + ".sha256");
         return info->name;
       },
       "backup checksum verification failed: no checksum file for morvek-backup-"},
      {"attach statement",
       [](ManagerTest& t) {
         // Crafted archives carry a matching checksum and are not encrypted, so they pass the
         // earlier stages even under a manager with a passphrase, and the refusal comes from the
         // SQL itself.
         return t.Craft(
             "CREATE TABLE schema_version (version INTEGER, name TEXT);\n"
             "ATTACH DATABASE '" +
             t.dir_.Join("evil.db") + "' AS evil;\n");
       },
       "test exec SQL failed: "},
      {"no table", [](ManagerTest& t) { return t.Craft("\n"); },
       "restore verification failed: no tables found in backup"},
      {"traversal",
       [](ManagerTest& t) {
         const std::string name = t.Craft("CREATE TABLE x (a);\n");
         (void)name;
         // Rewrite with an entry that climbs out of the extraction directory.
         const std::string path = t.dir_.Join("backups/" + name);
         // The archive is made anew under the same name. Its checksum file is then rewritten to
         // match, because a stale digest would end the restore before the entry names are looked
         // at.
         std::filesystem::remove(path);
         auto file = FileSink::Create(path, 0600);
         auto tar = ArchiveWriter::Open(**file);
         (void)(*tar)->AddText("../escape.txt", "x", 0640);
         (void)(*tar)->Close();
         (void)(*file)->Close();
         WriteText(path + ".sha256", ChecksumLine((*file)->Sha256Hex(), name));
         return name;
       },
       "backup integrity check failed: path traversal detected: ../escape.txt"},
  };
  // Has to come before the cases: it creates the backup directory that the crafted archives are
  // written to.
  Build("case passphrase");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.make(*this);
    auto st = manager_->Restore(name);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    // The row stands for the live data, which a refused restore must not touch at whatever stage
    // it stops.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cron_jobs WHERE id = 'live'"), 1);
    EXPECT_FALSE(base::FileExists(dir_.Join("vantrell.db.pre_restore_backup")));
    EXPECT_FALSE(base::FileExists(dir_.Join("evil.db")));
    // Extraction happens in a directory inside the backup directory, so "../escape.txt" would land
    // here if it were followed.
    EXPECT_FALSE(base::FileExists(dir_.Join("backups/escape.txt")));
    for (const auto& n : BackupDirNames()) EXPECT_FALSE(base::StartsWith(n, ".restore-")) << n;
    // Crafted archives share one fixed name, so the pair is removed before the next case.
    std::filesystem::remove(dir_.Join("backups/" + name));
    std::filesystem::remove(dir_.Join("backups/" + name + ".sha256"));
  }
}

TEST_F(ManagerTest, EncryptedRestoreNeedsItsPassphrase) {
  Build("right passphrase");
  auto info = manager_->CreateFull();
  ASSERT_OK(info);
  struct Case {
    std::string passphrase;
    std::string want;
  } cases[] = {
      {"", "backup integrity check failed: backup is encrypted but no passphrase configured"},
      {"wrong passphrase", "backup integrity check failed: not a valid gzip file: decrypt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase);
    // There is no key file in this test, so the configured passphrase is the one in use for the
    // restore.
    Manager& m = Build(c.passphrase);
    auto st = m.Restore(info->name);
    ASSERT_FALSE(st);
    // The wrong passphrase shows up as a gzip error wrapping the decryption error, because the
    // failure surfaces when the first archive bytes are read.
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
  }
}

TEST_F(ManagerTest, StartUpRemovesWhatAnInterruptedRunLeft) {
  // The leftovers are laid out before Build, since the clean-up runs while a manager is being
  // created. The nested directory requires the removal to be recursive.
  std::filesystem::create_directories(dir_.Join("backups/.tmp-abc123/x"));
  std::filesystem::create_directories(dir_.Join("backups/.restore-abc123"));
  // A checksum file without its archive is what remains when a creation stops between putting the
  // checksum in place and renaming the archive.
  WriteText(dir_.Join("backups/morvek-backup-20200101-000000.tar.gz.sha256"), "x\n");
  // This leftover sits beside the database and not in the backup directory, so it needs a removal
  // of its own.
  WriteText(dir_.Join("vantrell.db.restore_test"), "x");
  WriteText(dir_.Join("backups/keep.txt"), "x");
  Build();
  // keep.txt matches none of the leftover patterns and must survive.
  EXPECT_THAT(BackupDirNames(), ElementsAre("keep.txt"));
  EXPECT_FALSE(base::FileExists(dir_.Join("vantrell.db.restore_test")));
}

}  // namespace
}  // namespace vt::backup
