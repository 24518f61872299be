// tar.gz and zip archives below the file manager's base, through libarchive, as streams (entry
// data is copied through a buffer). Creation walks the requested paths beneath the base and
// never into the archive it writes, which appears under its name only when complete.
// Extraction screens every entry name, holds every target inside the output directory,
// applies the name policy, caps the entries and bytes, refuses names that collide as file and
// directory, and writes nothing unless the whole archive is accepted: files go to temporary
// names and are renamed into place at the end; a failure removes everything it made and puts
// back every file it had replaced. Stateless; any number may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "files/policy.h"
#include "files/tree.h"

namespace vt::files {

inline constexpr int64_t kMaxArchiveInput = 104857600;  // largest archive that is unpacked

// Whether an archive entry name may be unpacked: not empty, not absolute, no "..", no
// backslash, no control character.
bool IsValidArchivePath(std::string_view name);

// Writes the archive `out_rel` ("tar.gz" or "zip") holding the resolved paths `paths` (all
// relative to the tree), entry names relative to `base_rel`. Gives the number of regular
// files written.
base::Result<int> CreateArchive(const Tree& tree, std::string_view format, std::string_view out_rel,
                                const std::vector<std::string>& paths, std::string_view base_rel);

struct ExtractLimits {
  int max_files = 10000;
  int64_t max_bytes = 1073741824;
};

// Refuses a file the archive would write, by its path relative to the tree (the name policy).
using ExtractCheck = std::function<std::optional<Refusal>(std::string_view rel, bool is_dir)>;

struct ExtractOutcome {
  int entries = 0;  // entries read (directories and skipped entries included)
  std::optional<base::Error> error;
  // A refusal of `check`, with the entry's name appended, or 400 for an entry name holding a
  // control character or names that collide as file and directory.
  std::optional<Refusal> refusal;
};

// Unpacks `archive_rel` ("tar.gz" or "zip") into the existing directory `out_rel`.
ExtractOutcome ExtractArchive(const Tree& tree, std::string_view format,
                              std::string_view archive_rel, std::string_view out_rel,
                              const ExtractLimits& limits, const ExtractCheck& check);

}  // namespace vt::files
