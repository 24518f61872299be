#include "maildir/incoming.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/fs.h"

namespace vt::maildir {

base::Result<std::unique_ptr<IncomingMessage>> Maildir::BeginMessage(std::string_view domain,
                                                                     std::string_view local,
                                                                     std::string_view folder,
                                                                     std::string_view info,
                                                                     int64_t quota_bytes) const {
  VT_ASSIGN_OR_RETURN(auto dirs, DeliveryDirs(domain, local, folder, info));
  std::string name = NewMessageName() + std::string(info);
  const std::string tmp_path = dirs.first + "/tmp/" + name;
  const int fd = base::Fs().OpenAt(AT_FDCWD, tmp_path.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    return base::Wrap(base::OSError("open", tmp_path, errno), "create temp file");
  }
  return std::unique_ptr<IncomingMessage>(
      new IncomingMessage(*this, std::string(domain), std::string(local), std::move(dirs.first),
                          std::move(dirs.second), std::move(name), fd, quota_bytes));
}

IncomingMessage::IncomingMessage(const Maildir& md, std::string domain, std::string local,
                                 std::string base, std::string dir, std::string name, int fd,
                                 int64_t quota_bytes)
    : md_(md),
      domain_(std::move(domain)),
      local_(std::move(local)),
      base_(std::move(base)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      tmp_path_(base_ + "/tmp/" + name_),
      fd_(fd),
      quota_bytes_(quota_bytes) {}

IncomingMessage::~IncomingMessage() {
  if (!committed_) Drop();
}

void IncomingMessage::Drop() {
  if (fd_ >= 0) base::Fs().Close(fd_);
  fd_ = -1;
  if (!tmp_path_.empty()) base::Fs().UnlinkAt(AT_FDCWD, tmp_path_.c_str(), 0);
  tmp_path_.clear();
  md_.CountUsage(base_, -written_);
  written_ = 0;
}

base::Status IncomingMessage::Write(std::string_view bytes) {
  if (failed_ || fd_ < 0) return base::FailedPrecondition("write message: message already failed");
  if (auto st = base::WriteAll(fd_, bytes, tmp_path_); !st) {
    failed_ = true;
    return base::Wrap(st.error(), "write message");
  }
  written_ += static_cast<int64_t>(bytes.size());
  md_.CountUsage(base_, static_cast<int64_t>(bytes.size()));
  if (quota_bytes_ > 0) {
    // The figure holds this message's bytes so far and whatever else the mailbox took
    // meanwhile (other messages arriving at once), so that together they stop at the quota.
    auto used = md_.Quota(domain_, local_);
    if (used && *used > quota_bytes_) {
      failed_ = true;
      constexpr int64_t kMB = 1024 * 1024;
      return base::ResourceExhausted(fmt::format("mailbox quota exceeded ({} MB used of {} MB)",
                                                 *used / kMB, quota_bytes_ / kMB));
    }
  }
  return base::Ok();
}

base::Result<std::string> IncomingMessage::Commit() {
  if (failed_ || fd_ < 0) return base::FailedPrecondition("deliver message: message failed");
  failed_ = true;  // whatever happens below, the message is done
  base::FileSystem& fs = base::Fs();
  if (auto st = base::SyncFile(fd_, tmp_path_); !st) return base::Wrap(st.error(), "write message");
  const int fd = std::exchange(fd_, -1);
  if (fs.Close(fd) != 0) {
    return base::Wrap(base::OSError("close", tmp_path_, errno), "close temp file");
  }
  const std::string final_path = dir_ + "/" + name_;
  if (fs.RenameAt(AT_FDCWD, tmp_path_.c_str(), AT_FDCWD, final_path.c_str(), 0) != 0) {
    return base::Wrap(base::OSError("rename", tmp_path_, errno), "deliver message");
  }
  // The rename is durable only once the directory entry is on disk; a message that may not
  // survive a crash is not reported as stored.
  if (auto synced = base::SyncDir(dir_); !synced.has_value()) {
    fs.UnlinkAt(AT_FDCWD, final_path.c_str(), 0);
    return base::Wrap(synced.error(), "deliver message");
  }
  tmp_path_.clear();
  committed_ = true;
  return name_;
}

}  // namespace vt::maildir
