/*
 * Maps a mailbox and folder to directories under one root and does the file work there: delivery,
 * listing, reading, deletion and usage. Most operations start from MaildirPath, whose result is
 * also the key under which the usage book keeps the mailbox's byte count, so stores and deletions
 * adjust that count by the same path. The inbox spans two directories, new/ and cur/, which
 * listings merge and lookups try in turn; another folder is one directory. Stored messages are
 * written in tmp/ and renamed into place, and listings can be shared through a message cache keyed
 * by directory change time.
 */
#include "maildir/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/id.h"
#include "maildir/file_io.h"
#include "maildir/message_cache.h"
#include "maildir/usage.h"

namespace vt::maildir {
namespace fs = std::filesystem;
namespace {

// Full access for the owner, read and enter for the group, nothing for others, before the process
// umask is applied.
constexpr mode_t kDirMode = 0750;
// ListFolders reports these in this order. Init writes the same three names out itself, so a
// change here needs one there.
constexpr std::string_view kStandardFolders[] = {"Sent", "Drafts", "Trash"};

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// The name becomes the last component of a path. A slash or ".." would lead out of the folder, and
// a NUL would cut the path short once it is passed as a C string: "a", NUL, "b" would open "a".
base::Status ValidateMessageName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("invalid message name");
  }
  return base::Ok();
}

// The folder that a name means for the message lookup and for listings.
bool IsInboxName(std::string_view folder) {
  // A name that ValidateFolderName refuses is taken as the inbox instead of being an error.
  // Callers rely on this: once the answer is false, the folder name has been validated and may be
  // joined into a path.
  return folder == kInbox || !ValidateFolderName(folder).has_value();
}

// Calls `entry(name, size)` for each plain entry of `dir` (anything but directories, symbolic
// links followed), dot files skipped, in directory order; with `sizes` each with its size (an
// entry that vanishes before its size is read is left out), else with 0. A missing directory
// has none.
template <typename Entry>
base::Status ForEachEntry(const std::string& dir, bool sizes, Entry entry) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return base::Ok();
    return base::Error(base::ErrorCode::kUnavailable,
                       "read folder: open " + dir + ": " + std::strerror(errno));
  }
  // The descriptor belongs to the DIR and goes with closedir, so it is not closed separately.
  const int fd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and the
    // stat calls of the previous round may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.' || e->d_type == DT_DIR) continue;
    struct stat st {};
    // A regular file needs no stat when sizes are not wanted. Links and entries of unknown type
    // do, since they may turn out to be directories.
    const bool known = e->d_type == DT_REG && !sizes;
    if (!known) {
      if (::fstatat(fd, e->d_name, &st, 0) != 0) {
        // A name listed but gone (renamed or removed since) is no message of this listing; a
        // dangling link is an entry as the name alone shows it.
        if (sizes || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      } else if (S_ISDIR(st.st_mode)) {
        continue;
      }
    }
    // The name points into readdir's buffer and holds only during the call, so a callback that
    // keeps it must copy it.
    entry(std::string_view(e->d_name), sizes ? static_cast<int64_t>(st.st_size) : 0);
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    return base::Error(base::ErrorCode::kUnavailable,
                       "read folder: " + dir + ": " + std::strerror(err));
  }
  return base::Ok();
}

// The entries ForEachEntry gives, ascending by name.
base::Result<std::vector<MessageFile>> ListDir(const std::string& dir, bool sizes) {
  // Directory order is arbitrary; the sort gives the order that MergeInbox needs from both of its
  // inputs.
  std::vector<MessageFile> out;
  VT_TRY(ForEachEntry(dir, sizes, [&out](std::string_view name, int64_t size) {
    out.push_back({std::string(name), size});
  }));
  std::sort(out.begin(), out.end(),
            [](const MessageFile& a, const MessageFile& b) { return a.name < b.name; });
  return out;
}

using SharedFiles = std::shared_ptr<const std::vector<MessageFile>>;

