// Names and paths of the backup directory: backup names, joining names from outside (backup
// names, archive entry names) below a directory without leaving it, and the checksum file next
// to each archive. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::backup {

inline constexpr std::string_view kNamePrefix = "morvek-backup-";
inline constexpr std::string_view kNameSuffix = ".tar.gz";
inline constexpr std::string_view kChecksumSuffix = ".sha256";

// True for the names List shows: the backup prefix and the ".tar.gz" ending.
bool IsBackupName(std::string_view name);

// `dir` joined with `name` when name is one plain file name; else "invalid backup name" (empty,
// absolute, holding a separator) or "invalid path" (".", "..").
base::Result<std::string> SafeBackupPath(const std::string& dir, std::string_view name);
// The absolute path of `rel` below `base`, with "\" read as "/"; "invalid path" for an empty or
// absolute `rel` or one that leaves `base`.
base::Result<std::string> SafeJoinInside(const std::string& base, std::string_view rel);

// The checksum line of an archive: 64 hexadecimal digits, two blanks and the file name.
std::string ChecksumLine(std::string_view hex, std::string_view file_name);
// The first field of the checksum file of `archive_path`; NotFound when there is none,
// "invalid checksum file format" when it is empty.
base::Result<std::string> ReadChecksumFile(const std::string& archive_path);

}  // namespace vt::backup
