/*
 * Checks backup names, joins names from outside to a base directory, and formats and reads
 * checksum lines. SafeBackupPath accepts a single file name and passes it on to SafeJoinInside,
 * which cleans both sides as text and compares the results, so the target need not exist.
 */
#include "backup/paths.h"

#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vt::backup {

bool IsBackupName(std::string_view name) {
  // The strict comparison asks for at least one character between prefix and suffix: they take 14
  // + 7 = 21 characters, so "morvek-backup-.tar.gz" itself is refused.
  return name.size() > kNamePrefix.size() + kNameSuffix.size() &&
         base::StartsWith(name, kNamePrefix) && base::EndsWith(name, kNameSuffix);
}

base::Result<std::string> SafeBackupPath(const std::string& dir, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('/') != std::string_view::npos) {
    return base::InvalidArgument("invalid backup name");
  }
  return SafeJoinInside(dir, name);
}

base::Result<std::string> SafeJoinInside(const std::string& base_dir, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return base::InvalidArgument("invalid path");
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(base_dir, ec);
  if (ec) return base::InvalidArgument("invalid base directory: " + ec.message());
  const std::string base = base::CleanPath(absolute.string());
  std::string slashed(rel);
  // Must come before the cleaning, so that "..\x" is seen as "../x" and refused below.
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string cleaned = base::CleanPath(slashed);
  // Cleaning moves any climb to the front: "data/../../x" becomes "../x". The slash in the prefix
  // test keeps a name such as "..data" valid.
  if (cleaned == "." || cleaned == ".." || base::StartsWith(cleaned, "../") ||
      cleaned.front() == '/') {
    return base::InvalidArgument("invalid path");
  }
  const std::string joined = base::CleanPath(base + "/" + cleaned);
  if (joined == base || !base::IsPathInside(joined, base)) {
    return base::InvalidArgument("invalid path");
  }
  return joined;
}

std::string ChecksumLine(std::string_view hex, std::string_view file_name) {
  return std::string(hex) + "  " + std::string(file_name) + "\n";
}

base::Result<std::string> ReadChecksumFile(const std::string& archive_path) {
  const std::string path = archive_path + std::string(kChecksumSuffix);
  if (!base::FileExists(path)) return base::NotFound("no checksum file");
  VT_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::string_view t = base::TrimSpace(text);
  // Without a blank, end is npos and substr takes the whole text, so a bare digest is read too.
  const size_t end = t.find_first_of(" \t\r\n");
  std::string_view field = t.substr(0, end);
  if (field.empty()) return base::InvalidArgument("invalid checksum file format");
  return std::string(field);
}

}  // namespace vt::backup
