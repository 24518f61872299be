// Maildir: the node's mail store, one file per message under <root>/<domain>/<local>/Maildir/.
// new/ and cur/ together are the folder "INBOX"; Sent/, Drafts/, Trash/ and one flat directory
// per custom folder sit beside them; tmp/ holds messages while they are written. Message names
// are unique (nanoseconds, random bytes, host name) and a message enters its folder by rename,
// so any number of threads and processes may use one tree at once. Every change of a folder
// (a message stored, renamed, moved or removed) is on disk, its directory synced, before the
// call returns. The object holds the root and the mailboxes' usage figures (see Quota); it is
// thread-safe.
//
// Mailbox names: the domain and the local part are each one directory name, always in lower
// case (an address is canonical in lower case). "", ".", "..", and names holding "/" or NUL are
// refused with kInvalidArgument before the file system is touched. Message names are opaque; a
// name that is not a plain file name (empty, ".", "..", holding "/") is refused the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vt::maildir {

class IncomingMessage;
class MessageCache;
namespace internal {
class UsageBook;
}  // namespace internal

// The INBOX and the system directories ("cur", "new", "tmp", "Sent", "Drafts", "Trash").
inline constexpr std::string_view kInbox = "INBOX";
bool IsSystemFolder(std::string_view name);

// The folder-name rules: not empty, no "..", not starting with "/" or "\", only ASCII letters,
// digits, blanks, "-", "_" and ".", at most 255 bytes. The error names the first rule broken.
base::Status ValidateFolderName(std::string_view name);

// The names a mail client may give a folder (IMAP SELECT, EXAMINE, STATUS and APPEND):
// "INBOX", or a name that keeps the folder-name rules and is a folder directory of its own;
// "." (the Maildir itself) and "cur", "new" and "tmp" (the inbox's own directories) are refused,
// as is every name the rules refuse, which folder resolution would turn into the inbox.
base::Status ValidateClientFolder(std::string_view name);

// Checks one half of a mailbox address as a directory name (see above).
base::Status ValidateMailboxPart(std::string_view part);

// True when `local` is an RFC 5321 dot-atom without "/": atoms of letters, digits and
// "!#$%&'*+-=?^_`{|}~" joined by single dots, at most 64 bytes. Mailbox local parts must be one.
bool IsValidLocalPart(std::string_view local);

// One message file of a folder listing.
// What tells one content of a message file from another without reading it: a rewrite in place
// keeps the size but moves the modification time, a replacement changes the inode.
struct MessageStamp {
  int64_t size = -1;
  int64_t mtime_ns = 0;
  uint64_t ino = 0;
  bool operator==(const MessageStamp&) const = default;
};

struct MessageFile {
  std::string name;
  int64_t size = 0;     // bytes, when the listing asked for sizes
  bool in_cur = false;  // INBOX: the file lies in cur/, else in new/
};

class Maildir {
 public:
  // `usage_refresh`: how old a usage figure grows before a walk in the background corrects it
  // (see Quota); `usage_settled`: how long before SaveUsage a mailbox's directories must have
  // last changed for its figure to be saved (a change within the same tick of the file
  // system's clock could leave their times equal).
  explicit Maildir(std::string root,
                   std::chrono::steady_clock::duration usage_refresh = kUsageRefresh,
                   std::chrono::nanoseconds usage_settled = std::chrono::seconds(1));
  ~Maildir();

  const std::string& Root() const { return root_; }

  // Creates new, cur, tmp, Sent, Drafts and Trash (mode 0750, with parents) in that order.
  // Existing directories stay. Error: "create <path>: <cause>".
  base::Status Init(std::string_view domain, std::string_view local) const;
  // Removes <domain>/<local> and everything below it; a missing tree is no error.
  base::Status Remove(std::string_view domain, std::string_view local) const;