// A directory's change time moves when an entry is added, removed or renamed, and unlike the
// modification time it cannot be set by a program, which makes it fit to tell whether a listing
// still holds. 2 s and 5 ns give 2,000,000,005.
int64_t ChangeTimeNanos(const struct stat& st) {
  return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The listing of `dir` the cache holds for the directory's current change time, else null.
SharedFiles HeldListing(const std::string& dir, const MessageCache& cache) {
  // This never reads the directory: a failed stat or an outdated listing gives null and leaves the
  // caller to do the reading.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  return cache.FindListing(dir, ChangeTimeNanos(st));
}

// ListDir with sizes, through the cache's listing of the directory when it still holds.
base::Result<SharedFiles> ListDirCached(const std::string& dir, MessageCache* cache) {
  struct stat st {};
  // Without a cache, or without a change time to file the listing under, the directory is read
  // directly. A missing directory ends here and gives an empty list.
  if (cache == nullptr || ::stat(dir.c_str(), &st) != 0) {
    VT_ASSIGN_OR_RETURN(std::vector<MessageFile> files, ListDir(dir, /*sizes=*/true));
    return std::make_shared<const std::vector<MessageFile>>(std::move(files));
  }
  // The change time is taken before the directory is read. If an entry changes during the read,
  // the listing is filed under the older time and a later lookup with the new time does not match
  // it; taken afterwards, it could mark an incomplete listing as current.
  const int64_t ctime_ns = ChangeTimeNanos(st);
  if (auto hit = cache->FindListing(dir, ctime_ns)) return hit;
  const int64_t read_at_ns = base::Time::Now().UnixNano();
  VT_ASSIGN_OR_RETURN(std::vector<MessageFile> files, ListDir(dir, /*sizes=*/true));
  // Kept with the names laid out in memory in their sorted order, not in the directory's: every
  // session's SEARCH of the folder walks them in that order.
  return cache->StoreListing(dir, ctime_ns, read_at_ns,
                             std::vector<MessageFile>(files.begin(), files.end()));
}

// The inbox's listing: the files of new/ and of cur/ (marked so) in one run by name.
std::vector<MessageFile> MergeInbox(std::vector<MessageFile> new_files,
                                    std::vector<MessageFile> cur_files) {
  // The boundary between the two sorted runs, noted before the insert changes the size. With new/
  // holding b and cur/ holding a and c it is 1, and the merge gives a, b, c with a and c marked.
  // Both inputs must already be sorted by name; for equal names the one from new/ comes first.
  const size_t in_new = new_files.size();
  for (MessageFile& f : cur_files) f.in_cur = true;
  new_files.insert(new_files.end(), std::make_move_iterator(cur_files.begin()),
                   std::make_move_iterator(cur_files.end()));
  std::inplace_merge(new_files.begin(), new_files.begin() + static_cast<std::ptrdiff_t>(in_new),
                     new_files.end(),
                     [](const MessageFile& a, const MessageFile& b) { return a.name < b.name; });
  return new_files;
}

// A tree that is already gone counts as removed, so a repeated removal succeeds.
base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::OSError("remove", path, ec.value());
  }
  return base::Ok();
}

// Expects a path with a slash in it, as the paths built here have; without one the whole string
// would come back.
std::string ParentDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Size, modification time and inode together: a file rewritten in place usually shows in the first
// two, one replaced by another file in the inode.
MessageStamp StampOf(const struct stat& st) {
  return MessageStamp{static_cast<int64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// The usage book is built from root_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so root_ must stay declared before
// usage_.
Maildir::Maildir(std::string root, std::chrono::steady_clock::duration usage_refresh,
                 std::chrono::nanoseconds usage_settled)
    : root_(std::move(root)),
      usage_(std::make_unique<internal::UsageBook>(root_, usage_refresh, usage_settled)) {}
// Defined here, where usage.h supplies the complete type that the unique_ptr has to delete.
Maildir::~Maildir() = default;

// Both halves are validated before they enter a path, then lower-cased, so that "Example.com" and
// "example.com" share one directory and one usage entry.
base::Result<std::string> Maildir::MaildirPath(std::string_view domain,
                                               std::string_view local) const {
  VT_TRY(ValidateMailboxPart(domain));
  VT_TRY(ValidateMailboxPart(local));
  return root_ + "/" + base::AsciiLower(domain) + "/" + base::AsciiLower(local) + "/Maildir";
}

// For the inbox this is new/ alone; code that also needs cur/ has to add it itself. The directory
// is not checked for existence.
base::Result<std::string> Maildir::FolderDir(std::string_view domain, std::string_view local,
                                             std::string_view folder) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  if (IsInboxName(folder)) return base + "/new";
  return Join(base, folder);
}

// tmp/ is made beside the folders so that a finished file can be renamed into them. The first
// failure ends the loop and leaves the directories made so far in place.
base::Status Maildir::Init(std::string_view domain, std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  for (std::string_view dir : {"new", "cur", "tmp", "Sent", "Drafts", "Trash"}) {
    const std::string path = Join(base, dir);
    if (auto st = base::MakeDirs(path, kDirMode); !st.has_value()) {
      return base::Wrap(st.error(), "create " + path);
    }
  }
  return base::Ok();
}

base::Status Maildir::Remove(std::string_view domain, std::string_view local) const {
  VT_TRY(ValidateMailboxPart(domain));
  VT_TRY(ValidateMailboxPart(local));
  // This is the mailbox's own directory, one level above what MaildirPath returns, so the removal
  // takes the Maildir directory and whatever lies beside it. Both halves must be validated first
  // because the path is deleted recursively.
  const std::string tree = root_ + "/" + base::AsciiLower(domain) + "/" + base::AsciiLower(local);
  usage_->Forget(tree);
  return RemoveTree(tree);
}

base::Result<std::string> Maildir::Deliver(std::string_view domain, std::string_view local,
                                           std::string_view message, int64_t quota_mb) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // A quota of 0 or less means no limit. The check looks at what the mailbox holds before this
  // message and does not add the message's own size.
  if (quota_mb > 0) {
    // A failed measurement skips the check rather than refusing mail.
    if (auto used = Quota(domain, local)) {
      // Whole megabytes, rounded down: with a quota of 10 MB, 10,485,759 bytes count as 9 and the
      // message is taken, 10,485,760 count as 10 and it is refused.
      const int64_t used_mb = *used / (1024 * 1024);
      if (used_mb >= quota_mb) {
        return base::ResourceExhausted(
            fmt::format("mailbox quota exceeded ({} MB used of {} MB)", used_mb, quota_mb));
      }
    }
  }
  return Store(base, base + "/new", message, "");
}

