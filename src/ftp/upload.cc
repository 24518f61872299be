#include "ftp/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"

namespace vt::ftp {

base::Result<UploadFile> UploadFile::Open(int dir, const std::string& name, std::string shown,
                                          int64_t offset) {
  if (offset > 0) {
    // A restarted upload continues the file at the offset; the bytes behind it are replaced. An
    // offset beyond the end (a missing file has none) would leave a hole or misplace the bytes.
    base::Fd fd(base::OpenBeneath(dir, name, O_WRONLY | O_NOFOLLOW));
    if (!fd.valid()) {
      if (errno == ENOENT) return base::InvalidArgument("restart offset beyond end of file");
      return base::OSError("open", shown, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::OSError("stat", shown, errno);
    if (!S_ISREG(st.st_mode)) return base::FailedPrecondition(shown + ": not a regular file");
    if (offset > st.st_size) return base::InvalidArgument("restart offset beyond end of file");
    if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset) {
      return base::OSError("seek", shown, errno);
    }
    return UploadFile(std::nullopt, std::move(fd), name, std::move(shown), offset);
  }
  // A directory or a link under the name is never replaced.
  struct stat old {};
  const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    return base::FailedPrecondition(shown + ": not a regular file");
  }
  const size_t slash = shown.rfind('/');
  const std::string dir_shown =
      slash == std::string::npos || slash == 0 ? "/" : shown.substr(0, slash);
  VT_ASSIGN_OR_RETURN(base::TempFile tmp,
                      base::TempFile::CreateAt(dir, dir_shown, name, kUploadTag, 0666));
  // The file that is replaced keeps its permissions.
  if (exists && ::fchmod(tmp.fd(), old.st_mode & 07777) != 0) {
    return base::OSError("chmod", shown, errno);
  }
  return UploadFile(std::move(tmp), base::Fd(), name, std::move(shown), 0);
}

base::Status UploadFile::Write(std::string_view data) {
  if (tmp_) return tmp_->Write(data);
  return base::WriteAll(resumed_.get(), data, shown_);
}

base::Status UploadFile::Finish() {
  if (tmp_) return tmp_->Commit(name_);
  VT_TRY(base::SyncFile(resumed_.get(), shown_));
  if (base::Fs().Close(resumed_.Release()) != 0) return base::OSError("close", shown_, errno);
  return base::Ok();
}

void UploadFile::Abandon() {
  if (tmp_) {
    tmp_->Discard();
    return;
  }
  if (resumed_.valid() && ::ftruncate(resumed_.get(), offset_) != 0) {
    base::Logf("[ftp] cut back {}: {}", shown_, std::strerror(errno));
  }
}

}  // namespace vt::ftp
