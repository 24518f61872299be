#include "server/spa.h"

#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"
#include "http/serve_content.h"
#include "server/chains.h"
#include "server/dispatch.h"
#include "web_embed/web_embed.h"

namespace vt::server {
namespace {

constexpr std::string_view kIndexPath = "/index.html";

// A name inside the tree: no empty, "." or ".." element (so no doubled or trailing slash) and
// no NUL byte.
bool ValidTreeName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string_view SPAContentType(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = base.substr(dot);
  struct Type {
    std::string_view ext, type;
  };
  // The application's own file kinds first, then the common types a build may add.
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".htm", "text/html; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".avif", "image/avif"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".pdf", "application/pdf"},
  };
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

void HandleSPA(http::ResponseWriter& w, http::Request& r) {
  SetSecurityHeaders(w.header());
  std::string path = r.DecodedPath();
  if (path.empty() || path == "/") path = std::string(kIndexPath);

  const web_embed::File* file =
      path.front() == '/' && ValidTreeName(std::string_view(path).substr(1)) ? web_embed::Find(path)
                                                                             : nullptr;
  if (file == nullptr) {
    const web_embed::File* index = web_embed::Find(kIndexPath);
    if (index == nullptr) {
      http::PlainError(w, "404 page not found", 404);
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    http::ServeContent(w, r, "text/html; charset=utf-8", index->data, base::Time::Zero());
    return;
  }
  // The application's own kinds by the request path; other files by the type the embedded tree
  // derived from the name, else by their first bytes.
  std::string_view type = SPAContentType(path);
  if (type.empty()) type = file->content_type;
  w.header().Set("X-Content-Type-Options", "nosniff");
  http::ServeContent(w, r, type, file->data, base::Time::Zero());
}

}  // namespace vt::server