  // Stores `message` in new/ through tmp/: the file is written, synced and renamed, and new/ is
  // synced, so a delivered message survives a crash and is never seen half-written. With
  // `quota_mb` > 0 a mailbox already using at least that many whole MB is refused with
  // kResourceExhausted "mailbox quota exceeded (%d MB used of %d MB)". Returns the file name.
  base::Result<std::string> Deliver(std::string_view domain, std::string_view local,
                                    std::string_view message, int64_t quota_mb) const;
  // Stores `message` in the folder (its directory created as needed) through tmp/ as Deliver
  // does; no quota. `info` is a Maildir info suffix (":2,S") the name gets; an inbox message
  // with one goes into cur/, without one into new/. Returns the file name, suffix included.
  base::Result<std::string> DeliverToFolder(std::string_view domain, std::string_view local,
                                            std::string_view folder, std::string_view message,
                                            std::string_view info = "") const;

  // Begins a message of the folder written as its bytes arrive (see IncomingMessage), which
  // goes where DeliverToFolder would put it. With `quota_bytes` > 0, a write that takes the
  // mailbox's usage past it fails.
  base::Result<std::unique_ptr<IncomingMessage>> BeginMessage(std::string_view domain,
                                                              std::string_view local,
                                                              std::string_view folder,
                                                              std::string_view info,
                                                              int64_t quota_bytes) const;

  // Message names of a folder: INBOX lists new/ and cur/ together in byte order; other folders
  // their own directory. Dot files and directories are skipped; a missing directory is empty.
  base::Result<std::vector<std::string>> ListMessages(std::string_view domain,
                                                      std::string_view local,
                                                      std::string_view folder) const;
  // How many names ListMessages gives, counted without listing them. With a cache, a directory
  // whose listing the cache still holds (see MessageCache) is counted from that listing, which
  // leaves out names whose file was gone when it was read (a dangling link).
  base::Result<size_t> CountMessages(std::string_view domain, std::string_view local,
                                     std::string_view folder,
                                     const MessageCache* cache = nullptr) const;
  // ListMessages with each file's size and place, read in the same pass over the directories
  // (a file that vanishes during the pass is left out). With a cache, a directory whose
  // listing the cache still holds (see MessageCache) is not read again.
  base::Result<std::vector<MessageFile>> ListMessageFiles(std::string_view domain,
                                                          std::string_view local,
                                                          std::string_view folder,
                                                          MessageCache* cache = nullptr) const;
  // ListMessageFiles, shared: while the folder's directories are unchanged, every call with
  // the same cache gives the same listing (the one the cache holds), copied by nobody and
  // changed by nobody.
  base::Result<std::shared_ptr<const std::vector<MessageFile>>> ShareMessageFiles(
      std::string_view domain, std::string_view local, std::string_view folder,
      MessageCache* cache) const;
  // The whole message, or at most its first `limit` bytes.
  base::Result<std::string> GetMessage(std::string_view domain, std::string_view local,
                                       std::string_view folder, std::string_view name) const;
  base::Result<std::string> GetMessagePrefix(std::string_view domain, std::string_view local,
                                             std::string_view folder, std::string_view name,
                                             size_t limit) const;
  // GetMessagePrefix into the caller's buffer, which is grown to `limit` bytes once and reused
  // (no fresh zero-filled string per message); the view of the bytes read lives in `buf`.
  // With `stamp`, also the stamp of the file read, taken before its bytes.
  base::Result<std::string_view> ReadMessagePrefix(std::string_view domain, std::string_view local,
                                                   std::string_view folder, std::string_view name,
                                                   size_t limit, std::string& buf,
                                                   MessageStamp* stamp = nullptr) const;
  // The stamp of the message file the lookup finds.
  base::Result<MessageStamp> StampMessage(std::string_view domain, std::string_view local,
                                          std::string_view folder, std::string_view name) const;
  // Removes the message and (unless the caller syncs the folder itself, once for several, with
  // SyncFolder) syncs its directory.
  base::Status DeleteMessage(std::string_view domain, std::string_view local,
                             std::string_view folder, std::string_view name,
                             bool sync_dir = true) const;
  // Removes the folder's messages `files` (entries of its listing; an inbox message is looked
  // for where the listing found it, then in the other directory) each on its own: `removed`
  // gets, per entry, whether its file went. Then syncs the folder's directories once, when any
  // went; the status is the sync's (an error: the removals may not survive a crash).
  base::Status DeleteMessages(std::string_view domain, std::string_view local,
                              std::string_view folder, const std::vector<MessageFile>& files,
                              std::vector<bool>* removed) const;
  // Makes the removals and renames in the folder's directories (INBOX: new/ and cur/) durable.
  base::Status SyncFolder(std::string_view domain, std::string_view local,
                          std::string_view folder) const;
  // Where the message lookup finds the message (INBOX: cur/ when it is there, else new/).
  base::Result<std::string> MessagePath(std::string_view domain, std::string_view local,
                                        std::string_view folder, std::string_view name) const;

