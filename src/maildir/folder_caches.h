// FolderCaches keeps what the sessions of a folder built past the folder's last session: its
// MessageCache and its UID list (parked, see UIDList::Park), so that a client that logs in,
// selects, searches and logs out (webmail, phones) finds the listings, header lines and UIDs the
// previous session read instead of reading every file again. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "maildir/message_cache.h"
#include "maildir/uidlist.h"

namespace vt::maildir {

// Bounded: at most `max_folders` folders whose weights (MessageCache::Weight plus the names of
// the kept list) sum to at most `max_weight`; the least recently used go first, never the one just
// used. What is kept is checked before use as any other: a listing holds only for its directory's
// unchanged change time, an entry only for its file's size, modification time and inode, and a
// list only while its file is unchanged (UIDList::Unchanged), so a folder changed while nobody had
// it open is read afresh.
class FolderCaches {
 public:
  FolderCaches(size_t max_folders, size_t max_weight)
      : max_folders_(max_folders), max_weight_(max_weight) {}

  // The kept cache of the folder directory `dir`, or a new empty one, kept from now on; either
  // becomes the most recently used.
  std::shared_ptr<MessageCache> Get(std::string_view dir);
  // The folder's kept UID list, no longer kept (its cache stays), when one is kept and still
  // Unchanged; null otherwise (one that changed is dropped, unsaved: it has nothing pending).
  std::unique_ptr<UIDList> TakeList(std::string_view dir);
  // Keeps the parked `list` as the folder's, with its cache as the folder's cache; the folder
  // becomes the most recently used.
  void KeepList(std::string_view dir, std::unique_ptr<UIDList> list);

  // The number of folders kept, and of those the number with a kept list.
  size_t size() const;
  size_t lists() const;

 private:
  struct Folder {
    std::string dir;
    std::shared_ptr<MessageCache> cache;  // never null
    std::unique_ptr<UIDList> list;        // parked; null when none is kept
  };
  using Folders = std::list<Folder>;

  // Makes the folder of `dir` (added, with an empty cache, when missing) the most recently used.
  Folder& Use(std::string_view dir) VT_REQUIRES(mu_);
  // Moves the least recently used folders past the bounds into `dropped`, to be destroyed once
  // mu_ is given up.
  void Trim(Folders& dropped) VT_REQUIRES(mu_);

  const size_t max_folders_;
  const size_t max_weight_;
  mutable base::Mutex mu_;
  // Most recently used first; a handful of folders, so found by a scan.
  Folders kept_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::maildir
