/*
 * Collects routes in whatever order the parts add them and hands them to the router in the
 * documented order. Adding a route wraps its handler at once, first in the audit wrapper if it has
 * one and then in its chain, and queues the result with its body cap. Finish sorts the queue by
 * group index, registers each route and returns the records in the same order. A route added after
 * Finish waits for another call of it.
 */
#include "server/route_registry.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "http/request_body.h"
#include "http/router.h"

namespace vt::server {
namespace {

// The route groups in the order the API documents them. A path belongs to the first group that
// names it exactly or names one of its leading segments ("/api/v1/storage" holds
// "/api/v1/storage/tq3/status").
struct RouteGroup {
  std::initializer_list<std::string_view> paths;
};

// The position of a row is its rank in the sort, so moving a row moves its routes in the final
// table.
const RouteGroup kRouteGroups[] = {
    {{"/healthz", "/readyz", "/api/v1/health", "/metrics"}},  // probes and the health report
    {{"/api/v1/login", "/api/v1/logout", "/api/v1/auth", "/api/v1/change-password"}},
    {{"/api/v1/projects"}},
    {{"/api/v1/storage"}},
    {{"/api/v1/services"}},
    {{"/api/v1/domains"}},
    {{"/api/v1/docker"}},
    {{"/api/v1/stacks"}},
    {{"/api/v1/email"}},
    {{"/api/v1/webmail"}},
    {{"/api/v1/ftp"}},
    {{"/api/v1/files"}},
    {{"/api/v1/databases"}},
    {{"/api/v1/cron"}},
    {{"/api/v1/telemetry"}},
    {{"/api/v1/system"}},
    {{"/api/v1/events", "/api/v1/logs"}},
    {{"/api/v1/audit"}},
    {{"/api/v1/certificates"}},
    {{"/api/v1/management"}},
    {{"/api/v1/policy"}},
    {{"/api/v1/backups"}},
    {{"/api/v1/settings"}},
    {{"/api/v1/users"}},
};

// A plain prefix test is not enough: "/api/v1/cronjobs" begins with the 12 characters of
// "/api/v1/cron", but its next one is 'j', not '/', so it stays outside. Equal sizes are tested
// first, which keeps the index within the path.
bool InGroup(std::string_view path, std::string_view group_path) {
  if (path.substr(0, group_path.size()) != group_path) return false;
  return path.size() == group_path.size() || path[group_path.size()] == '/';
}

}  // namespace

// Drops the method before matching; a pattern without a blank is taken as a bare path. With no
// match the result is the number of groups, one past the last index, which sorts the route to the
// end.
size_t RouteGroupOf(std::string_view pattern) {
  const size_t blank = pattern.find(' ');
  const std::string_view path =
      blank == std::string_view::npos ? pattern : pattern.substr(blank + 1);
  for (size_t i = 0; i < std::size(kRouteGroups); ++i) {
    for (std::string_view p : kRouteGroups[i].paths) {
      if (InGroup(path, p)) return i;
    }
  }
  return std::size(kRouteGroups);
}

RouteRegistry::RouteRegistry(ChainBuilder chains, module::AuditSink& audit)
    : chains_(std::move(chains)), audit_(audit) {}

void RouteRegistry::Add(std::string pattern, module::ChainKind chain, std::string permission,
                        http::Handler handler) {
  const auto body_cap = http::DeclaredBodyCap(handler);
  AddChained(std::move(pattern), chain, std::move(permission), std::move(handler), body_cap);
}

void RouteRegistry::AddAudited(std::string pattern, module::ChainKind chain, std::string permission,
                               const module::AuditSpec& spec, http::Handler handler) {
  // The cap is read from the bare handler, before it is moved into the audit wrapper and the
  // chain, and travels beside the wrapped one from here on.
  const auto body_cap = http::DeclaredBodyCap(handler);
  AddChained(std::move(pattern), chain, std::move(permission),
             module::WrapAudit(audit_, spec, std::move(handler)), body_cap);
}

void RouteRegistry::AddChained(std::string pattern, module::ChainKind chain, std::string permission,
                               http::Handler handler, std::optional<size_t> body_cap) {
  // The chain builder takes the permission by const reference, so it is still whole when the next
  // statement moves it into the record.
  http::Handler chained = chains_(chain, permission, std::move(handler));
  pending_.push_back({module::RouteInfo{std::move(pattern), chain, std::move(permission)},
                      std::move(chained), body_cap});
}

std::vector<module::RouteInfo> RouteRegistry::Finish(http::Router& router) {
  // Stability keeps routes of one group in the order they were added: "/api/v1/health/example",
  // added after "/api/v1/health", stays behind it.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return RouteGroupOf(a.info.pattern) < RouteGroupOf(b.info.pattern);
  });
  std::vector<module::RouteInfo> routes;
  routes.reserve(pending_.size());
  for (auto& p : pending_) {
    // The router gets the pattern before the next statement moves the record that holds it.
    router.Handle(p.info.pattern, std::move(p.handler), p.body_cap);
    routes.push_back(std::move(p.info));
  }
  pending_.clear();
  return routes;
}

}  // namespace vt::server
