// A part for tests only (never linked into the executable): it adds the routes, health entries
// and events it is given and counts its life-cycle calls, so a test can build a server with a
// part of its own through Server::Options and watch what the server derives from it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/part.h"
#include "server/server.h"

namespace vt::server {

class TestPart final : public module::Part {
 public:
  struct Route {
    std::string pattern;
    module::ChainKind chain;
    std::string permission;
    http::Handler handler;
    const module::AuditSpec* audit = nullptr;  // registered with AddAudited when set
  };

  std::string_view Name() const override { return "test part"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    for (const auto& r : routes_) {
      if (r.audit != nullptr) {
        routes.AddAudited(r.pattern, r.chain, r.permission, *r.audit, r.handler);
      } else {
        routes.Add(r.pattern, r.chain, r.permission, r.handler);
      }
    }
  }
  void AddHealth(std::vector<module::HealthEntry>& out) override {
    out.insert(out.end(), health_.begin(), health_.end());
  }
  void AddEvents(const module::EventScope& scope, std::vector<module::Event>& out) override {
    last_scope_ = scope;
    out.insert(out.end(), events_.begin(), events_.end());
  }
  void StartServing() override { calls_.push_back("start"); }
  void StopBeforeHTTP() override { calls_.push_back("stop-before-http"); }
  void Stop() override { calls_.push_back("stop"); }

  std::vector<Route> routes_;
  std::vector<module::HealthEntry> health_;
  std::vector<module::Event> events_;
  module::EventScope last_scope_;
  std::vector<std::string> calls_;
};

// A factory that hands the server a part the test keeps a pointer to (valid while the server
// lives).
inline PartFactory TestPartFactory(TestPart** out, std::unique_ptr<TestPart> part) {
  auto holder = std::make_shared<std::unique_ptr<TestPart>>(std::move(part));
  return [out, holder](const PartEnv&) -> std::unique_ptr<module::Part> {
    *out = holder->get();
    return std::move(*holder);
  };
}

}  // namespace vt::server
