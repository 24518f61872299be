// The one walk that measures a directory tree: the bytes of every entry that is not a
// directory, symbolic links counted with their own size and never followed (subdirectories are
// opened relative to their parent with O_NOFOLLOW, so one swapped for a link is not walked).
// Entries are visited depth first, the directory itself first and each directory's entries in
// byte order, so an entry limit always cuts the same walk short. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace vt::base {

struct DirSizeOptions {
  // The walk ends incomplete once more entries than this were visited, the root included; 0 or
  // less: no limit. A stop request ends it incomplete too.
  int64_t max_entries = 0;
  std::stop_token stop;
  // Whether an entry whose own information cannot be read (one that went while the walk ran)
  // fails the walk; otherwise it is counted without a size.
  bool fail_on_unreadable_entry = false;
  // Whether a root that is a symbolic link is measured as the directory it names; otherwise it
  // counts with the link's own size.
  bool follow_root_link = false;
};

struct DirSize {
  uint64_t bytes = 0;
  bool complete = true;
};

// Measures `dir` into `*out` (added to what it holds). The first error (a missing root, a
// directory that cannot be opened or read) ends the walk and is returned; `*out` then holds
// the sum so far.
Status MeasureDir(const std::string& dir, const DirSizeOptions& options, DirSize* out);

}  // namespace vt::base
