/*
 * Wraps the database manager as a module part that owns it and lends it, with the store and data
 * directory, to the route handlers.
 */
#include "database/part.h"

#include "database/handlers.h"

namespace vt::database {
namespace {

// The tree that holds the data directories of the managed databases.
std::string DatabasesRoot(std::string data_dir) {
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
  // An empty directory gives an empty root, not "/databases"; "/srv/n//" gives "/srv/n/databases".
  if (data_dir.empty()) return "";
  return data_dir == "/" ? "/databases" : data_dir + "/databases";
}

class Part final : public module::Part {
 public:
  Part(docker::Manager& docker, store::Store& store, std::string data_dir)
      : store_(store),
        data_dir_(std::move(data_dir)),
        manager_(&docker, &store, store.clock(), Deadlines{}, DatabasesRoot(data_dir_)) {}

  std::string_view Name() const override { return "database manager"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    // Unqualified, the name would find this member instead of the namespace's function.
    database::RegisterRoutes(routes, manager_, store_, data_dir_);
  }

 private:
  store::Store& store_;
  std::string data_dir_;
  // Must stay declared after data_dir_, which its initializer reads.
  Manager manager_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(docker::Manager& docker, store::Store& store,
                                      std::string data_dir) {
  return std::make_unique<Part>(docker, store, std::move(data_dir));
}

}  // namespace vt::database