base::Result<std::string> Maildir::Store(const std::string& base, const std::string& dir,
                                         std::string_view message, std::string_view info) const {
  const std::string name = NewMessageName() + std::string(info);
  const std::string tmp_path = base + "/tmp/" + name;
  const std::string final_path = Join(dir, name);
  // The contents are synced before the rename. Otherwise a crash could leave the final name
  // pointing at a file whose data never reached the disk.
  VT_TRY(internal::WriteNewFile(tmp_path, message, /*sync=*/true, "create temp file"));
  // When the rename fails, for instance because the folder is on another file system, the message
  // is written again straight to its final path. The temporary file is removed whether or not that
  // works, and only then is the result looked at.
  if (base::Fs().RenameAt(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, final_path.c_str(), 0) != 0) {
    auto copied = internal::WriteNewFile(final_path, message, /*sync=*/true, "deliver message");
    base::Fs().UnlinkAt(AT_FDCWD, tmp_path.c_str(), 0);
    if (!copied.has_value()) return base::Wrap(copied.error(), "deliver message");
  }
  // The rename is durable only once the directory entry is on disk; a message that may not
  // survive a crash is not reported as stored.
  if (auto synced = base::SyncDir(dir); !synced.has_value()) {
    base::Fs().UnlinkAt(AT_FDCWD, final_path.c_str(), 0);
    return base::Wrap(synced.error(), "deliver message");
  }
  // Counted last, so the failure returns above have nothing to take back.
  usage_->Add(base, static_cast<int64_t>(message.size()));
  return name;
}

// Picks the target directory and makes it and tmp/ if needed, so delivering to a folder that does
// not exist yet creates it. An inbox message with an info suffix goes to cur/, one without to
// new/; in other folders the suffix does not change the directory.
base::Result<std::pair<std::string, std::string>> Maildir::DeliveryDirs(
    std::string_view domain, std::string_view local, std::string_view folder,
    std::string_view info) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  std::string dir;
  if (IsInboxName(folder)) {
    dir = base + (info.empty() ? "/new" : "/cur");
  } else {
    VT_ASSIGN_OR_RETURN(dir, FolderDir(domain, local, folder));
  }
  for (const std::string& needed : {dir, base + "/tmp"}) {
    if (auto st = base::MakeDirs(needed, kDirMode); !st.has_value()) {
      return base::Wrap(st.error(), "create folder");
    }
  }
  return std::make_pair(std::move(base), std::move(dir));
}

// The base must be a path as MaildirPath gives it, since Quota looks the figure up under that. A
// negative delta takes bytes off.
void Maildir::CountUsage(const std::string& base, int64_t delta) const { usage_->Add(base, delta); }

// Unlike Deliver, this checks no quota.
base::Result<std::string> Maildir::DeliverToFolder(std::string_view domain, std::string_view local,
                                                   std::string_view folder,
                                                   std::string_view message,
                                                   std::string_view info) const {
  VT_ASSIGN_OR_RETURN(auto dirs, DeliveryDirs(domain, local, folder, info));
  return Store(dirs.first, dirs.second, message, info);
}

