// Members of backup::Manager declared in backup/manager.h: Restore.
// Restore: proves the archive against its checksum file, reads it to its end (decrypting and
// authenticating a container) while taking out the database entry, rebuilds that database on a
// scratch file under the replay's rules, checks it, keeps a copy of the current database and
// then copies the scratch database into the live one through the store's own connection, and
// has the running node reload what it keeps of the store. The data directories in the archive
// are not restored and are not written anywhere.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "backup/archive.h"
#include "backup/crypto.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "backup/stream.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "store/dump.h"

namespace vt::backup {
namespace {

// The most a database entry may hold.
constexpr int64_t kMaxDatabaseBytes = int64_t{1} << 30;
constexpr std::string_view kSQLEntry = "database/database.sql";
constexpr std::string_view kRawEntry = "database/database.db";

base::Status VerifyChecksum(const std::string& path, std::string_view name) {
  auto want = ReadChecksumFile(path);
  if (!want) {
    if (want.error().Is(base::ErrorCode::kNotFound)) {
      return base::FailedPrecondition(fmt::format("no checksum file for {}", name));
    }
    return std::move(want).error();
  }
  auto got = ComputeChecksum(path);
  if (!got) return base::Wrap(got.error(), "compute archive checksum");
  if (*want != *got) {
    return base::FailedPrecondition(
        fmt::format("checksum mismatch: expected {}, got {}", *want, *got));
  }
  return base::Ok();
}

// A replay refused for what the dump holds (a statement that fails, a schema it cannot take)
// is the archive's fault, and its reason is the user's to read. A fault of the host (a system
// call, a full disk) keeps its class, and so its answer.
base::Error ArchiveContentError(const base::Error& err) {
  if (err.code() != base::ErrorCode::kInternal || base::IsSystemCall(err)) return err;
  return base::Error(base::ErrorCode::kInvalidArgument, err.message(), err.reason());
}

base::Status CopyEntry(EntryReader& in, const std::string& target) {
  VT_ASSIGN_OR_RETURN(auto out, FileSink::Create(target, 0600));
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  while (true) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return base::Wrap(n.error(), "extract file " + target);
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > kMaxDatabaseBytes) {
      return base::ResourceExhausted(
          fmt::format("extraction size exceeds limit ({} MB)", kMaxDatabaseBytes >> 20));
    }
    VT_TRY(out->Write(std::string_view(buf.data(), *n)));
  }
  VT_TRY(out->Close());
  return base::Ok();
}

// Reads the archive at `path` to its end and writes its database entry into `dir`. Gives the
// path of the extracted entry.
base::Result<std::string> ExtractDatabase(const std::string& path, const std::string& passphrase,
                                          const std::string& dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Wrap(base::OSError("stat", path, errno), "backup file not found");
  }
  if (st.st_size == 0) return base::InvalidArgument("backup file is empty");
  VT_ASSIGN_OR_RETURN(auto file, FileSource::Open(path));
  char head[kMagicSize];
  auto got = ReadFull(*file, head, sizeof head);
  if (!got) return base::Wrap(got.error(), "read archive header");
  if (*got < sizeof head) return base::InvalidArgument("read archive header: unexpected EOF");
  const bool encrypted = IsContainerMagic(std::string_view(head, sizeof head));
  VT_ASSIGN_OR_RETURN(file, FileSource::Open(path));

  Source* in = file.get();
  std::unique_ptr<DecryptReader> opener;
  if (encrypted) {
    if (passphrase.empty()) {
      return base::FailedPrecondition("backup is encrypted but no passphrase configured");
    }
    auto dec = DecryptReader::New(*file, passphrase);
    if (!dec) return base::Wrap(dec.error(), "initialize decryption");
    opener = std::move(dec).value();
    in = opener.get();
  }

  std::string extracted;
  bool has_data = false;
  auto st2 = ReadArchive(*in, [&](const ArchiveEntry& e, EntryReader& content) -> base::Status {
    if (!SafeJoinInside(dir, e.name)) {
      return base::InvalidArgument("path traversal detected: " + e.name);
    }
    std::string name = e.name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (base::StartsWith(name, "data/")) has_data = true;
    if (!e.regular || (name != kSQLEntry && name != kRawEntry)) return base::Ok();
    if (e.size > kMaxDatabaseBytes) {
      return base::ResourceExhausted(
          fmt::format("extraction size exceeds limit ({} MB)", kMaxDatabaseBytes >> 20));
    }
    // The SQL dump wins over a raw copy, whatever their order in the archive.
    if (!extracted.empty() && (name == kRawEntry || base::EndsWith(extracted, ".sql"))) {
      return base::Ok();
    }
    const std::string target = dir + (name == kSQLEntry ? "/database.sql" : "/database.db");
    VT_TRY(CopyEntry(content, target));
    extracted = target;
    return base::Ok();
  });
  VT_TRY(st2);
  if (extracted.empty()) {
    return base::InvalidArgument(
        "backup missing database dump (expected database/database.sql or database/database.db)");
  }
  if (!has_data) Say("warning: backup does not contain data directory snapshot");
  return extracted;
}

}  // namespace

