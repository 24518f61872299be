// The embedded web application: every non-API path is answered from the tree built into the
// executable. A path that names no file gets the index document, so the application's own
// routes and deep links always load it. Served from memory with byte ranges and entity tags;
// text files gzipped at build time go out compressed to clients that accept it. Hashed assets
// are cached for good, the rest is revalidated on each load. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vt::server {

// The file named by the path, else the index document.
void HandleSPA(http::ResponseWriter& w, http::Request& r);
// The Content-Type of an embedded file by the extension of the path's last element; empty when
// the extension is unknown (the content is then sniffed).
std::string_view SPAContentType(std::string_view path);
// Whether an Accept-Encoding header value admits gzip ("gzip", "x-gzip" or "*" with a weight
// above zero; a "gzip;q=0" refuses it whatever "*" says).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace vt::server