base::Result<std::vector<MessageFile>> Maildir::ListFolderFiles(std::string_view domain,
                                                                std::string_view local,
                                                                std::string_view folder,
                                                                bool sizes) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  if (folder != kInbox) {
    VT_ASSIGN_OR_RETURN(std::string dir, FolderDir(domain, local, folder));
    return ListDir(dir, sizes);
  }
  // new/ is read before cur/, so a file moved from new/ to cur/ between the two reads still turns
  // up. In the opposite order it could be missing from both lists.
  VT_ASSIGN_OR_RETURN(std::vector<MessageFile> new_files, ListDir(base + "/new", sizes));
  VT_ASSIGN_OR_RETURN(std::vector<MessageFile> cur_files, ListDir(base + "/cur", sizes));
  return MergeInbox(std::move(new_files), std::move(cur_files));
}

base::Result<SharedFiles> Maildir::ShareMessageFiles(std::string_view domain,
                                                     std::string_view local,
                                                     std::string_view folder,
                                                     MessageCache* cache) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  if (folder != kInbox) {
    VT_ASSIGN_OR_RETURN(std::string dir, FolderDir(domain, local, folder));
    return ListDirCached(dir, cache);
  }
  // Each directory has its own cached listing, so a change in new/ does not force cur/ to be read
  // again.
  VT_ASSIGN_OR_RETURN(SharedFiles new_files, ListDirCached(base + "/new", cache));
  VT_ASSIGN_OR_RETURN(SharedFiles cur_files, ListDirCached(base + "/cur", cache));
  if (cache != nullptr) {
    // The merge is looked up by the two listings it was made from; a known pair spares the copying
    // and merging below.
    if (auto merged = cache->FindMerged(new_files, cur_files)) return merged;
  }
  // MergeInbox takes its arguments by value, so this works on copies. The shared listings are
  // const and their cur/ entries stay unmarked.
  auto merged =
      std::make_shared<const std::vector<MessageFile>>(MergeInbox(*new_files, *cur_files));
  if (cache != nullptr) cache->StoreMerged(std::move(new_files), std::move(cur_files), merged);
  return merged;
}

base::Result<std::vector<std::string>> Maildir::ListMessages(std::string_view domain,
                                                             std::string_view local,
                                                             std::string_view folder) const {
  // Leaving sizes out saves a stat for each entry that the directory already reports as a regular
  // file.
  VT_ASSIGN_OR_RETURN(std::vector<MessageFile> files,
                      ListFolderFiles(domain, local, folder, /*sizes=*/false));
  std::vector<std::string> out;
  out.reserve(files.size());
  for (MessageFile& f : files) out.push_back(std::move(f.name));
  return out;
}

base::Result<size_t> Maildir::CountMessages(std::string_view domain, std::string_view local,
                                            std::string_view folder,
                                            const MessageCache* cache) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  std::vector<std::string> dirs;
  if (folder == kInbox) {
    dirs = {base + "/new", base + "/cur"};
  } else {
    VT_ASSIGN_OR_RETURN(std::string dir, FolderDir(domain, local, folder));
    dirs = {std::move(dir)};
  }
  size_t n = 0;
  for (const std::string& dir : dirs) {
    // A listing that still holds gives the count without reading the directory. On a miss the
    // entries are counted as they are read, and nothing is sorted or put into the cache.
    if (cache != nullptr) {
      if (SharedFiles held = HeldListing(dir, *cache)) {
        n += held->size();
        continue;
      }
    }
    VT_TRY(ForEachEntry(dir, /*sizes=*/false, [&n](std::string_view, int64_t) { ++n; }));
  }
  return n;
}

base::Result<std::vector<MessageFile>> Maildir::ListMessageFiles(std::string_view domain,
                                                                 std::string_view local,
                                                                 std::string_view folder,
                                                                 MessageCache* cache) const {
  if (cache == nullptr) return ListFolderFiles(domain, local, folder, /*sizes=*/true);
  VT_ASSIGN_OR_RETURN(SharedFiles files, ShareMessageFiles(domain, local, folder, cache));
  // The cached list is shared and const, so the caller gets a copy of its own to change.
  return *files;
}

