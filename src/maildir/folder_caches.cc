/*
 * Keeps folders in one list ordered by use, and the public calls that name a folder first move it
 * to the front through Use. Trim then cuts from the back, so the folder just used survives.
 * Removed folders are handed to a local list declared before the lock, and are therefore destroyed
 * after the mutex is released.
 */
#include "maildir/folder_caches.h"

#include <algorithm>
#include <utility>

namespace vt::maildir {

FolderCaches::Folder& FolderCaches::Use(std::string_view dir) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Folder& f) { return f.dir == dir; });
  if (it != kept_.end()) {
    // Relinks the node without copying it, so the cache and list stay in place.
    kept_.splice(kept_.begin(), kept_, it);
  } else {
    kept_.push_front({std::string(dir), std::make_shared<MessageCache>(), nullptr});
  }
  return kept_.front();
}

void FolderCaches::Trim(Folders& dropped) {
  // Weighed now, not when stored: a kept cache grows while sessions use it.
  auto weigh = [](const Folder& f) { return f.cache->Weight() + (f.list ? f.list->size() : 0); };
  size_t weight = 0;
  for (const Folder& f : kept_) weight += weigh(f);
  // With a limit of two folders, c, b, a loses a. A single folder stays even when overweight.
  while (kept_.size() > 1 && (kept_.size() > max_folders_ || weight > max_weight_)) {
    weight -= std::min(weight, weigh(kept_.back()));
    dropped.splice(dropped.end(), kept_, std::prev(kept_.end()));
  }
}

std::shared_ptr<MessageCache> FolderCaches::Get(std::string_view dir) {
  Folders dropped;
  base::MutexLock lock(mu_);
  std::shared_ptr<MessageCache> cache = Use(dir).cache;
  Trim(dropped);
  return cache;
}

std::unique_ptr<UIDList> FolderCaches::TakeList(std::string_view dir) {
  std::unique_ptr<UIDList> list;
  {
    Folders dropped;
    base::MutexLock lock(mu_);
    list = std::move(Use(dir).list);
    Trim(dropped);
  }
  // Looked at outside the lock: it asks the file system.
  if (list != nullptr && !list->Unchanged()) list.reset();
  return list;
}

void FolderCaches::KeepList(std::string_view dir, std::unique_ptr<UIDList> list) {
  Folders dropped;
  std::unique_ptr<UIDList> replaced;
  base::MutexLock lock(mu_);
  Folder& f = Use(dir);
  // Must precede the move below, which leaves list null.
  f.cache = list->shared_cache();
  replaced = std::exchange(f.list, std::move(list));
  Trim(dropped);
}

size_t FolderCaches::size() const {
  base::MutexLock lock(mu_);
  return kept_.size();
}

size_t FolderCaches::lists() const {
  base::MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(kept_.begin(), kept_.end(), [](const Folder& f) { return f.list != nullptr; }));
}

}  // namespace vt::maildir
