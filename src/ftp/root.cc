/*
 * Keeps a session's root directory open as a tree and hands it each mapped host path in relative
 * form.
 */
#include "ftp/root.h"

#include <fcntl.h>

namespace vt::ftp {

base::Result<Root> Root::Open(const std::string& path) {
  VT_ASSIGN_OR_RETURN(base::Tree tree, base::Tree::Open(path, false, "/"));
  return Root(path, std::move(tree));
}

std::string Root::Rel(std::string_view mapped) const {
  // The length test comes first, so the index below stays in range; the separator test keeps
  // "/srv/bobby" from passing as below "/srv/bob".
  if (mapped.size() <= path_.size() || mapped.substr(0, path_.size()) != path_ ||
      mapped[path_.size()] != '/') {
    return ".";
  }
  return std::string(mapped.substr(path_.size() + 1));
}

base::Result<struct stat> Root::Stat(std::string_view mapped) const {
  return tree_.Stat(Rel(mapped));
}

base::Status Root::RenameNoReplace(std::string_view from, std::string_view to) const {
  return tree_.Rename(Rel(from), Rel(to), /*replace=*/false);
}

}  // namespace vt::ftp
