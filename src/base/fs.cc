/*
 * Forwards each file operation straight to its system call and holds the process-wide pointer to
 * the FileSystem in use. Fs() reads that pointer on each call, so swapping it redirects later
 * operations.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace vt::base {
namespace {

FileSystem g_real;
std::atomic<FileSystem*> g_current{&g_real};

}  // namespace

int FileSystem::OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

ssize_t FileSystem::Write(int fd, const void* data, size_t n) { return ::write(fd, data, n); }

int FileSystem::Sync(int fd) { return ::fsync(fd); }

int FileSystem::RenameAt(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int FileSystem::Close(int fd) { return ::close(fd); }

int FileSystem::UnlinkAt(int dirfd, const char* path, int flags) {
  return ::unlinkat(dirfd, path, flags);
}

// The acquire load pairs with the releasing swap, so a thread that sees a twin also sees it
// constructed.
FileSystem& Fs() { return *g_current.load(std::memory_order_acquire); }

ScopedFileSystem::ScopedFileSystem(FileSystem* fs)
    : previous_(g_current.exchange(fs, std::memory_order_acq_rel)) {}

// Nested scopes must end in reverse order, since each restores what it displaced.
ScopedFileSystem::~ScopedFileSystem() { g_current.store(previous_, std::memory_order_release); }

}  // namespace vt::base
