/*
 * Wraps the generated table in File views that point at the embedded bytes without copying them.
 * The first call of Find or All builds one sorted vector, and both hand out pointers to its
 * elements.
 */
#include "web_embed/web_embed.h"

#include <algorithm>

#include "web_embed/web_embed_data.h"

namespace vt::web_embed {
namespace {

const std::vector<File>& Files() {
  // Initialised once, even when threads race to the first call. The vector must not change
  // afterwards, since a reallocation would leave callers' pointers dangling.
  static const std::vector<File> files = [] {
    std::vector<File> out;
    out.reserve(internal::kEntryCount);
    for (std::size_t i = 0; i < internal::kEntryCount; ++i) {
      const internal::Entry& e = internal::kEntries[i];
      out.push_back(File{e.path, e.content_type,
                         std::string_view(reinterpret_cast<const char*>(e.data), e.size), e.etag,
                         e.gzip == nullptr ? std::string_view()
                                           : std::string_view(reinterpret_cast<const char*>(e.gzip),
                                                              e.gzip_size)});
    }
    // The generator sorts already; sorting again keeps Find correct whatever produced the table.
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

}  // namespace

const File* Find(std::string_view path) {
  const std::vector<File>& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not below the wanted one, so "/assets" lands on an
  // "/assets/..." entry; the comparison rejects it.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<const File*> All() {
  std::vector<const File*> out;
  for (const File& f : Files()) out.push_back(&f);
  return out;
}

}  // namespace vt::web_embed
