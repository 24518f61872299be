// The node's file-system layer: files that matter are written to a temporary name in the same
// directory (base/file_names.h; created O_CREAT|O_EXCL|O_NOFOLLOW), synced, renamed into place
// and made durable by a sync of the directory, so that after a crash or a power cut the name
// holds either the old file or the whole new one. Every step goes through the seam of
// base/fs.h and is checked; a failed write removes its temporary name. Stateless, thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::base {

// Replaces `path` with a file holding `data`, with `mode`: temporary file, write, fsync,
// rename, fsync of the directory. The directory must exist. A failure of the last step leaves
// the new file under `path`, not yet known to survive a power cut, and is reported.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Result<std::string> ReadFile(const std::string& path);
// Creates the directory and its parents with `mode` (existing ones are left as they are); each
// directory it makes is synced in its parent before it returns.
Status MakeDirs(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);

// Moves the generations of a log one step older: "<path>.1" (newest) to "<path>.<generations>",
// the oldest dropped, so that "<path>.1" is free; with `move_current` the file `path` itself
// then becomes "<path>.1". Generations that do not exist are no error; the directory is synced
// once at the end.
Status ShiftLogGenerations(const std::string& path, int generations, bool move_current);

// Writes all of `data` to `fd`, retrying short writes and EINTR; `shown` names the file in the
// error ("write <shown>: ...").
Status WriteAll(int fd, std::string_view data, std::string_view shown);
// fsync of the open file `fd` ("sync <shown>: ...").
Status SyncFile(int fd, std::string_view shown);
// Makes the renames, creations and removals of names in `dir` durable.
Status SyncDir(const std::string& dir);
// The same for the open directory `dirfd` (an O_PATH one too); `shown` names it in the error.
Status SyncDirAt(int dirfd, std::string_view shown);

// A file written under a temporary name beside its target that reaches the target's name whole
// or not at all. Commit syncs it, renames it and (unless told not to) syncs the directory; a
// TempFile destroyed before a successful Commit closes and removes its temporary name. Movable,
// not shared between threads.
class TempFile {
 public:
  // Creates the temporary for `name` of kind `tag` in the directory `dir` (a path).
  static Result<TempFile> Create(const std::string& dir, std::string_view name,
                                 std::string_view tag, mode_t mode);
  // The same in the open directory `dirfd` (not taken over; it must outlive the TempFile);
  // `shown` names the directory in errors.
  static Result<TempFile> CreateAt(int dirfd, std::string shown, std::string_view name,
                                   std::string_view tag, mode_t mode);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  int fd() const { return fd_; }
  // The temporary's own name in its directory.
  const std::string& name() const { return name_; }
  Status Write(std::string_view data) { return WriteAll(fd_, data, Shown(name_)); }

  struct CommitOptions {
    // False: an existing target is not replaced; Commit fails with AlreadyExists and the
    // temporary stays, so another name may be tried.
    bool replace = true;
    // False: the caller syncs the directory itself (once for several files).
    bool sync_dir = true;
  };
  // Syncs and closes the file (on the first call), then renames it to `target` in the same
  // directory and syncs the directory.
  Status Commit(std::string_view target, CommitOptions options);
  Status Commit(std::string_view target) { return Commit(target, CommitOptions{}); }
  // Closes and removes the temporary now (also done by the destructor).
  void Discard();

 private:
  TempFile(int dirfd, bool own_dirfd, std::string shown, std::string name, int fd)
      : dirfd_(dirfd),
        own_dirfd_(own_dirfd),
        shown_(std::move(shown)),
        name_(std::move(name)),
        fd_(fd) {}
  std::string Shown(std::string_view name) const;

  int dirfd_ = -1;
  bool own_dirfd_ = false;
  std::string shown_;  // the directory, for messages
  std::string name_;
  int fd_ = -1;       // -1 once closed
  bool done_ = true;  // nothing left to remove
};

}  // namespace vt::base
