// The file operations behind the file manager's endpoints, each reaching its paths through a
// Tree (beneath the resolved base). Paths are relative to the base ("." for the base itself).
// Stateless; any number may run at once, meeting only in the file system.
#pragma once

#include <sys/stat.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_names.h"
#include "base/result.h"
#include "base/time.h"
#include "files/tree.h"

namespace vt::files {

struct DirEntry {
  std::string name;
  struct stat st;  // of the entry itself (a link is not followed)
};

// The entries of directory `rel`, sorted by name (byte order); an entry whose information
// cannot be read, and the node's own temporary files, are left out.
base::Result<std::vector<DirEntry>> ListDir(const Tree& tree, std::string_view rel);

// The whole content of the regular file open as `fd`.
base::Result<std::string> ReadAll(int fd, const std::string& shown);

// Replaces the content of `rel` (whose parent exists) by writing a temporary file in the same
// directory and renaming it into place, so a failed write leaves the old file as it was. An
// existing file keeps its mode and, where the process may set them, its owner and group; a new
// file gets mode 0640 less the file-creation mask. A directory in the way is an error.
base::Status WriteReplacing(const Tree& tree, std::string_view rel, std::string_view content);

// Sets the permission bits of `rel` (links on the way followed beneath the base) to `mode`.
base::Status ChmodAt(const Tree& tree, std::string_view rel, mode_t mode);

// Permission bits (mask 0777) as octal digits without a leading zero ("755", "0").
std::string ModeText(mode_t mode);
// Modification time of `st`.
base::Time ModTime(const struct stat& st);

struct SearchHit {
  std::string rel;  // relative to the base
  std::string name;
  struct stat st;
};

struct SearchOutcome {
  std::vector<SearchHit> results;
  std::vector<std::string> warnings;
};

// Depth-first walk from `start` (itself first, entries in name order, links not followed),
// matching `pattern` against each entry's name. Entries more than `max_depth` separators below
// the start are skipped; the walk ends once `max_results` matched. A directory that cannot be
// read for lack of permission adds "access denied: <path from the start>". A malformed pattern
// fails with "invalid search pattern: syntax error in pattern". A missing start finds nothing.
base::Result<SearchOutcome> Search(const Tree& tree, std::string_view start,
                                   std::string_view pattern, size_t max_results, int max_depth);

// The kinds of temporary names (base::TemporaryName) the file manager writes: file writes and
// archives being made, files being unpacked, uploads, and files an unpacking replaced (kept until
// the unpacking is complete).
inline constexpr std::string_view kWriteTag = base::kAtomicWriteTag;
inline constexpr std::string_view kExtractTag = base::kExtractTag;
inline constexpr std::string_view kUploadTag = base::kUploadTag;
inline constexpr std::string_view kReplacedTag = base::kReplacedTag;

// Removes the temporary files below `base` that an earlier run left: those of the node's form
// (base::IsNodeTemporaryName) last changed before `cutoff`, the time this process started.
// Gives the number removed.
int SweepStaleTemporaries(const std::string& base, base::Time cutoff, std::stop_token stop = {});

}  // namespace vt::files
