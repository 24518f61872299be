#include "files/part.h"

#include "files/handler.h"

namespace vt::files {
namespace {

class FilesPart final : public module::Part {
 public:
  FilesPart(std::string app_dir, module::AuditSink& audit) : handler_(std::move(app_dir), &audit) {}
  std::string_view Name() const override { return "file manager"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override { handler_.RegisterRoutes(routes); }

 private:
  Handler handler_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(std::string app_dir, module::AuditSink& audit) {
  return std::make_unique<FilesPart>(std::move(app_dir), audit);
}

}  // namespace vt::files
