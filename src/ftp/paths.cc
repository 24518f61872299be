/*
 * Turns what an FTP client sends into host paths and numbers, and turns host data back into reply
 * text. A client path is first cleaned as text, then joined to the root, then resolved on disk and
 * compared with the resolved root; the way back only strips the root from a cleaned path. The
 * formatters and argument parsers stand alone, and no function here keeps state between calls.
 */
#include "ftp/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"

namespace vt::ftp {
namespace {

// realpath(3) as a text; nothing when a part of the path cannot be resolved.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// `rel` carries no leading slash. An empty one gives the root unchanged, without a trailing slash,
// and a root of "/" does not get a second separator.
std::string JoinUnder(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  if (!root.empty() && root.back() == '/') return root + std::string(rel);
  return root + "/" + std::string(rel);
}

}  // namespace

std::string CleanRooted(std::string_view path) {
  // Every client path is taken from the session's root, so ".." never climbs above it.
  return base::CleanPath("/" + std::string(path));
}

Mapped ResolveChrootPath(std::string_view cwd, std::string_view client_path,
                         const std::string& root) {
  std::string p(client_path.empty() ? cwd : client_path);
  if (p.empty() || p.front() != '/') p = std::string(cwd) + "/" + p;
  // The cleaned path begins with "/", which is cut off for the join: cwd "/docs" and "a.txt" give
  // "docs/a.txt", and "/" gives an empty text, so the root itself.
  const std::string rel = CleanRooted(p).substr(1);
  const std::string joined = JoinUnder(root, rel);

  // The root is resolved too, because the target is: a root reached through a link would otherwise
  // never match its own files.
  const std::string real_root = RealPath(root).value_or(root);
  std::optional<std::string> resolved = RealPath(joined);
  if (!resolved) {
    const size_t slash = joined.rfind('/');
    // With root "/" the joined path may be "/new", whose text before the slash is empty, so the
    // parent is named "/" outright.
    std::optional<std::string> parent = slash == std::string::npos
                                            ? std::nullopt
                                            : RealPath(slash == 0 ? "/" : joined.substr(0, slash));
    if (!parent) return {real_root, false};
    resolved = JoinUnder(*parent, std::string_view(joined).substr(slash + 1));
  }
  if (base::IsPathInside(*resolved, real_root)) return {*resolved, true};
  return {real_root, false};
}

std::string ToChrootPath(std::string_view path, std::string_view root) {
  // Both cleaned, so a path inside the root starts with the root and a separator.
  const std::string p = base::CleanPath(path);
  const std::string r = base::CleanPath(root);
  if (!base::IsPathInside(p, r) || p == r) return "/";
  // Root "/" is one character long, and cutting it from "/a" would lose the leading slash.
  if (r == "/") return p;
  return p.substr(r.size());
}

// Bits and letters run in parallel, so 0640 on a file gives "-rw-r-----". Bits outside these nine,
// such as setuid, do not show.
std::string FormatPerms(mode_t mode) {
  std::string out = S_ISDIR(mode) ? "d" : "-";
  constexpr mode_t kBits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                              S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & kBits[i]) != 0 ? kLetters[i] : '-';
  return out;
}

std::string FormatListLine(const struct stat& st, std::string_view name) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  const std::time_t t = st.st_mtime;
  ::localtime_r(&t, &tm);
  std::string shown(name);
  if (S_ISDIR(st.st_mode)) shown += '/';
  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {} {:02} {:02}:{:02} {}\r\n",
                     FormatPerms(st.st_mode), 1, "ftp", "ftp", static_cast<int64_t>(st.st_size),
                     kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, shown);
}

std::string FormatMDTM(std::time_t mtime) {
  std::tm tm{};
  ::gmtime_r(&mtime, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<int64_t> ParseRestOffset(std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, so `v` cannot overflow. At 922337203685477580 a further 7
    // still fits, while 8 lowers the limit to 922337203685477579 and is refused.
    if (v > (INT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

base::Result<PortTarget> ParsePortArg(std::string_view arg) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    const size_t j = arg.find(',', i);
    // Empty parts are kept, so "10,0,0,5,,1" still counts six and fails as a port, not as syntax.
    parts.push_back(arg.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() != 6) return base::InvalidArgument("Syntax error in PORT command");
  int bytes[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    std::string_view t = parts[4 + k];
    // Three digits at most keep `v` at 999 or below until the range test.
    if (t.empty() || t.size() > 3) return base::InvalidArgument("Invalid port in PORT command");
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return base::InvalidArgument("Invalid port in PORT command");
      v = v * 10 + (c - '0');
    }
    if (v > 255) return base::InvalidArgument("Invalid port in PORT command");
    bytes[k] = v;
  }
  PortTarget out;
  out.host = fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
  // The high byte comes first: "4,1" is 4 * 256 + 1 = 1025.
  out.port = bytes[0] * 256 + bytes[1];
  return out;
}

}  // namespace vt::ftp