base::Result<std::string> Maildir::MessagePath(std::string_view domain, std::string_view local,
                                               std::string_view folder,
                                               std::string_view name) const {
  VT_TRY(ValidateMessageName(name));
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  if (IsInboxName(folder)) {
    const std::string in_cur = Join(base + "/cur", name);
    // cur/ is tried first. If the message is not there the path in new/ is returned unchecked, so
    // a message missing from both shows up as an error when the caller uses the path.
    if (base::FileExists(in_cur)) return in_cur;
    return Join(base + "/new", name);
  }
  return Join(Join(base, folder), name);
}

base::Result<std::string> Maildir::GetMessage(std::string_view domain, std::string_view local,
                                              std::string_view folder,
                                              std::string_view name) const {
  VT_ASSIGN_OR_RETURN(std::string path, MessagePath(domain, local, folder, name));
  return base::ReadFile(path);
}

base::Result<std::string> Maildir::GetMessagePrefix(std::string_view domain, std::string_view local,
                                                    std::string_view folder, std::string_view name,
                                                    size_t limit) const {
  std::string buf;
  VT_ASSIGN_OR_RETURN(std::string_view prefix,
                      ReadMessagePrefix(domain, local, folder, name, limit, buf));
  // Cuts off what lies beyond the bytes read. This relies on the returned view starting at the
  // beginning of buf.
  buf.resize(prefix.size());
  return buf;
}

