// Test fixture of the backup library: a migrated store in a temp dir, a mail tree to back up,
// a manager built on request, and helpers that read archives and craft hostile ones.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/crypto.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "backup/stream.h"
#include "base/log.h"
#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::backup {

// Gives the permission bits alone, with the file type and setuid bits masked off. A path that
// cannot be read gives -1, which equals no real mode, so a missing file fails a comparison instead
// of passing by accident.
inline int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Replaces the content of an existing file. The parent directory must already exist, and a failed
// open or write is not reported here; it shows up in whatever the test checks next.
inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Entry {
  std::string name;
  std::string content;
};

// Every entry of an archive, with the content of regular files.
inline std::vector<Entry> ReadEntries(const std::string& path, std::string_view passphrase = "") {
  std::vector<Entry> out;
  auto file = FileSource::Open(path);
  EXPECT_OK(file);
  // `in` starts as the raw file and is switched to the decrypting reader when a passphrase is
  // given. Both owners live until the function returns, so the pointer stays valid while the
  // archive is read.
  Source* in = file->get();
  std::unique_ptr<DecryptReader> dec;
  if (!passphrase.empty()) {
    auto d = DecryptReader::New(**file, passphrase);
    EXPECT_OK(d);
    dec = std::move(d).value();
    in = dec.get();
  }
  auto st = ReadArchive(*in, [&](const ArchiveEntry& e, EntryReader& r) -> base::Status {
    Entry got{e.name, ""};
    char buf[4096];
    // Directories and other non-regular entries skip the loop and keep an empty content. Regular
    // files are read in pieces of up to 4096 bytes until a read gives 0.
    while (e.regular) {
      VT_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
      if (n == 0) break;
      got.content.append(buf, n);
    }
    out.push_back(std::move(got));
    return base::Ok();
  });
  EXPECT_OK(st);
  return out;
}

class ManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::SetLogSink([](base::LogStream, std::string_view) {});
    auto s = store::Store::Open(dir_.Join("vantrell.db"));
    ASSERT_OK(s);
    store_ = std::move(s).value();
    std::filesystem::create_directories(dir_.Join("mail/example.com/cur"));
    WriteText(dir_.Join("mail/example.com/cur/1.msg"), "Subject: hi\n\nbody\n");
    WriteText(dir_.Join("mail/top.txt"), "top");
  }
  void TearDown() override {
    // The manager holds a reference to the store, so it has to go first.
    manager_.reset();
    store_.reset();
    base::SetLogSink(nullptr);
  }
  // Builds a manager over the same directory and store. The previous one is destroyed on
  // assignment, so references from an earlier call dangle afterwards. The key file path is taken
  // at the time of the call, which lets a test change `key_file_` first. The second data directory
  // is deliberately absent from the disk.
  Manager& Build(std::string passphrase = "", int64_t count = 30, int64_t days = 90) {
    Config cfg{.backup_dir = dir_.Join("backups"),
               .db_path = dir_.Join("vantrell.db"),
               .encryption_passphrase = std::move(passphrase),
               .key_file = key_file_,
               .data_dirs = {dir_.Join("mail"), dir_.Join("compose-missing")},
               .retention_count = count,
               .retention_days = days};
    auto m = Manager::New(std::move(cfg), *store_, clock_);
    EXPECT_OK(m);
    manager_ = std::move(m).value();
    return *manager_;
  }
  void Exec(std::string_view sql) {
    auto r = store_->Exec(sql);
    ASSERT_OK(r);
  }
  int64_t Count(std::string_view sql) {
    auto n = store_->QueryInt(sql);
    EXPECT_OK(n);
    // A failed query gives -1, which no COUNT can return.
    return n.value_or(-1);
  }
  // An archive of our own making, holding `sql` as its dump, with a matching checksum file.
  std::string Craft(std::string_view sql) {
    const std::string name = "morvek-backup-20200101-000000.tar.gz";
    const std::string path = dir_.Join("backups/" + name);
    WriteText(dir_.Join("crafted.sql"), sql);
    {
      auto file = FileSink::Create(path, 0600);
      EXPECT_OK(file);
      auto tar = ArchiveWriter::Open(**file);
      EXPECT_OK(tar);
      EXPECT_TRUE((*tar)->AddFile(dir_.Join("crafted.sql"), "database/database.sql"));
      EXPECT_TRUE((*tar)->Close());
      // The tar writer is closed before the file, so the digest taken below covers the finished
      // archive. No encryption layer is involved, whatever passphrase the manager has.
      auto size = (*file)->Close();
      EXPECT_OK(size);
      WriteText(path + ".sha256", ChecksumLine((*file)->Sha256Hex(), name));
    }
    return name;
  }
  std::vector<std::string> BackupDirNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("backups"))) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted for exact comparisons. Dot
    // names are included, which lets tests notice leftover temporary directories.
    std::sort(names.begin(), names.end());
    return names;
  }

  vt::testing::TempDir dir_;
  // Needs `dir_` to be initialised first, so it must stay declared after it.
  std::string key_file_ = dir_.Join("backup.key");
  // At the real time: retention compares it with file modification times.
  vt::testing::FakeClock clock_{base::Time::Now()};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace vt::backup
