// The backup manager: full backups of the node on request (an SQL dump of the store plus the
// data directories, in one gzip-compressed tar archive, sealed in the encrypted container when
// a passphrase is set, with a SHA-256 checksum file beside it), their list, deletion, retention
// by count and age, key rotation and the restore of the database from one archive.
//
// Built once by the server; the store and the clock must outlive it. Thread-safe: one lock
// (op_mu_) orders creation, deletion, retention, restore and key rotation, so none of them sees
// another half done; List takes no lock, since an archive enters the directory by rename only
// once its checksum file is in place. The passphrase settings have their own lock (mu_), and
// each operation copies them once when it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::store {
class Store;
}

namespace vt::backup {

struct Config {
  std::string backup_dir;             // archives, checksum files and temporary directories
  std::string db_path;                // the store's database file
  std::string encryption_passphrase;  // empty: archives are written plain
  // Where the passphrase of the last key rotation is kept (mode 0600); when the file exists it
  // is the passphrase in use, in place of the configured one. Empty: no rotation is possible.
  std::string key_file;
  std::vector<std::string> data_dirs;  // copied into every backup, in this order
  int64_t retention_count = 30;        // 0 or less: 30
  int64_t retention_days = 90;         // 0 or less: 90
  // Called after a restore has replaced the database, before Restore returns, so the running
  // node serves what the restored store holds. Empty: nothing is called.
  std::function<void()> after_restore;
};

// One backup as creation returns it and List lists it.
struct Info {
  std::string name;
  std::string path;       // backup_dir joined with the name
  int64_t size = 0;       // bytes of the archive file
  base::Time created_at;  // creation: when it was finished; List: the file's modification time
  std::string type = "full";
  bool encrypted = false;
  std::string checksum;  // the digits of the checksum file, "" when it has none
};

// {"name","path","size","created_at" (RFC 3339 in the host's zone),"type","encrypted","checksum"}
base::Json ToJSON(const Info& info);

// The shortest passphrase a key rotation takes, in bytes.
inline constexpr size_t kMinPassphraseBytes = 8;

// The refusal of a key rotation while encrypted backups exist (code FailedPrecondition, reason
// kEncryptedBackupsExist; the message begins with kEncryptedBackupsExist).
inline constexpr std::string_view kEncryptedBackupsExist = "encrypted backups exist";
bool IsEncryptedBackupsExist(const base::Error& err);

// Writes "[backup] " + text as one line on standard output.
void Say(std::string_view text);

class Manager {
 public:
  // Checks the settings, creates the backup directory (0750), removing what an interrupted
  // creation or restore left there, and reads the key file when there is one. Errors: "backup
  // dir is required", "database path is required", "create backup dir: ...", "read backup key
  // file: ...".
  static base::Result<std::unique_ptr<Manager>> New(Config cfg, store::Store& store,
                                                    const base::Clock& clock);

  // Makes one full backup, then prunes by count and age (a pruning failure is only logged).
  // Errors: "sqlite dump: ...", "create archive: ...", "write checksum file: ...".
  base::Result<Info> CreateFull();
  // The backups in the directory, newest first.
  base::Result<std::vector<Info>> List() const;
  // Removes one file of the directory and its checksum file.
  base::Status Delete(std::string_view name);
  // Replaces the passphrase of future backups and turns encryption on. While a passphrase is in
  // use, `current` must be that passphrase (PermissionDenied "current passphrase is incorrect").
  // The new one is written to the key file (atomically, then the directory synced) before
  // anything is encrypted with it; when that fails nothing changes.
  base::Status RotateKey(std::string_view new_passphrase, std::string_view current = {});
  // Puts the database back to the state held in one archive; see restore.cc.
  base::Status Restore(std::string_view name);

  // The names of the encrypted backups, newest first.
  base::Result<std::vector<std::string>> EncryptedBackupNames() const;
  const Config& config() const { return cfg_; }

 private:
  Manager(Config cfg, store::Store& store, const base::Clock& clock);
  std::string Passphrase() const;
  base::Status DeleteLocked(std::string_view name);
  base::Status EnforceRetention();
  base::Result<int64_t> WriteArchive(const std::string& path, const std::string& dump,
                                     const std::string& passphrase, std::string* checksum);
  base::Result<std::string> Dump(const std::string& dir);
  std::string UniqueName(base::Time now) const;
  void RemoveLeftovers();
  base::Status LoadKeyFile();
  base::Status SaveKeyFile(std::string_view passphrase) const;

  const Config cfg_;
  store::Store& store_;
  const base::Clock& clock_;
  std::mutex op_mu_;
  mutable base::Mutex mu_;
  std::string passphrase_ VT_GUARDED_BY(mu_);
  bool encrypt_ VT_GUARDED_BY(mu_) = false;
};

// Whether the file starts with the container's magic (a file shorter than the magic is not).
base::Result<bool> IsEncryptedBackup(const std::string& path);

// A new directory `dir`/`prefix` + random suffix with mode 0700, removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Create(const std::string& dir, std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace vt::backup