base::Result<std::string_view> Maildir::ReadMessagePrefix(
    std::string_view domain, std::string_view local, std::string_view folder, std::string_view name,
    size_t limit, std::string& buf, MessageStamp* stamp) const {
  VT_TRY(ValidateMessageName(name));
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // The inbox's message is tried in cur/ first, where the lookup looks first, and in new/ when
  // it is not there: one open where a look before it would cost a stat as well.
  std::string path =
      IsInboxName(folder) ? Join(base + "/cur", name) : Join(Join(base, folder), name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads on to new/. Any other failure, such as a refused permission, is
  // reported for the path in cur/.
  if (fd < 0 && errno == ENOENT && IsInboxName(folder)) {
    path = Join(base + "/new", name);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return base::OSError("open", path, errno);
  // The stamp is taken from the open descriptor, so it describes the very file that is read below
  // even if the name is renamed or replaced meanwhile.
  if (stamp != nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is saved because close may change it before the error is built.
      const int err = errno;
      ::close(fd);
      return base::OSError("stat", path, err);
    }
    *stamp = StampOf(st);
  }
  auto read = internal::ReadPrefix(fd, path, limit, buf);
  ::close(fd);
  return read;
}

base::Result<MessageStamp> Maildir::StampMessage(std::string_view domain, std::string_view local,
                                                 std::string_view folder,
                                                 std::string_view name) const {
  VT_TRY(ValidateMessageName(name));
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // Looks in the same order as ReadMessagePrefix and follows links as open does, so the stamps of
  // the two can be compared.
  std::string path =
      IsInboxName(folder) ? Join(base + "/cur", name) : Join(Join(base, folder), name);
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  if (rc != 0 && errno == ENOENT && IsInboxName(folder)) {
    path = Join(base + "/new", name);
    rc = ::stat(path.c_str(), &st);
  }
  if (rc != 0) return base::OSError("stat", path, errno);
  return StampOf(st);
}

base::Status Maildir::DeleteMessage(std::string_view domain, std::string_view local,
                                    std::string_view folder, std::string_view name,
                                    bool sync_dir) const {
  VT_ASSIGN_OR_RETURN(std::string path, MessagePath(domain, local, folder, name));
  struct stat st {};
  // The size must be read before the file is gone. lstat is used because unlink removes a link
  // itself, not its target; if the size cannot be read, nothing is taken off the usage.
  const int64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (base::Fs().UnlinkAt(AT_FDCWD, path.c_str(), 0) != 0) {
    return base::OSError("remove", path, errno);
  }
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  usage_->Add(base, -size);
  // A caller removing many messages can pass false and call SyncFolder once at the end. Until then
  // a crash may bring the file back. When the sync below fails, the message has still been removed
  // and uncounted.
  if (!sync_dir) return base::Ok();
  return base::SyncDir(ParentDir(path));
}

base::Status Maildir::DeleteMessages(std::string_view domain, std::string_view local,
                                     std::string_view folder, const std::vector<MessageFile>& files,
                                     std::vector<bool>* removed) const {
  // `removed` must not be null. It gets one flag for each file, in the same order, and a flag set
  // to true stays so even if the sync at the end fails.
  removed->assign(files.size(), false);
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  const bool inbox = IsInboxName(folder);
  // Each directory is opened once and every name removed relative to it, so no removal walks
  // the whole path again. [0]: new/ or the folder's directory, [1]: cur/.
  const std::string dirs[2] = {inbox ? base + "/new" : Join(base, folder), base + "/cur"};
  int fds[2] = {-1, -1};
  bool touched[2] = {false, false};
  for (int d = 0; d < (inbox ? 2 : 1); ++d) {
    // A directory that cannot be opened is no error here: its descriptor stays negative, the loop
    // passes over it, and files found nowhere else keep their flag at false.
    fds[d] = base::Fs().OpenAt(AT_FDCWD, dirs[d].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  int64_t freed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const MessageFile& f = files[i];
    if (!ValidateMessageName(f.name)) continue;
    // in_cur tells where the listing saw the file, which may be outdated. A file marked so is
    // looked for in cur/ (1) and then in new/ (0), an unmarked one the other way round.
    const int first = inbox && f.in_cur ? 1 : 0;
    for (int k = 0; k < (inbox ? 2 : 1); ++k) {
      const int d = k == 0 ? first : 1 - first;
      if (fds[d] < 0) continue;
      struct stat st {};
      if (::fstatat(fds[d], f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The file was found here, so a failed removal ends the search for it and leaves its flag
      // false.
      if (base::Fs().UnlinkAt(fds[d], f.name.c_str(), 0) != 0) break;
      freed += static_cast<int64_t>(st.st_size);
      touched[d] = true;
      (*removed)[i] = true;
      break;
    }
  }
  // One adjustment for the whole batch: removing files of 100 and 250 bytes changes the usage by
  // -350.
  usage_->Add(base, -freed);
  base::Status synced = base::Ok();
  for (int d = 0; d < 2; ++d) {
    // After a failed sync the other directory is not synced and the first error is the one
    // returned, but the loop runs on so that both descriptors are closed.
    if (touched[d] && synced) synced = base::SyncDirAt(fds[d], dirs[d]);
    if (fds[d] >= 0) base::Fs().Close(fds[d]);
  }
  return synced;
}

base::Status Maildir::SyncFolder(std::string_view domain, std::string_view local,
                                 std::string_view folder) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // For the inbox both directories are synced, since a removal may have touched either.
  const std::vector<std::string> dirs = IsInboxName(folder)
                                            ? std::vector{base + "/new", base + "/cur"}
                                            : std::vector{Join(base, folder)};
  for (const std::string& dir : dirs) {
    // A directory that is not there holds no change to keep.
    if (base::FileExists(dir)) VT_TRY(base::SyncDir(dir));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Maildir::ListFolders(std::string_view domain,
                                                            std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) {
    // A mailbox with no directory has no folders at all, not even the inbox.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::OSError("open", base, ec.value());
  }
  std::vector<std::string> custom;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::OSError("read", base, ec.value());
    std::error_code type_ec;
    // An entry whose type cannot be read is passed over like a plain file, without failing the
    // listing.
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!IsSystemFolder(name)) custom.push_back(name);
  }
  std::sort(custom.begin(), custom.end());
  // The inbox and the standard folders are listed whether or not their directories exist, ahead of
  // the sorted custom ones.
  out.emplace_back(kInbox);
  for (std::string_view f : kStandardFolders) out.emplace_back(f);
  out.insert(out.end(), custom.begin(), custom.end());
  return out;
}

base::Result<int64_t> Maildir::Quota(std::string_view domain, std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // The kept figure saves walking the mailbox; the files are measured only when the usage book has
  // none to give. The result is in bytes.
  if (auto kept = usage_->Kept(base)) return *kept;
  return MeasureQuota(domain, local);
}

base::Result<int64_t> Maildir::MeasureQuota(std::string_view domain, std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  // Taken before the walk, so that the figure is not dated later than the first files it counted.
  const auto now = std::chrono::steady_clock::now();
  VT_ASSIGN_OR_RETURN(const int64_t bytes, internal::UsageBook::Walk(base));
  usage_->Set(base, bytes, now);
  return bytes;
}

base::Status Maildir::SaveUsage() const { return usage_->Save(); }

// The path is put together from the names alone, without a look at the disk.
base::Result<std::string> Maildir::NewPath(std::string_view domain, std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  return base + "/new";
}

base::Result<std::string> Maildir::CurPath(std::string_view domain, std::string_view local) const {
  VT_ASSIGN_OR_RETURN(std::string base, MaildirPath(domain, local));
  return base + "/cur";
}

}  // namespace vt::maildir
