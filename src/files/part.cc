#include "files/part.h"

#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "files/handler.h"
#include "files/ops.h"

namespace vt::files {
namespace {

class FilesPart final : public module::Part {
 public:
  FilesPart(std::string app_dir, module::AuditSink& audit) : handler_(app_dir, &audit) {
    // Temporary files of writes, uploads and extractions that an earlier run left: all of them,
    // as none of this run's had begun when the part was built. The walk may be long, so it runs
    // beside the start-up; when no thread can be had it is skipped (and counted).
    auto sweep = base::StartThread(
        "file manager sweep",
        [dir = std::move(app_dir), started = base::Time::Now()](std::stop_token stop) {
          if (const int n = SweepStaleTemporaries(dir, started, std::move(stop)); n > 0) {
            base::Logf("[files] removed {} temporary file(s) left by an interrupted write", n);
          }
        });
    if (sweep) sweep_ = std::move(*sweep);
  }
  ~FilesPart() override { Stop(); }
  std::string_view Name() const override { return "file manager"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override { handler_.RegisterRoutes(routes); }
  void Stop() override {
    sweep_.request_stop();
    if (sweep_.joinable()) sweep_.join();
  }

 private:
  Handler handler_;
  std::jthread sweep_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(std::string app_dir, module::AuditSink& audit) {
  return std::make_unique<FilesPart>(std::move(app_dir), audit);
}

}  // namespace vt::files
