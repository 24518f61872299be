// Test-only: a registrar that keeps each route's handler as its part gave it (no chain, no audit
// wrapper), so a test can call the handlers of a part it built itself with requests that carry
// the session the chain would have left.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "module/routes.h"

namespace vt::module {

class CapturedRoutes final : public RouteRegistrar {
 public:
  void Add(std::string pattern, ChainKind, std::string, http::Handler handler) override {
    handlers_[std::move(pattern)] = std::move(handler);
  }
  void AddAudited(std::string pattern, ChainKind chain, std::string permission, const AuditSpec&,
                  http::Handler handler) override {
    Add(std::move(pattern), chain, std::move(permission), std::move(handler));
  }
  // The handler of `pattern` ("PUT /api/v1/settings"); the pattern must have been added.
  const http::Handler& operator[](const std::string& pattern) const {
    return handlers_.at(pattern);
  }

 private:
  std::map<std::string, http::Handler> handlers_;
};

}  // namespace vt::module
