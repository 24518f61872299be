#include "database/part.h"

#include "database/handlers.h"

namespace vt::database {
namespace {

class Part final : public module::Part {
 public:
  Part(docker::Manager& docker, store::Store& store, std::string data_dir)
      : store_(store), data_dir_(std::move(data_dir)), manager_(&docker, &store, store.clock()) {}

  std::string_view Name() const override { return "database manager"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    database::RegisterRoutes(routes, manager_, store_, data_dir_);
  }

 private:
  store::Store& store_;
  std::string data_dir_;
  Manager manager_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(docker::Manager& docker, store::Store& store,
                                      std::string data_dir) {
  return std::make_unique<Part>(docker, store, std::move(data_dir));
}

}  // namespace vt::database
