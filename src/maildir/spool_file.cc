#include "maildir/spool_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/dropped.h"
#include "base/files.h"
#include "base/fs.h"

namespace vt::maildir {

base::Result<std::unique_ptr<SpoolFile>> SpoolFile::Create(std::string path, Charge charge) {
  const int fd = base::Fs().OpenAt(AT_FDCWD, path.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Wrap(base::OSError("open", path, errno), "create temp file");
  return std::unique_ptr<SpoolFile>(new SpoolFile(std::move(path), fd, std::move(charge)));
}

SpoolFile::~SpoolFile() {
  if (!kept_) Drop();
  Unmap();
  if (fd_ >= 0) base::Fs().Close(fd_);
}

void SpoolFile::Drop() {
  Unmap();
  if (fd_ >= 0) base::Fs().Close(fd_);
  fd_ = -1;
  if (!kept_ && !path_.empty()) base::Fs().UnlinkAt(AT_FDCWD, path_.c_str(), 0);
  if (!kept_ && written_ > 0 && charge_) {
    base::DropError("spool charge given back", charge_(-written_, 0));
  }
  written_ = 0;
  failed_ = true;
  kept_ = true;  // nothing is left to remove
}

base::Status SpoolFile::Write(std::string_view bytes) {
  if (failed_ || fd_ < 0) return base::FailedPrecondition("write message: message already failed");
  const auto n = static_cast<int64_t>(bytes.size());
  // A refused charge has given back what the file held in the same step: messages that arrive
  // together at a full budget would otherwise each be refused before any of them had given its
  // part back, and none would get through.
  if (charge_) {
    if (auto taken = charge_(n, written_); !taken) {
      written_ = 0;
      Drop();
      return taken;
    }
  }
  if (auto st = base::WriteAll(fd_, bytes, path_); !st) {
    if (charge_) base::DropError("spool charge given back", charge_(-n, 0));
    Drop();
    return base::Wrap(st.error(), "write message");
  }
  written_ += n;
  return base::Ok();
}

base::Status SpoolFile::SyncAndClose() {
  if (failed_ || fd_ < 0) return base::FailedPrecondition("write message: message already failed");
  failed_ = true;  // whatever happens below, no more writes
  if (auto st = base::SyncFile(fd_, path_); !st) return base::Wrap(st.error(), "write message");
  const int fd = std::exchange(fd_, -1);
  if (base::Fs().Close(fd) != 0) {
    return base::Wrap(base::OSError("close", path_, errno), "close temp file");
  }
  return base::Ok();
}

base::Result<std::string_view> SpoolFile::Map() {
  if (fd_ < 0) return base::FailedPrecondition("read message: file closed");
  Unmap();
  if (written_ == 0) return std::string_view();
  const auto n = static_cast<size_t>(written_);
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return base::Wrap(base::OSError("mmap", path_, errno), "read message");
  map_ = p;
  map_bytes_ = n;
  return std::string_view(static_cast<const char*>(p), n);
}

void SpoolFile::Unmap() {
  if (map_ != nullptr) ::munmap(map_, map_bytes_);
  map_ = nullptr;
  map_bytes_ = 0;
}

}  // namespace vt::maildir