  // "INBOX", "Sent", "Drafts", "Trash", then every other subdirectory of Maildir/ in byte
  // order. A mailbox without Maildir/ has no folders.
  base::Result<std::vector<std::string>> ListFolders(std::string_view domain,
                                                     std::string_view local) const;

  // Bytes of every non-directory entry below Maildir/ (all folders, tmp/ and state files). The
  // figure is measured by a walk of the tree at the first call for a mailbox and from then on
  // kept current by this object's own deliveries, stores into folders and removals, so a call
  // costs no walk. Files written or removed by others count once a walk in the background has
  // corrected the figure: a call finding it older than kUsageRefresh still gives it and queues
  // that walk (one at a time per mailbox, on one task of this object).
  base::Result<int64_t> Quota(std::string_view domain, std::string_view local) const;
  static constexpr auto kUsageRefresh = std::chrono::seconds(60);
  // The same, always measured by a walk now (the figure Quota keeps is set to it): for showing
  // the usage, where files written by others must count at once.
  base::Result<int64_t> MeasureQuota(std::string_view domain, std::string_view local) const;
  // Saves the usage figures for the next start (at an orderly stop, once nothing writes mail
  // any more): the first Quota of a mailbox after the start then gives the saved figure without
  // a walk while none of the mailbox's directories has changed since.
  base::Status SaveUsage() const;

  base::Result<std::string> NewPath(std::string_view domain, std::string_view local) const;
  base::Result<std::string> CurPath(std::string_view domain, std::string_view local) const;

 private:
  // <root>/<domain>/<local>/Maildir, both halves checked and lower-cased.
  base::Result<std::string> MaildirPath(std::string_view domain, std::string_view local) const;
  // The directory a folder name resolves to (a name breaking the rules is INBOX, i.e. new/).
  base::Result<std::string> FolderDir(std::string_view domain, std::string_view local,
                                      std::string_view folder) const;
  base::Result<std::vector<MessageFile>> ListFolderFiles(std::string_view domain,
                                                         std::string_view local,
                                                         std::string_view folder, bool sizes) const;

  friend class IncomingMessage;
  // The Maildir directory and the directory of `folder` a message with `info` goes to, both
  // created as needed (tmp/ too).
  base::Result<std::pair<std::string, std::string>> DeliveryDirs(std::string_view domain,
                                                                 std::string_view local,
                                                                 std::string_view folder,
                                                                 std::string_view info) const;
  // Adds `delta` bytes to the usage figure of the Maildir `base`, when it has one.
  void CountUsage(const std::string& base, int64_t delta) const;

  // Stores `message` under a fresh name (plus `info`) in the directory `dir` of the Maildir
  // `base` through base/tmp/, and counts it in the mailbox's usage figure.
  base::Result<std::string> Store(const std::string& base, const std::string& dir,
                                  std::string_view message, std::string_view info) const;

  std::string root_;
  std::unique_ptr<internal::UsageBook> usage_;
};

// A fresh message file name "<nanoseconds>.<hex of 16 hex digits>.<host>".
std::string NewMessageName();

}  // namespace vt::maildir