base::Status Manager::Restore(std::string_view name) {
  std::lock_guard op(op_mu_);
  const std::string passphrase = [&] {
    base::MutexLock lock(mu_);
    return passphrase_;
  }();
  VT_ASSIGN_OR_RETURN(std::string path, SafeBackupPath(cfg_.backup_dir, name));
  // The checksum comes first: nothing of an archive that is not the one we wrote is parsed.
  if (auto st = VerifyChecksum(path, name); !st) {
    return base::Wrap(st.error(), "backup checksum verification failed");
  }
  auto work = ScratchDir::Create(cfg_.backup_dir, ".restore-");
  if (!work) return base::Wrap(work.error(), "create temp dir");
  auto extracted = ExtractDatabase(path, passphrase, work->path());
  if (!extracted) return base::Wrap(extracted.error(), "backup integrity check failed");

  std::string dump = *extracted;
  if (!base::EndsWith(dump, ".sql")) {
    // A raw database copy goes through the same dump and replay as an SQL dump, so the same
    // rules hold for what it may contain.
    dump = work->Join("database.sql");
    auto sink = FileSink::Create(dump, 0600);
    if (!sink) return std::move(sink).error();
    auto st =
        store::DumpDatabaseFile(*extracted, [&](std::string_view p) { return (*sink)->Write(p); });
    if (st) st = (*sink)->Close().has_value() ? base::Ok() : base::Internal("close dump");
    if (!st) return base::Wrap(st.error(), "read backup database file");
  }

  const std::string scratch = cfg_.db_path + ".restore_test";
  struct ScratchGuard {
    const std::string& path;
    ~ScratchGuard() { store::RemoveDatabaseFiles(path); }
  } guard{scratch};
  VT_ASSIGN_OR_RETURN(int64_t page_size, store::PageSize(store_));
  if (auto st = store::ReplayDump(dump, scratch, page_size); !st) {
    return ArchiveContentError(st.error());
  }
  VT_ASSIGN_OR_RETURN(int64_t live_version, store_.SchemaVersion());
  if (auto st = store::PrepareRestoredDatabase(scratch, live_version); !st) {
    return ArchiveContentError(st.error());
  }

  if (auto st = store::CopyDatabaseTo(store_, cfg_.db_path + ".pre_restore_backup"); !st) {
    return base::Wrap(st.error(), "backup current database before restore");
  }
  if (auto st = store::RestoreDatabaseFrom(store_, scratch); !st) {
    return base::Wrap(st.error(), "restore database");
  }
  Say(fmt::format("database restored from {}", name));
  if (cfg_.after_restore) cfg_.after_restore();
  return base::Ok();
}

}  // namespace vt::backup
