/*
 * Creates, lists, deletes and expires backup archives and keeps the passphrase that seals them.
 * CreateFull dumps the database into a scratch directory, WriteArchive packs the dump and the data
 * directories through an optional encryption layer, and the result is renamed into the backup
 * directory, which is itself the record that List reads. op_mu_ serializes creation, deletion and
 * key rotation, while mu_ guards the passphrase and the encrypt flag. Where both are needed,
 * op_mu_ is taken first.
 */
#include "backup/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "backup/crypto.h"
#include "backup/paths.h"
#include "backup/stream.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/strings.h"
#include "store/dump.h"

namespace vt::backup {
namespace {

// Keeps the nanoseconds, so that List can order archives modified within the same second.
base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Drops trailing slashes first, so "/srv/data/" gives "data"; the root "/" gives an empty name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "key" gives ".", "/key" gives "/" and "/etc/key" gives "/etc".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Byte-for-byte equality in a time that does not depend on where the texts differ.
bool SamePassphrase(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both texts, so the lengths must be compared
  // first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Local time with zero padding: 7:08:09 on 5 March 2024 becomes "20240305-070809", so stamps sort
// as text in order of their local time.
std::string LocalStamp(base::Time t) {
  const base::Time::Civil c = base::LocalCivil(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string LocalRFC3339(base::Time t, bool nanos) {
  int offset = 0;
  (void)base::LocalCivil(t, &offset);
  // Rebuilding the time from whole seconds removes the fraction before formatting.
  if (!nanos) t = base::Time::FromUnix(t.Unix());
  return base::FormatRFC3339NanoAt(t, offset);
}

}  // namespace

void Say(std::string_view text) {
  const std::string line = "[backup] " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Looks at the reason RotateKey attaches, not at the message, so the wording can change without
// breaking callers.
bool IsEncryptedBackupsExist(const base::Error& err) {
  return err.Is(base::ErrorReason::kEncryptedBackupsExist);
}

base::Json ToJSON(const Info& info) {
  base::Json j = base::Json::object();
  j["name"] = info.name;
  j["path"] = info.path;
  j["size"] = info.size;
  j["created_at"] = LocalRFC3339(info.created_at, true);
  j["type"] = info.type;
  j["encrypted"] = info.encrypted;
  j["checksum"] = info.checksum;
  return j;
}

base::Result<bool> IsEncryptedBackup(const std::string& path) {
  VT_ASSIGN_OR_RETURN(auto in, FileSource::Open(path));
  char head[kMagicSize];
  VT_ASSIGN_OR_RETURN(size_t n, ReadFull(*in, head, sizeof head));
  // A file too short to hold the magic counts as not encrypted and is no error.
  return n == sizeof head && IsContainerMagic(std::string_view(head, n));
}

// --- ScratchDir ------------------------------------------------------------------------------

base::Result<ScratchDir> ScratchDir::Create(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl afterwards holds the real path that the returned
  // object owns.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::OSError("create temp dir", dir, errno);
  ::chmod(tmpl.c_str(), 0700);
  return ScratchDir(std::move(tmpl));
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // With an error_code remove_all reports a failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- Manager ---------------------------------------------------------------------------------

Manager::Manager(Config cfg, store::Store& store, const base::Clock& clock)
    : cfg_(std::move(cfg)),
      store_(store),
      clock_(clock),
      passphrase_(cfg_.encryption_passphrase),
      encrypt_(!cfg_.encryption_passphrase.empty()) {}

base::Result<std::unique_ptr<Manager>> Manager::New(Config cfg, store::Store& store,
                                                    const base::Clock& clock) {
  if (cfg.backup_dir.empty()) return base::InvalidArgument("backup dir is required");
  if (cfg.db_path.empty()) return base::InvalidArgument("database path is required");
  // Zero or negative limits select the defaults of 30 backups and 90 days; neither limit can be
  // switched off this way.
  if (cfg.retention_count <= 0) cfg.retention_count = 30;
  if (cfg.retention_days <= 0) cfg.retention_days = 90;
  if (auto st = base::MakeDirs(cfg.backup_dir, 0750); !st) {
    return base::Wrap(st.error(), "create backup dir");
  }
  struct stat st {};
  // A directory that already existed may have another mode; that is reported, and the start goes
  // on.
  if (::stat(cfg.backup_dir.c_str(), &st) == 0 && (st.st_mode & 0777) != 0750) {
    Say(fmt::format("WARNING: Backup directory has insecure permissions: {:o} (expected 0750)",
                    st.st_mode & 0777));
  }
  std::unique_ptr<Manager> m(new Manager(std::move(cfg), store, clock));
  // The constructor has already taken the configured passphrase; LoadKeyFile runs after it so that
  // a rotated one replaces it. A damaged key file makes New fail.
  m->RemoveLeftovers();
  VT_TRY(m->LoadKeyFile());
  return m;
}

// A creation or restore that was interrupted (the process killed) leaves its temporary
// directory, a checksum file without its archive, or the scratch database; none is a backup.
void Manager::RemoveLeftovers() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg_.backup_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((base::StartsWith(name, ".tmp-") || base::StartsWith(name, ".restore-")) &&
        it->is_directory()) {
      // A separate error code: a removal that fails must not set ec, which would end the scan.
      std::error_code rm;
      std::filesystem::remove_all(it->path(), rm);
    } else if (base::EndsWith(name, kChecksumSuffix) &&
               IsBackupName(name.substr(0, name.size() - kChecksumSuffix.size())) &&
               !base::FileExists(it->path().string().substr(
                   0, it->path().string().size() - kChecksumSuffix.size()))) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
  store::RemoveDatabaseFiles(cfg_.db_path + ".restore_test");
  store::RemoveDatabaseFiles(cfg_.db_path + ".pre_restore_backup.tmp");
}

base::Status Manager::LoadKeyFile() {
  // Without a key file no rotation was saved, and the configured passphrase stays in use.
  if (cfg_.key_file.empty() || !base::FileExists(cfg_.key_file)) return base::Ok();
  auto key = base::ReadFile(cfg_.key_file);
  if (!key) return base::Wrap(key.error(), "read backup key file");
  // Rotation never writes a shorter one: the file is damaged, and backups made with another
  // passphrase than the rotated one could not be opened by whoever rotated it.
  if (key->size() < kMinPassphraseBytes) {
    return base::InvalidArgument("read backup key file: " + cfg_.key_file +
                                 " holds no valid passphrase");
  }
  base::MutexLock lock(mu_);
  passphrase_ = std::move(key).value();
  encrypt_ = true;
  Say("using the backup passphrase of the last key rotation");
  return base::Ok();
}

base::Status Manager::SaveKeyFile(std::string_view passphrase) const {
  if (cfg_.key_file.empty()) {
    return base::FailedPrecondition("no backup key file is configured to keep the passphrase");
  }
  if (auto st = base::WriteFileAtomic(cfg_.key_file, passphrase, 0600); !st) {
    return base::Wrap(st.error(), "write backup key file");
  }
  // The file's directory entry must reach the disk as well, or the new key file could be missing
  // after a power cut.
  if (auto st = base::SyncDir(DirOf(cfg_.key_file)); !st) {
    return base::Wrap(st.error(), "write backup key file");
  }
  return base::Ok();
}

// Returns a copy taken under the lock, so the caller can work on without holding it. An empty
// result means that backups are not encrypted.
std::string Manager::Passphrase() const {
  base::MutexLock lock(mu_);
  return encrypt_ ? passphrase_ : std::string();
}

// The stamp's name, or with "-N" after the stamp when backups of that second exist: one more
// than the highest such N, so a name is not given again after retention removed it.
std::string Manager::UniqueName(base::Time now) const {
  const std::string stem = fmt::format("morvek-backup-{}", LocalStamp(now));
  int highest = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg_.backup_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A checksum file counts like its archive, so a name stays taken while either of the two
    // exists.
    if (base::EndsWith(name, kChecksumSuffix)) name.resize(name.size() - kChecksumSuffix.size());
    if (!base::StartsWith(name, stem) || !base::EndsWith(name, kNameSuffix)) continue;
    // What stands between stamp and suffix: empty for the first backup of a second, "-3" for a
    // numbered one.
    const std::string_view rest =
        std::string_view(name).substr(stem.size(), name.size() - stem.size() - kNameSuffix.size());
    // The plain name counts as number 1. If it and "-3" exist, highest is 3 and the new name ends
    // in "-4"; other text after the stamp is skipped.
    long long n = 1;
    if (!rest.empty() && (rest[0] != '-' || !base::ParseInt64(rest.substr(1), &n))) continue;
    highest = std::max(highest, static_cast<int>(n));
  }
  if (highest == 0) return stem + std::string(kNameSuffix);
  return fmt::format("{}-{}{}", stem, highest + 1, kNameSuffix);
}

// Returns the path of the SQL dump or, if dumping fails, of a database copy; the file name tells
// which one the archive holds. Failing to create the SQL file is returned at once, without trying
// the copy.
base::Result<std::string> Manager::Dump(const std::string& dir) {
  const std::string sql_path = dir + "/database.sql";
  base::Status dumped;
  {
    auto sink = FileSink::Create(sql_path, 0600);
    if (!sink) return std::move(sink).error();
    dumped =
        store::DumpDatabase(store_, [&](std::string_view piece) { return (*sink)->Write(piece); });
    // Close can still fail on the last bytes, so the dump counts as complete only after it
    // succeeds.
    if (dumped) dumped = (*sink)->Close().has_value() ? base::Ok() : base::Internal("close dump");
  }
  if (dumped) return sql_path;
  // Without a dump the archive holds a consistent copy of the database file instead.
  ::unlink(sql_path.c_str());
  const std::string db_copy = dir + "/database.db";
  if (auto st = store::CopyDatabaseTo(store_, db_copy); !st) {
    return base::Wrap(st.error(), "copy database file");
  }
  return db_copy;
}

base::Result<int64_t> Manager::WriteArchive(const std::string& path, const std::string& dump,
                                            const std::string& passphrase, std::string* checksum) {
  VT_ASSIGN_OR_RETURN(auto file, FileSink::Create(path, 0600));
  std::unique_ptr<EncryptWriter> sealer;
  // The archive writer sends its bytes to out: directly to the file, or through the sealer, which
  // passes them on to the file. The sealer refers to *file, so it is declared later and destroyed
  // earlier.
  Sink* out = file.get();
  if (!passphrase.empty()) {
    auto enc = EncryptWriter::New(*file, passphrase);
    if (!enc) return base::Wrap(enc.error(), "initialize encryption");
    sealer = std::move(enc).value();
    out = sealer.get();
  }
  VT_ASSIGN_OR_RETURN(auto tar, ArchiveWriter::Open(*out));
  VT_TRY(tar->AddFile(dump, "database/" + BaseName(dump)));
  for (const auto& dir : cfg_.data_dirs) {
    // A configured directory that does not exist is skipped, so it does not stop the backup.
    if (dir.empty() || !IsDirectory(dir)) continue;
    if (auto st = tar->AddTree(dir, "data/" + BaseName(dir)); !st) {
      return base::Wrap(st.error(), "add dir " + dir);
    }
  }
  const std::string manifest =
      fmt::format("# Morvek Vantrell Backup\n# Created: {}\n# Type: full\n# Data dirs: {}\n",
                  LocalRFC3339(clock_.Now(), false), base::Join(cfg_.data_dirs, ", "));
  VT_TRY(tar->AddText("MANIFEST.txt", manifest, 0640));
  // The closing order follows the data: the archive's end must pass through the sealer, and the
  // sealer's last chunk must reach the file before the file is closed. Size and checksum are taken
  // from the file sink, below the sealer, so they describe the archive as stored.
  VT_TRY(tar->Close());
  if (sealer) VT_TRY(sealer->Close());
  VT_ASSIGN_OR_RETURN(int64_t size, file->Close());
  *checksum = file->Sha256Hex();
  return size;
}

base::Result<Info> Manager::CreateFull() {
  // Held to the end: the chosen name stays free until the rename, and EnforceRetention deletes
  // through DeleteLocked, which relies on this lock.
  std::lock_guard op(op_mu_);
  // Read once, so the sealing and the encrypted flag in the result agree.
  const std::string passphrase = Passphrase();
  const std::string name = UniqueName(clock_.Now());
  const std::string final_path = cfg_.backup_dir + "/" + name;

  // Placed inside the backup directory so that the final rename stays on one file system. Its
  // destructor removes the directory on the error paths as well.
  auto work = ScratchDir::Create(cfg_.backup_dir, ".tmp-");
  if (!work) return base::Wrap(work.error(), "sqlite dump");
  auto dump = Dump(work->path());
  if (!dump) return base::Wrap(dump.error(), "sqlite dump");

  // The archive is written inside the temporary directory and enters the backup directory by
  // rename once its checksum file is in place: the list never shows a partial archive.
  const std::string tmp_archive = work->Join("archive.tar.gz");
  std::string checksum;
  auto size = WriteArchive(tmp_archive, *dump, passphrase, &checksum);
  if (!size) return base::Wrap(size.error(), "create archive");
  const std::string checksum_path = final_path + std::string(kChecksumSuffix);
  // The line names the final archive, not the temporary one. If the process dies before the
  // rename, RemoveLeftovers deletes this file at the next start.
  if (auto st = base::WriteFileAtomic(checksum_path, ChecksumLine(checksum, name), 0640); !st) {
    return base::Wrap(st.error(), "write checksum file");
  }
  if (base::Fs().RenameAt(AT_FDCWD, tmp_archive.c_str(), AT_FDCWD, final_path.c_str(), 0) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(checksum_path.c_str());
    return base::Wrap(base::OSError("rename", tmp_archive, err), "create archive");
  }
  // A backup reported as made must still be there after a power cut.
  if (auto st = base::SyncDir(cfg_.backup_dir); !st) {
    return base::Wrap(st.error(), "create archive");
  }

  Info info{.name = name,
            .path = final_path,
            .size = *size,
            .created_at = clock_.Now(),
            .encrypted = !passphrase.empty(),
            .checksum = checksum};
  // The new backup is complete by now, so a failed cleanup is logged and does not turn the result
  // into an error.
  if (auto st = EnforceRetention(); !st) {
    Say("retention cleanup failed: " + st.error().message());
  }
  return info;
}

base::Result<std::vector<Info>> Manager::List() const {
  std::vector<Info> out;
  DIR* d = ::opendir(cfg_.backup_dir.c_str());
  if (d == nullptr) return base::OSError("open directory", cfg_.backup_dir, errno);
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (!IsBackupName(name)) continue;
    const std::string path = cfg_.backup_dir + "/" + name;
    struct stat st {};
    // An archive deleted between readdir and stat is left out and does not fail the listing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Info info{.name = name, .path = path, .size = st.st_size, .created_at = ModTime(st)};
    // An unreadable archive is listed as not encrypted, and a checksum that cannot be read as an
    // empty text.
    info.encrypted = IsEncryptedBackup(path).value_or(false);
    info.checksum = ReadChecksumFile(path).value_or("");
    out.push_back(std::move(info));
  }
  ::closedir(d);
  // Newest first; EnforceRetention relies on this order when it counts by index.
  std::sort(out.begin(), out.end(),
            [](const Info& a, const Info& b) { return a.created_at > b.created_at; });
  return out;
}

base::Status Manager::Delete(std::string_view name) {
  std::lock_guard op(op_mu_);
  return DeleteLocked(name);
}

// For callers that already hold op_mu_, as CreateFull does while retention runs.
base::Status Manager::DeleteLocked(std::string_view name) {
  VT_ASSIGN_OR_RETURN(std::string path, SafeBackupPath(cfg_.backup_dir, name));
  (void)::unlink((path + std::string(kChecksumSuffix)).c_str());
  // The archive's removal alone decides the outcome; a missing checksum file is no error.
  if (::unlink(path.c_str()) != 0) return base::OSError("remove", path, errno);
  return base::Ok();
}

base::Status Manager::EnforceRetention() {
  VT_ASSIGN_OR_RETURN(std::vector<Info> list, List());
  const base::Time cutoff = clock_.Now() - std::chrono::hours(24 * cfg_.retention_days);
  for (size_t i = 0; i < list.size(); ++i) {
    // Either limit is enough. With a count of 30, indexes 0 to 29 stay unless they are too old,
    // and index 30 goes whatever its age. The first failed deletion ends the pass.
    if (list[i].created_at < cutoff || static_cast<int64_t>(i) >= cfg_.retention_count) {
      VT_TRY(DeleteLocked(list[i].name));
    }
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Manager::EncryptedBackupNames() const {
  VT_ASSIGN_OR_RETURN(std::vector<Info> list, List());
  std::vector<std::string> names;
  for (const auto& info : list) {
    VT_ASSIGN_OR_RETURN(std::string path, SafeBackupPath(cfg_.backup_dir, info.name));
    // Inspected again because List turns a read failure into "not encrypted"; here the failure
    // must stop the rotation, or an encrypted backup could go uncounted.
    auto enc = IsEncryptedBackup(path);
    if (!enc) return base::Wrap(enc.error(), "inspect backup " + info.name);
    if (*enc) names.push_back(info.name);
  }
  return names;
}

base::Status Manager::RotateKey(std::string_view new_passphrase, std::string_view current) {
  // The creation lock first: a creation in flight finishes with the passphrase it started
  // with before the existing backups are counted.
  std::lock_guard op(op_mu_);
  // op_mu_ before mu_, the same order as in CreateFull, which calls Passphrase under op_mu_; the
  // reverse order could deadlock.
  base::MutexLock lock(mu_);
  if (new_passphrase.size() < kMinPassphraseBytes) {
    return base::InvalidArgument("new passphrase must be at least 8 characters");
  }
  // Whoever replaces the key shows they hold it: otherwise a session could set a passphrase
  // only it knows, and what is backed up afterwards would be lost to everyone else.
  if (!passphrase_.empty() && !SamePassphrase(current, passphrase_)) {
    return base::PermissionDenied("current passphrase is incorrect");
  }
  // Setting the same passphrase again skips this check, since existing backups still open with it;
  // it is still written to the key file.
  if (!passphrase_.empty() && passphrase_ != new_passphrase) {
    auto names = EncryptedBackupNames();
    if (!names) return base::Wrap(names.error(), "check encrypted backups before key rotation");
    if (!names->empty()) {
      return base::WithReason(
          base::FailedPrecondition(fmt::format(
              "{}: cannot rotate backup encryption passphrase while {} encrypted backup(s) exist; "
              "restore/export or re-encrypt them first",
              kEncryptedBackupsExist, names->size())),
          base::ErrorReason::kEncryptedBackupsExist);
    }
  }
  // On disk before anything is encrypted with it: a passphrase held in memory alone would be
  // gone at the next start, and every backup made with it unreadable.
  VT_TRY(SaveKeyFile(new_passphrase));
  // Reached only once the key file is saved, so a failed save leaves the old passphrase in use.
  passphrase_ = std::string(new_passphrase);
  encrypt_ = true;
  Say("encryption key rotated for future backups");
  return base::Ok();
}
}  // namespace vt::backup
