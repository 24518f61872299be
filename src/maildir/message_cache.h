// MessageCache keeps, per message of one folder, what searching needs from the message's bytes
// (header lines chosen by the caller), so that a repeated search reads no file that has not
// changed, and the folder's last directory listings (names and sizes), so that a repeated
// SELECT of an unchanged folder neither reads the directories nor looks at each file. A
// listing is reused only while its directory's change time (ctime, which every entry added,
// removed or renamed moves on and which, unlike the modification time, no program can set back)
// is the one it was read under and it was read more than a second after that time, so that a
// change within the file system's time granularity cannot hide behind an equal time. Entries are
// keyed by the message's base name (a flag change, which renames the file, keeps its entry; flags
// themselves come from the current name) and checked against the file's size from the directory
// listing: an entry of another size is stale and is neither returned nor kept. Its user also
// checks an entry's stamp (size, modification time and inode) against the file's own, since a
// rewrite in place keeps the size and the directory's change time. The cache lives in
// memory only, shared by the folder's UIDList and the node's FolderCaches (which keep it past the
// folder's last session), so no copy on disk can mislead it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "maildir/maildir.h"

namespace vt::maildir {

// What the cache holds for one message file.
struct CachedHeaders {
  int64_t size = 0;                // the size of the file these lines were read from
  std::vector<std::string> lines;  // the caller's choice of header lines
  MessageStamp stamp;              // the file's stamp when read (size -1: not known)
};

class MessageCache {
 public:
  // The entry of the file `name` when one was stored for its base name and `size`.
  std::shared_ptr<const CachedHeaders> Find(std::string_view name, int64_t size) const;
  // Stores (or replaces) the entry of the file `name`.
  void Store(std::string_view name, std::shared_ptr<const CachedHeaders> entry);
  // When the cache holds more entries than `files` has messages, drops those of messages not in
  // `files` or of another size there, so the cache never holds more entries than the folder
  // has messages.
  void Retain(const std::vector<MessageFile>& files);
  size_t size() const;
  // What the cache holds, for bounding a set of caches: its entries plus the files of its
  // listings (a row holds only pointers to entries, and is not counted).
  size_t Weight() const;

  // The stored listing of `dir` when it was read under the change time `ctime_ns` and at least
  // a second after it.
  std::shared_ptr<const std::vector<MessageFile>> FindListing(std::string_view dir,
                                                              int64_t ctime_ns) const;
  using Files = std::shared_ptr<const std::vector<MessageFile>>;
  // Stores the listing of `dir`, read (from `read_at_ns` on, wall clock) while the directory's
  // change time was `ctime_ns`; returns it as FindListing will.
  std::shared_ptr<const std::vector<MessageFile>> StoreListing(std::string_view dir,
                                                               int64_t ctime_ns, int64_t read_at_ns,
                                                               std::vector<MessageFile> files);

  // The inbox's listing merged from the listings of its new/ and cur/ directories, when one
  // was stored for exactly those two listings (the same objects, which the cache holds with it,
  // so no other listing can take their place): every session selecting an unchanged inbox
  // shares one.
  Files FindMerged(const Files& new_files, const Files& cur_files) const;
  void StoreMerged(Files new_files, Files cur_files, Files merged);

  // The entries of a listing's files in its order (null where a file could not be read), left
  // by a search that looked at every file of that listing, for the next session that searches
  // the same listing (the same object, which the cache holds with it) to start from.
  using Row = std::vector<std::shared_ptr<const CachedHeaders>>;
  std::shared_ptr<const Row> FindRow(const Files& files) const;
  void StoreRow(Files files, std::shared_ptr<const Row> row);

 private:
  struct Listing {
    int64_t ctime_ns = 0;
    int64_t read_at_ns = 0;
    std::shared_ptr<const std::vector<MessageFile>> files;
  };

  struct Merged {
    Files new_files, cur_files, files;
  };

  mutable base::SharedMutex mu_;
  std::map<std::string, Listing, std::less<>> listings_ VT_GUARDED_BY(mu_);
  Merged merged_ VT_GUARDED_BY(mu_);
  Files row_files_ VT_GUARDED_BY(mu_);
  std::shared_ptr<const Row> row_ VT_GUARDED_BY(mu_);
  // Hashed, not ordered: a search looks up every message of the folder, and names share long
  // prefixes (their time).
  std::unordered_map<std::string, std::shared_ptr<const CachedHeaders>, base::TextHash,
                     std::equal_to<>>
      entries_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::maildir
