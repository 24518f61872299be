// RouteRegistry: the server's RouteRegistrar. Every part, the server's own and each built one, adds
// its routes here while the server is being built; the registry wraps each handler in its chain
// (and its audit wrapper) at once, and Finish places the routes in the documented order of route
// groups (by path prefix, stably within a group, so a part need not know where its routes stand
// among the others') and registers them on the router. Used by one thread, during construction.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "module/audit.h"
#include "module/routes.h"

namespace vt::http {
class Router;
}

namespace vt::server {

// The index of the route group of `pattern` ("METHOD /path") in the documented order; a path
// that belongs to no documented group comes after all of them.
size_t RouteGroupOf(std::string_view pattern);

class RouteRegistry final : public module::RouteRegistrar {
 public:
  // Builds the chain of one route around its handler.
  using ChainBuilder =
      std::function<http::Handler(module::ChainKind, const std::string&, http::Handler)>;

  // `audit` writes the records of AddAudited routes and must outlive every handler built here.
  RouteRegistry(ChainBuilder chains, module::AuditSink& audit);

  void Add(std::string pattern, module::ChainKind chain, std::string permission,
           http::Handler handler) override;
  void AddAudited(std::string pattern, module::ChainKind chain, std::string permission,
                  const module::AuditSpec& spec, http::Handler handler) override;

  // Registers every route added so far on `router`, in the table's order, with the body cap
  // each handler declares (a LimitBody route), and returns their records in that order. The
  // registry is empty afterwards.
  std::vector<module::RouteInfo> Finish(http::Router& router);

 private:
  struct Pending {
    module::RouteInfo info;
    http::Handler handler;  // the whole chain
    std::optional<size_t> body_cap;
  };
  void AddChained(std::string pattern, module::ChainKind chain, std::string permission,
                  http::Handler handler, std::optional<size_t> body_cap);
  ChainBuilder chains_;
  module::AuditSink& audit_;
  std::vector<Pending> pending_;
};

}  // namespace vt::server
