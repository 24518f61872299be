/*
 * Answers lookups of header entries, directory listings, one merged listing and one row of
 * entries, all behind a single reader/writer lock. Results are shared pointers to const data, so a
 * caller can keep using one after its slot is replaced. The merged listing and the row are matched
 * by pointer, not content: a directory read again yields a new object, and both then miss even if
 * its files are equal.
 */
#include "maildir/message_cache.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "maildir/uidlist.h"

namespace vt::maildir {

std::shared_ptr<const CachedHeaders> MessageCache::Find(std::string_view name, int64_t size) const {
  base::ReaderLock lock(mu_);
  auto it = entries_.find(MessageBaseName(name));
  if (it == entries_.end() || it->second->size != size) return nullptr;
  return it->second;
}

void MessageCache::Store(std::string_view name, std::shared_ptr<const CachedHeaders> entry) {
  const std::string_view key = MessageBaseName(name);
  base::WriterLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

void MessageCache::Retain(const std::vector<MessageFile>& files) {
  {
    // Entries are only made for listed messages, and Find checks sizes: a pass is needed only
    // once the cache holds more entries than the folder has messages.
    base::ReaderLock lock(mu_);
    // With 2 entries and 2 files nothing is examined, even if one entry belongs to a message that
    // has gone.
    if (entries_.size() <= files.size()) return;
  }
  // The keys are views into the names in `files`. The map is built before the writer lock is
  // taken, so lookups are not held up meanwhile.
  std::unordered_map<std::string_view, int64_t> listed;
  listed.reserve(files.size());
  for (const MessageFile& f : files) listed.emplace(MessageBaseName(f.name), f.size);
  base::WriterLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto found = listed.find(it->first);
    const bool keep = found != listed.end() && found->second == it->second->size;
    it = keep ? std::next(it) : entries_.erase(it);
  }
}

std::shared_ptr<const std::vector<MessageFile>> MessageCache::FindListing(std::string_view dir,
                                                                          int64_t ctime_ns) const {
  constexpr int64_t kSettled = 1'000'000'000;
  base::ReaderLock lock(mu_);
  auto it = listings_.find(dir);
  // Exactly one second is too little: for a change at 100 s, a read at 101 s misses and one at 102
  // s holds.
  if (it == listings_.end() || it->second.ctime_ns != ctime_ns ||
      it->second.read_at_ns - ctime_ns <= kSettled) {
    return nullptr;
  }
  return it->second.files;
}

std::shared_ptr<const std::vector<MessageFile>> MessageCache::StoreListing(
    std::string_view dir, int64_t ctime_ns, int64_t read_at_ns, std::vector<MessageFile> files) {
  Listing listing{ctime_ns, read_at_ns,
                  std::make_shared<const std::vector<MessageFile>>(std::move(files))};
  // Copied before `listing` is moved from, so the caller gets its files even when FindListing
  // would refuse them as read too soon.
  Files stored = listing.files;
  base::WriterLock lock(mu_);
  auto it = listings_.find(dir);
  if (it == listings_.end()) {
    listings_.emplace(std::string(dir), std::move(listing));
  } else {
    it->second = std::move(listing);
  }
  return stored;
}

MessageCache::Files MessageCache::FindMerged(const Files& new_files, const Files& cur_files) const {
  base::ReaderLock lock(mu_);
  if (merged_.files == nullptr || merged_.new_files != new_files ||
      merged_.cur_files != cur_files) {
    return nullptr;
  }
  return merged_.files;
}

void MessageCache::StoreMerged(Files new_files, Files cur_files, Files merged) {
  // Declared ahead of the lock because locals are destroyed in reverse order.
  Merged replaced;
  base::WriterLock lock(mu_);
  // The listings replaced go once the lock is given up.
  replaced =
      std::exchange(merged_, {std::move(new_files), std::move(cur_files), std::move(merged)});
}

std::shared_ptr<const MessageCache::Row> MessageCache::FindRow(const Files& files) const {
  base::ReaderLock lock(mu_);
  return row_files_ == files ? row_ : nullptr;
}

void MessageCache::StoreRow(Files files, std::shared_ptr<const Row> row) {
  base::WriterLock lock(mu_);
  // Swapped into the parameters, the row and listing replaced go once the lock is given up.
  std::swap(row_files_, files);
  // Both swaps happen under one lock, so FindRow cannot pair a row with another listing.
  std::swap(row_, row);
}

size_t MessageCache::size() const {
  base::ReaderLock lock(mu_);
  return entries_.size();
}

size_t MessageCache::Weight() const {
  base::ReaderLock lock(mu_);
  size_t weight = entries_.size();
  // StoreListing always sets `files`, so only the merged listing needs a null check. Its files
  // count again: 8 entries, listings of 3 and 5 and their merge of 8 weigh 24.
  for (const auto& [dir, listing] : listings_) weight += listing.files->size();
  if (merged_.files != nullptr) weight += merged_.files->size();
  return weight;
}

}  // namespace vt::maildir
