// FileSystem is the seam between the node's file-system layer (base/files.h) and the kernel: the
// calls a durable write is made of (create, write, fsync, rename, close, unlink) go through Fs(),
// which is the real kernel unless a test has installed a fault-injecting twin for its own scope.
// The default costs one atomic load and a virtual call. Thread-safe; a twin is installed by one
// test at a time and must outlive its ScopedFileSystem.
#pragma once

#include <sys/types.h>

namespace vt::base {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Each returns what its system call returns (-1 with errno set on failure). `dirfd` may be
  // AT_FDCWD.
  virtual int OpenAt(int dirfd, const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t n);
  // fsync(2) of a regular file or of an open directory.
  virtual int Sync(int fd);
  // renameat2(2); `flags` 0 replaces the target, RENAME_NOREPLACE refuses an existing one.
  virtual int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int Close(int fd);
  virtual int UnlinkAt(int dirfd, const char* path, int flags);
};

// The file system in use: the real one, or the twin of the innermost ScopedFileSystem.
FileSystem& Fs();

// For tests: routes every Fs() call to `fs` until the scope ends.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace vt::base
