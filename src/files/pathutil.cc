/*
 * Works on path text alone, so a result says nothing about what exists on disk. Joins and
 * directory parts end in CleanPath, while the two relative-path functions trust their callers to
 * pass clean input and only slice or compare pieces.
 */
#include "files/pathutil.h"

#include <vector>

namespace vt::files {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string LastPiece(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string DirPart(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/a" yields "/" and not an empty string. A trailing slash
  // is not stripped first, so "a/b/" gives "a/b".
  return CleanPath(p.substr(0, slash + 1));
}

std::string RelBelow(std::string_view path, std::string_view root) {
  if (path == root) return ".";
  if (root == "/") return std::string(path.substr(1));
  // The extra one skips the separator: "/a/b" below "/a" drops three characters. Root "/" is its
  // own separator, hence its separate case.
  return std::string(path.substr(root.size() + 1));
}

std::string RelPath(std::string_view base, std::string_view target) {
  auto pieces = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < p.size()) {
      size_t end = p.find('/', pos);
      if (end == std::string_view::npos) end = p.size();
      if (end > pos) out.push_back(p.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  };
  const auto b = pieces(base);
  const auto t = pieces(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string r;
  // One ".." per base piece past the shared prefix: from "/a/b" to "/a/c/d" one piece is shared,
  // giving ".." and then "../c/d".
  for (size_t i = common; i < b.size(); ++i) r += r.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!r.empty()) r += '/';
    r += t[i];
  }
  return r.empty() ? "." : r;
}

}  // namespace vt::files
