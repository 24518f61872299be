// Serving a complete in-memory document with conditional requests and byte ranges (single
// ranges as 206, several as multipart/byteranges), as the embedded web application needs.
// Stateless and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"

namespace vt::http {

// Replies with `body`. Content-Type: `content_type` when given, else a type set on the writer
// before, else one sniffed from the content. A non-zero `modtime` sends Last-Modified and
// answers If-Modified-Since / If-Unmodified-Since; a non-empty `etag` (quoted, as sent) sends
// ETag and answers If-None-Match / If-Match / If-Range. HEAD gets the headers only.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view content_type,
                  std::string_view body, base::Time modtime, std::string_view etag = {});
// As ServeContent, for a body that stays valid as long as the process runs (ResponseWriter::
// WriteStatic).
void ServeStaticContent(ResponseWriter& w, const Request& r, std::string_view content_type,
                        std::string_view body, base::Time modtime, std::string_view etag = {});

// Writes `length` bytes of the document from `offset` to `w`; false ends the reply early.
using ContentReader = std::function<bool(ResponseWriter& w, long long offset, long long length)>;

// As ServeContent, for a document of `size` bytes that `read` produces piece by piece (a file
// streamed from disk). `content_type` must be given.
void ServeContentFrom(ResponseWriter& w, const Request& r, std::string_view content_type,
                      long long size, base::Time modtime, std::string_view etag,
                      const ContentReader& read);

// A media type guessed from the first bytes of a body (HTML, XML, PDF, common image, archive and
// font signatures, UTF-8 text); "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

}  // namespace vt::http
