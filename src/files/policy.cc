/*
 * Decides whether a client's file name and content may be stored, and under which name. An upload
 * passes its raw name through SanitizeFilename, the result through the extension check, and the
 * written file through the signature check, which expects the lower-case extension LowerExtension
 * returns. GenerateUniqueName comes in only when the wanted name is taken. The extension tables
 * hold lower-case entries with their dot, because they are compared exactly.
 */
#include "files/policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/strings.h"
#include "files/pathutil.h"

namespace vt::files {
namespace {

constexpr std::string_view kBlocked[] = {".exe", ".bat", ".cmd", ".com",
                                         ".vbs", ".ps1", ".sh",  ".bash"};
constexpr std::string_view kAllowed[] = {
    ".jpg",  ".jpeg", ".png",  ".gif", ".webp", ".svg", ".ico",  ".bmp",       ".pdf",  ".doc",
    ".docx", ".xls",  ".xlsx", ".ppt", ".pptx", ".txt", ".md",   ".rtf",       ".csv",  ".odt",
    ".ods",  ".zip",  ".tar",  ".gz",  ".tgz",  ".bz2", ".xz",   ".7z",        ".rar",  ".html",
    ".htm",  ".css",  ".js",   ".ts",  ".jsx",  ".tsx", ".json", ".xml",       ".yaml", ".yml",
    ".toml", ".py",   ".rb",   ".php", ".java", ".go",  ".rs",   ".c",         ".h",    ".cpp",
    ".cxx",  ".cs",   ".sql",  ".log", ".conf", ".cfg", ".ini",  ".properties"};
constexpr std::string_view kAdminOnly[] = {".env"};

struct Signature {
  std::string_view ext;
  std::string_view bytes;
};
// An extension listed here must match its bytes. The views are built from C strings, so a
// signature containing a NUL byte would be cut short there.
constexpr Signature kSignatures[] = {
    {".png", "\x89PNG"}, {".jpg", "\xFF\xD8\xFF"}, {".jpeg", "\xFF\xD8\xFF"},
    {".gif", "GIF"},     {".zip", "PK\x03\x04"},   {".pdf", "%PDF"},
};

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view ext) {
  for (std::string_view e : set) {
    if (e == ext) return true;
  }
  return false;
}

}  // namespace

std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "archive.tar.gz" gives ".gz", and "README" gives "", which
  // CheckExtension then refuses as unsupported.
  if (dot == std::string_view::npos) return "";
  return base::AsciiLower(name.substr(dot));
}

std::optional<Refusal> CheckExtension(std::string_view name, bool is_admin) {
  const std::string ext = LowerExtension(name);
  // The blocked list is consulted before is_admin matters, so administrators are refused these
  // types too.
  if (In(kBlocked, ext))
    return Refusal{415, "BAD_REQUEST", "file type '" + ext + "' is not allowed"};
  if (In(kAdminOnly, ext)) {
    if (is_admin) return std::nullopt;
    return Refusal{403, "INSUFFICIENT_PRIVILEGE",
                   "uploading '" + ext + "' files requires admin privileges"};
  }
  if (!In(kAllowed, ext)) {
    return Refusal{415, "BAD_REQUEST", "file type '" + ext + "' is not supported"};
  }
  return std::nullopt;
}

std::string SanitizeFilename(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string s;
  for (char c : name) {
    if (c != '\0') s += c;
  }
  // Trimming follows the NUL removal, so it sees the real ends of the name. Dots inside stay: " .
  // report.pdf . " becomes "report.pdf", while "..." becomes empty and is refused below.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  s = s.substr(b, e - b);
  if (s.empty() || s.find_first_of("<>:\"|?*\\") != std::string::npos) return "";
  if (s.size() <= 255) return s;
  const size_t dot = s.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : s.substr(dot);
  // An extension longer than a whole name cannot be kept: such a name is refused.
  if (ext.size() >= 255) return "";
  // The limit counts bytes and the stem pays for the cut: 296 letters plus ".txt" keep 251 letters
  // and the 4 bytes of extension.
  return s.substr(0, 255 - ext.size()) + ext;
}

std::string GenerateUniqueName(const Tree& tree, std::string_view dir, std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  const std::string ext(dot == std::string_view::npos ? "" : name.substr(dot));
  auto dir_fd = tree.OpenDir(dir);
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!dir_fd) break;
    struct stat st;
    // Only ENOENT proves a name free; any other error counts as taken. Links are not followed, so
    // a dangling link also occupies its name.
    if (::fstatat(dir_fd->get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return candidate;
    }
  }
  // Also reached at once when the directory cannot be opened. This name is not probed, so the
  // caller must still create it exclusively.
  return stem + "_1001" + ext;
}

base::Status ValidateFileContent(int fd, std::string_view ext) {
  for (const auto& sig : kSignatures) {
    if (sig.ext != ext) continue;
    // Every signature must fit in these 8 bytes, since the read below takes its length from the
    // signature.
    std::array<char, 8> head{};
    ssize_t n;
    do {
      // pread at offset 0 leaves the descriptor's own position alone, so it does not matter that
      // the caller has just written the file.
      n = ::pread(fd, head.data(), sig.bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::OSError("read", "", errno);
    if (static_cast<size_t>(n) < sig.bytes.size()) {
      return base::InvalidArgument("file too small for " + std::string(ext));
    }
    if (std::string_view(head.data(), sig.bytes.size()) != sig.bytes) {
      return base::InvalidArgument("file content does not match " + std::string(ext) + " format");
    }
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace vt::files
