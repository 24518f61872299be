// The embedded web application: every non-API path is answered from the tree built into the
// executable. A path that names no file gets the index document, so the application's own
// routes and deep links always load it. Served from memory with byte ranges; no validators or
// caching headers, so every request transfers the file. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vt::server {

// The file named by the path, else the index document.
void HandleSPA(http::ResponseWriter& w, http::Request& r);
// The Content-Type of an embedded file by the extension of the path's last element; empty when
// the extension is unknown (the content is then sniffed).
std::string_view SPAContentType(std::string_view path);

}  // namespace vt::server
