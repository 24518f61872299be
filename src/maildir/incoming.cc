#include "maildir/incoming.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/dropped.h"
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
  // Each write counts in the mailbox's usage at once, so that messages arriving together stop
  // at the quota together: the figure holds this message's bytes so far and whatever else the
  // mailbox took meanwhile.
  auto charge = [this, base = dirs.first, d = std::string(domain), l = std::string(local),
                 quota_bytes](int64_t delta, int64_t held) -> base::Status {
    CountUsage(base, delta);
    if (delta <= 0 || quota_bytes <= 0) return base::Ok();
    auto used = Quota(d, l);
    if (used && *used > quota_bytes) {
      CountUsage(base, -delta - held);
      constexpr int64_t kMB = 1024 * 1024;
      return base::ResourceExhausted(fmt::format("mailbox quota exceeded ({} MB used of {} MB)",
                                                 *used / kMB, quota_bytes / kMB));
    }
    return base::Ok();
  };
  // Bytes are charged before they are written: the figure must exist before the file does, or
  // the walk that makes it would count them again (a failed walk leaves them counted twice
  // until the next correction).
  if (quota_bytes > 0) base::DropError("mailbox usage figure", Quota(domain, local));
  VT_ASSIGN_OR_RETURN(auto file, SpoolFile::Create(dirs.first + "/tmp/" + name, std::move(charge)));
  return std::unique_ptr<IncomingMessage>(
      new IncomingMessage(std::move(dirs.second), std::move(name), std::move(file)));
}

IncomingMessage::~IncomingMessage() = default;

base::Status IncomingMessage::Write(std::string_view bytes) { return file_->Write(bytes); }

base::Result<std::string> IncomingMessage::Commit() {
  VT_TRY(file_->SyncAndClose());
  base::FileSystem& fs = base::Fs();
  const std::string& tmp_path = file_->path();
  const std::string final_path = dir_ + "/" + name_;
  if (fs.RenameAt(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, final_path.c_str(), 0) != 0) {
    return base::Wrap(base::OSError("rename", tmp_path, errno), "deliver message");
  }
  // The rename is durable only once the directory entry is on disk; a message that may not
  // survive a crash is not reported as stored.
  if (auto synced = base::SyncDir(dir_); !synced.has_value()) {
    fs.UnlinkAt(AT_FDCWD, final_path.c_str(), 0);
    return base::Wrap(synced.error(), "deliver message");
  }
  file_->Keep();
  return name_;
}

}  // namespace vt::maildir
