// The browser application's built files (index.html and, under /assets/ with hashed names, the
// scripts, the style sheet, the icon and the logo), compiled into the executable, text files also
// gzipped. The table is fixed at build time and read-only: every pointer and view stays valid for
// the life of the process, and any thread may call Find and All at any time.
#ifndef VT_WEB_EMBED_WEB_EMBED_H_
#define VT_WEB_EMBED_WEB_EMBED_H_

#include <string_view>
#include <vector>

namespace vt::web_embed {

struct File {
  std::string_view path;          // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view content_type;  // from the extension, e.g. "text/html; charset=utf-8"
  std::string_view data;
  std::string_view etag;  // a quoted digest of the content
  // The content gzip-compressed at build time; empty for kinds not worth compressing (images)
  // and where compression would not make it smaller.
  std::string_view gzip;
};

// The file whose path is exactly `path` (a leading "/", no "." or ".." elements, no doubled or
// trailing slash), or nullptr. Directories such as "/assets" are not files and are not found.
const File* Find(std::string_view path);

// Every embedded file, sorted by path.
std::vector<const File*> All();

}  // namespace vt::web_embed

#endif  // VT_WEB_EMBED_WEB_EMBED_H_
