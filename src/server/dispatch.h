// The layers in front of the route table: the request log (outermost), the dispatcher that sends
// API paths through the CORS check and the client-certificate check to the route table and every
// other path to the embedded web application, and the CORS check itself. The layers keep no
// state between requests; they read the live configuration on each request and may run on any
// number of request threads at once. What they are given must outlive the handlers built here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/request.h"
#include "module/live_config.h"
#include "server/mtls.h"

namespace vt::server {

// Every request body is capped here; reading past it fails the read (http::IsBodyTooLarge).
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;
// POST /api/v1/files/upload: the file manager's upload limit instead.
inline constexpr size_t kMaxUploadBodyBytes = 100 * 1024 * 1024;

inline constexpr std::string_view kCORSAllowMethods = "GET, POST, PUT, DELETE, PATCH, OPTIONS";
inline constexpr std::string_view kCORSAllowHeaders = "Content-Type, Authorization, X-CSRF-Token";
inline constexpr std::string_view kCORSMaxAge = "86400";

// True for paths that begin with "/api/" and for exactly "/healthz", "/readyz" and "/metrics"
// (byte for byte, case-sensitive).
bool IsAPIPath(std::string_view path);

// Whether `origin` is one of the comma-separated entries of `allowed` (each trimmed). Exact and
// case-sensitive; an empty origin is never allowed, so empty entries never match.
bool CORSOriginAllowed(std::string_view allowed, std::string_view origin);

// The request log: runs `next`, then writes "METHOD /decoded/path 1.234ms" through the panel
// logger. The writer is not wrapped.
http::Handler LoggingMiddleware(const base::Clock& clock, http::Handler next);

// Sets the CORS headers for an allowed origin; answers OPTIONS itself (204 when allowed, else
// 403, both without a body); passes every other method on. The allowed origins are those of
// the live configuration.
http::Handler CORSMiddleware(module::ConfigSnapshot cfg, http::Handler next);

// API paths: CORS check (by mtls.cfg), client-certificate check, `routes`; other paths:
// HandleSPA.
http::Handler NewDispatcher(const MTLSDeps& mtls, http::Handler routes);

// The text of a request path for one log line: control characters written as \xNN so a
// request cannot forge log lines.
std::string LogSafePath(std::string_view path);

}  // namespace vt::server
