/*
 * Reduces paths to one normal form as plain text, so that the containment check can compare them
 * by prefix.
 */
#include "base/paths.h"

#include <vector>

namespace vt::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." pieces of a relative path that cannot be removed
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view piece = p.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Only a real name may be removed: in "a/../../b" the first ".." removes "a", the second
      // finds nothing and is kept, giving "../b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(piece);
        ++dotdots;
      }
      continue;
    }
    out.push_back(piece);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  if (r.empty()) return ".";
  return r;
}

bool IsPathInside(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  const std::string r = CleanPath(root);
  if (p == r) return true;
  if ((p.front() == '/') != (r.front() == '/')) return false;
  // The last test wants a separator just after the root, but "/" is itself that separator: for
  // "/srv" it would find "s" there.
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace vt::base
