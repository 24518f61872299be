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
// Files under /assets/ carry a content hash in their names: a name never names other bytes, so
// browsers may keep them for a year without asking again.
constexpr std::string_view kHashedPrefix = "/assets/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Everything else (the index document above all, which names the current hashed files) is
// asked for again on each load and answered 304 while its entity tag still holds.
constexpr std::string_view kRevalidate = "no-cache";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The weight of one Accept-Encoding element ("gzip;q=0.5"): its q parameter, 1 without one.
double Weight(std::string_view params) {
  for (size_t at = 0; at < params.size();) {
    size_t semi = params.find(';', at);
    if (semi == std::string_view::npos) semi = params.size();
    const std::string_view p = Trim(params.substr(at, semi - at));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      const std::string_view v = p.substr(2);
      // q is 0 only when every digit is 0 ("0", "0.0", "0.000").
      return v.find_first_not_of("0.") == std::string_view::npos ? 0 : 1;
    }
    at = semi + 1;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  double gzip = -1, any = -1;
  for (size_t at = 0; at <= accept_encoding.size();) {
    size_t comma = accept_encoding.find(',', at);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    const std::string_view elem = accept_encoding.substr(at, comma - at);
    const size_t semi = elem.find(';');
    const std::string_view name = Trim(elem.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : Weight(elem.substr(semi + 1));
    if (EqualsIgnoreCase(name, "gzip") || EqualsIgnoreCase(name, "x-gzip")) gzip = q;
    if (name == "*") any = q;
    at = comma + 1;
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

namespace {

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

// Sends `file` with its caching policy: the gzip copy to clients that accept it (the entity
// tag then names that form), the content itself to others; ranges and conditional requests
// apply to the form sent. The embedded bytes outlive every reply.
void Serve(http::ResponseWriter& w, const http::Request& r, const web_embed::File& file,
           std::string_view type, std::string_view cache_control) {
  w.header().Set("Cache-Control", cache_control);
  if (file.gzip.empty()) {
    http::ServeStaticContent(w, r, type, file.data, base::Time::Zero(), file.etag);
    return;
  }
  w.header().Set("Vary", "Accept-Encoding");
  const std::string* accept = r.headers.Find("Accept-Encoding");
  if (accept == nullptr || !AcceptsGzip(*accept)) {
    http::ServeStaticContent(w, r, type, file.data, base::Time::Zero(), file.etag);
    return;
  }
  std::string etag(file.etag);
  etag.insert(etag.size() - 1, "-gzip");
  w.header().Set("Content-Encoding", "gzip");
  http::ServeStaticContent(w, r, type, file.gzip, base::Time::Zero(), etag);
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
    Serve(w, r, *index, "text/html; charset=utf-8", kRevalidate);
    return;
  }
  // The application's own kinds by the request path; other files by the type the embedded tree
  // derived from the name, else by their first bytes.
  std::string_view type = SPAContentType(path);
  if (type.empty()) type = file->content_type;
  w.header().Set("X-Content-Type-Options", "nosniff");
  Serve(w, r, *file, type,
        std::string_view(path).substr(0, kHashedPrefix.size()) == kHashedPrefix ? kImmutable
                                                                                : kRevalidate);
}

}  // namespace vt::server
