// The table of embedded files that scripts/embed_files.py generates at build time. Only
// web_embed.cc reads it; everything else uses the File view of web_embed.h.
#ifndef VT_WEB_EMBED_WEB_EMBED_DATA_H_
#define VT_WEB_EMBED_WEB_EMBED_DATA_H_

#include <cstddef>

namespace vt::web_embed::internal {

struct Entry {
  const char* path;          // "/index.html"; entries are sorted by path, byte-wise
  const char* content_type;  // chosen from the file name's extension
  const unsigned char* data;
  std::size_t size;
  const char* etag;           // quoted, from the content's SHA-256 digest
  const unsigned char* gzip;  // the content gzip-compressed, or nullptr
  std::size_t gzip_size;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace vt::web_embed::internal

#endif  // VT_WEB_EMBED_WEB_EMBED_DATA_H_
