// The UID list file of a mail folder as it may be found on disk (written by this node, by
// another server, or damaged). The list is opened, asked for the UIDs of known and new names,
// written and opened again: a new name gets a UID no other name has, and every name keeps its
// UID across the save.
#include <algorithm>
#include <fstream>

#include "maildir/uidlist.h"
#include "support.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  static testing::TempDir* dir = new testing::TempDir();
  const std::string path = dir->Join(std::string(maildir::kUIDListFile));
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), size);
  auto list = maildir::UIDList::Open(dir->path());
  if (!list) return 0;
  // Names from the file's own lines (what follows the first blank of each), when they could be
  // file names, then two new ones.
  std::vector<std::string> names;
  for (const std::string_view line : fuzz::SplitParts(fuzz::Text(data, size), '\n')) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || names.size() >= 16) continue;
    const std::string_view name = line.substr(blank + 1);
    if (!name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos) {
      names.emplace_back(name);
    }
  }
  const size_t listed = names.size();
  for (const char* fresh : {"fresh.one:2,S", "fresh.two"}) {
    if (std::find(names.begin(), names.end(), fresh) == names.end()) names.emplace_back(fresh);
  }
  // Asked twice: a list that runs out of UIDs numbers the folder afresh, which changes the UIDs
  // handed out before; the second answers must stand.
  for (const auto& n : names) (void)(*list)->GetUID(n);
  std::vector<uint32_t> uids;
  for (const auto& n : names) uids.push_back((*list)->GetUID(n));
  // A new name gets a UID of its own, never 0, below the next UID.
  for (size_t i = listed; i < names.size(); ++i) {
    if (uids[i] == 0 || uids[i] >= (*list)->NextUID())
      fuzz::Fail("a new UID is 0 or not below the next UID", std::to_string(uids[i]));
    for (size_t j = 0; j < names.size(); ++j) {
      if (j != i && uids[j] == uids[i] &&
          maildir::MessageBaseName(names[j]) != maildir::MessageBaseName(names[i])) {
        fuzz::Fail("a new name got a UID already given", std::to_string(uids[i]));
      }
    }
  }
  if (!(*list)->Flush()) return 0;
  list->reset();
  auto again = maildir::UIDList::Open(dir->path());
  if (!again) fuzz::Fail("a written UID list does not open", again.error().message());
  for (size_t i = 0; i < names.size(); ++i) {
    if ((*again)->GetUID(names[i]) != uids[i]) fuzz::Fail("a UID changed across a save", names[i]);
  }
  return 0;
}
