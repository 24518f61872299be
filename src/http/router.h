// Router dispatches requests by method-and-path patterns such as "GET /api/v1/users/{id}". A
// pattern's path is matched segment by segment against the request's path split at "/" (an
// escaped "%2F" does not split); a {name} segment matches exactly one non-empty segment and the
// handler reads it with Request::PathValue. Where several patterns match, the one with a literal
// segment at the first place where they differ wins. GET patterns also answer HEAD. Unmatched
// paths get a plain-text 404; paths that match only under other methods get 405 with a sorted
// "Allow" header. Routes are registered before serving; lookups are then thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/request.h"

namespace vt::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` under "METHOD /path" (or "/path" for every method), with the largest
  // body the route accepts when it declares one. Fails on a malformed pattern or one that
  // matches the same requests as an earlier pattern.
  base::Status Register(std::string_view pattern, Handler handler,
                        std::optional<size_t> body_cap = std::nullopt);
  // As Register, but a bad pattern is a programming error that ends the process.
  void Handle(std::string_view pattern, Handler handler,
              std::optional<size_t> body_cap = std::nullopt);

  // The body cap declared by the route a request with `method` and `path` would reach; nullopt
  // when it declares none or no route matches.
  std::optional<size_t> BodyCap(std::string_view method, std::string_view path) const;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Route;
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::string>* values, std::vector<std::string>* allowed) const;
  // A tree of the patterns' segments: a request's path walks it segment by segment, down the
  // literal child of that text and the wildcard child, so it meets only the routes whose every
  // segment takes it.
  struct Node;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Node> root_;
};

}  // namespace vt::http
