// Request log, dispatcher and CORS check.

#include "server/dispatch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "server/chains.h"
#include "server/spa.h"

namespace vt::server {

bool IsAPIPath(std::string_view path) {
  return base::StartsWith(path, "/api/") || path == "/healthz" || path == "/readyz" ||
         path == "/metrics";
}

bool CORSOriginAllowed(std::string_view allowed, std::string_view origin) {
  if (origin.empty() || allowed.empty()) return false;
  size_t start = 0;
  // For "a, b" the first pass compares "a" and moves start to 2; the second finds no comma, takes
  // the rest and trims it to "b".
  for (;;) {
    const size_t comma = allowed.find(',', start);
    const std::string_view entry = base::TrimSpace(
        allowed.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (entry == origin) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string LogSafePath(std::string_view path) {
  if (std::none_of(path.begin(), path.end(),
                   [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::string(path);
  }
  std::string out;
  out.reserve(path.size());
  // The bytes are read as unsigned char; with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

http::Handler LoggingMiddleware(const base::Clock& clock, http::Handler next) {
  return [&clock, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Monotonic time keeps the duration right when the wall clock is set during a request.
    const auto start = clock.Monotonic();
    next(w, r);
    const base::Duration elapsed = clock.Monotonic() - start;
    VT_PANEL_REQUEST_LOG("{} {} {}", r.method, LogSafePath(r.DecodedPath()),
                         base::FormatDuration(elapsed));
  };
}

http::Handler CORSMiddleware(module::ConfigSnapshot cfg_of, http::Handler next) {
  return [cfg_of = std::move(cfg_of), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    const std::string origin = r.headers.Get("Origin");
    bool allowed = false;
    if (!origin.empty()) {
      const auto cfg = cfg_of();
      allowed = cfg != nullptr && CORSOriginAllowed(cfg->cors_allowed_origins, origin);
    }
    if (allowed) {
      http::Headers& h = w.header();
      // The one matching origin is echoed, not the configured list, because browsers accept a
      // single origin here and refuse "*" for requests with credentials.
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", kCORSAllowMethods);
      h.Set("Access-Control-Allow-Headers", kCORSAllowHeaders);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Max-Age", kCORSMaxAge);
    }
    // OPTIONS ends here whether or not the origin passed, so it never reaches the certificate
    // check or a route.
    if (r.method == "OPTIONS") {
      w.WriteHeader(allowed ? 204 : 403);
      return;
    }
    // A refused origin is still served; without the headers the browser withholds the reply from
    // the calling page.
    next(w, r);
  };
}

http::Handler NewDispatcher(const MTLSDeps& mtls, http::Handler routes) {
  // CORS wraps the certificate check because browsers send preflights without client certificates;
  // in the other order the certificate check would see them first.
  http::Handler api = CORSMiddleware(mtls.cfg, MTLSMiddleware(mtls, std::move(routes)));
  return [api = std::move(api)](http::ResponseWriter& w, http::Request& r) {
    if (IsAPIPath(r.DecodedPath())) {
      api(w, r);
    } else {
      HandleSPA(w, r);
    }
  };
}

}  // namespace vt::server
